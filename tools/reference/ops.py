"""NumPy definitions of the compute-backend operations, one function per operation.

These are the per-operation oracle for the CPU and GPU backends: each function works on flat
float32 buffers addressed by element offsets and strides, exactly as the backend interface
defines its views, and computes the defined result. Sums are formed in float64 and rounded once,
so a backend's single-precision result should agree within a few ulps times the sum's length.
Misuse raises the Python error kind that matches the engine's (IndexError for out of range,
ValueError for invalid arguments).
"""

import math

import numpy as np

F32 = np.float32


def _rows(buf, offset, stride, rows, width):
    """A [rows, width] view of a flat buffer."""
    if rows == 0 or width == 0:
        return np.zeros((rows, width), dtype=buf.dtype)
    idx = offset + np.arange(rows)[:, None] * stride + np.arange(width)[None, :]
    if idx.min() < 0 or idx.max() >= buf.size:
        raise IndexError("view outside its buffer")
    return buf[idx]


def _put(buf, offset, stride, block):
    rows, width = block.shape
    if rows == 0 or width == 0:
        return
    idx = offset + np.arange(rows)[:, None] * stride + np.arange(width)[None, :]
    buf[idx] = block


def linear(out, out_off, out_stride, w, inp, in_off, in_stride, count):
    """out[t, r] = sum_k w[r, k] * in[t, k]."""
    rows, cols = w.shape
    x = _rows(inp, in_off, in_stride, count, cols).astype(np.float64)
    _put(out, out_off, out_stride, (x @ w.astype(np.float64).T).astype(F32))


def gather(out, out_off, out_stride, table, ids, first, width, factor):
    if first < 0 or first + width > table.shape[1]:
        raise IndexError("gather columns outside the matrix")
    ids = np.asarray(ids, dtype=np.int64)
    if ids.size and (ids.min() < 0 or ids.max() >= table.shape[0]):
        raise IndexError("row out of range")
    block = table[ids][:, first:first + width] * F32(factor)
    _put(out, out_off, out_stride, block.astype(F32))


def gather_at(out, out_off, out_stride, table, id_values, factor):
    """Row numbers come as floats, truncated toward zero."""
    ids = [int(math.trunc(float(v))) for v in id_values]
    gather(out, out_off, out_stride, table, ids, 0, table.shape[1], factor)


def argmax(values):
    """The first index of the largest element; NaN never replaces, and a NaN first element is
    never replaced. An empty input gives 0."""
    best, best_value = 0, None
    for i, v in enumerate(values):
        if best_value is None:
            best_value = v
        elif v > best_value:
            best, best_value = i, v
    return float(best)


def rmsnorm(x, weight, eps):
    """Rows of x normalised by their root mean square; the weight is used as stored."""
    x64 = np.asarray(x, dtype=np.float64)
    m = np.sum(x64 * x64, axis=-1, keepdims=True) / x64.shape[-1]
    out = x64 * (1.0 / np.sqrt(np.float64(F32(eps)) + m))
    if weight is not None:
        out = out * np.asarray(weight, dtype=np.float64)
    return out.astype(F32)


def rope(x, tokens, heads, head_stride, positions, theta, dim, frequency_dim):
    """In place on a flat buffer: half-split rotation of pairs (j, F/2 + j) for j < dim/2 with
    the frequencies spread over F (frequency_dim, or dim when 0). Both new values of a pair are
    computed from its old values."""
    f = frequency_dim or dim
    half, pairs = f // 2, dim // 2
    if head_stride < f or half < pairs:
        raise ValueError("rope wider than the head")
    if pairs < 1:
        return
    j = np.arange(pairs)
    # Frequencies and angles in float32, as the public rotary code forms them; only the sine
    # and cosine of the float32 angle are taken in float64.
    exponents = np.arange(0, 2 * pairs, 2, dtype=F32) / F32(f)
    # The power rounded once to float32 (NumPy's float32 power may be an ulp off).
    inv = F32(1.0) / (np.float64(F32(theta)) ** exponents.astype(np.float64)).astype(F32)
    for t in range(tokens):
        angle = (F32(positions[t]) * inv).astype(np.float64)
        c, s = np.cos(angle), np.sin(angle)
        for h in range(heads):
            base = (t * heads + h) * head_stride
            x1 = x[base + j].astype(np.float64)
            x2 = x[base + half + j].astype(np.float64)
            x[base + j] = (x1 * c - x2 * s).astype(F32)
            x[base + half + j] = (x2 * c + x1 * s).astype(F32)


def silu(g):
    return g / (1.0 + np.exp(-g))


def gelu_tanh(g):
    return 0.5 * g * (np.tanh(0.7978846 * (g + 0.044715 * g ** 3)) + 1.0)


def gated(gate, up, act):
    """u * act(g), act 0 = silu, anything else = gelu_tanh."""
    g = np.asarray(gate, dtype=np.float64)
    u = np.asarray(up, dtype=np.float64)
    return (u * (silu(g) if act == 0 else gelu_tanh(g))).astype(F32)


def softcap(x, cap):
    return (cap * np.tanh(np.asarray(x, dtype=np.float64) / cap)).astype(F32)


def norm_add(residual, x, weight, eps, factor):
    out = residual.astype(np.float64) + rmsnorm(x, weight, eps).astype(np.float64)
    if factor != 1.0:
        out = out * factor
    return out.astype(F32)


def store(cache, src, src_stride, rows, width, rows_at):
    for i in range(rows):
        cache[rows_at[i] * width:(rows_at[i] + 1) * width] = src[i * src_stride:i * src_stride
                                                                 + width]


def attention(q, k_cache, v_cache, heads, kv_heads, head_dim, window, capacity, scale, positions):
    """Causal attention over ring caches: position p lives in cache row p mod capacity.
    q: flat [count, heads, head_dim]. Returns flat output of the same layout."""
    count = len(positions)
    group = heads // kv_heads
    q = np.asarray(q, dtype=np.float64).reshape(count, heads, head_dim)
    k = np.asarray(k_cache, dtype=np.float64).reshape(capacity, kv_heads, head_dim)
    v = np.asarray(v_cache, dtype=np.float64).reshape(capacity, kv_heads, head_dim)
    out = np.zeros((count, heads, head_dim))
    for t, p_now in enumerate(positions):
        first = max(p_now - window + 1, 0) if window > 0 else 0
        if p_now - first >= capacity:
            raise IndexError("attention span exceeds the cache")
        if p_now < first:
            continue
        span = np.arange(first, p_now + 1)
        rows = span % capacity
        for h in range(heads):
            g = h // group
            scores = float(F32(scale)) * (k[rows, g] @ q[t, h])
            top = np.max(scores[~np.isnan(scores)], initial=-np.inf)  # NaN is never the maximum
            e = np.exp(scores - top)
            out[t, h] = (e / e.sum()) @ v[rows, g]
    return out.astype(F32).reshape(-1)
