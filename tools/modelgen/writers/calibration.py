"""Calibration fixtures: pre-quantized variants of one model, as weight containers and as
folders of packed tensor files, with the calibration tables that describe them.

    write_fixture(model_dir, out) -> {"container": {...}, "vrq": {...}}

gives, for each kind, OUT/KIND/table.json and OUT/KIND/sources/ID/ (the variants as a
fetcher would find them at their origin):

- "Q8": every matrix in I8, unrotated (the base);
- "i4": every matrix in I4, and "l3": every matrix in L3 (a codebook format). In the
  containers these two are rotated: each matrix's columns are multiplied by a sign vector and
  then, in blocks of 128, by the normalised Hadamard matrix; the transform names the aux
  section holding the signs ("hadamard.K", one bit per column, least significant first). The
  signs depend only on the column count, so every variant that has a key has the same bytes.

Containers place the attention matrices first, then the MLP, then the rest, over shards of
at most `shard_limit` bytes: most shards hold one group's tensors only. In a "vrq" folder each
matrix is one packed tensor file (`write_packed`) named in the folder's index.json.

The table's groups are "attn", "mlp_in" (gate and up) and "mlp_out" (down); every option's
"card" and "download" are the bytes of the group's sections in that variant (the aux signs its
tensors name added to "download"), "fixed" the base's bytes of the tensors no group claims.
"kl" is a stand-in figure, 4^-bits per million parameters of the group: the fixture runs no
model.
"""

import json
import os
import re

import numpy as np

from . import container, quantize, registry, safetensors

# (id, format, bits, rotated in containers, about)
VARIANTS = (
    ("Q8", "I8", 8, False, "8-bit integers"),
    ("i4", "I4", 4, True, "4-bit integers, Hadamard-rotated"),
    ("l3", "L3", 3, True, "3-bit codebook, Hadamard-rotated"),
)
GROUPS = (
    ("attn", r"\.self_attn\.(q|k|v|o)_proj\."),
    ("mlp_in", r"\.mlp\.(gate|up)_proj\."),
    ("mlp_out", r"\.mlp\.down_proj\."),
)
SCALE_DTYPE = "fp16"
MODEL_NAME = "tiny qwen3 \u2014 calibration fixture"


# --- packed tensor files ------------------------------------------------------------------

def encode_packed(format_name, shape, scale_dtype, sections, **fields):
    """A packed tensor file's bytes: an 8-byte little-endian header length, the JSON header
    {"format", "shape", "scale_dtype", "bytes", "scale_bytes", ...fields}, then the payload:
    the "scales" section, then "codes", then "table" when the format has one. "bytes" is the
    payload's length and "scale_bytes" that of its scales."""
    required = registry.section_sizes(format_name, list(shape), scale_dtype)
    if set(required) != set(sections):
        raise ValueError(f"{format_name} needs sections {sorted(required)}, got {sorted(sections)}")
    for key, size in required.items():
        if len(sections[key]) != size:
            raise ValueError(f"section {key} is {len(sections[key])} bytes, needs {size}")
    payload = b"".join(bytes(sections[k]) for k in ("scales", "codes", "table") if k in sections)
    header = {"format": format_name, "shape": [int(d) for d in shape], "scale_dtype": scale_dtype,
              "bytes": len(payload), "scale_bytes": len(sections["scales"])}
    header.update(fields)
    text = json.dumps(header, sort_keys=True, separators=(",", ":")).encode("utf-8")
    return len(text).to_bytes(8, "little") + text + payload


def write_packed(path, format_name, shape, scale_dtype, sections, **fields):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    data = encode_packed(format_name, shape, scale_dtype, sections, **fields)
    with open(path, "wb") as out:
        out.write(data)
    return data


def read_packed_header(path):
    """The JSON header of a packed tensor file."""
    with open(path, "rb") as f:
        size = int.from_bytes(f.read(8), "little")
        return json.loads(f.read(size))


# --- rotation -----------------------------------------------------------------------------

def signs(columns):
    """The sign vector (+1/-1) of a column count and its aux bytes."""
    rng = np.random.default_rng(columns)
    bits = rng.integers(0, 2, columns, dtype=np.uint8)
    return np.where(bits == 1, -1.0, 1.0).astype(np.float32), np.packbits(bits, bitorder="little").tobytes()


def _hadamard(n):
    h = np.array([[1.0]], dtype=np.float32)
    while h.shape[0] < n:
        h = np.block([[h, h], [h, -h]])
    return h / np.sqrt(n)


def rotate(matrix):
    """matrix · diag(signs) · blockdiag(H128): the rotation a hadamard128 transform undoes."""
    rows, cols = matrix.shape
    if cols % 128:
        raise ValueError(f"a rotated matrix needs a multiple of 128 columns, got {cols}")
    s, _ = signs(cols)
    h = _hadamard(128)
    blocks = (matrix * s[None, :]).reshape(rows, cols // 128, 128)
    return (blocks @ h).reshape(rows, cols).astype(np.float32)


# --- the fixture --------------------------------------------------------------------------

def _group_of(name):
    for group, pattern in GROUPS:
        if re.search(pattern, name):
            return group
    return None


def _matrices(model_dir):
    """(matrices in placement order, names of the other tensors) of a model folder."""
    files = sorted(f for f in os.listdir(model_dir) if f.endswith(".safetensors"))
    if not files:
        raise ValueError(f"{model_dir} has no .safetensors files")
    arrays, other = {}, []
    for file in files:
        _, tensors = safetensors.read(os.path.join(model_dir, file))
        for name, array in tensors.items():
            if array.ndim == 2 and array.shape[1] % registry.GROUP == 0:
                arrays[name] = np.asarray(array, dtype=np.float32)
            else:
                other.append(name)
    order = {group: i for i, (group, _) in enumerate(GROUPS)}
    names = sorted(arrays, key=lambda n: (order.get(_group_of(n), len(GROUPS)), n))
    return [(n, arrays[n]) for n in names], sorted(other)


def _section_bytes(sections):
    return sum(len(b) for b in sections.values())


def _table(kind, config, sizes, aux_sizes, counts, total_host):
    """The calibration table of a kind from per-variant byte counts."""
    layers, kv_heads, head_dim = (config["num_hidden_layers"], config["num_key_value_heads"],
                                  config["head_dim"])
    groups = []
    for group, pattern in GROUPS:
        options = {}
        for sid, _, bits, _, _ in VARIANTS:
            card = sizes[sid][group]
            options[sid] = {"card": card, "download": card + aux_sizes[sid][group],
                            "kl": round(counts[group] / 1e6 * 4.0 ** -bits, 12)}
        groups.append({"name": group, "match": pattern, "options": options})
    fixed = sizes["Q8"][None]
    return {
        "base": "Q8",
        "kind": kind,
        "groups": groups,
        "memory": {"capacity": 4096, "page_rows": 256, "kv_per_token": layers * 2 * kv_heads * head_dim * 2,
                   "widen_per_token": 0, "state_per_slot": 4096, "host": total_host,
                   "chunks": {"256": 1 << 20, "512": 1 << 21}, "tp": [1, 2],
                   "reserve_card": 1 << 20},
        "fixed": {"card": fixed, "download": fixed + aux_sizes["Q8"][None]},
        "env": {"INFERENCE_SLICE": "384"},
        "env_narrow": {"INFERENCE_NARROW": "1"},
        "notes": ["a smaller variant of the model needs less"],
        "baseline_kl": 0.0001,
        "sources": {sid: {"part": f"{kind}/{sid}", "bits": bits, "about": about}
                    for sid, _, bits, _, about in VARIANTS},
    }


def _write_json(path, value):
    with open(path, "w", encoding="utf-8") as f:
        json.dump(value, f, indent=1, ensure_ascii=False)
        f.write("\n")


def write_fixture(model_dir, out, shard_limit=1 << 17):
    """Writes OUT/container and OUT/vrq; returns {kind: {id: manifest or index}}."""
    with open(os.path.join(model_dir, "config.json"), encoding="utf-8") as f:
        config = json.load(f)
    matrices, other = _matrices(model_dir)
    counts = {group: 0 for group, _ in GROUPS}
    for name, m in matrices:
        if _group_of(name):
            counts[_group_of(name)] += m.size
    model = {"name": MODEL_NAME, "architecture": config["architectures"][0]}
    documents = {"container": {}, "vrq": {}}
    sizes = {"container": {}, "vrq": {}}
    aux_sizes = {"container": {}, "vrq": {}}
    host = {"container": 0, "vrq": 0}

    for sid, fmt, bits, rotated, _ in VARIANTS:
        for kind in documents:
            sizes[kind][sid] = {g: 0 for g in list(counts) + [None]}
            aux_sizes[kind][sid] = {g: 0 for g in list(counts) + [None]}
        writer = container.ContainerWriter(os.path.join(out, "container", "sources", sid),
                                           shard_limit=shard_limit, shard_pattern="weights-{:05d}.bin")
        writer.model = model
        writer.recipe = {"format": fmt, "scale_dtype": SCALE_DTYPE,
                         "rotation": "hadamard128" if rotated else None}
        writer.passthrough = other
        index = {"format": "vrq", "model": model, "head": "model.embed_tokens.weight",
                 "recipe": {"format": fmt, "scale_dtype": SCALE_DTYPE}, "tensors": {}}
        vrq_folder = os.path.join(out, "vrq", "sources", sid)
        for name, m in matrices:
            group = _group_of(name)
            cols = m.shape[1]
            # Containers: the rotated matrix under its transform.
            if rotated:
                key = f"hadamard.{cols}"
                if key not in writer.aux:
                    writer.add_aux(key, signs(cols)[1])
                    aux_sizes["container"][sid][group] += cols // 8
                sections = quantize.quantize(rotate(m), fmt, SCALE_DTYPE)
                writer.add_sections(name, fmt, m.shape, SCALE_DTYPE, sections,
                                    transform={"kind": "hadamard128", "signs": key})
            else:
                sections = quantize.quantize(m, fmt, SCALE_DTYPE)
                writer.add_sections(name, fmt, m.shape, SCALE_DTYPE, sections)
            sizes["container"][sid][group] += _section_bytes(sections)
            # Weight folders: one packed tensor file per matrix, unrotated.
            plain = sections if not rotated else quantize.quantize(m, fmt, SCALE_DTYPE)
            file = "tensors/" + name + ".bin"
            data = write_packed(os.path.join(vrq_folder, file), fmt, m.shape, SCALE_DTYPE, plain)
            index["tensors"][name] = file
            sizes["vrq"][sid][group] += _section_bytes(plain)
            host["vrq"] += len(data)
        documents["container"][sid] = writer.write()
        host["container"] += sum(s["bytes"] for s in documents["container"][sid]["shards"])
        _write_json(os.path.join(vrq_folder, "index.json"), index)
        documents["vrq"][sid] = index

    for kind in documents:
        table = _table(kind, config, sizes[kind], aux_sizes[kind], counts, host[kind] // len(VARIANTS))
        _write_json(os.path.join(out, kind, "table.json"), table)
    return documents
