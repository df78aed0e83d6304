#!/usr/bin/python3
"""Writes a weight container for the weight-set test: "q" (I4, quantized from a random
matrix), "lut" (L4 codebook) and "fp4" (MXFP4, zero bytes: a format without a row decoder),
plus original.json with the float matrices the first two were quantized from.

Usage: make_container.py OUT
"""

import json
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "tools", "modelgen"))

from writers import registry  # noqa: E402
from writers.container import ContainerWriter  # noqa: E402


def main(out):
    rng = np.random.default_rng(5)
    q = rng.normal(size=(16, 256)).astype(np.float32)
    lut = rng.uniform(-1, 1, size=(8, 128)).astype(np.float32)
    writer = ContainerWriter(out)
    writer.add_quantized("q", q, "I4", "fp16")
    writer.add_quantized("lut", lut, "L4", "fp16")
    sizes = registry.section_sizes("MXFP4", [16, 128], "ue8m0")
    writer.add_sections("fp4", "MXFP4", [16, 128], "ue8m0", {k: bytes(v) for k, v in sizes.items()})
    writer.write()
    with open(os.path.join(out, "original.json"), "w") as f:
        json.dump({"q": q.astype(float).tolist(), "lut": lut.astype(float).tolist()}, f)


if __name__ == "__main__":
    main(sys.argv[1])
