"""End to end through the real engine on modelgen's calibration fixture (three variants of a
tiny Qwen3, as weight containers and as folders of packed tensor files).

For both kinds: `calibrate plan` on a card too small for the 8-bit model, `select` compared
with an independent selection (selection_oracle.py) for every combination of choices, a
fetcher that takes only what `select` lists (container shards sparse at full size with only
the listed ranges filled; weight files whole, plus one stale file per source), and
`assemble` for two choices in a row. Containers: `quant_probe sections` over the result equals
the supplying variant's bytes, aux included, and `manifest.json` is byte-equal to Python's
json.dumps(indent=1, sort_keys=True, ensure_ascii=False). Weight folders: `index.json` the same
way with "packed_bytes" from the packed headers, and pruning leaves exactly the used files and
every index.json.

usage: fixture_e2e.py ENGINE QUANT_PROBE SOURCE_DIR
"""
import itertools
import json
import os
import shutil
import subprocess
import sys
import tempfile

ENGINE, PROBE, SOURCE_DIR = sys.argv[1], sys.argv[2], sys.argv[3]
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(SOURCE_DIR, "tools", "modelgen"))
import selection_oracle as oracle  # noqa: E402
from writers import calibration  # noqa: E402

failures = []


def check(label, got, want):
    if got != want:
        text = f"{label}: expected {want!r}, got {got!r}"
        failures.append(text if len(text) < 2000 else text[:2000] + "...")


def calibrate(mode, request, scratch):
    path = os.path.join(scratch, f"{mode}-request.json")
    with open(path, "w") as f:
        json.dump(request, f)
    p = subprocess.run([ENGINE, "calibrate", mode, path], capture_output=True)
    if p.returncode != 0:
        raise SystemExit(f"calibrate {mode} failed: {p.stderr.decode()}")
    return json.loads(p.stdout)["result"]


def python_json(value):
    return json.dumps(value, indent=1, sort_keys=True, ensure_ascii=False) + "\n"


def read_bytes(path, offset, size):
    with open(path, "rb") as f:
        f.seek(offset)
        return f.read(size)


def card_for(table, saving):
    """A card that holds the all-8-bit model with the smaller chunk except for `saving` bytes,
    computed from the memory rules for one chat of the whole capacity on one GPU."""
    mem = table["memory"]
    padded = -(-(mem["capacity"] + 16) // 128) * 128
    tokens = max(-(-padded // mem["page_rows"]) * mem["page_rows"], mem["capacity"])
    kv = tokens * mem["kv_per_token"] + mem["state_per_slot"]
    weights = table["fixed"]["card"] + sum(g["options"]["Q8"]["card"] for g in table["groups"])
    smallest_chunk = min(mem["chunks"].items(), key=lambda kv_: int(kv_[0]))[1]
    return int(smallest_chunk + kv + weights + mem["reserve_card"]) - saving


def fetch_container(originals, out, selected, manifests):
    for request in selected["requests"]:
        sid = request["source"]
        for shard in manifests[sid]["shards"]:
            target = os.path.join(out, "sources", sid, shard["file"])
            with open(target, "ab") as f:
                f.truncate(shard["bytes"])
            with open(target, "r+b") as dst:
                for start, end in request["ranges"].get(shard["file"], []):
                    dst.seek(start)
                    dst.write(read_bytes(os.path.join(originals, sid, shard["file"]), start, end - start))


def fetch_vrq(originals, out, selected, indexes):
    for request in selected["requests"]:
        sid = request["source"]
        for file in request["files"]:
            os.makedirs(os.path.dirname(os.path.join(out, "sources", sid, file)), exist_ok=True)
            shutil.copyfile(os.path.join(originals, sid, file), os.path.join(out, "sources", sid, file))
        # A file of an earlier download that this choice no longer needs.
        stale = sorted(set(indexes[sid]["tensors"].values()) - set(request["files"]))
        if stale:
            shutil.copyfile(os.path.join(originals, sid, stale[0]), os.path.join(out, "sources", sid, stale[0]))


def check_container(label, out, originals, result, selection, manifests):
    p = subprocess.run([PROBE, "sections", result["model_path"]], capture_output=True)
    if p.returncode != 0:
        failures.append(f"{label}: container reader: {p.stderr.decode()}")
        return
    got = json.loads(p.stdout)
    want_tensors = {}
    for name, sid in selection["picked"].items():
        entry = manifests[sid]["tensors"][name]
        want_tensors[name] = {
            key: read_bytes(os.path.join(originals, sid, manifests[sid]["shards"][s["shard"]]["file"]),
                            s["offset"], s["bytes"]).hex()
            for key, s in entry["sections"].items()}
    check(f"{label} tensors", got["tensors"], want_tensors)
    want_aux = {}
    for sid in oracle.by_bytes(set(selection["picked"].values())):
        for key, s in manifests[sid].get("aux", {}).items():
            want_aux.setdefault(key, read_bytes(
                os.path.join(originals, sid, manifests[sid]["shards"][s["shard"]]["file"]),
                s["offset"], s["bytes"]).hex())
    check(f"{label} aux", got["aux"], want_aux)
    with open(os.path.join(out, "container", "manifest.json"), encoding="utf-8") as f:
        check(f"{label} manifest.json bytes", f.read(), python_json(selection["metadata"]))


def check_vrq(label, out, originals, selection, table):
    index = dict(selection["metadata"])
    total = 0
    for name, sid in selection["picked"].items():
        header = calibration.read_packed_header(os.path.join(originals, sid, index["tensors"][name][len(f"sources/{sid}/"):]))
        bits = table["sources"][sid].get("bits", 7)
        b, s = header["bytes"], header["scale_bytes"]
        total += b if bits >= 7 else s + ((b - s) * (bits + 1)) // 8
    index["packed_bytes"] = total
    with open(os.path.join(out, "index.json"), encoding="utf-8") as f:
        check(f"{label} index.json bytes", f.read(), python_json(index))
    left = set()
    for top, _, files in os.walk(os.path.join(out, "sources")):
        left.update(os.path.relpath(os.path.join(top, f), out) for f in files)
    kept = set(index["tensors"].values())
    kept |= {f"sources/{sid}/index.json" for sid in os.listdir(os.path.join(out, "sources"))}
    check(f"{label} files left under sources", sorted(left), sorted(kept))


def run_kind(kind, fixture, scratch):
    originals = os.path.join(fixture, kind, "sources")
    table_path = os.path.join(fixture, kind, "table.json")
    with open(table_path) as f:
        table = json.load(f)
    doc_name = "manifest.json" if kind == "container" else "index.json"
    documents = {}
    for sid in os.listdir(originals):
        with open(os.path.join(originals, sid, doc_name), encoding="utf-8") as f:
            documents[sid] = json.load(f)
    base = {"schema": "vorn.engine.calibrate.request", "version": 1, "table": table_path}
    sources = {sid: os.path.join(originals, sid, doc_name) for sid in documents}

    # The 8-bit attention and down projections fit once the gate and up projections are 4-bit.
    planned = calibrate("plan", dict(base, cards=[card_for(table, 250000)], chats=1,
                                     context=table["memory"]["capacity"]), scratch)
    plan = planned["plan"]
    check(f"{kind} planned choice", plan["choice"], {"attn": "Q8", "mlp_in": "i4", "mlp_out": "Q8"})

    # Selection against the independent one, for every choice of the three groups.
    ids = sorted(documents)
    for combo in itertools.product(ids, repeat=len(table["groups"])):
        choice = {g["name"]: sid for g, sid in zip(table["groups"], combo)}
        got = calibrate("select", dict(base, sources=sources, plan={"choice": choice}), scratch)
        want = oracle.command_result(oracle.select(table, {"choice": choice}, documents))
        check(f"{kind} select {choice}", got, want)

    out = os.path.join(scratch, kind)
    for sid in documents:
        os.makedirs(os.path.join(out, "sources", sid))
        shutil.copyfile(os.path.join(originals, sid, doc_name), os.path.join(out, "sources", sid, doc_name))
    # The planned choice, then three sources at once (rotated tensors of "l3" naming the signs
    # that "i4" supplies), each fetched from what select lists and assembled.
    three = dict(plan, choice={"attn": "l3", "mlp_in": "i4", "mlp_out": "Q8"})
    for run, chosen in enumerate((plan, three)):
        label = f"{kind} run {run}"
        selected = calibrate("select", dict(base, sources=sources, plan=chosen), scratch)
        if kind == "container":
            # Some shards of a used source hold only tensors that another source supplies:
            # they are linked at full size but nothing of them is fetched.
            unfetched = [shard["file"] for request in selected["requests"]
                         for shard in documents[request["source"]]["shards"]
                         if shard["file"] not in request["ranges"]]
            check(f"{label} shards without ranges", bool(unfetched), True)
            fetch_container(originals, out, selected, documents)
        else:
            fetch_vrq(originals, out, selected, documents)
        result = calibrate("assemble", dict(base, plan=chosen, folder=out), scratch)
        selection = oracle.select(table, chosen, documents)
        check(f"{label} tensors", result["tensors"], len(selection["picked"]))
        with open(os.path.join(out, "plan.json")) as f:
            check(f"{label} plan.json", json.load(f), result["plan"])
        if kind == "container":
            check(f"{label} model path", result["model_path"], os.path.join(os.path.realpath(out), "container"))
            check_container(label, out, originals, result, selection, documents)
            check(f"{label} leftovers", sorted(n for n in os.listdir(out) if n.startswith("container.")), [])
        else:
            check(f"{label} model path", result["model_path"], os.path.realpath(out))
            check_vrq(label, out, originals, selection, table)


with tempfile.TemporaryDirectory() as top:
    model = os.path.join(top, "model")
    fixture = os.path.join(top, "fixture")
    subprocess.run([sys.executable, os.path.join(SOURCE_DIR, "tools", "reference", "tinymodel.py"),
                    model, "--arch", "qwen3", "--layers", "2"], check=True)
    subprocess.run([sys.executable, os.path.join(SOURCE_DIR, "tools", "modelgen", "modelgen.py"),
                    "calibration", "--from", model, "--out", fixture], check=True,
                   stdout=subprocess.DEVNULL)
    for kind in ("container", "vrq"):
        scratch = os.path.join(top, "work-" + kind)
        os.makedirs(scratch)
        run_kind(kind, fixture, scratch)

for failure in failures:
    print(failure)
print(f"{len(failures)} failures")
sys.exit(1 if failures else 0)
