"""The engine's weight-format registry (engine/quant/formats.json), read from the same
document the engine compiles in, with the packing rules that writers must follow."""

import json
import os
from dataclasses import dataclass, field

import numpy as np

FORMATS_JSON = os.path.normpath(
    os.path.join(os.path.dirname(__file__), "..", "..", "..", "engine", "quant", "formats.json"))


@dataclass(frozen=True)
class Format:
    name: str
    family: str
    bits: int
    canonical: str
    lo: int = 0
    hi: int = 0
    levels: int = 0
    code: str = ""
    block: tuple = (0, 0)
    scale_dtypes: tuple = field(default_factory=tuple)


def _load():
    with open(FORMATS_JSON, encoding="utf-8") as f:
        doc = json.load(f)
    formats = {}
    for spec in doc["formats"]:
        formats[spec["name"]] = Format(
            name=spec["name"], family=spec["family"], bits=spec["bits"],
            canonical=spec["canonical"], lo=spec.get("lo", 0), hi=spec.get("hi", 0),
            levels=spec.get("levels", 0), code=spec.get("code", ""),
            block=tuple(spec.get("block", (0, 0))), scale_dtypes=tuple(spec["scale_dtypes"]))
    return doc, formats


DOCUMENT, FORMATS = _load()
REGISTRY_VERSION = DOCUMENT["registry_version"]
GROUP = DOCUMENT["group"]
CODES = DOCUMENT.get("codes", {})

SCALE_BYTES = {"fp16": 2, "bf16": 2, "fp32": 4, "ue8m0": 1}


def format(name):
    try:
        return FORMATS[name]
    except KeyError:
        raise ValueError(f"unknown weight format {name}") from None


# --- scales -------------------------------------------------------------------------------

def encode_scales(values, dtype):
    """float32 scales -> their little-endian bytes in `dtype` (round to nearest)."""
    from . import safetensors
    v = np.asarray(values, dtype=np.float32)
    if dtype == "fp16":
        return v.astype("<f2").tobytes()
    if dtype == "bf16":
        return safetensors.bf16_bits(v).astype("<u2").tobytes()
    if dtype == "fp32":
        return v.astype("<f4").tobytes()
    if dtype == "ue8m0":
        # the power of two at or above each value, so that a block's values fit its range
        with np.errstate(divide="ignore"):
            e = np.ceil(np.log2(np.where(v > 0, v, 1.0))) + 127
        return np.clip(e, 1, 254).astype(np.uint8).tobytes()
    raise ValueError(f"unknown scale dtype {dtype}")


def decode_scales(data, dtype):
    """Scale bytes -> float32 values, as the engine decodes them."""
    from . import safetensors
    raw = np.frombuffer(bytes(data), dtype=np.uint8)
    if dtype == "fp16":
        return raw.view("<f2").astype(np.float32)
    if dtype == "bf16":
        return safetensors.bf16_values(raw.view("<u2"))
    if dtype == "fp32":
        return raw.view("<f4").astype(np.float32)
    if dtype == "ue8m0":
        bits = raw.astype(np.uint32) << 23
        bits[raw == 0] = 0x00400000
        bits[raw == 255] = 0x7FC00000
        return bits.view(np.float32)
    raise ValueError(f"unknown scale dtype {dtype}")


# --- row-lsb packing -----------------------------------------------------------------------

def row_lsb_bytes(bits, columns):
    return (columns * bits + 7) // 8


def pack_row_lsb(codes, bits):
    """Codes of shape (rows, columns), each 0 .. 2^bits - 1 -> bytes, each row starting on a
    byte boundary, code i at bit positions i*bits .. i*bits+bits-1, least significant first."""
    codes = np.asarray(codes, dtype=np.uint8)
    if codes.ndim == 1:
        codes = codes[None, :]
    rows, cols = codes.shape
    if np.any(codes >> bits):
        raise ValueError(f"codes do not fit {bits} bits")
    # one bit per column: bit b of code c lands at bit position c*bits + b
    planes = ((codes[:, :, None] >> np.arange(bits, dtype=np.uint8)) & 1).reshape(rows, cols * bits)
    pad = row_lsb_bytes(bits, cols) * 8 - cols * bits
    planes = np.pad(planes, ((0, 0), (0, pad)))
    return np.packbits(planes, axis=1, bitorder="little").tobytes()


# --- section sizes --------------------------------------------------------------------------

def shape_text(shape):
    return "[" + ", ".join(str(d) for d in shape) + "]"


def section_sizes(name, shape, scale_dtype):
    """{"codes": n, "scales": n[, "table": n]} for a packed matrix, as the engine requires."""
    f = format(name)
    if len(shape) != 2 or shape[0] < 1 or shape[1] < 1:
        raise ValueError(f"{name} tensors are matrices, got {shape_text(shape)}")
    rows, cols = shape
    g = GROUP

    def ceil(a, b):
        return -(-a // b)

    if f.family in ("integer", "codebook"):
        if f.family == "codebook" and cols % g:
            raise ValueError(f"{name} {shape_text(shape)}: columns are not a multiple of {g}")
        sizes = {"codes": rows * row_lsb_bytes(f.bits, cols),
                 "scales": rows * ceil(cols, g) * SCALE_BYTES[scale_dtype]}
        if f.family == "codebook":
            sizes["table"] = f.levels * 4
        return sizes
    if f.family in ("fp8", "fp4"):
        br, bc = f.block
        codes = rows * cols if f.family == "fp8" else rows * row_lsb_bytes(f.bits, cols)
        return {"codes": codes,
                "scales": ceil(rows, br) * SCALE_BYTES[scale_dtype] * ceil(cols, bc)}
    if f.family == "trellis":
        code = CODES[f.code]
        if rows % 16 or cols % g:
            raise ValueError(f"{name} {shape_text(shape)}: rows must be a multiple of 16, columns of {g}")
        sizes = {"codes": rows * cols * f.bits // 8,
                 "scales": rows * (cols // g) * SCALE_BYTES[scale_dtype]}
        if code.get("rule", "table") == "table":
            sizes["table"] = code["V"] * (2 ** code["Q"]) * 4
        return sizes
    raise ValueError(f"{name} ({f.family}) has no canonical sections")
