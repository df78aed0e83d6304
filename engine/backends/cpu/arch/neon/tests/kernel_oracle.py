#!/usr/bin/python3
"""NumPy emulation of the NEON integer kernels, compared bit for bit with the C++ kernels.

Usage: kernel_oracle.py [EMULATOR] DRIVER

The arguments are the command that runs the driver: the emulator (qemu in the cross build)
comes first when there is one.

Activations: per block of 128, scale = peak / 127 and codes = round-half-even(x / scale) in
single precision, the residual x - q * scale fused, and a second level over the residuals; a
block with a NaN or an infinity gets NaN scales and zero codes. Products: the exact integer dot
product of every block (codes + lo for 4 and 6 bits), times (activation scale × bf16 weight
scale), accumulated over the blocks with a correctly rounded fused multiply-add, level 1 added
to level 0 in single precision. Fused operations are emulated exactly in double precision (with
an error term where double precision alone could round twice).
"""

import subprocess
import sys

import numpy as np

F32 = np.float32
FLT_MAX = np.finfo(np.float32).max


def order(encoding):
    k = np.arange(128)
    if encoding == 1:
        return 32 * (k // 32) + 16 * (k % 2) + (k % 32) // 2
    if encoding == 2:
        return 64 * (k // 64) + 16 * (k % 4) + (k % 64) // 4
    return k


def unpack_lsb(row, bits, count):
    """Codes of a row-lsb row: code i is bits i*b .. i*b+b-1, least significant bit first."""
    allbits = np.unpackbits(np.frombuffer(row, dtype=np.uint8), bitorder="little")[: count * bits]
    weights = (1 << np.arange(bits)).astype(np.int64)
    return (allbits.reshape(count, bits).astype(np.int64) * weights).sum(axis=1)


def quantize_level(x):
    """(codes, scale, sum, residual) of one block of 128 finite float32 values."""
    m = F32(np.max(np.abs(x))) if x.size else F32(0)
    if m > 0:
        scale = F32(m / F32(127))
        inv = F32(1) / scale if scale > 0 else F32(np.inf)
        inv = F32(min(float(inv), float(FLT_MAX)))
    else:
        scale, inv = F32(0), F32(1)
    q = np.rint((inv * x).astype(F32)).astype(F32)
    residual = (x.astype(np.float64) - q.astype(np.float64) * np.float64(scale)).astype(F32)
    return q.astype(np.int8), scale, int(q.astype(np.int64).sum()), residual


def quantize(x, n, k, levels, encoding, in_stride):
    blocks, e = k // 128, n * levels
    f = (e + 3) // 4 * 4
    codes = np.zeros((e, k), dtype=np.int8)
    scales = np.zeros((blocks, f), dtype=F32)
    sums = np.zeros((blocks, f), dtype=np.int32)
    pos = order(encoding)
    for t in range(n):
        a = t * levels
        for j in range(blocks):
            xb = x[t * in_stride + 128 * j: t * in_stride + 128 * j + 128].astype(F32)
            if not np.all(np.isfinite(xb)):
                scales[j, a: a + levels] = np.nan
                continue
            q, s, total, r = quantize_level(xb)
            codes[a, 128 * j + pos] = q
            scales[j, a], sums[j, a] = s, total
            if levels == 2:
                m2 = F32(np.max(np.abs(r)))
                q2, s2, total2, _ = quantize_level(r) if m2 > 0 else (np.zeros(128, np.int8), F32(0), 0, None)
                codes[a + 1, 128 * j + pos] = q2
                scales[j, a + 1], sums[j, a + 1] = s2, total2
    return codes, scales, sums


def fma32(a, b, c):
    """Correctly rounded float32 a * b + c for float32 arrays."""
    a, b, c = (np.asarray(v, dtype=F32) for v in (a, b, c))
    with np.errstate(invalid="ignore", over="ignore"):
        p = a.astype(np.float64) * b.astype(np.float64)  # exact: 48 significant bits
        s = p + c.astype(np.float64)
        bb = s - p
        err = (p - (s - bb)) + (c.astype(np.float64) - bb)  # s + err is the exact sum
        r = s.astype(F32)
        other = np.nextafter(r, np.where(s > r.astype(np.float64), F32(np.inf), F32(-np.inf)).astype(F32))
        midpoint = (r.astype(np.float64) + other.astype(np.float64)) / 2 == s
        fix = midpoint & (err != 0) & np.isfinite(s)
        toward_other = np.sign(err) == np.sign(other.astype(np.float64) - r.astype(np.float64))
        return np.where(fix & toward_other, other, r).astype(F32)


def multiply(encoding, rows, k, lo, codes_bytes, row_bytes, wscales, acodes, ascales, asums, e, levels,
             n, out_stride):
    blocks = k // 128
    pos = order(encoding)
    out = np.zeros(n * out_stride, dtype=F32)
    bits = {1: 4, 2: 6, 3: 8}[encoding]
    wscale = (wscales.astype(np.uint32) << 16).view(F32).reshape(rows, blocks)
    # Activation codes back in element order, as int64 for exact products.
    act = np.zeros((e, k), dtype=np.int64)
    for j in range(blocks):
        act[:, 128 * j: 128 * j + 128] = acodes[:, 128 * j + pos]
    for w in range(rows):
        row = codes_bytes[w * row_bytes: (w + 1) * row_bytes]
        if encoding == 3:
            wc = np.frombuffer(row, dtype=np.int8).astype(np.int64)
        else:
            wc = unpack_lsb(row, bits, k)
        acc = np.zeros(e, dtype=F32)
        for j in range(blocks):
            d = act[:, 128 * j: 128 * j + 128] @ wc[128 * j: 128 * j + 128]
            if encoding != 3:
                d = d + lo * asums[j, :e].astype(np.int64)
            with np.errstate(invalid="ignore"):
                pair = (ascales[j, :e] * wscale[w, j]).astype(F32)
            acc = fma32(d.astype(F32), pair, acc)
        for c in range(e):
            t, level = divmod(c, levels)
            if level == 0:
                out[t * out_stride + w] = acc[c]
            else:
                out[t * out_stride + w] = F32(out[t * out_stride + w] + acc[c])
    return out


def make_case(rng, encoding, rows, k, n, levels, special=None):
    in_stride, out_stride = k + 2, rows + 1
    bits = {1: 4, 2: 6, 3: 8}[encoding]
    lo = {1: -8, 2: -32, 3: 0}[encoding]
    row_bytes = k * bits // 8
    x = (rng.standard_normal(n * in_stride) * np.where(rng.random(n * in_stride) < 0.05, 30, 1)).astype(F32)
    if special == "ties":  # a block with peak 127: codes are the inputs rounded half to even
        x[:128] = np.round(rng.uniform(-127, 127, 128) * 2) / 2
        x[0] = 127
    if special == "nonfinite" and n > 1:
        x[in_stride + 5] = np.nan
        x[(n - 1) * in_stride + k - 1] = np.inf
    if special == "tiny":
        x[:128] = (rng.standard_normal(128) * 1e-39).astype(F32)
    codes = rng.integers(0, 256, rows * row_bytes, dtype=np.uint8).tobytes()
    scales = (rng.uniform(0.001, 0.05, rows * (k // 128)).astype(F32).view(np.uint32) >> 16).astype(np.uint16)
    header = np.array([encoding, rows, k, n, levels, in_stride, out_stride, row_bytes, lo], dtype="<i8")
    blob = header.tobytes() + x.astype("<f4").tobytes() + codes + scales.astype("<u2").tobytes()
    return dict(encoding=encoding, rows=rows, k=k, n=n, levels=levels, in_stride=in_stride,
                out_stride=out_stride, row_bytes=row_bytes, lo=lo, x=x, codes=codes, scales=scales, blob=blob)


def main():
    driver = sys.argv[1:]
    rng = np.random.default_rng(2026)
    cases = []
    for encoding in (1, 2, 3):
        for rows, k, n, levels, special in ((8, 128, 1, 2, None), (13, 384, 3, 2, None), (6, 256, 5, 1, None),
                                             (9, 256, 2, 2, "ties"), (5, 256, 3, 2, "nonfinite"),
                                             (4, 128, 1, 2, "tiny"), (21, 512, 4, 2, None),
                                             (7, 256, 3, 1, None), (12, 1024, 9, 2, None),
                                             (20, 640, 1, 2, None), (19, 256, 1, 1, None)):
            cases.append(make_case(rng, encoding, rows, k, n, levels, special))
    result = subprocess.run(driver, input=b"".join(c["blob"] for c in cases), capture_output=True, check=True)
    data, at, failures = result.stdout, 0, 0
    for c in cases:
        e, blocks = c["n"] * c["levels"], c["k"] // 128
        f = (e + 3) // 4 * 4

        def take(dtype, count):
            nonlocal at
            size = np.dtype(dtype).itemsize * count
            value = np.frombuffer(data[at: at + size], dtype=dtype)
            at += size
            return value

        got_codes = take(np.int8, e * c["k"]).reshape(e, c["k"])
        got_scales = take("<f4", blocks * f).reshape(blocks, f)
        got_sums = take("<i4", blocks * f).reshape(blocks, f)
        got_out = take("<f4", c["n"] * c["out_stride"])
        codes, scales, sums = quantize(c["x"], c["n"], c["k"], c["levels"], c["encoding"], c["in_stride"])
        out = multiply(c["encoding"], c["rows"], c["k"], c["lo"], c["codes"], c["row_bytes"], c["scales"],
                       codes, scales, sums, e, c["levels"], c["n"], c["out_stride"])
        name = f"encoding {c['encoding']} {c['rows']}x{c['k']} n={c['n']} levels={c['levels']}"
        checks = (("codes", np.array_equal(got_codes, codes)),
                  ("scales", np.array_equal(got_scales.view(np.uint32), scales.view(np.uint32))),
                  ("sums", np.array_equal(got_sums, sums)),
                  ("outputs", np.array_equal(got_out.view(np.uint32), out.view(np.uint32))))
        for what, ok in checks:
            if not ok:
                failures += 1
                print(f"FAIL {name}: {what} differ", file=sys.stderr)
        if c["n"] > 1 and np.isnan(c["x"][c["in_stride"]: 2 * c["in_stride"]]).any():
            if not np.isnan(got_out[c["out_stride"]: c["out_stride"] + c["rows"]]).all():
                failures += 1
                print(f"FAIL {name}: a NaN input row must give NaN outputs", file=sys.stderr)
    if at != len(data):
        print(f"FAIL driver wrote {len(data)} bytes, expected {at}", file=sys.stderr)
        failures += 1
    print(f"{len(cases)} cases, {failures} failures")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
