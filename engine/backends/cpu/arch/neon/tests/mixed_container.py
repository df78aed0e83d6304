#!/usr/bin/python3
"""Writes a weight container of a model folder's matrices in the integer formats the NEON
backend multiplies, in turn: I4, I6, I8, I5, I7, all with bf16 scales.

Usage: mixed_container.py MODEL_DIR OUT_DIR
"""

import glob
import os
import sys

SOURCE = os.environ.get("VORN_SOURCE_DIR") or os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                           "../../../../../..")
sys.path.insert(0, os.path.join(SOURCE, "tools/modelgen"))

from writers import container, safetensors  # noqa: E402

FORMATS = ("I4", "I6", "I8", "I5", "I7")


def main():
    model, out = sys.argv[1], sys.argv[2]
    matrices = {}
    for path in sorted(glob.glob(os.path.join(model, "*.safetensors"))):
        _, arrays = safetensors.read(path)
        matrices.update({name: a for name, a in arrays.items() if a.ndim == 2})
    tmp = out + ".partial"
    writer = container.ContainerWriter(tmp)
    for i, name in enumerate(sorted(matrices)):
        writer.add_quantized(name, matrices[name], FORMATS[i % len(FORMATS)], "bf16")
    writer.write()
    os.rename(tmp, out)


if __name__ == "__main__":
    main()
