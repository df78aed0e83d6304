#!/usr/bin/python3
"""Writes a model folder whose matrices are a weight container's, decoded with NumPy.

  dequantize.py MODEL CONTAINER OUT

OUT gets MODEL's config.json and one float32 "model.safetensors": every tensor of MODEL, with
each tensor the container holds replaced by its decoded values. Only integer formats with
row-lsb codes are decoded: per row and group of columns, weight = (lo + code) * scale. The
NumPy reference pass over OUT is then what serving MODEL with CONTAINER should give.
"""

import json
import os
import shutil
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools", "reference"))

import safetensors_np  # noqa: E402

with open(os.path.join(ROOT, "engine", "quant", "formats.json"), encoding="utf-8") as f:
    REGISTRY = json.load(f)
FORMATS = {spec["name"]: spec for spec in REGISTRY["formats"]}
GROUP = REGISTRY["group"]


def scales_of(raw, dtype):
    data = np.frombuffer(raw, dtype=np.uint8)
    if dtype == "bf16":
        return (data.view("<u2").astype(np.uint32) << 16).view(np.float32)
    if dtype == "fp16":
        return data.view("<f2").astype(np.float32)
    if dtype == "fp32":
        return data.view("<f4").copy()
    raise SystemExit("dequantize: scale dtype %s is not decoded here" % dtype)


def decode(entry, read):
    spec = FORMATS[entry["format"]]
    if spec["family"] != "integer" or spec["canonical"] != "row-lsb":
        raise SystemExit("dequantize: %s is not an integer row-lsb format" % entry["format"])
    rows, cols = entry["shape"]
    bits = spec["bits"]
    row_bytes = (cols * bits + 7) // 8
    packed = np.frombuffer(read(entry["sections"]["codes"]), dtype=np.uint8).reshape(rows, -1)
    planes = np.unpackbits(packed[:, :row_bytes], axis=1, bitorder="little")[:, : cols * bits]
    codes = (planes.reshape(rows, cols, bits).astype(np.int64) << np.arange(bits)).sum(axis=2)
    groups = -(-cols // GROUP)
    scales = scales_of(read(entry["sections"]["scales"]), entry["scale_dtype"])
    scales = scales.reshape(rows, -1)[:, :groups]
    values = (spec.get("lo", 0) + codes).astype(np.float32)
    return values * np.repeat(scales, GROUP, axis=1)[:, :cols]


def main():
    model, container, out = sys.argv[1:4]
    with open(os.path.join(container, "manifest.json"), encoding="utf-8") as f:
        manifest = json.load(f)
    shards = [os.path.join(container, shard["file"]) for shard in manifest["shards"]]

    def read(section):
        with open(shards[section["shard"]], "rb") as f:
            f.seek(section["offset"])
            return f.read(section["bytes"])

    tensors = safetensors_np.read_folder(model)
    for name, entry in manifest["tensors"].items():
        if name not in tensors:
            raise SystemExit("dequantize: %s is not a tensor of %s" % (name, model))
        tensors[name] = decode(entry, read)
    os.makedirs(out, exist_ok=True)
    shutil.copy(os.path.join(model, "config.json"), os.path.join(out, "config.json"))
    safetensors_np.write(os.path.join(out, "model.safetensors"),
                         {name: ("F32", values) for name, values in tensors.items()})


if __name__ == "__main__":
    main()
