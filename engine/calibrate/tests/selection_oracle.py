"""Variant selection written from the calibration rules, independently of the engine: which
source supplies each tensor, what to fetch from each, the new index ("vrq") or the new
container manifest with its shard links ("container").

    select(table, plan, documents) -> {"kind", "picked", "required_indexes", "requests",
                                       "links", "metadata"}

Errors raise Refusal(message) for the messages the rules fix; the library errors of the
engine (missing members, wrong types) show here as Python's own KeyError and TypeError.
"""
import re


class Refusal(Exception):
    pass


def by_bytes(texts):
    return sorted(texts, key=lambda t: t.encode("utf-8"))


def relative(text, single):
    if not text or any(c in text for c in ":\\\0") or text.startswith("/"):
        raise Refusal("calibrator source paths must be relative")
    if ".." in text.split("/"):
        raise Refusal("calibrator source path escapes its folder")
    if single and ("/" in text or text == "."):
        raise Refusal("calibrator source id must be one path component")
    return text


def header_integer(value):
    if isinstance(value, bool) or not isinstance(value, int) or not 0 <= value <= 2**63 - 1:
        raise Refusal("Weight header requires a nonnegative representable integer")
    return value


def shard_name(index):
    return f"data-{index:05d}.bin"


def merge(ranges):
    out = []
    for start, end in sorted(ranges):
        if out and start <= out[-1][1]:
            out[-1][1] = max(out[-1][1], end)
        else:
            out.append([start, end])
    return out


def select(table, plan, documents):
    base = relative(table["base"], True)
    kind = table["kind"]
    tensors = documents[base]["tensors"]
    groups = [(g["name"], re.compile(g["match"])) for g in table["groups"]]
    choice = plan["choice"]
    picked = {}
    for name in by_bytes(tensors):
        source = table["base"]
        for group, pattern in groups:
            if pattern.search(name):
                source = choice[group]
                break
        picked[name] = relative(source, True)
    required = by_bytes({base} | {relative(v, True) for v in choice.values()})
    for sid in required:
        documents[sid]
        table["sources"][sid]
    result = {"kind": kind, "picked": picked, "required_indexes": required, "requests": [],
              "links": []}
    used = by_bytes(set(picked.values()))
    if kind == "vrq":
        vrq(table, plan, documents, base, used, result)
    elif kind == "container":
        container(table, plan, documents, base, used, result)
    else:
        raise Refusal("calibrator kind must be vrq or container")
    return result


def vrq(table, plan, documents, base, used, result):
    picked = result["picked"]
    index = {k: v for k, v in documents[base].items() if k != "head"}
    index["tensors"] = {}
    for name, sid in picked.items():
        index["tensors"][name] = f"sources/{sid}/" + relative(documents[sid]["tensors"][name], False)
    if any(sid != base for sid in picked.values()):
        index["mix"] = {"calibrated": plan["choice"]}
    for sid in used:
        files = []
        for name, supplier in picked.items():
            file = relative(documents[sid]["tensors"][name], False) if supplier == sid else None
            if file is not None and file not in files:
                files.append(file)
        result["requests"].append({"source": sid, "part": table["sources"][sid]["part"],
                                   "files": files})
    result["metadata"] = index


def sections_of(entry):
    sections = entry.get("sections", {})
    return list(sections.values()) if isinstance(sections, dict) else list(sections)


def container(table, plan, documents, base, used, result):
    picked = result["picked"]
    doc0 = documents[base]
    manifest = {k: doc0[k] for k in ("schema", "version", "registry_version", "model")}
    manifest["recipe"] = {"name": "calibrated", "calibrated": plan["choice"],
                          "sources": {sid: documents[sid]["recipe"] for sid in used}}
    manifest["provenance"] = {"tool": "vorn calibrate"}
    manifest["shards"] = []
    manifest["passthrough"] = doc0.get("passthrough", [])
    manifest["aux"] = {}
    manifest["tensors"] = {}
    for sid in used:
        doc = documents[sid]
        shards = doc["shards"]
        aux = doc.get("aux", {})
        ranges = {}

        def record(section):
            index = header_integer(section["shard"])
            offset, size = header_integer(section["offset"]), header_integer(section["bytes"])
            shard = shards[index]
            if header_integer(shard["bytes"]) < offset + size:
                raise Refusal("calibrator tensor range exceeds its shard")
            ranges.setdefault(relative(shard["file"], False), []).append((offset, offset + size))

        mine = [name for name, supplier in picked.items() if supplier == sid]
        for name in mine:
            for section in sections_of(doc["tensors"][name]):
                record(section)
        for key in by_bytes(aux):
            record(aux[key])
        result["requests"].append({"source": sid, "part": table["sources"][sid]["part"],
                                   "ranges": {f: merge(r) for f, r in ranges.items()}})
        shard_base = len(manifest["shards"])
        for i, shard in enumerate(shards):
            copy = dict(shard, file=shard_name(shard_base + i))
            manifest["shards"].append(copy)
            result["links"].append([copy["file"], f"../sources/{sid}/" + relative(shard["file"], False)])
        for name in mine:
            entry = doc["tensors"][name]
            if isinstance(entry, dict) and "sections" in entry:
                entry = dict(entry)
                moved = lambda s: dict(s, shard=header_integer(s["shard"]) + shard_base)  # noqa: E731
                if isinstance(entry["sections"], dict):
                    entry["sections"] = {k: moved(s) for k, s in entry["sections"].items()}
                else:
                    entry["sections"] = [moved(s) for s in entry["sections"]]
            manifest["tensors"][name] = entry
        for key in by_bytes(aux):
            if key not in manifest["aux"]:
                manifest["aux"][key] = dict(aux[key], shard=header_integer(aux[key]["shard"]) + shard_base)
    result["metadata"] = manifest


def command_result(selection):
    """The "result" of `calibrate select`: the selection without "picked" and "metadata", with
    "tensor_count"."""
    out = {k: v for k, v in selection.items() if k not in ("picked", "metadata")}
    out["tensor_count"] = len(selection["picked"])
    return out
