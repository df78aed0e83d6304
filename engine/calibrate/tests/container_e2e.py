"""End to end through the real engine: two container variants of one model (I8 and I4, several
shards each), `calibrate plan`, `select`, a fetcher that makes each used shard sparse at full
size and copies only the listed ranges, `assemble` twice, and the container reader over the
result: every tensor and aux section equals the bytes of the variant that supplies it."""
import json
import os
import subprocess
import sys
import tempfile

import numpy as np

ENGINE, PROBE, SOURCE_DIR = sys.argv[1], sys.argv[2], sys.argv[3]
sys.path.insert(0, os.path.join(SOURCE_DIR, "tools", "modelgen"))
from writers import container  # noqa: E402

failures = []


def check(label, got, want):
    if got != want:
        failures.append(f"{label}: expected {want!r}, got {got!r}")


def calibrate(mode, request, folder):
    path = os.path.join(folder, f"{mode}-request.json")
    with open(path, "w") as f:
        json.dump(request, f)
    p = subprocess.run([ENGINE, "calibrate", mode, path], capture_output=True)
    if p.returncode != 0:
        raise SystemExit(f"calibrate {mode} failed: {p.stderr.decode()}")
    return json.loads(p.stdout)["result"]


rng = np.random.default_rng(5)
matrices = {name: rng.standard_normal((16, 256)).astype(np.float32)
            for name in ("embed", "l0.attn.q", "l0.mlp.up", "l0.mlp.down")}
signs = bytes(rng.integers(0, 256, 32, dtype=np.uint8))

with tempfile.TemporaryDirectory() as top:
    originals = os.path.join(top, "originals")
    manifests = {}
    for sid, fmt in (("Q8", "I8"), ("i4", "I4")):
        w = container.ContainerWriter(os.path.join(originals, sid), shard_limit=4096,
                                      shard_pattern="part-{:02d}.bin")
        for name, m in matrices.items():
            # The I4 variant only carries the tensors it was made for.
            if sid == "i4" and "mlp" not in name:
                continue
            w.add_quantized(name, m, fmt, "fp16")
        w.add_aux("signs", signs)
        w.model = {"name": "tiny"}
        w.recipe = {"format": fmt}
        manifests[sid] = w.write()

    table = {"base": "Q8", "kind": "container",
             "groups": [{"name": "mlp", "match": r"\.mlp\.", "options": {
                 "Q8": {"card": 40000, "kl": 0.0, "download": 30000},
                 "i4": {"card": 20000, "kl": 0.01, "download": 15000}}}],
             "memory": {"capacity": 256, "kv_per_token": 1, "state_per_slot": 0,
                        "reserve_card": 0, "other_card": 0, "tp": [1]},
             "fixed": {"card": 10000, "download": 5000},
             "sources": {"Q8": {"part": "q8", "bits": 8}, "i4": {"part": "i4", "bits": 4}}}
    table_path = os.path.join(top, "table.json")
    with open(table_path, "w") as f:
        json.dump(table, f)
    base = {"schema": "vorn.engine.calibrate.request", "version": 1, "table": table_path}

    # A card too small for the I8 weights makes the plan choose the I4 variant.
    planned = calibrate("plan", dict(base, cards=[40000], chats=1, context=256), top)
    check("choice", planned["plan"]["choice"], {"mlp": "i4"})
    plan = planned["plan"]

    out = os.path.join(top, "out")
    sources = {}
    for sid in manifests:
        folder = os.path.join(out, "sources", sid)
        os.makedirs(folder)
        with open(os.path.join(folder, "manifest.json"), "w") as f:
            json.dump(manifests[sid], f)
        sources[sid] = os.path.join(folder, "manifest.json")
    selected = calibrate("select", dict(base, sources=sources, plan=plan), top)
    check("tensor count", selected["tensor_count"], 4)
    check("required", selected["required_indexes"], ["Q8", "i4"])

    # The fetcher: every shard of a used source at full size, only the listed ranges filled.
    for request in selected["requests"]:
        sid = request["source"]
        for shard in manifests[sid]["shards"]:
            target = os.path.join(out, "sources", sid, shard["file"])
            with open(target, "wb") as f:
                f.truncate(shard["bytes"])
            with open(os.path.join(originals, sid, shard["file"]), "rb") as src, \
                    open(target, "r+b") as dst:
                for start, end in request["ranges"].get(shard["file"], []):
                    src.seek(start)
                    dst.seek(start)
                    dst.write(src.read(end - start))

    for run in range(2):
        result = calibrate("assemble", dict(base, plan=plan, folder=out), top)
        check("model path", result["model_path"], os.path.join(os.path.realpath(out), "container"))
        check("tensors", result["tensors"], 4)
        p = subprocess.run([PROBE, "sections", result["model_path"]], capture_output=True)
        if p.returncode != 0:
            failures.append(f"container reader: {p.stderr.decode()}")
            break
        got = json.loads(p.stdout)
        for name in matrices:
            sid = "i4" if "mlp" in name else "Q8"
            entry = manifests[sid]["tensors"][name]
            want = {}
            for section, where in entry["sections"].items():
                with open(os.path.join(originals, sid, manifests[sid]["shards"][where["shard"]]["file"]), "rb") as f:
                    f.seek(where["offset"])
                    want[section] = f.read(where["bytes"]).hex()
            check(f"run {run} {name} from {sid}", got["tensors"].get(name), want)
        check(f"run {run} aux", got["aux"].get("signs"), signs.hex())
    plan_json = json.load(open(os.path.join(out, "plan.json")))
    check("plan.json", plan_json, result["plan"])
    check("leftovers", sorted(n for n in os.listdir(out) if n.startswith("container.")), [])

for failure in failures:
    print(failure)
print(f"{len(failures)} failures")
sys.exit(1 if failures else 0)
