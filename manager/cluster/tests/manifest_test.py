"""The model manifest against an independent walk in Python (os.walk following links, a
folder skipped when its device and inode were walked before, hashlib for the small files).

The tree holds files of 1 MiB - 1, 1 MiB and 1 MiB + 1 bytes, sparse files of 2 GiB, unfinished
downloads (".part", ".part.ranges"), dot files and ".vorn-manifest.json", a link to a file, a
dangling link, a FIFO, a name that is not UTF-8, a folder loop through a link, a part that is a
file, a missing part and a part that tries to leave the model's folder.

Usage: manifest_test.py MANIFEST_PROBE
"""
import hashlib
import json
import os
import subprocess
import sys
import tempfile

PROBE = sys.argv[1]
MIB = 1048576


def check(condition, message):
    if not condition:
        raise SystemExit("FAIL: " + message)


def write(path, data=b""):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def sparse(path, size):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.truncate(size)


def counted(name):
    if name.endswith(".part") or name.endswith(".part.ranges"):
        return False
    return not name.startswith(".") or name == ".vorn-manifest.json"


def oracle_lines(base, parts):
    lines = []
    seen = set()
    for part in parts:
        top = os.path.join(base, part)
        for root, dirs, files in os.walk(top, followlinks=True):
            st = os.stat(root)
            if (st.st_dev, st.st_ino) in seen:
                dirs[:] = []
                continue
            seen.add((st.st_dev, st.st_ino))
            rel_root = part + root[len(top):].replace(os.sep, "/")
            rel_root = os.fsencode(rel_root).decode("utf-8", "replace")
            # os.walk sorts nothing: the entries come in the folder's own order, files and
            # folders apart, and a folder is walked before its later siblings as the Part does.
            keep = []
            for d in dirs:
                if counted(os.fsencode(d).decode("utf-8", "replace")):
                    keep.append(d)
            dirs[:] = keep
            for name in files:
                shown = os.fsencode(name).decode("utf-8", "replace")
                if not counted(shown):
                    continue
                path = os.path.join(root, name)
                try:
                    fst = os.stat(path)
                except OSError:
                    continue
                if not os.path.isfile(path):
                    continue
                if fst.st_size <= MIB:
                    with open(path, "rb") as f:
                        digest = hashlib.sha256(f.read()).hexdigest()
                else:
                    digest = "-"
                lines.append(f"{rel_root}/{shown}\t{fst.st_size}\t{digest}")
    lines.sort(key=lambda line: line.encode())
    return lines


def manifest(home, model="m", fmt="standard"):
    run = subprocess.run([PROBE, home, model, fmt], capture_output=True, timeout=120)
    out = run.stdout.decode()
    return run.returncode, out


def main():
    root = tempfile.mkdtemp(prefix="vorn-manifest-")
    home = os.path.join(root, "home")
    models = os.path.join(root, "models")
    base = os.path.join(models, "m", "cuda")
    parts = ["weights", "tok", "single.bin", "absent", "../outside"]
    state = {"models": {"m": {"root": models, "backend": "cuda",
                              "formats": {"standard": {"parts": parts + [7]}}}}}
    write(os.path.join(home, "state.json"), json.dumps(state).encode())

    w = os.path.join(base, "weights")
    for name, size in [("under.bin", MIB - 1), ("exact.bin", MIB), ("over.bin", MIB + 1)]:
        write(os.path.join(w, name), bytes((i * 7 + size) % 251 for i in range(size)))
    sparse(os.path.join(w, "big-1.safetensors"), 2 << 30)
    sparse(os.path.join(w, "sub", "big-2.safetensors"), 2 << 30)
    write(os.path.join(w, "x.safetensors.part"), b"partial")
    write(os.path.join(w, "x.safetensors.part.ranges"), b"0-7")
    write(os.path.join(w, ".hidden"), b"no")
    write(os.path.join(w, ".vorn-manifest.json"), b"{}")
    write(os.path.join(w, "sub", ".cache", "inside"), b"hidden folder")
    write(os.path.join(w, "sub", "config.json"), b'{"a": 1}')
    write(os.path.join(w, "empty"), b"")
    os.symlink("../weights", os.path.join(w, "sub", "loop"))  # back to the part itself
    os.symlink("config.json", os.path.join(w, "sub", "linked.json"))
    os.symlink("nowhere", os.path.join(w, "sub", "dangling"))
    os.mkfifo(os.path.join(w, "sub", "fifo"))
    write(os.path.join(os.fsencode(w), b"caf\xff.txt"), b"latin-1 name")
    write(os.path.join(base, "tok", "tokenizer.json"), b'{"v": 1}')
    os.symlink("../weights/sub", os.path.join(base, "tok", "shared"))  # walked only once
    write(os.path.join(base, "single.bin"), b"a part that is a file")
    write(os.path.join(models, "m", "outside", "secret"), b"not the model's")

    code, out = manifest(home)
    check(code == 0, "probe failed: " + out)
    got_lines = out.splitlines()[:-1]
    got = out.splitlines()[-1].split(" ", 1)[1]
    want_lines = oracle_lines(base, [p for p in parts if not p.startswith("..")])
    check(got_lines == want_lines, "lines differ:\n" + "\n".join(got_lines) + "\n---\n" + "\n".join(want_lines))
    want = hashlib.sha256("\n".join(want_lines).encode()).hexdigest()
    check(got == want, f"manifest {got} != {want}")
    # The cases the tree is there for, each present or absent as it must be.
    text = "\n".join(want_lines)
    for needle in ["weights/under.bin\t1048575\t", "weights/exact.bin\t1048576\t",
                   "weights/over.bin\t1048577\t-", "weights/big-1.safetensors\t2147483648\t-",
                   "weights/.vorn-manifest.json\t2\t", "weights/sub/linked.json\t8\t",
                   "weights/caf\ufffd.txt\t", "tok/tokenizer.json\t"]:
        check(needle in text, "missing " + repr(needle))
    for needle in [".part", ".hidden", ".cache", "loop/", "dangling", "fifo", "single.bin", "secret",
                   "tok/shared"]:
        check(needle not in text, "present " + repr(needle))
    check(len(want_lines) == 11, f"{len(want_lines)} lines")

    # A change inside a large file of equal size leaves the manifest alone; one byte of a
    # small file, or an extra small file, changes it.
    with open(os.path.join(w, "over.bin"), "r+b") as f:
        f.write(b"\0\0\0")
    check(manifest(home)[1].splitlines()[-1] == out.splitlines()[-1], "a large file's content counted")
    with open(os.path.join(w, "under.bin"), "r+b") as f:
        f.seek(MIB - 2)
        f.write(b"\xfe")
    changed = manifest(home)[1].splitlines()[-1]
    check(changed != out.splitlines()[-1], "a small file's content not counted")
    write(os.path.join(base, "tok", "extra.txt"), b"1")
    check(manifest(home)[1].splitlines()[-1] != changed, "an extra file not counted")

    # Not installed: no model, no format.
    for model, fmt in [("other", "standard"), ("m", "q4")]:
        code, out = manifest(home, model, fmt)
        check(code == 1 and out == f"failure {model} {fmt} is not installed here\n", out)
    print("ok")


main()
