"""Two `calibrate assemble` runs of one output folder at the same time, with different
choices, for N rounds of each kind. Whatever order the runs take, the folder must end as one
run left it:

- weight folders: each run prunes what its own index does not use, so the run that comes
  second finds files missing and fails; the one that succeeded wrote index.json and plan.json,
  every file index.json names exists, and only those (and the index.json files) are left;
- containers: both runs succeed one after the other; container/manifest.json is complete,
  opens in the container reader (quant_probe), and is the same run's as plan.json.

usage: race_test.py ENGINE QUANT_PROBE ROUNDS
"""
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile

ENGINE, PROBE, ROUNDS = sys.argv[1], sys.argv[2], int(sys.argv[3])
TENSORS = 150
failures = []


def check(label, condition, detail=""):
    if not condition:
        failures.append(f"{label}{': ' + str(detail)[:1500] if detail != '' else ''}")


def write_json(path, value):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        json.dump(value, f)


def names():
    return [f"layers.{i // 3}.{['attn', 'mlp.up', 'mlp.down'][i % 3]}" for i in range(TENSORS)]


def vrq_template(top):
    for sid in ("base", "a", "b"):
        tensors = {}
        for i, name in enumerate(names()):
            file = f"t/{i}.bin"
            tensors[name] = file
            header = json.dumps({"format": "I4", "bytes": 64, "scale_bytes": 8}).encode()
            path = os.path.join(top, "sources", sid, file)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(struct.pack("<Q", len(header)) + header + bytes(64))
        write_json(os.path.join(top, "sources", sid, "index.json"), {"tensors": tensors})


def container_template(top):
    for sid in ("base", "a", "b"):
        tensors = {}
        for i, name in enumerate(names()):
            tensors[name] = {"format": "I4", "shape": [1, 128], "scale_dtype": "fp16", "sections": {
                "codes": {"shard": 0, "offset": 512 * i, "bytes": 64},
                "scales": {"shard": 0, "offset": 512 * i + 256, "bytes": 2}}}
        folder = os.path.join(top, "sources", sid)
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "data.bin"), "wb") as f:
            f.write(sid.encode() * (512 * TENSORS // len(sid)))
        write_json(os.path.join(folder, "manifest.json"), {
            "schema": "vorn.weights", "version": 2, "registry_version": 1, "model": "m",
            "recipe": sid, "shards": [{"file": "data.bin", "bytes": 512 * TENSORS}],
            "tensors": tensors})


def plan(choice):
    return {"tp": 1, "choice": {"mlp": choice}, "need": 1, "card": 2, "weights": 3, "kl": 0.5,
            "download": 4, "tokens": 5, "chats": 1, "capacity": 6, "chunk": None, "narrow": False}


def start(scratch, table, out, choice):
    path = os.path.join(scratch, f"request-{choice}.json")
    write_json(path, {"schema": "vorn.engine.calibrate.request", "version": 1, "table": table,
                      "plan": plan(choice), "folder": out})
    return subprocess.Popen([ENGINE, "calibrate", "assemble", path], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)


def finish(process):
    out, err = process.communicate(timeout=120)
    return process.returncode, json.loads(out if process.returncode == 0 else err)


def check_vrq(label, out, outcomes):
    won = [choice for choice, (status, _) in outcomes.items() if status == 0]
    check(f"{label}: one run succeeds", len(won) == 1, outcomes)
    for choice, (status, doc) in outcomes.items():
        check(f"{label}: run {choice} succeeds or fails plainly",
              status == 0 or doc["error"]["kind"] == "CalibrationError", doc)
    if len(won) != 1:
        return
    with open(os.path.join(out, "index.json")) as f:
        index = json.load(f)
    with open(os.path.join(out, "plan.json")) as f:
        plan_json = json.load(f)
    check(f"{label}: index.json is the successful run's", index.get("mix", {}).get("calibrated"),
          {"mlp": won[0]})
    check(f"{label}: plan.json is the successful run's", plan_json["choice"], {"mlp": won[0]})
    missing = [path for path in index["tensors"].values() if not os.path.isfile(os.path.join(out, path))]
    check(f"{label}: every file index.json names exists", not missing, missing[:5])
    left = set()
    for top, _, files in os.walk(os.path.join(out, "sources")):
        left.update(os.path.relpath(os.path.join(top, f), out) for f in files)
    kept = set(index["tensors"].values()) | {f"sources/{sid}/index.json" for sid in ("base", "a", "b")}
    check(f"{label}: only used files are left", left == kept, sorted(left ^ kept)[:5])


def check_container(label, out, outcomes):
    for choice, (status, doc) in outcomes.items():
        check(f"{label}: run {choice} succeeds", status == 0, doc)
    manifest_path = os.path.join(out, "container", "manifest.json")
    check(f"{label}: container/manifest.json exists", os.path.isfile(manifest_path))
    if not os.path.isfile(manifest_path):
        return
    with open(manifest_path) as f:
        manifest = json.load(f)
    with open(os.path.join(out, "plan.json")) as f:
        plan_json = json.load(f)
    check(f"{label}: manifest and plan.json come from one run",
          manifest["recipe"]["calibrated"], plan_json["choice"])
    p = subprocess.run([PROBE, "sections", os.path.join(out, "container")], capture_output=True)
    check(f"{label}: the container opens", p.returncode == 0, p.stderr.decode())
    leftovers = sorted(n for n in os.listdir(out) if n.startswith("container."))
    check(f"{label}: no leftovers", not leftovers, leftovers)


def run_kind(kind, top):
    template = os.path.join(top, kind + "-template")
    (vrq_template if kind == "vrq" else container_template)(template)
    table = os.path.join(top, kind + "-table.json")
    write_json(table, {"base": "base", "kind": kind, "groups": [{"name": "mlp", "match": "mlp"}],
                       "sources": {"base": {"part": 0}, "a": {"part": 1}, "b": {"part": 2}}})
    for n in range(ROUNDS):
        out = os.path.join(top, f"{kind}-{n}")
        shutil.copytree(template, out, symlinks=True)
        runs = {choice: start(top, table, out, choice) for choice in ("a", "b")}
        outcomes = {choice: finish(process) for choice, process in runs.items()}
        (check_vrq if kind == "vrq" else check_container)(f"{kind} round {n}", out, outcomes)
        shutil.rmtree(out)


with tempfile.TemporaryDirectory() as top:
    for kind in ("vrq", "container"):
        run_kind(kind, top)

for failure in failures[:20]:
    print(failure)
print(f"{2 * ROUNDS} rounds: {len(failures)} failures")
sys.exit(1 if failures else 0)
