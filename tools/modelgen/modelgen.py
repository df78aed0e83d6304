#!/usr/bin/python3
"""Writes model folders for vorn's tests and demo.

  modelgen.py demo --out DIR --tokenizer TOKDIR [--seed N]
      a small random-weight Qwen3 model (config.json, generation_config.json, bf16
      model.safetensors, the tokenizer files from TOKDIR, README.md); its output is noise
  modelgen.py container --from MODEL_DIR --out DIR --format FORMAT --scale-dtype DTYPE
                        [--version 1|2] [--include REGEX] [--shard-limit BYTES]
      a weight container holding the 2-D tensors of MODEL_DIR's safetensors files,
      quantized to an integer or codebook format of the registry
  modelgen.py calibration --from MODEL_DIR --out DIR [--shard-limit BYTES]
      a calibration fixture: three variants of MODEL_DIR (I8 "Q8", I4 "i4", L3 "l3") as
      weight containers (DIR/container/sources/ID) and as folders of packed tensor files
      (DIR/vrq/sources/ID), each kind with its calibration table (DIR/KIND/table.json)

DIR must not exist yet (or be empty): the folder is built beside it and renamed into place,
so an interrupted run leaves no half-written model behind.
"""

import argparse
import glob
import os
import re
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from writers import calibration, container, qwen3, registry, safetensors  # noqa: E402


def fail(message):
    print(f"modelgen: {message}", file=sys.stderr)
    sys.exit(1)


def build_in_place(out, build):
    """Runs build(tmp) on a fresh folder beside `out`, then renames it to `out`."""
    out = os.path.abspath(out)
    if os.path.exists(out) and (not os.path.isdir(out) or os.listdir(out)):
        fail(f"{out} already exists and is not an empty folder")
    parent = os.path.dirname(out)
    os.makedirs(parent, exist_ok=True)
    tmp = tempfile.mkdtemp(prefix=os.path.basename(out) + ".partial-", dir=parent)
    try:
        build(tmp)
        os.chmod(tmp, 0o755)
        if os.path.isdir(out):
            os.rmdir(out)
        os.rename(tmp, out)
    except BaseException:
        shutil.rmtree(tmp, ignore_errors=True)
        raise


def cmd_demo(args):
    for name in qwen3.TOKENIZER_FILES:
        if not os.path.isfile(os.path.join(args.tokenizer, name)):
            fail(f"{args.tokenizer} has no {name}")
    build_in_place(args.out, lambda tmp: qwen3.write_demo(tmp, args.tokenizer, seed=args.seed))
    print(f"modelgen: demo model written to {args.out} (random weights: its output is noise)")


def cmd_container(args):
    files = sorted(glob.glob(os.path.join(args.source, "*.safetensors")))
    if not files:
        fail(f"{args.source} has no .safetensors files")
    include = re.compile(args.include) if args.include else None
    f = registry.format(args.format)
    if args.scale_dtype not in f.scale_dtypes:
        fail(f"{args.format} takes scales in {', '.join(f.scale_dtypes)}")

    def build(tmp):
        writer = container.ContainerWriter(tmp, version=args.version, shard_limit=args.shard_limit)
        count = 0
        for path in files:
            _, arrays = safetensors.read(path)
            for name, array in arrays.items():
                if array.ndim != 2 or (include and not include.search(name)):
                    continue
                if f.family == "codebook" and array.shape[1] % registry.GROUP:
                    continue
                if args.version == 1 and array.shape[1] % registry.GROUP:
                    continue
                writer.add_quantized(name, array, args.format, args.scale_dtype)
                count += 1
        if count == 0:
            fail("no tensor of the model fits the container")
        writer.write()

    build_in_place(args.out, build)
    print(f"modelgen: container written to {args.out}")


def cmd_calibration(args):
    if not os.path.isfile(os.path.join(args.source, "config.json")):
        fail(f"{args.source} has no config.json")
    build_in_place(args.out, lambda tmp: calibration.write_fixture(args.source, tmp, args.shard_limit))
    print(f"modelgen: calibration fixture written to {args.out}")


def main(argv=None):
    parser = argparse.ArgumentParser(prog="modelgen.py", description="Writes model folders.")
    sub = parser.add_subparsers(dest="command", required=True)

    demo = sub.add_parser("demo", help="a small random-weight Qwen3 model")
    demo.add_argument("--out", required=True, help="folder to create")
    demo.add_argument("--tokenizer", required=True,
                      help="folder holding tokenizer.json and tokenizer_config.json")
    demo.add_argument("--seed", type=int, default=0)
    demo.set_defaults(run=cmd_demo)

    pack = sub.add_parser("container", help="a weight container quantized from a model folder")
    pack.add_argument("--from", dest="source", required=True, help="model folder to read")
    pack.add_argument("--out", required=True, help="folder to create")
    pack.add_argument("--format", required=True, help="registry format, e.g. I4 or L4")
    pack.add_argument("--scale-dtype", required=True, help="scale encoding, e.g. bf16")
    pack.add_argument("--version", type=int, choices=(1, 2), default=2)
    pack.add_argument("--include", help="only tensors whose name matches this regex")
    pack.add_argument("--shard-limit", type=int, default=1 << 30, help="bytes per shard")
    pack.set_defaults(run=cmd_container)

    calib = sub.add_parser("calibration", help="variants and calibration tables of a model")
    calib.add_argument("--from", dest="source", required=True, help="model folder to read")
    calib.add_argument("--out", required=True, help="folder to create")
    calib.add_argument("--shard-limit", type=int, default=1 << 17, help="bytes per shard")
    calib.set_defaults(run=cmd_calibration)

    args = parser.parse_args(argv)
    try:
        args.run(args)
    except ValueError as error:
        fail(str(error))


if __name__ == "__main__":
    main()
