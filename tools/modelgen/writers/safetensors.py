"""Safetensors files written and read by hand: an 8-byte little-endian header length, the
JSON header, then the data area that every "data_offsets" pair counts from."""

import json
import struct

import numpy as np

# dtype name -> (numpy storage dtype, element width)
DTYPES = {
    "F64": (np.dtype("<f8"), 8),
    "F32": (np.dtype("<f4"), 4),
    "F16": (np.dtype("<f2"), 2),
    "BF16": (np.dtype("<u2"), 2),  # stored as raw bits
    "I64": (np.dtype("<i8"), 8),
    "I32": (np.dtype("<i4"), 4),
    "I16": (np.dtype("<i2"), 2),
    "I8": (np.dtype("i1"), 1),
    "U8": (np.dtype("u1"), 1),
    "BOOL": (np.dtype("u1"), 1),
}


def bf16_bits(values):
    """float32 values -> bf16 bit patterns, rounded to nearest even; NaN stays NaN."""
    f = np.ascontiguousarray(values, dtype=np.float32)
    bits = f.view(np.uint32).astype(np.uint64)
    rounded = (bits + 0x7FFF + ((bits >> 16) & 1)) >> 16
    nan = np.isnan(f)
    out = rounded.astype(np.uint16)
    out[nan] = ((bits[nan] >> 16) | 0x40).astype(np.uint16)
    return out


def bf16_values(bits):
    """bf16 bit patterns -> float32."""
    return (np.asarray(bits, dtype=np.uint32) << 16).view(np.float32)


def encode_tensor(array, dtype):
    """The little-endian bytes of `array` stored as safetensors `dtype`."""
    if dtype not in DTYPES:
        raise ValueError(f"unsupported dtype {dtype}")
    array = np.asarray(array)
    if dtype == "BF16":
        data = array if array.dtype == np.uint16 else bf16_bits(array)
    else:
        data = array.astype(DTYPES[dtype][0])
    return np.ascontiguousarray(data).tobytes()


def encode(tensors, metadata=None, align=8):
    """Bytes of a safetensors file.

    `tensors` is an iterable of (name, array, dtype) in the order their data is laid out;
    a BF16 array may be float (rounded here) or uint16 bit patterns. The header is padded
    with spaces so that the data area starts on an `align`-byte boundary.
    """
    header = {}
    if metadata is not None:
        header["__metadata__"] = metadata
    chunks = []
    offset = 0
    for name, array, dtype in tensors:
        data = encode_tensor(array, dtype)
        header[name] = {
            "dtype": dtype,
            "shape": [int(d) for d in np.shape(array)],
            "data_offsets": [offset, offset + len(data)],
        }
        chunks.append(data)
        offset += len(data)
    text = json.dumps(header, separators=(",", ":")).encode()
    text += b" " * ((-(8 + len(text))) % align)
    return struct.pack("<Q", len(text)) + text + b"".join(chunks)


def write(path, tensors, metadata=None):
    """Writes a safetensors file (see `encode`)."""
    data = encode(tensors, metadata)
    with open(path, "wb") as out:
        out.write(data)
    return len(data)


def read(path):
    """(header dict, {name: numpy array}) of a safetensors file; BF16 comes back as float32."""
    with open(path, "rb") as f:
        blob = f.read()
    (length,) = struct.unpack_from("<Q", blob, 0)
    header = json.loads(blob[8 : 8 + length])
    base = 8 + length
    arrays = {}
    for name, entry in header.items():
        if name == "__metadata__":
            continue
        begin, end = entry["data_offsets"]
        storage, _ = DTYPES[entry["dtype"]]
        raw = np.frombuffer(blob, dtype=storage, count=(end - begin) // storage.itemsize,
                            offset=base + begin)
        if entry["dtype"] == "BF16":
            raw = bf16_values(raw)
        arrays[name] = raw.reshape(entry["shape"])
    return header, arrays
