#!/usr/bin/python3
"""Checks the engine's weight readers against an independent NumPy reading of the format
rules: containers and safetensors files written by tools/modelgen are read back through
quant_probe (the engine's code), and every decoded value is compared with this file's own
decoder, bit for bit.

usage: quant_oracle.py PROBE
"""

import json
import os
import subprocess
import sys
import tempfile

import numpy as np

SOURCE = os.environ.get("VORN_SOURCE_DIR") or os.path.abspath(
    os.path.join(os.path.dirname(__file__), "..", "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "tools", "modelgen"))

from writers import container, registry, safetensors  # noqa: E402

PROBE = sys.argv[1]
GROUP = 128
FAILURES = []


def check(condition, what):
    if not condition:
        FAILURES.append(what)
        print("FAIL:", what)


def probe(*args, stdin=None):
    return subprocess.run([PROBE, *map(str, args)], check=True, capture_output=True,
                          text=True, input=stdin).stdout


# --- the reference decoder, written from the format rules alone ---------------------------

def ref_scales(data, dtype):
    """Scale bytes -> float32 bit patterns (uint32), by the encoding table."""
    raw = np.frombuffer(data, dtype=np.uint8)
    if dtype == "fp16":
        h = raw.view("<u2").astype(np.uint32)
        sign = (h & 0x8000) << 16
        exp = (h >> 10) & 0x1F
        man = h & 0x3FF
        out = np.empty_like(h)
        normal = (exp > 0) & (exp < 31)
        out[normal] = sign[normal] | ((exp[normal] + 112) << 23) | (man[normal] << 13)
        special = exp == 31
        out[special] = sign[special] | 0x7F800000 | (man[special] << 13)
        sub = exp == 0
        # subnormal: man * 2^-24 is exact in binary32
        values = (man[sub].astype(np.float64) * 2.0 ** -24).astype(np.float32).view(np.uint32)
        out[sub] = sign[sub] | values
        return out
    if dtype == "bf16":
        return raw.view("<u2").astype(np.uint32) << 16
    if dtype == "fp32":
        return raw.view("<u4").astype(np.uint32)
    if dtype == "ue8m0":
        e = raw.astype(np.uint32)
        return np.where(e == 0, 0x00400000, np.where(e == 255, 0x7FC00000, e << 23)).astype(np.uint32)
    raise ValueError(dtype)


def ref_unpack(row, bits, count):
    """Code i = the bits i*bits .. i*bits+bits-1 of the row, bit p = bit p%8 of byte p//8."""
    bitstream = np.unpackbits(np.frombuffer(row, dtype=np.uint8), bitorder="little")
    codes = np.zeros(count, dtype=np.int64)
    for k in range(bits):
        codes |= bitstream[np.arange(count) * bits + k].astype(np.int64) << k
    return codes


def ref_dequant(fmt, codes, scales, dtype, table, rows, cols):
    row_bytes = len(codes) // rows
    scale_row = len(scales) // rows
    width = registry.SCALE_BYTES[dtype]
    out = np.zeros((rows, cols), dtype=np.float32)
    for r in range(rows):
        c = ref_unpack(codes[r * row_bytes:(r + 1) * row_bytes], fmt.bits, cols)
        s = ref_scales(scales[r * scale_row:(r + 1) * scale_row], dtype).view(np.float32)
        group_scale = s[np.arange(cols) // GROUP]
        if fmt.family == "integer":
            out[r] = (fmt.lo + c).astype(np.float32) * group_scale
        else:
            out[r] = table[c] * group_scale
    return out


# --- checks --------------------------------------------------------------------------------

def check_scales(tmp):
    rng = np.random.default_rng(1)
    cases = {
        "fp16": np.arange(65536, dtype="<u2").tobytes(),
        "ue8m0": np.arange(256, dtype=np.uint8).tobytes(),
        "bf16": np.concatenate([np.arange(0, 65536, 7), [0x7F80, 0xFF81, 0x0001]]).astype("<u2").tobytes(),
        "fp32": rng.integers(0, 2 ** 32, 4096, dtype=np.uint64).astype("<u4").tobytes(),
    }
    for dtype, data in cases.items():
        src, dst = os.path.join(tmp, dtype + ".in"), os.path.join(tmp, dtype + ".out")
        with open(src, "wb") as f:
            f.write(data)
        probe("scales", dtype, src, dst)
        got = np.fromfile(dst, dtype="<u4")
        want = ref_scales(data, dtype)
        bad = np.nonzero(got != want)[0]
        check(len(bad) == 0, f"scale {dtype}: {len(bad)} values differ, first at {bad[:3]}")


def check_unpack(tmp):
    rng = np.random.default_rng(2)
    for bits in range(1, 9):
        for count in (1, 5, 8, 9, 16, 31, 64, 127, 128, 200):
            codes = rng.integers(0, 2 ** bits, (3, count), dtype=np.uint8)
            packed = registry.pack_row_lsb(codes, bits)
            check(len(packed) == 3 * ((count * bits + 7) // 8), f"pack size {bits}/{count}")
            for r in range(3):
                rb = len(packed) // 3
                ref = ref_unpack(packed[r * rb:(r + 1) * rb], bits, count)
                check(np.array_equal(ref, codes[r]), f"modelgen pack vs reference {bits}/{count}")
            src, dst = os.path.join(tmp, "rows.in"), os.path.join(tmp, "rows.out")
            with open(src, "wb") as f:
                f.write(packed)
            probe("unpack", bits, count, src, dst)
            got = np.fromfile(dst, dtype=np.uint8).reshape(3, count)
            check(np.array_equal(got, codes), f"unpack {bits} bits, {count} codes")


def check_dequant(tmp):
    rng = np.random.default_rng(3)
    folder = os.path.join(tmp, "container")
    writer = container.ContainerWriter(folder, version=2, shard_limit=1 << 20)
    originals = {}
    for name, fmt in registry.FORMATS.items():
        if fmt.family == "integer":
            shapes = [(3, 200), (2, 128), (5, 1), (4, 333), (1, 256)]
        elif fmt.family == "codebook":
            shapes = [(3, 256), (2, 128)]
        else:
            continue
        for dtype in fmt.scale_dtypes:
            for shape in shapes:
                m = (rng.standard_normal(shape) * rng.uniform(0.01, 10)).astype(np.float32)
                tensor = f"{name}.{dtype}.{shape[0]}x{shape[1]}"
                writer.add_quantized(tensor, m, name, dtype)
                originals[tensor] = m
    # Formats without a canonical decoder still need sections the reader accepts.
    for name, fmt in registry.FORMATS.items():
        if fmt.family not in ("fp8", "fp4", "trellis"):
            continue
        for dtype in fmt.scale_dtypes:
            shape = (32, 256)
            sizes = registry.section_sizes(name, shape, dtype)
            sections = {k: rng.integers(0, 256, n, dtype=np.uint8).tobytes() for k, n in sizes.items()}
            writer.add_sections(f"{name}.{dtype}", name, shape, dtype, sections)
    manifest = writer.write()
    out = os.path.join(tmp, "dequant")
    os.makedirs(out)
    index = json.loads(probe("dequant", folder, out))
    check(set(index) == set(originals), "every integer and codebook tensor is decoded")
    shards = [open(os.path.join(folder, s["file"]), "rb").read() for s in manifest["shards"]]

    def section(entry, key):
        s = entry["sections"][key]
        return shards[s["shard"]][s["offset"]:s["offset"] + s["bytes"]]

    for tensor, n in index.items():
        entry = manifest["tensors"][tensor]
        fmt = registry.format(entry["format"])
        rows, cols = entry["shape"]
        table = np.frombuffer(section(entry, "table"), dtype="<f4") if "table" in entry["sections"] else None
        want = ref_dequant(fmt, section(entry, "codes"), section(entry, "scales"),
                           entry["scale_dtype"], table, rows, cols)
        got = np.fromfile(os.path.join(out, f"{n}.f32"), dtype="<f4").reshape(rows, cols)
        check(np.array_equal(got.view(np.uint32), want.view(np.uint32)), f"dequant {tensor}")
        # The writer's quantization must land near the original values.
        m = originals[tensor]
        scale = np.repeat(ref_scales(section(entry, "scales"), entry["scale_dtype"]).view(np.float32)
                          .reshape(rows, -1), GROUP, axis=1)[:, :cols]
        if fmt.family == "integer":
            bound = scale * (0.5 if fmt.bits > 1 else 1.0) * 1.001 + 1e-30
        else:
            bound = scale * (1.0 / (fmt.levels - 1)) * 1.001 + 1e-30
        err = np.abs(got - m)
        check(np.all(err <= bound), f"quantization error of {tensor}: max {np.max(err / bound):.3f} bounds")


def check_sizes():
    shapes = [(16, 128), (300, 200), (2, 64), (100, 4096), (1, 1), (4096, 11008), (17, 256),
              (0, 128), (32, 0), (-16, 128)]
    requests = [(name, rows, cols, dtype)
                for name, fmt in registry.FORMATS.items()
                for dtype in list(fmt.scale_dtypes) + ["fp32"]
                for rows, cols in shapes]
    lines = probe("sizes", stdin="".join(f"{n} {r} {c} {d}\n" for n, r, c, d in requests)).splitlines()
    check(len(lines) == len(requests), "one answer per section-size request")
    for (name, rows, cols, dtype), line in zip(requests, lines):
        got = json.loads(line)
        try:
            want = registry.section_sizes(name, (rows, cols), dtype)
        except (ValueError, KeyError) as error:
            want = {"error": str(error)}
        check(got == want, f"section sizes {name} {rows}x{cols} {dtype}: {got} != {want}")


def check_safetensors(tmp):
    rng = np.random.default_rng(4)
    tensors = [
        ("a.f32", rng.standard_normal((3, 5)).astype(np.float32), "F32"),
        ("b.bf16", rng.standard_normal((7,)).astype(np.float32), "BF16"),
        ("c.f16", rng.standard_normal((2, 2, 2)).astype(np.float32), "F16"),
        ("d.i8", rng.integers(-128, 128, 9), "I8"),
        ("e.scalar", np.float32(3.5), "F32"),
        ("f.empty", np.zeros((0, 4), np.float32), "F32"),
    ]
    path = os.path.join(tmp, "w.safetensors")
    safetensors.write(path, tensors, metadata={"format": "pt"})
    got = json.loads(probe("header", path))
    check("error" not in got, f"safetensors header accepted: {got.get('error')}")
    if "error" in got:
        return
    with open(path, "rb") as f:
        blob = f.read()
    n = int.from_bytes(blob[:8], "little")
    check(got["header_size"] == n and (8 + n) % 8 == 0, "header size and data alignment")
    check(got["header"] == json.loads(blob[8:8 + n]), "header returned unchanged")
    header, arrays = safetensors.read(path)
    for name, array, dtype in tensors:
        want = np.asarray(array, dtype=np.float32)
        if dtype == "BF16":
            # round to nearest even on the float32 bits, by integer arithmetic
            bits = want.view(np.uint32).astype(np.uint64)
            want = (((bits + 0x7FFF + ((bits >> 16) & 1)) >> 16) << 16).astype(np.uint32).view(np.float32)
        elif dtype == "F16":
            want = want.astype(np.float16).astype(np.float32)
        check(np.array_equal(np.asarray(arrays[name], dtype=np.float32), want), f"safetensors {name}")
    # A header the engine must refuse.
    bad = os.path.join(tmp, "bad.safetensors")
    text = b'{"t":{"dtype":"F32","shape":[2],"data_offsets":[0,4]}}'
    with open(bad, "wb") as f:
        f.write(len(text).to_bytes(8, "little") + text + b"\0" * 8)
    check(json.loads(probe("header", bad)) == {"error": "Tensor shape and byte count differ: t"},
          "mismatched tensor refused")


def main():
    with tempfile.TemporaryDirectory() as tmp:
        check_scales(tmp)
        check_unpack(tmp)
        check_dequant(tmp)
        check_sizes()
        check_safetensors(tmp)
    if FAILURES:
        print(f"{len(FAILURES)} checks failed")
        sys.exit(1)
    print("all weight-format checks agree with the NumPy reference")


if __name__ == "__main__":
    main()
