"""Brute-force memory planner written from the calibration rules, compared with
`vorn-engine calibrate plan` over seeded random tables: the same status, and the same result
(exact floats) or the same error kind and message."""
import itertools
import json
import math
import os
import random
import subprocess
import sys
import tempfile

ENGINE = sys.argv[1]
CASES = int(sys.argv[2]) if len(sys.argv) > 2 else 300
MAX = 2**63 - 1
GIB = 2.0**30


class Fail(Exception):
    def __init__(self, kind, message):
        super().__init__(message)
        self.kind, self.message = kind, message


def fixed(x, d):
    return format(x, f".{d}f")


def rnd(x, d):
    return float(fixed(x, d))


def size_string(b):
    if b < 2**30:
        return fixed(b / 2**20, 0) + " MB"
    if b < 10 * 2**30:
        return fixed(b / GIB, 1) + " GB"
    return fixed(b / GIB, 0) + " GB"


def check(v):
    if v > MAX:
        raise Fail("CalibrationError", "calibrator byte count overflows")
    return v


def up(v, step):
    return check(-(-v // step) * step)


def plan(table, cards, request):
    mem = table["memory"]
    opt = lambda name, default: request.get(name) or default
    cap = opt("capacity", mem["capacity"])
    single = table.get("env", {}).get("INFERENCE_SLOTS", "") == "1"
    chats = 1 if single else opt("chats", 16)
    if chats >= 16:
        chats = up(chats, 16)
    if cap > MAX - 144:
        raise Fail("CalibrationError", "calibrator byte count overflows")
    page = mem.get("page_rows", 256)
    if page == 0:
        raise Fail("CalibrationError", "calibrator page_rows must be positive")
    padded = up(cap + 16, 128)
    rows = up(padded, page)
    ctx = 0 if single else opt("context", 8192)
    tokens = max(rows, check(chats * ctx))
    kv = check(check(tokens * mem["kv_per_token"]) + check(padded * mem.get("widen_per_token", 0)))
    kv = check(kv + check(chats * mem["state_per_slot"]))
    if request.get("ram") is not None and mem.get("host", 0) > request["ram"]:
        raise Fail("PlanError", "needs " + size_string(mem.get("host", 0)) +
                   " of RAM, this machine has " + size_string(request["ram"]))
    chunks = sorted(((int(k), float(v)) for k, v in mem.get("chunks", {}).items()), reverse=True)
    if not chunks:
        chunks = [(0, float(mem["other_card"]))]
    tps = sorted(mem["tp"], reverse=True)
    if not tps or 0 in tps:
        raise Fail("CalibrationError", "calibrator tp must contain positive ranks")
    groups = [(g["name"], sorted(g["options"])) for g in table["groups"]]
    shortfall = None
    for t in tps:
        if t > len(cards):
            continue
        small = min(cards[:t])
        best = None
        for combo in itertools.product(*[names for _, names in groups]):
            opts = [table["groups"][i]["options"][n] for i, n in enumerate(combo)]
            weights, kl, down = table["fixed"]["card"], 0.0, 0
            for o in opts:
                weights, kl, down = check(weights + o["card"]), kl + float(o["kl"]), check(down + o["download"])
            for ctoks, extra in chunks:
                check(kv + weights)
                need = math.ceil(extra + float(kv + weights) / float(t) + float(mem["reserve_card"]))
                if shortfall is None or need < shortfall[0]:
                    shortfall = (need, t)
                if need > small:
                    continue
                key = (rnd(kl + float(table.get("baseline_kl", 0)), 9), -ctoks, -weights, down)
                if best is None or key < best[0]:
                    best = (key, combo, need, weights, down, ctoks)
        if best is not None:
            key, combo, need, weights, down, ctoks = best
            src = table["sources"]
            p = {"tp": t, "choice": {g[0]: c for g, c in zip(groups, combo)}, "need": need,
                 "card": small, "weights": weights, "kl": key[0],
                 "download": check(table["fixed"]["download"] + down), "tokens": tokens,
                 "chats": chats, "capacity": cap,
                 "narrow": any(src[c].get("bits", 7) < 7 for c in combo),
                 "chunk": ctoks or None,
                 "groups": [[g[0], c, src[c].get("about", c)] for g, c in zip(groups, combo)]}
            summary = {k: p[k] for k in ("tp", "choice", "download", "tokens", "chats", "capacity", "chunk")}
            summary.update(need_gib=rnd(need / GIB, 2), card_gib=rnd(small / GIB, 2),
                           weights_gib=rnd(weights / GIB, 2), kl=rnd(p["kl"], 6))
            env = dict(table.get("env", {}))
            if p["narrow"]:
                env.update(table.get("env_narrow", {}))
            if p["chunk"]:
                env["INFERENCE_CHUNK"] = str(p["chunk"])
                if "INFERENCE_SLICE" in env:
                    env["INFERENCE_SLICE"] = str(min(p["chunk"], int(env["INFERENCE_SLICE"])))
            return {"env": env, "plan": p, "summary": summary}
    if shortfall is None:
        raise Fail("PlanError", f"needs at least {tps[-1]} GPUs")
    need, t = shortfall
    hint = "" if single else "fewer chats or less context per chat (--chats, --context) need less"
    notes = table.get("notes", [])
    for n in (notes.values() if isinstance(notes, dict) else notes):
        hint += ("; " if hint else "") + n
    msg = (f"needs {fixed(need / GIB, 1)} GB on each of {t} GPU{'s' if t > 1 else ''} for {tokens}"
           f" tokens of KV, this machine has {fixed(min(cards[:t]) / GIB, 1)} GB")
    return Fail("PlanError", msg + (f" ({hint})" if hint else ""))


def random_case(rng):
    gib = 2**30
    sources = {}
    groups = []
    for g in range(rng.randint(1, 4)):
        options = {}
        for _ in range(rng.choice([1, 2, 2, 3, 3]) if rng.random() < 0.95 else 0):
            sid = rng.choice(["Q8", "i4", "l3", "b6", "x7"])
            base = rng.choice([0.01, 0.02, 0.1, 12345.678, 1e8])
            options[sid] = {"card": rng.randint(0, 8) * gib // 2, "download": rng.randint(0, 10**9),
                            "kl": base + rng.choice([0, 0, 1e-11, 3e-10, 5e-10, 1.4e-9, 2.6e-9, 1e-3])}
            sources[sid] = {k: v for k, v in (("bits", rng.choice([3, 4, 6, 7, 8])),
                                              ("about", "about " + sid)) if rng.random() < 0.7}
        groups.append({"name": f"g{g}", "options": options})
    memory = {"capacity": rng.choice([1000, 4096, 8192, 32768]),
              "kv_per_token": rng.choice([0, 1024, 114688]),
              "state_per_slot": rng.choice([0, 10**6]),
              "reserve_card": rng.choice([0, 5e8, 1.5e9]),
              "tp": rng.sample([1, 2, 4, 8], rng.randint(1, 3))}
    if rng.random() < 0.5:
        memory["page_rows"] = rng.choice([16, 256, 1000])
    if rng.random() < 0.5:
        memory["widen_per_token"] = rng.choice([0, 512])
    if rng.random() < 0.3:
        memory["host"] = rng.randint(0, 64) * gib
    if rng.random() < 0.6:
        memory["chunks"] = {str(c): rng.choice([0, 1e8, 2.5e8]) for c in rng.sample([256, 512, 2048, 8192], rng.randint(1, 3))}
    else:
        memory["other_card"] = rng.choice([0, 3e8])
    table = {"memory": memory, "groups": groups,
             "fixed": {"card": rng.randint(0, 4) * gib, "download": rng.randint(0, 10**9)},
             "sources": sources}
    env = {}
    if rng.random() < 0.3:
        env["INFERENCE_SLOTS"] = rng.choice(["1", "2"])
    if rng.random() < 0.5:
        env["INFERENCE_SLICE"] = rng.choice(["256", "4096"])
    if env or rng.random() < 0.5:
        table["env"] = env
    if rng.random() < 0.5:
        table["env_narrow"] = {"NARROW": "1", "INFERENCE_SLICE": "128"}
    if rng.random() < 0.4:
        table["notes"] = rng.choice([["use fewer GPUs"], {"a": "one", "b": "two"}, []])
    if rng.random() < 0.3:
        table["baseline_kl"] = rng.choice([0.001, 0.25])
    request = {"schema": "vorn.engine.calibrate.request", "version": 1,
               "cards": [rng.randint(1, 96) * gib // 4 for _ in range(rng.randint(1, 8))]}
    for name in ("capacity", "chats", "context"):
        if rng.random() < 0.3:
            request[name] = rng.choice([0, None, 1, 17, 2048])
    if rng.random() < 0.3:
        request["ram"] = rng.choice([None, 16 * gib, 64 * gib])
    return table, request


failures = 0
outcomes = {}
with tempfile.TemporaryDirectory() as folder:
    rng = random.Random(1234)
    for case in range(CASES):
        table, request = random_case(rng)
        table_path = os.path.join(folder, "table.json")
        request["table"] = table_path
        with open(table_path, "w") as f:
            json.dump(table, f)
        request_path = os.path.join(folder, "request.json")
        with open(request_path, "w") as f:
            json.dump(request, f)
        try:
            want = plan(table, request["cards"], request)
        except Fail as e:
            want = e
        p = subprocess.run([ENGINE, "calibrate", "plan", request_path], capture_output=True)
        label = (("no gpus" if "at least" in want.message else want.kind) if isinstance(want, Fail)
                 else f"fits tp {want['plan']['tp']}")
        outcomes[label] = outcomes.get(label, 0) + 1
        if isinstance(want, Fail):
            got = (p.returncode, p.stdout, json.loads(p.stderr or b"null"))
            expected = (2, b"", {"error": {"kind": want.kind, "message": want.message},
                                 "operation": "plan", "schema": "vorn.engine.calibrate.result",
                                 "version": 1})
        else:
            got = (p.returncode, json.loads(p.stdout or b"null"), p.stderr)
            expected = (0, {"operation": "plan", "result": want,
                            "schema": "vorn.engine.calibrate.result", "version": 1}, b"")
        if got != expected:
            failures += 1
            if failures <= 5:
                print(f"case {case}: table {json.dumps(table)}\nrequest {json.dumps(request)}\n"
                      f"  got      {got}\n  expected {expected}")
print(f"{CASES} cases, {failures} differ; outcomes {sorted(outcomes.items())}")
sys.exit(1 if failures else 0)
