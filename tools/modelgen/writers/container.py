"""Weight containers: a folder with "manifest.json" (schema "vorn.weights") and shard files.

Every section starts on a 256-byte boundary of its shard; sections never overlap, and the
sections of a canonical tensor have exactly the sizes the registry's rule gives. The shards
are written first and the manifest last, so a folder with a manifest is complete.

    w = ContainerWriter("out")
    w.add_quantized("model.layers.0.mlp.up_proj.weight", matrix, "I4", "bf16", role="mlp.up", layer=0)
    w.write()
"""

import json
import os

from . import quantize, registry

ALIGN = 256


class ContainerWriter:
    def __init__(self, folder, version=2, shard_limit=1 << 30, shard_pattern="shard-{:03d}.bin"):
        if version not in (1, 2):
            raise ValueError("container versions are 1 and 2")
        self.folder = folder
        self.version = version
        self.shard_limit = shard_limit
        self.shard_pattern = shard_pattern
        self.shards = []  # bytearrays
        self.tensors = {}
        self.aux = {}
        self.prepared = {}
        self.passthrough = None
        # Identity and recipe of the model, as calibration copies them from its sources.
        self.model = None
        self.recipe = None

    # --- placement ---------------------------------------------------------------------
    def _place(self, data):
        data = bytes(data)
        if not self.shards or (len(self.shards[-1]) and
                               _aligned(len(self.shards[-1])) + len(data) > self.shard_limit):
            self.shards.append(bytearray())
        shard = self.shards[-1]
        offset = _aligned(len(shard))
        shard.extend(b"\0" * (offset - len(shard)))
        shard.extend(data)
        return {"shard": len(self.shards) - 1, "offset": offset, "bytes": len(data)}

    def _check_name(self, name):
        if name in self.tensors:
            raise ValueError(f"tensor {name} is already in the container")

    # --- tensors -----------------------------------------------------------------------
    def add_sections(self, name, format_name, shape, scale_dtype, sections, **fields):
        """A canonical tensor from already packed sections ({"codes": bytes, ...})."""
        self._check_name(name)
        f = registry.format(format_name)
        shape = [int(d) for d in shape]
        if self.version == 1 and f.family == "integer" and shape[1] % registry.GROUP:
            raise ValueError(f"{name}: tail groups need container version 2")
        required = registry.section_sizes(format_name, shape, scale_dtype)
        if set(required) != set(sections):
            raise ValueError(f"{name}: {format_name} needs sections {sorted(required)}, got {sorted(sections)}")
        for key, size in required.items():
            if len(sections[key]) != size:
                raise ValueError(f"{name}: section {key} is {len(sections[key])} bytes, needs {size}")
        entry = {"format": format_name, "shape": shape, "scale_dtype": scale_dtype}
        entry.update(_fields(fields))
        entry["sections"] = {key: self._place(sections[key]) for key in sorted(sections)}
        self.tensors[name] = entry
        return entry

    def add_quantized(self, name, matrix, format_name, scale_dtype, **fields):
        """A canonical tensor quantized from a float matrix (integer and codebook formats)."""
        import numpy as np
        shape = list(np.shape(matrix))
        return self.add_sections(name, format_name, shape, scale_dtype,
                                 quantize.quantize(matrix, format_name, scale_dtype), **fields)

    def add_prepared_tensor(self, name, format_name, shape, prepared, **fields):
        """A tensor whose bytes live only in the prepared cache `prepared`."""
        self._check_name(name)
        registry.format(format_name)
        if prepared not in self.prepared:
            raise ValueError(f"{name}: prepared cache {prepared} is not in the container")
        entry = {"format": format_name, "shape": [int(d) for d in shape], "canonical": False,
                 "prepared": prepared}
        entry.update(_fields(fields))
        self.tensors[name] = entry
        return entry

    def add_aux(self, name, data):
        if name in self.aux:
            raise ValueError(f"aux {name} is already in the container")
        self.aux[name] = self._place(data)
        return self.aux[name]

    def add_prepared(self, name, manifest=None):
        """A prepared cache folder prepared/NAME holding its own manifest.json."""
        if not name or name.startswith("/") or ".." in name.split("/"):
            raise ValueError(f"prepared cache name {name!r} must stay inside the container")
        self.prepared[name] = manifest if manifest is not None else {}

    # --- output ------------------------------------------------------------------------
    def manifest(self):
        m = {
            "schema": "vorn.weights",
            "version": self.version,
            "registry_version": registry.REGISTRY_VERSION,
            "shards": [{"file": self.shard_pattern.format(i), "bytes": len(s)}
                       for i, s in enumerate(self.shards)],
            "tensors": self.tensors,
        }
        if self.aux:
            m["aux"] = self.aux
        if self.prepared:
            m["prepared"] = sorted(self.prepared)
        if self.passthrough is not None:
            m["passthrough"] = list(self.passthrough)
        if self.model is not None:
            m["model"] = self.model
        if self.recipe is not None:
            m["recipe"] = self.recipe
        return m

    def write(self):
        """Writes shards, prepared caches, then manifest.json; returns the manifest."""
        os.makedirs(self.folder, exist_ok=True)
        manifest = self.manifest()
        for shard, data in zip(manifest["shards"], self.shards):
            with open(os.path.join(self.folder, shard["file"]), "wb") as out:
                out.write(data)
        for name, content in self.prepared.items():
            folder = os.path.join(self.folder, "prepared", name)
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, "manifest.json"), "w", encoding="utf-8") as out:
                json.dump(content, out)
        path = os.path.join(self.folder, "manifest.json")
        with open(path + ".tmp", "w", encoding="utf-8") as out:
            json.dump(manifest, out, indent=1)
            out.write("\n")
        os.replace(path + ".tmp", path)
        return manifest


def _aligned(n):
    return (n + ALIGN - 1) // ALIGN * ALIGN


def _fields(fields):
    """Optional tensor keys passed through to the manifest (role, layer, expert, transform,
    hint, layout, rows, source)."""
    known = {"role", "layer", "expert", "transform", "hint", "layout", "rows", "source"}
    unknown = set(fields) - known
    if unknown:
        raise ValueError(f"unknown tensor fields {sorted(unknown)}")
    return {k: v for k, v in fields.items() if v is not None}
