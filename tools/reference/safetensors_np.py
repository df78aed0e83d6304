"""Reads and writes safetensors files with NumPy alone.

A safetensors file is an 8-byte little-endian header length N, N bytes of JSON naming every
tensor's dtype, shape and byte range (relative to the end of the header), then the data. This
module is deliberately independent of the engine's own reader so that the two can check each
other.
"""

import json
import os
import struct

import numpy as np

# dtype name -> (bytes per element, NumPy storage type)
DTYPES = {
    "F32": (4, np.dtype("<f4")),
    "F16": (2, np.dtype("<f2")),
    "BF16": (2, np.dtype("<u2")),
    "F64": (8, np.dtype("<f8")),
    "I32": (4, np.dtype("<i4")),
    "I64": (8, np.dtype("<i8")),
    "U8": (1, np.dtype("u1")),
}

MAX_HEADER = 100 << 20


class SafetensorsError(ValueError):
    pass


def bf16_to_f32(raw):
    """Widens raw bfloat16 bits (uint16) to float32: the bits become the upper half."""
    return (raw.astype(np.uint32) << 16).view(np.float32)


def f32_to_bf16(values):
    """Rounds float32 values to bfloat16 bits, to nearest with ties to even (NaN stays NaN)."""
    bits = np.ascontiguousarray(values, dtype=np.float32).view(np.uint32)
    rounded = (bits + np.uint32(0x7FFF) + ((bits >> 16) & np.uint32(1))) >> 16
    nan = np.isnan(values)
    rounded = np.where(nan, (bits >> 16) | np.uint32(0x40), rounded)
    return rounded.astype(np.uint16)


def round_bf16(value):
    """A float32 rounded to the nearest bfloat16 value, returned as float32."""
    return bf16_to_f32(f32_to_bf16(np.asarray([value], dtype=np.float32)))[0]


def read_header(path):
    """Returns (header dict, data start offset, file size)."""
    size = os.path.getsize(path)
    with open(path, "rb") as f:
        head = f.read(8)
        if len(head) != 8:
            raise SafetensorsError("%s: shorter than the header length" % path)
        (n,) = struct.unpack("<Q", head)
        if n > MAX_HEADER or 8 + n > size:
            raise SafetensorsError("%s: header length %d does not fit the file" % (path, n))
        header = json.loads(f.read(n).decode("utf-8"))
    if not isinstance(header, dict):
        raise SafetensorsError("%s: header is not a JSON object" % path)
    return header, 8 + n, size


def read(path):
    """Returns {name: float32 or raw array} for every tensor of one file; float dtypes are
    widened to float32."""
    header, start, size = read_header(path)
    out = {}
    with open(path, "rb") as f:
        for name, entry in header.items():
            if name == "__metadata__":
                continue
            dtype = entry["dtype"]
            shape = [int(d) for d in entry["shape"]]
            begin, end = (int(v) for v in entry["data_offsets"][:2])
            if dtype not in DTYPES:
                raise SafetensorsError("%s: %s has unsupported dtype %s" % (path, name, dtype))
            width, storage = DTYPES[dtype]
            count = int(np.prod(shape)) if shape else 1
            if not 0 <= begin <= end or start + end > size:
                raise SafetensorsError("%s: %s lies outside the file" % (path, name))
            if end - begin != count * width:
                raise SafetensorsError("%s: %s has %d bytes for shape %s" %
                                       (path, name, end - begin, shape))
            f.seek(start + begin)
            raw = np.frombuffer(f.read(end - begin), dtype=storage).reshape(shape)
            if dtype == "BF16":
                raw = bf16_to_f32(raw)
            elif dtype in ("F16", "F64"):
                raw = raw.astype(np.float32)
            out[name] = raw
    return out


def read_folder(folder):
    """Every tensor of every "*.safetensors" file directly in the folder; files are read in
    ascending name order and a later file's tensor replaces an earlier one of the same name."""
    tensors = {}
    names = sorted(n for n in os.listdir(folder) if n.endswith(".safetensors"))
    for name in names:
        path = os.path.join(folder, name)
        if os.path.isfile(path):
            tensors.update(read(path))
    return tensors


def encode(values, dtype):
    """Bytes of a float array in the given dtype."""
    values = np.asarray(values, dtype=np.float32)
    if dtype == "F32":
        return values.astype("<f4").tobytes()
    if dtype == "F16":
        return values.astype("<f2").tobytes()
    if dtype == "BF16":
        return f32_to_bf16(values).astype("<u2").tobytes()
    raise SafetensorsError("cannot write dtype %s" % dtype)


def write(path, tensors, metadata=None):
    """Writes {name: (dtype, array)} (or raw (dtype, shape, bytes)) in the given order."""
    header = {}
    if metadata is not None:
        header["__metadata__"] = metadata
    blobs = []
    offset = 0
    for name, spec in tensors.items():
        if len(spec) == 3:
            dtype, shape, blob = spec
        else:
            dtype, array = spec
            shape = list(np.shape(array))
            blob = encode(array, dtype)
        header[name] = {"dtype": dtype, "shape": list(shape),
                        "data_offsets": [offset, offset + len(blob)]}
        blobs.append(blob)
        offset += len(blob)
    text = json.dumps(header, separators=(",", ":")).encode("utf-8")
    text += b" " * (-len(text) % 8)  # the data starts 8-byte aligned
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)))
        f.write(text)
        for blob in blobs:
            f.write(blob)
