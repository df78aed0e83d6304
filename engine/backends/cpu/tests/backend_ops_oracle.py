#!/usr/bin/python3
"""Every operation of the portable CPU backend against the NumPy definitions in
tools/reference/ops.py, over one table of shapes and weight formats.

Usage: backend_ops_oracle.py DRIVER [EMULATOR...]

The driver (ops_driver.cpp) runs one operation per JSON line on fresh backend buffers and
answers with every buffer afterwards, or with the error's kind and message. Results must agree
with the float64 definitions within a few single-precision ulps per term of a sum.
"""

import json
import math
import os
import subprocess
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "tools", "reference"))

import ops  # noqa: E402
from safetensors_np import bf16_to_f32, f32_to_bf16  # noqa: E402

F32 = np.float32
RNG = np.random.default_rng(20240611)
FAILURES = []


class Driver:
    def __init__(self, argv):
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def run(self, op, buffers, args, matrix=None, threads=3, matrices=None):
        request = {"op": op, "buffers": [np.asarray(b, dtype=F32).astype(float).tolist() for b in buffers],
                   "args": args, "threads": threads}
        if matrix is not None:
            request["matrix"] = matrix
        if matrices is not None:
            request["matrices"] = matrices
        self.proc.stdin.write(json.dumps(request) + "\n")
        self.proc.stdin.flush()
        answer = json.loads(self.proc.stdout.readline())
        if "error" in answer:
            return answer["error"]
        return [np.asarray(b, dtype=F32) for b in answer["buffers"]]


def rand(*shape):
    return RNG.normal(size=shape).astype(F32)


def stored(fmt, w):
    """The matrix as the driver takes it, and the float values it decodes to."""
    rows, cols = w.shape
    if fmt == "F32":
        data, values = w.reshape(-1).astype(float).tolist(), w
    elif fmt == "BF16":
        bits = f32_to_bf16(w.reshape(-1))
        data, values = bits.astype(int).tolist(), bf16_to_f32(bits).reshape(rows, cols)
    else:
        half = w.astype(np.float16)
        data, values = half.reshape(-1).view(np.uint16).astype(int).tolist(), half.astype(F32)
    return {"format": fmt, "rows": rows, "cols": cols, "data": data}, values


def check(name, actual, expected, terms=1, extra=0.0):
    if isinstance(actual, str):
        FAILURES.append("%s: unexpected error %s" % (name, actual))
        return
    expected = np.asarray(expected, dtype=np.float64)
    tol = 4e-7 * max(1, terms) * (1.0 + np.abs(expected)) + extra
    bad = np.abs(actual.astype(np.float64) - expected) > tol
    if bad.any():
        i = int(np.argmax(bad))
        FAILURES.append("%s: element %d is %r, expected %r" % (name, i, actual.flat[i], expected.flat[i]))


def check_error(name, actual, kind, message):
    want = "%s: cpu-portable: %s" % (kind, message)
    if actual != want:
        FAILURES.append("%s: got %r, expected %r" % (name, actual, want))


def linear(d):
    for fmt in ("F32", "BF16", "F16"):
        for rows, cols, count, pad in [(1, 1, 1, 0), (17, 7, 3, 2), (33, 128, 1, 0), (64, 300, 5, 3),
                                       (5, 0, 2, 0), (40, 9, 0, 0)]:
            m, w = stored(fmt, rand(rows, cols))
            in_stride, out_stride = cols + pad, rows + pad
            x = rand(max(count, 1) * in_stride + 1)
            out = rand(max(count, 1) * out_stride + 2)
            want = out.copy()
            ops.linear(want, 1, out_stride, w, x, 1, in_stride, count)
            got = d.run("linear", [out, x], {"out": [0, 1], "out_stride": out_stride, "in": [1, 1],
                                             "in_stride": in_stride, "count": count}, m)
            check("linear %s %dx%d count %d" % (fmt, rows, cols, count), got[0] if not isinstance(got, str) else got,
                  want, cols)


def linears(d):
    """Products that share an input, in one operation: each as linear gives it, whatever mix of
    formats and row counts (a matrix without rows included), for input counts on both sides of
    the in-place bfloat16 path."""
    cols, pad = 300, 5
    for formats, rows in [(("BF16", "BF16", "BF16"), (40, 24, 24)), (("BF16", "F32", "BF16"), (33, 7, 65)),
                          (("BF16", "BF16", "BF16"), (19, 0, 3))]:
        stored_list, values = zip(*[stored(f, rand(r, cols)) for f, r in zip(formats, rows)])
        for count in (1, 3, 8, 20):
            in_stride = cols + pad
            x = rand(count * in_stride + 1)
            outs = [rand(count * (r + pad) + 2) for r in rows]
            wants = [o.copy() for o in outs]
            for want, w, r in zip(wants, values, rows):
                ops.linear(want, 1, r + pad, w, x, 1, in_stride, count)
            products = [{"out": [i + 1, 1], "out_stride": r + pad} for i, r in enumerate(rows)]
            got = d.run("linears", [x] + outs, {"products": products, "in": [0, 1], "in_stride": in_stride,
                                                "count": count}, matrices=list(stored_list))
            for i, want in enumerate(wants):
                check("linears %s %s count %d product %d" % (formats, rows, count, i),
                      got[i + 1] if not isinstance(got, str) else got, want, cols)
    a, _ = stored("BF16", rand(4, 8))
    b, _ = stored("BF16", rand(4, 9))
    got = d.run("linears", [rand(18), rand(8), rand(8)],
                {"products": [{"out": [1, 0], "out_stride": 4}, {"out": [2, 0], "out_stride": 4}],
                 "in": [0, 0], "in_stride": 9, "count": 1}, matrices=[a, b])
    check_error("linears of two input widths", got, "invalid_argument",
                "products over one input need one input width")
    got = d.run("linears", [rand(8), rand(4), rand(3)],
                {"products": [{"out": [1, 0], "out_stride": 4}, {"out": [2, 0], "out_stride": 4}],
                 "in": [0, 0], "in_stride": 8, "count": 1}, matrices=[a, a])
    check_error("linears output past its buffer", got, "out_of_range", "view runs past its buffer")


def gather(d):
    m, table = stored("BF16", rand(9, 12))
    for ids, first, width, factor in [([0, 8, 3, 3], 0, 12, 1.0), ([2], 5, 7, 0.5), ([4, 1], 11, 1, -2.0),
                                      ([], 0, 12, 1.0)]:
        out = rand(len(ids) * 15 + 1)
        want = out.copy()
        ops.gather(want, 1, 15, table, ids, first, width, F32(factor))
        got = d.run("gather", [out], {"out": [0, 1], "out_stride": 15, "ids": ids, "first": first,
                                      "width": width, "factor": factor}, m)
        check("gather %s" % ids, got[0] if not isinstance(got, str) else got, want)
    got = d.run("gather", [rand(20)], {"out": [0, 0], "out_stride": 12, "ids": [0], "first": 1,
                                       "width": 12, "factor": 1.0}, m)
    check_error("gather past the columns", got, "out_of_range", "gather columns outside the matrix")
    # Row numbers as floats, truncated toward zero.
    out = rand(3 * 12)
    want = out.copy()
    ops.gather_at(want, 0, 12, table, [2.9, -0.5, 8.0], F32(1.5))
    got = d.run("gather_at", [out, [2.9, -0.5, 8.0]], {"out": [0, 0], "out_stride": 12, "ids": [1, 0],
                                                      "count": 3, "factor": 1.5}, m)
    check("gather_at", got[0] if not isinstance(got, str) else got, want)


def argmax(d):
    for values in ([1, 3, 3, 2], [5], [-1, -7, 0.5, 0.5], []):
        got = d.run("argmax", [[7.0], values or [0.0]], {"out": [0, 0], "in": [1, 0], "count": len(values)})
        check("argmax %s" % values, got[0] if not isinstance(got, str) else got, [ops.argmax(values)])


def rmsnorm(d):
    for rows, width, weighted in [(1, 2, False), (63, 17, True), (130, 256, True), (4, 1, False)]:
        x = rand(rows * width)
        g = rand(width)
        want = ops.rmsnorm(x.reshape(rows, width), g if weighted else None, 1e-6).reshape(-1)
        got = d.run("rmsnorm", [x, g], {"out": [0, 0], "in": [0, 0], "weight": [1, 0] if weighted else None,
                                        "rows": rows, "width": width, "eps": 1e-6})
        check("rmsnorm %dx%d" % (rows, width), got[0] if not isinstance(got, str) else got, want, width)
    got = d.run("rmsnorm", [[3.0, 4.0]], {"out": [0, 0], "in": [0, 0], "weight": None, "rows": 1,
                                          "width": 2, "eps": 0.0})
    check("rmsnorm [3, 4]", got[0] if not isinstance(got, str) else got,
          [3 / math.sqrt(12.5), 4 / math.sqrt(12.5)])


def rope(d):
    for tokens, heads, stride, dim, freq, theta in [(1, 1, 4, 4, 0, 10000.0), (3, 2, 128, 64, 0, 10000.0),
                                                    (2, 3, 128, 64, 128, 1e6), (5, 1, 16, 8, 12, 100.0),
                                                    (2, 2, 8, 0, 0, 10000.0), (7, 4, 32, 32, 0, 500000.0)]:
        positions = [int(p) for p in RNG.integers(0, 40000, size=tokens)]
        x = rand(tokens * heads * stride)
        want = x.copy()
        ops.rope(want, tokens, heads, stride, positions, theta, dim, freq)
        got = d.run("rope", [x], {"x": [0, 0], "tokens": tokens, "heads": heads, "head_stride": stride,
                                  "positions": positions, "theta": theta, "dim": dim, "frequency_dim": freq})
        check("rope dim %d freq %d stride %d" % (dim, freq, stride), got[0] if not isinstance(got, str) else got,
              want, 4)
    # Calls that repeat the last call's positions (the queries and keys of every layer of a
    # decoding step), with the same rotation, another base or another width, each turn by their own
    # angles.
    for tokens, dim, theta in [(1, 64, 10000.0), (1, 64, 10000.0), (1, 64, 1e6), (1, 32, 1e6),
                               (2, 32, 1e6), (2, 32, 1e6)]:
        positions = [777, 31000][:tokens]
        x = rand(tokens * 2 * 128)
        want = x.copy()
        ops.rope(want, tokens, 2, 128, positions, theta, dim, 0)
        got = d.run("rope", [x], {"x": [0, 0], "tokens": tokens, "heads": 2, "head_stride": 128,
                                  "positions": positions, "theta": theta, "dim": dim, "frequency_dim": 0})
        check("rope repeated positions dim %d theta %g" % (dim, theta),
              got[0] if not isinstance(got, str) else got, want, 4)
    x = rand(8)
    got = d.run("rope", [x], {"x": [0, 0], "tokens": 1, "heads": 1, "head_stride": 8, "positions": [3],
                              "theta": 10000.0, "dim": 8, "frequency_dim": 16})
    check_error("rope wider than the head", got, "invalid_argument", "rope wider than the head")
    got = d.run("rope", [x], {"x": [0, 0], "tokens": 1, "heads": 1, "head_stride": 8, "positions": [3],
                              "theta": 10000.0, "dim": 8, "frequency_dim": 6})
    check_error("rope pairs past half the frequency width", got, "invalid_argument", "rope wider than the head")


def gated(d):
    for act in (0, 1):
        for rows, width, pad in [(1, 1, 0), (3, 700, 5), (9, 300, 0)]:
            stride = width + pad
            gate, up = rand(rows * stride) * 3, rand(rows * stride)
            out = rand(rows * stride)
            want = out.copy()
            for r in range(rows):
                s = slice(r * stride, r * stride + width)
                want[s] = ops.gated(gate[s], up[s], act)
            got = d.run("gated", [out, gate, up], {"out": [0, 0], "out_stride": stride, "gate": [1, 0],
                                                   "gate_stride": stride, "up": [2, 0], "up_stride": stride,
                                                   "rows": rows, "width": width, "act": act})
            check("gated act %d %dx%d" % (act, rows, width), got[0] if not isinstance(got, str) else got, want, 8)
    got = d.run("gated", [[0.0, 0.0], [0.0, 0.0], [5.0, -7.0]], {"out": [0, 0], "out_stride": 2, "gate": [1, 0],
                                                                 "gate_stride": 2, "up": [2, 0], "up_stride": 2,
                                                                 "rows": 1, "width": 2, "act": 0})
    check("gated silu(0)", got[0] if not isinstance(got, str) else got, [0.0, 0.0])


def elementwise(d):
    for rows, width, factor in [(3, 64, 1.0), (5, 33, 0.5), (1, 1, -3.0)]:
        residual, x, g = rand(rows * width), rand(rows * width), rand(width)
        want = ops.norm_add(residual.reshape(rows, width), x.reshape(rows, width), g, 1e-6, factor).reshape(-1)
        got = d.run("norm_add", [residual, x, g], {"residual": [0, 0], "x": [1, 0], "weight": [2, 0], "rows": rows,
                                                   "width": width, "eps": 1e-6, "factor": factor})
        check("norm_add factor %g" % factor, got[0] if not isinstance(got, str) else got, want, width)
    a, b = rand(100), rand(100)
    got = d.run("add", [a, b], {"dst": [0, 3], "src": [1, 0], "count": 90})
    want = a.copy()
    want[3:93] = a[3:93] + b[:90]
    check("add", got[0] if not isinstance(got, str) else got, want)
    got = d.run("scale", [a], {"x": [0, 10], "count": 50, "factor": -0.25})
    want = a.copy()
    want[10:60] *= F32(-0.25)
    check("scale", got[0] if not isinstance(got, str) else got, want)
    big = rand(70000) * 40
    got = d.run("softcap", [big], {"x": [0, 0], "count": 70000, "cap": 30.0})
    check("softcap", got[0] if not isinstance(got, str) else got, ops.softcap(big, 30.0), 4)
    # copy moves rows with overlap-safe semantics: a row may overlap its own source.
    src = rand(40)
    got = d.run("copy", [src], {"dst": [0, 2], "dst_stride": 10, "src": [0, 0], "src_stride": 10, "rows": 3,
                                "width": 8})
    want = src.copy()
    for r in range(3):
        want[r * 10 + 2:r * 10 + 10] = src[r * 10:r * 10 + 8]
    check("copy", got[0] if not isinstance(got, str) else got, want)
    cache, rows_src = rand(6 * 4), rand(3 * 5)
    want = cache.copy()
    ops.store(want, rows_src, 5, 3, 4, [5, 0, 2])
    got = d.run("store", [cache, rows_src], {"cache": [0, 0], "src": [1, 0], "src_stride": 5, "rows": 3,
                                             "width": 4, "rows_at": [5, 0, 2]})
    check("store", got[0] if not isinstance(got, str) else got, want)


def attention(d):
    cases = [
        # heads, kv_heads, head_dim, window, capacity, positions
        (1, 1, 4, 0, 8, [0]),
        (4, 2, 16, 0, 32, [10, 11, 12]),
        (8, 2, 64, 4, 12, [7, 8, 9, 10]),
        (6, 3, 8, 5, 7, [20, 21]),          # a ring that has wrapped
        (2, 1, 32, 0, 300, list(range(130, 140))),
        (2, 2, 8, 0, 8, [-1, 3]),           # a negative position gets zeros
        # Many tokens: blocks of tokens share one pass over the keys.
        (4, 2, 32, 0, 64, list(range(40, 59))),
        (4, 1, 16, 6, 20, list(range(30, 43))),   # windows in a wrapped ring
        (4, 1, 16, 6, 9, list(range(30, 43))),    # spans too far apart to share the ring
        (2, 1, 8, 0, 300, [5, 100, 3, 250, -1, 0, 299, 7, 42]),
        # One token over a long span: cut by positions and columns.
        (8, 2, 128, 0, 700, [650]),
        (4, 2, 192, 280, 300, [1000]),      # a window that wraps the ring
        (2, 1, 32, 0, 600, [599]),          # the whole ring
    ]
    for heads, kv_heads, dim, window, capacity, positions in cases:
        q = rand(len(positions) * heads * dim)
        k, v = rand(capacity * kv_heads * dim), rand(capacity * kv_heads * dim)
        scale = 1.0 / math.sqrt(dim)
        want = ops.attention(q, k, v, heads, kv_heads, dim, window, capacity, F32(scale), positions)
        out = rand(len(positions) * heads * dim)
        got = d.run("attention", [out, q, k, v], {"out": [0, 0], "q": [1, 0], "k": [2, 0], "v": [3, 0], "heads": heads,
                                                  "kv_heads": kv_heads, "head_dim": dim, "window": window,
                                                  "capacity": capacity, "scale": scale, "positions": positions})
        check("attention h%d kv%d d%d w%d c%d" % (heads, kv_heads, dim, window, capacity),
              got[0] if not isinstance(got, str) else got, want, dim + capacity)
    q, k = rand(4), rand(8 * 4)
    got = d.run("attention", [rand(4), q, k, k], {"out": [0, 0], "q": [1, 0], "k": [2, 0], "v": [3, 0], "heads": 1,
                                                 "kv_heads": 1, "head_dim": 4, "window": 0, "capacity": 8,
                                                 "scale": 0.5, "positions": [8]})
    check_error("attention span of 9 rows", got, "out_of_range", "attention span exceeds the cache")


def inputs_attention(d):
    # A decoding token whose heads are normed, turned and stored by the attention's own pieces:
    # spans on both sides of a block of 32 positions, a long one, a window over a wrapped ring.
    heads, kv_heads, dim, theta, eps = 4, 2, 32, 1000000.0, 1e-6
    cases = [
        # position, capacity, window, q/k norms, value norm
        (0, 8, 0, True, False),
        (30, 40, 0, True, True),
        (31, 40, 0, False, False),
        (32, 40, 0, True, False),
        (2050, 2060, 0, True, False),
        (1000, 300, 280, True, True),
    ]
    for position, capacity, window, qk_norm, value_norm in cases:
        q, k, v = rand(heads * dim) * 2, rand(kv_heads * dim) * 2, rand(kv_heads * dim) * 2
        q_norm, k_norm = rand(dim), rand(dim)
        keys, values = rand(capacity * kv_heads * dim), rand(capacity * kv_heads * dim)
        slot = position % capacity
        scale = 1.0 / math.sqrt(dim)
        want_q = ops.rmsnorm(q.reshape(heads, dim), q_norm if qk_norm else None, eps).reshape(-1) \
            if qk_norm else q.copy()
        ops.rope(want_q, 1, heads, dim, [position], theta, dim, 0)
        want_k = ops.rmsnorm(k.reshape(kv_heads, dim), k_norm, eps).reshape(-1) if qk_norm else k.copy()
        ops.rope(want_k, 1, kv_heads, dim, [position], theta, dim, 0)
        want_v = ops.rmsnorm(v.reshape(kv_heads, dim), None, eps).reshape(-1) if value_norm else v.copy()
        want_keys, want_values = keys.copy(), values.copy()
        ops.store(want_keys, want_k, kv_heads * dim, 1, kv_heads * dim, [slot])
        ops.store(want_values, want_v, kv_heads * dim, 1, kv_heads * dim, [slot])
        want = ops.attention(want_q, want_keys, want_values, heads, kv_heads, dim, window, capacity, F32(scale),
                             [position])
        for threads in (1, 2, 3, 8):
            got = d.run("inputs_attention", [rand(heads * dim), q, k, v, q_norm, k_norm, keys, values],
                        {"out": [0, 0], "q": [1, 0], "k": [2, 0], "v": [3, 0],
                         "q_norm": [4, 0] if qk_norm else None, "k_norm": [5, 0] if qk_norm else None,
                         "keys": True, "value_norm": value_norm, "key_cache": [6, 0], "value_cache": [7, 0],
                         "rows_at": [slot], "heads": heads, "kv_heads": kv_heads, "head_dim": dim, "window": window,
                         "capacity": capacity, "scale": scale, "positions": [position], "theta": theta,
                         "dim": dim, "eps": eps}, threads=threads)
            name = "inputs_attention at %d of %d, window %d, %d threads" % (position, capacity, window, threads)
            if isinstance(got, str):
                check(name, got, want)
                continue
            # The normed and turned rows are single-precision steps before the attention's sums.
            check(name + " output", got[0], want, dim + min(position + 1, capacity) + 2 * dim)
            check(name + " keys", got[6], want_keys, 2 * dim)
            check(name + " values", got[7], want_values, dim)


def views(d):
    x = rand(16)
    got = d.run("scale", [x], {"x": [0, 16], "count": 0, "factor": 2.0})
    check("a view at the buffer's end", got[0] if not isinstance(got, str) else got, x)
    got = d.run("scale", [x], {"x": [0, 17], "count": 0, "factor": 2.0})
    check_error("a view past the buffer's end", got, "out_of_range", "view outside its buffer")
    got = d.run("scale", [x], {"x": [0, -1], "count": 1, "factor": 2.0})
    check_error("a negative offset", got, "out_of_range", "view outside its buffer")
    # Extents are checked too, before anything is written.
    got = d.run("scale", [x], {"x": [0, 10], "count": 7, "factor": 2.0})
    check_error("an extent past the buffer's end", got, "out_of_range", "view runs past its buffer")
    m, _ = stored("F32", rand(4, 8))
    got = d.run("linear", [rand(3), rand(16)], {"out": [0, 0], "out_stride": 4, "in": [1, 0], "in_stride": 8,
                                                "count": 1}, m)
    check_error("linear output past its buffer", got, "out_of_range", "view runs past its buffer")
    got = d.run("linear", [rand(8), rand(15)], {"out": [0, 0], "out_stride": 4, "in": [1, 0], "in_stride": 8,
                                                "count": 2}, m)
    check_error("linear input past its buffer", got, "out_of_range", "view runs past its buffer")
    got = d.run("rmsnorm", [rand(30), rand(5)], {"out": [0, 0], "in": [0, 0], "weight": [1, 0], "rows": 4,
                                                 "width": 8, "eps": 1e-6})
    check_error("rmsnorm rows past the buffer", got, "out_of_range", "view runs past its buffer")


def main(argv):
    d = Driver(argv[1:])
    for group in (linear, linears, gather, argmax, rmsnorm, rope, gated, elementwise, attention, inputs_attention,
                  views):
        group(d)
    d.proc.stdin.close()
    d.proc.wait()
    for failure in FAILURES:
        print("FAIL", failure)
    print("%d failures" % len(FAILURES))
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
