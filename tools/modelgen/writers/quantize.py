"""Quantization of float matrices into the registry's row-lsb families with NumPy.

Integer formats: per row and group of GROUP columns, scale s = (largest |x|) / min(-lo, hi)
(for I1, whose hi is 0: / -lo), code = clip(round(x / s), lo, hi) - lo, so that a weight
decodes to (lo + code) * s. The scale is rounded up to its stored encoding first, so codes are
chosen against the scale the reader will see and the largest value still fits. Codebook formats: one table of `levels` float32 values for the whole tensor (evenly
spaced over [-1, 1]); per row and group, s = largest |x| and code = the nearest entry to x / s.
"""

import numpy as np

from . import registry


def _groups(matrix):
    rows, cols = matrix.shape
    g = registry.GROUP
    for j, start in enumerate(range(0, cols, g)):
        yield j, start, min(start + g, cols)


def quantize(matrix, format_name, scale_dtype):
    """-> {"codes": bytes, "scales": bytes[, "table": bytes]} for a 2-D float matrix."""
    f = registry.format(format_name)
    if f.canonical != "row-lsb" or f.family not in ("integer", "codebook"):
        raise ValueError(f"{format_name} ({f.family}) is not quantized by this tool")
    if scale_dtype not in f.scale_dtypes:
        raise ValueError(f"{format_name} takes scales in {', '.join(f.scale_dtypes)}, not {scale_dtype}")
    m = np.asarray(matrix, dtype=np.float32)
    if m.ndim != 2:
        raise ValueError(f"{format_name} tensors are matrices, got {registry.shape_text(m.shape)}")
    rows, cols = m.shape
    if f.family == "codebook" and cols % registry.GROUP:
        raise ValueError(f"{format_name}: columns are not a multiple of {registry.GROUP}")
    groups = -(-cols // registry.GROUP)
    codes = np.zeros((rows, cols), dtype=np.uint8)
    scales = np.zeros((rows, groups), dtype=np.float32)
    table = None
    if f.family == "codebook":
        table = np.linspace(-1.0, 1.0, f.levels, dtype=np.float32)
    for j, start, end in _groups(m):
        block = m[:, start:end]
        peak = np.max(np.abs(block), axis=1)
        wanted = peak / (_integer_divisor(f) if f.family == "integer" else 1.0)
        wanted = np.where(wanted > 0, wanted, 1.0).astype(np.float32)
        stored = _round_up(wanted, scale_dtype)
        scales[:, j] = stored
        x = block / stored[:, None]
        if f.family == "integer":
            codes[:, start:end] = (np.clip(np.rint(x), f.lo, f.hi) - f.lo).astype(np.uint8)
        else:
            codes[:, start:end] = np.argmin(np.abs(x[:, :, None] - table[None, None, :]), axis=2)
    sections = {
        "codes": registry.pack_row_lsb(codes, f.bits),
        "scales": registry.encode_scales(scales.reshape(-1), scale_dtype),
    }
    if table is not None:
        sections["table"] = table.astype("<f4").tobytes()
    return sections


def _integer_divisor(f):
    narrow = min(-f.lo, f.hi)
    return narrow if narrow > 0 else max(-f.lo, f.hi)


def _round_up(values, dtype):
    """The smallest stored scale at or above each value (positive, finite values)."""
    stored = registry.decode_scales(registry.encode_scales(values, dtype), dtype)
    if dtype in ("fp16", "bf16"):
        raw = np.frombuffer(registry.encode_scales(values, dtype), dtype="<u2").copy()
        low = stored < values
        raw[low] += 1  # the next larger magnitude of a positive half or bfloat
        stored = registry.decode_scales(raw.tobytes(), dtype)
    return np.where(stored > 0, stored, 1.0).astype(np.float32)
