"""Reference of the pelko weight formats and products, in NumPy, float32 operation by
operation in the kernels' stated order.

Sums whose order decides the rounding are taken one addition at a time; fused multiply-adds
are emulated exactly (the float64 product of two float32 values is exact, TwoSum gives the
float64 sum's error, and a float64 sum that lands on a float32 midpoint is moved by that
error's sign). Integer sums are exact and may be taken in any order.
"""

import numpy as np

F32, Q7B32, Q4B32, T2B128 = 0, 1, 2, 3
NAMES = {F32: "f32", Q7B32: "q7b32", Q4B32: "q4b32", T2B128: "t2b128"}
OFFSET = {Q7B32: 64, Q4B32: 8, T2B128: 1}
BLOCK = {Q7B32: 32, Q4B32: 32, T2B128: 128}
GROUP_BYTES = {Q7B32: 32, Q4B32: 16, T2B128: 8}

f32 = np.float32


def fma32(a, b, c):
    """a * b + c rounded once to float32, elementwise."""
    a = np.asarray(a, dtype=f32)
    b = np.asarray(b, dtype=f32)
    c = np.asarray(c, dtype=f32)
    with np.errstate(all="ignore"):
        a64, b64, c64 = a.astype(np.float64), b.astype(np.float64), c.astype(np.float64)
        p = a64 * b64
        s = p + c64
        bv = s - p
        err = (p - (s - bv)) + (c64 - bv)
        r = s.astype(f32)
        r64 = r.astype(np.float64)
        toward = np.where(s > r64, np.inf, -np.inf).astype(f32)
        other = np.nextafter(r, toward)
        mid = (r64 + other.astype(np.float64)) * 0.5
        on_mid = (s == mid) & (err != 0) & np.isfinite(s) & (r64 != s)
        pick = np.where(err > 0, np.maximum(r, other), np.minimum(r, other))
        r = np.where(on_mid, pick, r)
        finite = np.isfinite(a) & np.isfinite(b) & np.isfinite(c)
        r = np.where(finite, r, (a64 * b64 + c64).astype(f32))
    return r.astype(f32)


def byte_size(fmt, n):
    if fmt == F32:
        return 4 * n
    if fmt == Q7B32:
        return n + 4 * (n // 32)
    if fmt == Q4B32:
        return n // 2 + 4 * (n // 32)
    return n // 4 + 4 * (n // 128)


def pack(fmt, codes, scales):
    """The bytes of a quantized tensor: codes (0..range, row-major) then f32 scales."""
    codes = np.asarray(codes, dtype=np.uint8).reshape(-1, 32)
    if fmt == Q7B32:
        body = codes
    elif fmt == Q4B32:
        body = codes[:, :16] | (codes[:, 16:] << 4)
    else:
        body = np.zeros((codes.shape[0], 8), dtype=np.uint8)
        for q in range(4):
            body |= codes[:, 8 * q:8 * q + 8] << (2 * q)
    return body.astype(np.uint8).tobytes() + np.asarray(scales, dtype="<f4").tobytes()


def unpack(fmt, data, n):
    """Codes (n of them, as int64) and scales of a quantized tensor's bytes."""
    groups = n // 32
    gb = GROUP_BYTES[fmt]
    raw = np.frombuffer(data[:groups * gb], dtype=np.uint8).reshape(groups, gb).astype(np.int64)
    codes = np.zeros((groups, 32), dtype=np.int64)
    for j in range(32):
        if fmt == Q7B32:
            codes[:, j] = raw[:, j]
        elif fmt == Q4B32:
            codes[:, j] = raw[:, j] & 15 if j < 16 else raw[:, j - 16] >> 4
        else:
            codes[:, j] = (raw[:, j % 8] >> (2 * (j // 8))) & 3
    scales = np.frombuffer(data[groups * gb:byte_size(fmt, n)], dtype="<f4").astype(f32)
    return codes.reshape(-1), scales


def dequantize(fmt, data, rows, cols):
    """The table's values, (code - offset) x scale in float32."""
    if fmt == F32:
        return np.frombuffer(data[:4 * rows * cols], dtype="<f4").astype(f32).reshape(rows, cols)
    codes, scales = unpack(fmt, data, rows * cols)
    per = np.arange(rows * cols) // BLOCK[fmt]
    return ((codes - OFFSET[fmt]).astype(f32) * scales[per]).reshape(rows, cols)


def quantize(fmt, x):
    """Activations prepared for weights of fmt: int8 codes, f32 scales, int32 corrections."""
    x = np.asarray(x, dtype=f32)
    b_len = BLOCK[fmt]
    blocks = len(x) // b_len
    codes = np.zeros(len(x), dtype=np.int8)
    scales = np.zeros(blocks, dtype=f32)
    corrections = np.zeros(blocks, dtype=np.int32)
    for b in range(blocks):
        block = x[b * b_len:(b + 1) * b_len]
        amax = f32(0.0)
        for g in range(0, b_len, 32):
            with np.errstate(invalid="ignore"):
                m = np.max(np.abs(block[g:g + 32]))  # NaN when the group holds one
            if not np.isnan(m) and m > amax:
                amax = m
        scale = f32(1.0) if amax == 0 else f32(amax / f32(127.0))
        with np.errstate(all="ignore"):
            q = np.rint(block / scale)
        q = np.where(np.isnan(q), f32(0.0), q)
        q = np.clip(q, -128, 127).astype(np.int64)
        codes[b * b_len:(b + 1) * b_len] = q
        scales[b] = scale
        total = -OFFSET[fmt] * int(q.astype(np.int64).sum())  # exact integers
        corrections[b] = np.int32(((total + 2**31) % 2**32) - 2**31)
    return codes, scales, corrections


def dot_f32(a, b):
    """Four fused lanes over the whole quads, a tail added one product at a time, then
    tail + ((lane0 + lane1) + (lane2 + lane3)). Works elementwise over leading axes."""
    a = np.asarray(a, dtype=f32)
    b = np.asarray(b, dtype=f32)
    a, b = np.broadcast_arrays(a, b)
    n = a.shape[-1]
    body = n // 4 * 4
    lanes = np.zeros(a.shape[:-1] + (4,), dtype=f32)
    for g in range(0, body, 4):
        lanes = fma32(a[..., g:g + 4], b[..., g:g + 4], lanes)
    with np.errstate(all="ignore"):
        if body == n:
            t = np.full(a.shape[:-1], -0.0, dtype=f32)
        else:
            t = a[..., body] * b[..., body]
            for i in range(body + 1, n):
                t = t + a[..., i] * b[..., i]
        return t + ((lanes[..., 0] + lanes[..., 1]) + (lanes[..., 2] + lanes[..., 3]))


def product(fmt, data, outputs, width, x, rows, first, end):
    """out[r, c - first] for rows 0..rows-1 and columns first..end-1, with, for quantized
    weights, the prepared activations (codes, scales, corrections)."""
    x = np.asarray(x, dtype=f32).reshape(rows, width)
    cols = list(range(first, end))
    if fmt == F32:
        w = dequantize(F32, data, outputs, width)
        if not cols or rows == 0:
            return np.zeros((rows, len(cols)), dtype=f32), None
        return dot_f32(x[:, None, :], w[None, cols, :]), None
    prepared = quantize(fmt, x.reshape(-1))
    xc, xs, xcorr = prepared
    b_len = BLOCK[fmt]
    nb = width // b_len
    wcodes, wscales = unpack(fmt, data, outputs * width)
    wcodes = wcodes.reshape(outputs, width)[cols]
    wscales = wscales.reshape(outputs, nb)[cols]
    xc = xc.astype(np.int64).reshape(rows, width)
    xs = xs.reshape(rows, nb)
    xcorr = xcorr.reshape(rows, nb)
    lane_of = (np.arange(32) % 16) // 4  # position in a group of 32 -> integer lane
    acc = np.zeros((rows, len(cols), 4), dtype=f32)
    for b in range(nb):
        lanes = np.zeros((rows, len(cols), 4), dtype=np.int64)
        lanes[:, :, 0] = xcorr[:, b][:, None]
        for g in range(b_len // 32):
            at = b * b_len + 32 * g
            prod = xc[:, None, at:at + 32] * wcodes[None, :, at:at + 32]
            for i in range(4):
                lanes[:, :, i] += prod[:, :, lane_of == i].sum(axis=-1)  # exact integers
        s = wscales[None, :, b] * xs[:, b][:, None]
        acc = fma32(lanes.astype(np.int32).astype(f32), s[:, :, None], acc)
    out = (acc[..., 0] + acc[..., 1]) + (acc[..., 2] + acc[..., 3])
    return out.astype(f32), prepared


def _bits(b):
    return np.array([b], dtype=np.uint32).view(f32)[0]


def clamped_exp(t):
    """e^t for t in [-87, 88], float32 op by op, elementwise."""
    t = np.asarray(t, dtype=f32)
    with np.errstate(all="ignore"):
        q = t * _bits(0x3FB8AA3B)
        j = np.rint(q)
        r = t + j * _bits(0xBF318000)
        r = (j * _bits(0x395E8083)) + r
        p = r * _bits(0x39506967) + _bits(0x3AB743CE)
        p = r * p + _bits(0x3C088908)
        p = r * p + _bits(0x3D2AA9C1)
        p = r * p + _bits(0x3E2AAAAA)
        p = r * p + f32(0.5)
        p = r * p
        p = r * p
        e = (r + p) + f32(1.0)
        jj = np.where(np.isnan(j), 0, j).astype(np.int64)
        scale = ((0x3F800000 + jj * 2**23) % 2**32).astype(np.uint32).view(f32)
        return (e * scale).astype(f32)


def silu(v):
    """v / (e^-v + 1) with -v clamped to [-87, 88]; NaN passes."""
    v = np.asarray(v, dtype=f32)
    with np.errstate(all="ignore"):
        t = np.where(v > f32(87.0), f32(-87.0), -v)
        t = np.where(t > f32(88.0), f32(88.0), t)
        return (v / (clamped_exp(t) + f32(1.0))).astype(f32)
