"""The order in which `calibrate assemble` makes its writes durable, seen through a preloaded
recorder of file-system calls (recorder.c), and what a failed call at each step leaves.

- JSON files: "<name>.new" opened with O_CREAT|O_TRUNC|O_NOFOLLOW, synced, renamed onto the
  name, then the folder synced.
- Containers: the links and manifest of container.new synced before the swap; the swap one
  exchange; the output folder synced after it and before anything is removed. With the
  exchange refused (EINVAL) the two renames, the same sync before the removal. A failed
  exchange, a failed rename in its place and a failed sync keep the previous container.
- Weight folders: index.json and plan.json renamed and synced before any file is pruned.

usage: seam_test.py ENGINE QUANT_PROBE RECORDER SOURCE_DIR
"""
import errno
import json
import os
import shutil
import subprocess
import sys
import tempfile

ENGINE, PROBE, RECORDER, SOURCE_DIR = sys.argv[1:5]
O_CREAT, O_TRUNC, O_NOFOLLOW = os.O_CREAT, os.O_TRUNC, os.O_NOFOLLOW
RENAME_EXCHANGE = 2

failures = []


def check(label, condition, detail=""):
    if not condition:
        failures.append(f"{label}{': ' + detail if detail else ''}")


class Run:
    """One engine run under the recorder: exit status, result or error, and the calls (name,
    paths relative to the output folder, flags, outcome)."""

    def __init__(self, mode, request, out, scratch, fail=""):
        path = os.path.join(scratch, "request.json")
        with open(path, "w") as f:
            json.dump(request, f)
        log = os.path.join(scratch, "calls.log")
        if os.path.exists(log):
            os.remove(log)
        env = dict(os.environ, LD_PRELOAD=RECORDER, VORN_RECORD_LOG=log, VORN_RECORD_FAIL=fail)
        p = subprocess.run([ENGINE, "calibrate", mode, path], capture_output=True, env=env)
        self.status = p.returncode
        self.doc = json.loads(p.stdout if p.returncode == 0 else p.stderr)
        self.calls = []
        root = os.path.realpath(out) + "/"
        with open(log) as f:
            for line in f:
                fields = line.rstrip("\n").split("\t")
                name, rest, outcome = fields[0], fields[1:-1], fields[-1]
                flags = None
                if rest and rest[-1].startswith("flags="):
                    flags = int(rest.pop()[6:], 16)
                paths = [p[len(root):] if p.startswith(root) else
                         ("." if p + "/" == root else p) for p in rest]
                self.calls.append((name, paths, flags, outcome))

    def index(self, name, *paths, start=0):
        for i in range(start, len(self.calls)):
            call = self.calls[i]
            if call[0] == name and call[1][:len(paths)] == list(paths) and call[3] == "ok":
                return i
        return None

    def removals(self):
        return [i for i, c in enumerate(self.calls)
                if c[0] in ("unlink", "unlinkat", "remove", "rmdir") and c[3] == "ok"]

    def nth(self, name, *paths):
        """The count of `name` calls up to the first that matches, for VORN_RECORD_FAIL."""
        i = self.index(name, *paths)
        return None if i is None else sum(1 for c in self.calls[:i + 1] if c[0] == name)

    def text(self):
        return "\n".join("\t".join([c[0]] + c[1] + [c[3]]) for c in self.calls)


def staged_in_order(run, label, name):
    """name.new opened to create with O_NOFOLLOW, synced, renamed, then its folder synced."""
    opened = run.index("open", name + ".new")
    check(f"{label}: {name}.new opened", opened is not None, run.text())
    if opened is None:
        return None
    flags = run.calls[opened][2]
    check(f"{label}: {name}.new flags", flags & (O_CREAT | O_TRUNC | O_NOFOLLOW) == O_CREAT | O_TRUNC | O_NOFOLLOW,
          hex(flags))
    synced = run.index("fsync", name + ".new", start=opened)
    renamed = run.index("rename", name + ".new", name, start=opened)
    folder = os.path.dirname(name) or "."
    after = None if renamed is None else run.index("fsync", folder, start=renamed)
    check(f"{label}: {name} synced, renamed, folder synced",
          None not in (synced, renamed, after) and synced < renamed < after, run.text())
    return after


def fixture(top):
    model = os.path.join(top, "model")
    subprocess.run([sys.executable, os.path.join(SOURCE_DIR, "tools", "reference", "tinymodel.py"),
                    model, "--arch", "qwen3", "--layers", "1"], check=True)
    out = os.path.join(top, "fixture")
    subprocess.run([sys.executable, os.path.join(SOURCE_DIR, "tools", "modelgen", "modelgen.py"),
                    "calibration", "--from", model, "--out", out], check=True, stdout=subprocess.DEVNULL)
    return out


def prepared(fixture_dir, kind, top):
    """An output folder holding every file of every source, and the request base."""
    out = os.path.join(top, "out-" + kind)
    shutil.copytree(os.path.join(fixture_dir, kind, "sources"), os.path.join(out, "sources"))
    request = {"schema": "vorn.engine.calibrate.request", "version": 1,
               "table": os.path.join(fixture_dir, kind, "table.json"), "folder": out,
               "plan": {"tp": 1, "choice": {"attn": "Q8", "mlp_in": "i4", "mlp_out": "l3"},
                        "need": 1 << 30, "card": 1 << 31, "weights": 1 << 20, "kl": 0.01,
                        "download": 1 << 20, "tokens": 4352, "chats": 1, "capacity": 4096,
                        "chunk": 256, "narrow": True}}
    return out, request


def container_opens(label, out):
    p = subprocess.run([PROBE, "sections", os.path.join(out, "container")], capture_output=True)
    check(f"{label}: the container opens", p.returncode == 0, p.stderr.decode())


def mark(out):
    with open(os.path.join(out, "container", "marker"), "w") as f:
        f.write("previous")


def marked(out):
    return os.path.exists(os.path.join(out, "container", "marker"))


def containers(fixture_dir, top):
    out, request = prepared(fixture_dir, "container", top)
    scratch = os.path.join(top, "scratch-container")
    os.makedirs(scratch)

    # First assembly: nothing to swap with; nothing removed at all.
    first = Run("assemble", request, out, scratch)
    check("first run", first.status == 0, json.dumps(first.doc))
    manifest_synced = staged_in_order(first, "first run", "container.new/manifest.json")
    links = [i for i, c in enumerate(first.calls) if c[0] == "symlink" and c[3] == "ok"]
    fresh_synced = max((i for i, c in enumerate(first.calls)
                        if c[0] == "fsync" and c[1] == ["container.new"]), default=None)
    moved = first.index("rename", "container.new", "container")
    check("first run: links, manifest, container.new synced, then renamed",
          links and manifest_synced is not None and None not in (fresh_synced, moved) and
          max(links) < fresh_synced and manifest_synced <= fresh_synced < moved, first.text())
    check("first run: output folder synced after the rename",
          moved is not None and first.index("fsync", ".", start=moved) is not None, first.text())
    staged_in_order(first, "first run", "plan.json")
    check("first run: nothing removed", not first.removals(), first.text())
    container_opens("first run", out)

    # Second assembly: one exchange, the folder synced, then the old container removed.
    mark(out)
    second = Run("assemble", request, out, scratch)
    check("exchange run", second.status == 0, json.dumps(second.doc))
    swap = second.index("renameat2", "container.new", "container")
    check("exchange run: one exchange", swap is not None and second.calls[swap][2] == RENAME_EXCHANGE,
          second.text())
    synced = None if swap is None else second.index("fsync", ".", start=swap)
    removed = second.removals()
    check("exchange run: folder synced after the exchange, before every removal",
          synced is not None and removed and min(removed) > synced, second.text())
    check("exchange run: the old container is gone", not marked(out) and
          not os.path.exists(os.path.join(out, "container.new")))
    check("exchange run: no rename of container",
          second.index("rename", "container", "container.old") is None, second.text())
    container_opens("exchange run", out)

    # The exchange refused (a file system without it, a kernel without the call): the two
    # renames, the sync, then the removal of container.old.
    for refusal in (errno.EINVAL, errno.ENOSYS):
        label = f"fallback run ({errno.errorcode[refusal]})"
        mark(out)
        fallback = Run("assemble", request, out, scratch, f"renameat2:1:{refusal}")
        check(label, fallback.status == 0, json.dumps(fallback.doc))
        aside = fallback.index("rename", "container", "container.old")
        into = fallback.index("rename", "container.new", "container")
        synced = None if into is None else fallback.index("fsync", ".", start=into)
        removed = fallback.removals()
        check(f"{label}: aside, into place, synced, then removed",
              None not in (aside, into, synced) and aside < into < synced and removed and
              min(removed) > synced, fallback.text())
        check(f"{label}: the old container is gone", not marked(out) and
              not os.path.exists(os.path.join(out, "container.old")))
        container_opens(label, out)
    second_rename = fallback.nth("rename", "container.new", "container")

    # Failures at the swap keep the previous container, whole.
    mark(out)
    cases = [
        ("exchange fails", f"renameat2:1:{errno.EIO}"),
        ("rename into place fails", f"renameat2:1:{errno.EINVAL},rename:{second_rename}:{errno.EIO}"),
        ("moving aside fails", f"renameat2:1:{errno.EINVAL},rename:{second_rename - 1}:{errno.ENOSPC}"),
        ("syncing container.new fails", f"fsync:{first.nth('fsync', 'container.new')}:{errno.EIO}"),
    ]
    for label, fail in cases:
        run = Run("assemble", request, out, scratch, fail)
        check(f"{label}: exit 2", run.status == 2, json.dumps(run.doc))
        check(f"{label}: CalibrationError", run.doc.get("error", {}).get("kind") == "CalibrationError",
              json.dumps(run.doc))
        check(f"{label}: the previous container stays", marked(out), run.text())
        container_opens(label, out)
        check(f"{label}: nothing of it removed",
              not any("container/" in c[1][0] or c[1][0] == "container" for c in
                      (run.calls[i] for i in run.removals())), run.text())
    # The next run clears the leftovers and succeeds.
    again = Run("assemble", request, out, scratch)
    check("after the failures", again.status == 0 and not marked(out) and
          sorted(n for n in os.listdir(out) if n.startswith("container.")) == [], again.text())


def weight_folders(fixture_dir, top):
    out, request = prepared(fixture_dir, "vrq", top)
    scratch = os.path.join(top, "scratch-vrq")
    os.makedirs(scratch)
    run = Run("assemble", request, out, scratch)
    check("vrq run", run.status == 0, json.dumps(run.doc))
    index_synced = staged_in_order(run, "vrq run", "index.json")
    plan_synced = staged_in_order(run, "vrq run", "plan.json")
    removed = run.removals()
    check("vrq run: something pruned", bool(removed), run.text())
    check("vrq run: index.json and plan.json durable before pruning",
          removed and None not in (index_synced, plan_synced) and
          index_synced < plan_synced < min(removed), run.text())
    check("vrq run: only tensor files pruned",
          all(run.calls[i][1][0].startswith("sources/") and run.calls[i][1][0].endswith(".bin")
              for i in removed), run.text())

    # A failed rename of the staged index leaves no index and prunes nothing.
    shutil.rmtree(out)
    out, request = prepared(fixture_dir, "vrq", top)
    failed = Run("assemble", request, out, scratch, f"rename:1:{errno.ENOSPC}")
    check("vrq failed rename: exit 2", failed.status == 2, json.dumps(failed.doc))
    check("vrq failed rename: no index, nothing pruned",
          not os.path.exists(os.path.join(out, "index.json")) and not failed.removals(), failed.text())


with tempfile.TemporaryDirectory() as top:
    fixture_dir = fixture(top)
    containers(fixture_dir, top)
    weight_folders(fixture_dir, top)

for failure in failures:
    print(failure[:4000])
print(f"{len(failures)} failures")
sys.exit(1 if failures else 0)
