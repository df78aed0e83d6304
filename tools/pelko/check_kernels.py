"""Runs the kernel probe over a table of product and dot-product cases and compares every
result with the NumPy reference, bit for bit (two NaNs count as equal).

usage: check_kernels.py [EMULATOR] PROBE ISA
"""

import struct
import subprocess
import sys

import numpy as np

import kernels_reference as ref

f32 = np.float32
RNG = np.random.default_rng(20260)
SUB = np.float32(1.4e-45)  # the smallest subnormal


def activations(rows, width, special=None):
    x = RNG.standard_normal(rows * width).astype(f32) * f32(RNG.uniform(0.1, 4.0))
    if rows == 0 or special is None:
        return x
    blk = 128 if width % 128 == 0 else 32
    if special == "zero":  # a whole block of zeros in every row
        for r in range(rows):
            x[r * width:r * width + blk] = 0
    elif special == "nan":  # a NaN (and an infinity) among the values
        x[3] = np.nan
        if rows > 1:
            x[width + 40] = np.inf
        x[-1] = -np.nan
    elif special == "saturate":  # scales that underflow: codes past 127 saturate
        for r in range(rows):
            k = RNG.integers(-190, 191, size=blk)
            k[0], k[1] = 190, -190
            x[r * width:r * width + blk] = k.astype(f32) * SUB
        x[width - blk:width] = f32(1e-44)  # a block whose scale is 0
    elif special == "tiny":  # subnormal and huge values in the same rows
        x[::7] *= f32(1e-40)
        x[1::11] *= f32(1e30)
    return x


def weights(fmt, outputs, width):
    n = outputs * width
    if fmt == ref.F32:
        return (RNG.standard_normal(n).astype(f32) * f32(0.3)).astype("<f4").tobytes()
    top = {ref.Q7B32: 128, ref.Q4B32: 16, ref.T2B128: 4}[fmt]
    codes = RNG.integers(0, top, size=n)
    codes[:32] = top - 1  # the largest code of the format
    scales = (RNG.uniform(0.001, 0.05, size=n // ref.BLOCK[fmt])).astype(f32)
    return ref.pack(fmt, codes, scales)


def product_cases():
    cases = []
    widths = {ref.F32: [7, 64, 102], ref.Q7B32: [32, 96], ref.Q4B32: [32, 96],
              ref.T2B128: [128, 256]}
    for fmt in (ref.F32, ref.Q7B32, ref.Q4B32, ref.T2B128):
        for width in widths[fmt]:
            for rows in (1, 5, 6, 7, 13):
                cases.append((fmt, rows, 10, width, 0, 10, None))
            cases.append((fmt, 7, 11, width, 1, 8, None))  # odd range
            cases.append((fmt, 7, 11, width, 4, 11, None))  # odd range to the end
            cases.append((fmt, 5, 11, width, 3, 3, None))  # empty range
            cases.append((fmt, 0, 4, width, 0, 4, None))  # no rows
        width = widths[fmt][-1]
        for special in ("zero", "nan", "saturate", "tiny"):
            cases.append((fmt, 7, 6, width, 0, 6, special))
        for member in range(3):  # the column tiles of 48 outputs over 3 members
            t = 48 // 16
            cases.append((fmt, 13, 48, width, 16 * (t * member // 3),
                          16 * (t * (member + 1) // 3), None))
    return cases


def header(kind, dtype, rows, outputs, width, first, end):
    return struct.pack("<8I", kind, dtype, rows, outputs, width, first, end, 0)


def main():
    probe, isa = sys.argv[1:-1], sys.argv[-1]
    stdin = bytearray()
    expect = []  # (label, kind, expected arrays)
    for fmt, rows, outputs, width, first, end, special in product_cases():
        data = weights(fmt, outputs, width)
        x = activations(rows, width, special)
        stdin += header(0, fmt, rows, outputs, width, first, end)
        stdin += struct.pack("<Q", len(data)) + data + x.astype("<f4").tobytes()
        out, prepared = ref.product(fmt, data, outputs, width, x, rows, first, end)
        label = f"{ref.NAMES[fmt]} rows {rows} width {width} columns [{first}, {end}) {special or ''}"
        expect.append((label, prepared, out))
    for fmt, width in ((ref.F32, 102), (ref.Q7B32, 96), (ref.Q4B32, 64), (ref.T2B128, 128)):
        for rows, outputs, biased in ((7, 9, True), (6, 4, False)):
            data = weights(fmt, outputs, width)
            x = activations(rows, width)
            stdin += header(3, fmt, rows, outputs, width, 0, outputs)
            stdin += struct.pack("<Q", len(data)) + data + x.astype("<f4").tobytes()
            bias = RNG.standard_normal(outputs).astype(f32)
            stdin += struct.pack("<I", int(biased)) + (bias.tobytes() if biased else b"")
            out, _ = ref.product(fmt, data, outputs, width, x, rows, 0, outputs)
            out = out + (bias[None, :] if biased else f32(0.0))  # -0.0 becomes +0.0
            expect.append((f"linear {ref.NAMES[fmt]} rows {rows} bias {biased}", None,
                           out.astype(f32)))
    for fmt, outputs, width in ((ref.F32, 3, 7), (ref.Q7B32, 3, 64), (ref.Q4B32, 5, 32),
                                (ref.T2B128, 3, 256)):
        data = weights(fmt, outputs, width)
        stdin += header(6, fmt, 0, outputs, width, 0, 0) + struct.pack("<Q", len(data)) + data
        expect.append((f"decoding {ref.NAMES[fmt]}", None,
                       ref.dequantize(fmt, data, outputs, width)))
    edges = np.array([0.0, -0.0, 87.0, -87.0, 88.0, -88.0, 87.5, -88.5, 100.0, -100.0, 1e-40,
                      np.nan, np.inf, -np.inf], dtype=f32)
    v = np.concatenate([edges, np.linspace(-100, 100, 2001, dtype=f32),
                        RNG.standard_normal(500).astype(f32) * f32(8)])
    stdin += header(4, 0, 0, 0, len(v), 0, 0) + v.astype("<f4").tobytes()
    expect.append(("silu", None, ref.silu(v)))
    t = np.concatenate([np.array([-87.0, 88.0, 0.0, -0.0], dtype=f32),
                        np.linspace(-87, 88, 3001, dtype=f32),
                        RNG.uniform(-87, 88, 500).astype(f32)])
    stdin += header(5, 0, 0, 0, len(t), 0, 0) + t.astype("<f4").tobytes()
    expect.append(("clamped exponential", None, ref.clamped_exp(t)))
    for n in (0, 1, 2, 3, 4, 5, 7, 8, 33, 131):
        a = RNG.standard_normal(n).astype(f32)
        b = RNG.standard_normal(n).astype(f32)
        stdin += header(1, 0, 0, 0, n, 0, 0) + a.astype("<f4").tobytes() + b.astype("<f4").tobytes()
        expect.append((f"dot_f32 of {n}", None, np.array([ref.dot_f32(a, b)], dtype=f32)))
        bs = RNG.standard_normal((4, n)).astype(f32)
        stdin += header(2, 0, 0, 0, n, 0, 0) + a.astype("<f4").tobytes() + bs.astype("<f4").tobytes()
        expect.append((f"dot_f32_many of {n}", None,
                       np.array([ref.dot_f32(a, bs[j]) for j in range(4)], dtype=f32)))
    run = subprocess.run([*probe, isa], input=bytes(stdin), capture_output=True, check=False)
    if run.returncode == 77:
        print(f"skipped: {run.stderr.decode().strip()}")
        return 0
    if run.returncode != 0:
        print(f"probe failed ({run.returncode}): {run.stderr.decode()}")
        return 1
    got = memoryview(run.stdout)
    at = 0
    failures = 0

    def take(dtype, count):
        nonlocal at
        size = np.dtype(dtype).itemsize * count
        arr = np.frombuffer(got[at:at + size], dtype=dtype)
        at += size
        if len(arr) != count:
            raise SystemExit("probe output ends early")
        return arr

    def same(label, what, want, have):
        nonlocal failures
        want = np.asarray(want).reshape(-1)
        have = np.asarray(have).reshape(-1)
        if want.dtype == np.float32:
            eq = (want.view(np.uint32) == have.view(np.uint32)) | (np.isnan(want) & np.isnan(have))
        else:
            eq = want == have
        if not eq.all():
            i = int(np.argmin(eq))
            print(f"FAIL {label}: {what}[{i}] = {have[i]!r}, reference {want[i]!r} "
                  f"({int((~eq).sum())} of {len(eq)} differ)")
            failures += 1

    for label, prepared, out in expect:
        if prepared is not None:
            codes, scales, corrections = prepared
            same(label, "codes", codes, take("<i1", len(codes)))
            same(label, "scales", scales, take("<f4", len(scales)))
            same(label, "corrections", corrections, take("<i4", len(corrections)))
        same(label, "values", out, take("<f4", out.size))
        if label.startswith(("linear", "dot", "silu", "clamped", "decoding")):
            continue  # no store count
        wrong = take("<u4", 1)[0]
        if wrong:
            print(f"FAIL {label}: {wrong} elements not stored exactly once")
            failures += 1
    if at != len(got):
        print(f"FAIL: {len(got) - at} bytes of probe output left over")
        failures += 1
    print(f"{len(expect)} cases on {isa}, {failures} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
