"""`vorn-engine calibrate select` against the independent selection (selection_oracle.py) over
seeded random tables and source documents of both kinds: byte-ordered ids and names beyond
ASCII, groups that overlap or match nothing, choices naming extra groups, sections held in
objects or arrays, overlapping and touching ranges, aux keys in several sources, bad paths
and out-of-range sections. A success must give the same result (as parsed JSON); a refusal
of the rules the same message; a library error (missing member, wrong type) any
"CalibrationError".

usage: select_random.py ENGINE [CASES]
"""
import json
import os
import random
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import selection_oracle as oracle  # noqa: E402

ENGINE = sys.argv[1]
CASES = int(sys.argv[2]) if len(sys.argv) > 2 else 300

IDS = ["B", "a", "base", "\u00e9t\u00e9", "Z9", "x.y", "\U0001f600"]
NAMES = ["embed", "l0.attn.q", "l0.attn.k", "l1.attn.q", "l0.mlp.up", "l1.mlp.down",
         "\u00f1.mlp", "z\u00e9ro.attn", "head"]
PATTERNS = ["attn", "mlp", "^l1\\.", "q$", "\u00e9", "nothing-matches", "(up|down)$"]
FILES = ["a.bin", "./b/c.bin", "w.bin", "d/./e.bin", "\u00fc.bin"]
BAD_FILES = ["../x.bin", "/abs.bin", "c:w.bin", ""]
PARTS = [0, "p", [1, 2.5], {"url": "https://example.invalid/\u00e9"}, None, 0.1]


def maybe(rng, p):
    return rng.random() < p


def integer(rng, good):
    if maybe(rng, 0.01):
        return rng.choice([-1, 1.0, "3", 2**64 - 1])
    return good


def container_doc(rng, names):
    shards = [{"file": rng.choice(FILES if not maybe(rng, 0.02) else BAD_FILES),
               "bytes": integer(rng, rng.randrange(0, 2000)), "note": rng.randrange(9)}
              for _ in range(rng.randint(1, 3))]
    shards = [dict(s, file=f"s{i}-" + s["file"]) if s["file"] in FILES else s for i, s in enumerate(shards)]

    def section():
        index = rng.randrange(len(shards) + (1 if maybe(rng, 0.02) else 0))
        size = shards[index]["bytes"] if index < len(shards) and isinstance(shards[index]["bytes"], int) else 100
        size = max(size, 0)
        offset = rng.randrange(0, size + 1)
        length = rng.randrange(0, size - offset + 1) + (1 if maybe(rng, 0.02) else 0)
        return {"shard": integer(rng, index), "offset": integer(rng, offset), "bytes": length, "tag": "\u00e9"}

    tensors = {}
    for name in names:
        if maybe(rng, 0.1):
            tensors[name] = {"format": "I4"}
        elif maybe(rng, 0.5):
            tensors[name] = {"format": "I8", "sections": {k: section() for k in rng.sample(["codes", "scales", "table"], rng.randint(1, 3))}}
        else:
            tensors[name] = {"sections": [section() for _ in range(rng.randint(0, 3))]}
    doc = {"schema": "vorn.weights", "version": 2, "registry_version": 1, "model": {"name": "m\u00e9"},
           "recipe": {"n": rng.randrange(5)}, "shards": shards, "tensors": tensors}
    if maybe(rng, 0.6):
        doc["aux"] = {k: section() for k in rng.sample(["signs", "s2", "\u00e9"], rng.randint(1, 2))}
    if maybe(rng, 0.5):
        doc["passthrough"] = ["model.norm.weight"]
    if maybe(rng, 0.3):
        del doc[rng.choice(["recipe", "schema", "model"])]
    return doc


def vrq_doc(rng, names):
    files = {n: rng.choice(FILES if not maybe(rng, 0.03) else BAD_FILES) for n in names}
    doc = {"tensors": files, "name": "m", "extra": [1, {"k": "\u00e9"}]}
    if maybe(rng, 0.5):
        doc["head"] = "h"
    return doc


def case(rng):
    kind = rng.choice(["vrq", "container", "container"] + (["other"] if maybe(rng, 0.05) else []))
    ids = rng.sample(IDS, rng.randint(1, 4))
    base = ids[0]
    names = rng.sample(NAMES, rng.randint(0, len(NAMES)))
    groups = [{"name": f"g{i}", "match": rng.choice(PATTERNS)} for i in range(rng.randint(0, 3))]
    if maybe(rng, 0.02):
        groups.append({"name": "bad", "match": "(unclosed"})
    choice = {g["name"]: rng.choice(ids) for g in groups}
    if maybe(rng, 0.2):
        choice["extra"] = rng.choice(ids)
    if maybe(rng, 0.03) and choice:
        choice[rng.choice(list(choice))] = rng.choice(["x/y", ".", "../up"])
    table = {"base": base, "kind": kind, "groups": groups,
             "sources": {sid: {"part": rng.choice(PARTS)} for sid in ids}}
    if maybe(rng, 0.03):
        del table["sources"][rng.choice(ids)]
    documents = {}
    for sid in ids:
        own = names if sid == base else [n for n in names if not maybe(rng, 0.05)]
        documents[sid] = (container_doc if kind == "container" else vrq_doc)(rng, own)
    return table, {"choice": choice}, documents


def main():
    rng = random.Random(2718)
    failures, outcomes = [], {"result": 0, "refusal": 0, "library": 0}
    with tempfile.TemporaryDirectory() as top:
        for n in range(CASES):
            table, plan, documents = case(rng)
            folder = os.path.join(top, str(n))
            os.makedirs(folder)
            paths = {}
            for i, (sid, doc) in enumerate(documents.items()):
                paths[sid] = os.path.join(folder, f"doc-{i}.json")
                with open(paths[sid], "w", encoding="utf-8") as f:
                    json.dump(doc, f, ensure_ascii=False)
            with open(os.path.join(folder, "table.json"), "w", encoding="utf-8") as f:
                json.dump(table, f, ensure_ascii=False)
            request = {"schema": "vorn.engine.calibrate.request", "version": 1,
                       "table": os.path.join(folder, "table.json"), "sources": paths, "plan": plan}
            with open(os.path.join(folder, "request.json"), "w", encoding="utf-8") as f:
                json.dump(request, f, ensure_ascii=False)
            p = subprocess.run([ENGINE, "calibrate", "select", os.path.join(folder, "request.json")],
                               capture_output=True)
            try:
                want = ("result", oracle.command_result(oracle.select(table, plan, documents)))
            except oracle.Refusal as refusal:
                want = ("refusal", str(refusal))
            except Exception as error:  # the JSON library's and the regex library's own errors
                want = ("library", type(error).__name__)
            outcomes[want[0]] += 1
            if want[0] == "result":
                got = json.loads(p.stdout)["result"] if p.returncode == 0 else p.stderr.decode()
                ok = p.returncode == 0 and got == want[1]
            else:
                got = json.loads(p.stderr)["error"] if p.returncode == 2 else p.stdout.decode()
                ok = p.returncode == 2 and got["kind"] == "CalibrationError" and (
                    want[0] == "library" or got["message"] == want[1])
            if not ok:
                failures.append(f"case {n} ({folder}): expected {want!r}, got {got!r}")
                if len(failures) > 5:
                    break
        for failure in failures:
            print(failure[:3000])
        print(f"{CASES} cases: {outcomes}; {len(failures)} failures")
        if failures:
            # Keep the failing case's files for a look.
            kept = tempfile.mkdtemp(prefix="select-random-")
            os.rename(top, os.path.join(kept, "cases"))
            os.makedirs(top)
            print(f"cases kept in {kept}")
    sys.exit(1 if failures else 0)


main()
