#!/usr/bin/python3
"""Checks the disk tier's file format against an independent Python reading of it: the
committed golden files, names, fingerprints and headers (hashlib, json), files our writer
makes (frame, layout, sums with zlib, modes), files Python writes (valid, unmarked, truncated,
torn, other geometry, other versions, old names, loose members) as a tier loads them and the
engine's reader restores them, and the folder claim against a lock held by this process."""
import fcntl
import hashlib
import json
import os
import random
import stat
import struct
import subprocess
import sys
import tempfile
import zlib

PAGE = 4096
PROBE = sys.argv[1]
failures = []


def probe(cases):
    run = subprocess.run([PROBE], input=json.dumps(cases).encode(), capture_output=True, check=False)
    if run.returncode != 0:
        raise SystemExit("probe failed: " + run.stderr.decode())
    return json.loads(run.stdout)


def expect(what, got, want):
    if got != want:
        failures.append(f"{what}: want {str(want)[:300]} got {str(got)[:300]}")


def up(n):
    return (n + PAGE - 1) // PAGE * PAGE


def layout(h, sizes):
    start, offsets = up(12 + h), []
    for s in sizes:
        offsets.append(start)
        start += up(s)
    return offsets, start + PAGE


def kb(ids):
    return b"".join(struct.pack("<q", i) for i in ids)


def b2(data, n):
    return hashlib.blake2b(data, digest_size=n).digest()


def snapshot_name(space, ids):
    """A snapshot file's name: the digest of the namespace's length, the namespace and the ids."""
    return b2(struct.pack("<Q", len(space)) + space + kb(ids), 16).hex()


def fingerprint(tag, block, row_bytes, state_bytes, extra):
    obj = {"block": block, "extra": extra, "row_bytes": row_bytes, "state_bytes": state_bytes,
           "tag": tag, "version": 2}
    return b2(json.dumps(obj).encode(), 8).hex()


def tier_file(magic, header, regions):
    """The bytes of a tier file with its sum."""
    h = header.encode()
    offsets, size = layout(len(h), [len(r) for r in regions])
    data = bytearray(size)
    data[0:8] = magic
    data[8:12] = struct.pack("<I", len(h))
    data[12:12 + len(h)] = h
    for off, r in zip(offsets, regions):
        data[off:off + len(r)] = r
    data[size - PAGE:size - PAGE + 8] = b"VORNSUM2"
    data[size - PAGE + 8:size - PAGE + 12] = struct.pack("<I", zlib.crc32(b"".join(regions)))
    data[size - 8:] = b"VORNEND1"
    return bytes(data)


def write_tier_file(path, magic, header, regions, mark=b"VORNSUM2", zero=None, cut=0):
    """A tier file as another writer would make it (`mark` None: no sum); `zero` zeroes a byte
    range afterwards."""
    h = header.encode()
    offsets, size = layout(len(h), [len(r) for r in regions])
    data = bytearray(size)
    data[0:8] = magic
    data[8:12] = struct.pack("<I", len(h))
    data[12:12 + len(h)] = h
    for off, r in zip(offsets, regions):
        data[off:off + len(r)] = r
    if mark:
        data[size - PAGE:size - PAGE + 8] = mark
        data[size - PAGE + 8:size - PAGE + 12] = struct.pack("<I", zlib.crc32(b"".join(regions)))
    data[size - 8:] = b"VORNEND1"
    if zero:
        data[zero[0]:zero[1]] = bytes(zero[1] - zero[0])
    with open(path, "wb") as f:
        f.write(data[:size - cut])
    return offsets, size


def names_and_headers():
    cases, want = [], []
    for tag in ["", "qwen3-8b", "modèle ✓ 😀", 'quote " and \\ slash, colon:']:
        for geo in [(256, 16, 8, 0), (256, 16, 8, 3), (256, 4096, 0, 0), (128, 16, 8, 0)]:
            obj = {"block": geo[0], "extra": geo[3], "row_bytes": geo[1], "state_bytes": geo[2],
                   "tag": tag, "version": 2}
            cases.append({"op": "fingerprint", "tag": tag, "block": geo[0], "row_bytes": geo[1],
                          "state_bytes": geo[2], "extra": geo[3]})
            want.append(b2(json.dumps(obj).encode(), 8).hex())
    rng = random.Random(7)
    for extra in [0, 3]:
        key = bytes(rng.randrange(256) for _ in range(16 + 8 * extra))
        cases.append({"op": "name", "key": key.hex()})
        want.append(b2(key, 16).hex())
        cases.append({"op": "block_header", "key": key.hex(), "rows": 256, "row_bytes": 4096})
        want.append(json.dumps({"version": 2, "key": key.hex(), "rows": 256, "row_bytes": 4096}))
    ids = [rng.randrange(-2**63, 2**63) for _ in range(40)]
    space = bytes(range(16))
    cases.append({"op": "digest", "ids": ids, "space": space.hex()})
    want.append(snapshot_name(space, ids))
    # Without the namespace's length, these two would share a name.
    cases.append({"op": "digest", "ids": [int.from_bytes(space[:8], "little", signed=True),
                                          int.from_bytes(space[8:], "little", signed=True)] + ids,
                  "space": ""})
    want.append(snapshot_name(b"", [int.from_bytes(space[:8], "little", signed=True),
                                    int.from_bytes(space[8:], "little", signed=True)] + ids))
    for created in [1765700000.25, 0.1, 1e16, 1765700000.0, 123456789.123456789]:
        for sp in [b"", space]:
            chain = [bytes(rng.randrange(256) for _ in range(16)) for _ in range(2)]
            obj = {"version": 3 if sp else 2, "length": 530, "chain": b"".join(chain).hex(),
                   "tail_rows": 18, "row_bytes": 16, "state_bytes": 8, "created": created}
            if sp:
                obj["space"] = sp.hex()
            cases.append({"op": "snapshot_header", "length": 530, "chain": [c.hex() for c in chain],
                          "tail_rows": 18, "row_bytes": 16, "state_bytes": 8, "created": created,
                          "space": sp.hex()})
            want.append(json.dumps(obj))
    for h, sizes in [(4084, [100]), (4085, [100]), (0, []), (50, [24, 0, 0]), (9000, [4096, 1, 8192])]:
        offsets, size = layout(h, sizes)
        cases.append({"op": "layout", "h": h, "sizes": sizes})
        want.append({"offsets": offsets, "size": size})
    cases.append({"op": "layout", "h": 2**32, "sizes": []})
    want.append({"error": "disk header is too large"})
    cases.append({"op": "layout", "h": 10, "sizes": [2**64 - 1]})
    want.append({"error": "disk region is too large"})
    cases.append({"op": "layout", "h": 10, "sizes": [2**63, 2**63 - 8192]})
    want.append({"error": "disk file is too large"})
    for c, w, g in zip(cases, want, probe(cases)):
        expect(c["op"] + " " + str(c.get("tag", c.get("created", c.get("h", "")))), g, w)


def our_files(tmp):
    """Files our writer makes, read back by Python."""
    root = os.path.join(tmp, "root", "deep")
    folder = probe([{"op": "claim", "path": os.path.join(root, "F")}])[0]
    expect("claim folder", folder, os.path.join(root, "F"))
    for path in [os.path.join(tmp, "root"), root, folder]:
        expect("folder mode " + path, stat.S_IMODE(os.stat(path).st_mode), 0o700)
    expect("lock mode", stat.S_IMODE(os.stat(os.path.join(folder, "lock")).st_mode), 0o600)
    os.mkdir(os.path.join(folder, "blocks"))
    rng = random.Random(3)
    rows = bytes(rng.randrange(256) for _ in range(256 * 16))
    key = bytes(rng.randrange(256) for _ in range(16))
    header = json.dumps({"version": 2, "key": key.hex(), "rows": 256, "row_bytes": 16})
    path = os.path.join(folder, "blocks", b2(key, 16).hex() + ".blk")
    regions = [rows, b"", bytes(range(7))]
    probe([{"op": "write", "path": path, "magic": "VORNBLK1", "header": header,
            "regions": [r.hex() for r in regions]}])
    data = open(path, "rb").read()
    offsets, size = layout(len(header), [len(r) for r in regions])
    expect("file size", len(data), size)
    expect("magic", data[:8], b"VORNBLK1")
    expect("header length", struct.unpack("<I", data[8:12])[0], len(header))
    expect("header", data[12:12 + len(header)].decode(), header)
    for off, r in zip(offsets, regions):
        expect("region at %d" % off, data[off:off + len(r)], r)
    expect("end mark", data[-8:], b"VORNEND1")
    expect("sum mark", data[size - PAGE:size - PAGE + 8], b"VORNSUM2")
    expect("sum", struct.unpack("<I", data[size - PAGE + 8:size - PAGE + 12])[0],
           zlib.crc32(b"".join(regions)))
    expect("file mode", stat.S_IMODE(os.stat(path).st_mode), 0o600)
    expect("no leftovers", sorted(os.listdir(os.path.join(folder, "blocks"))), [os.path.basename(path)])


def python_files(tmp):
    """Files Python writes, as our readers take them."""
    folder = os.path.join(tmp, "py")
    os.makedirs(os.path.join(folder, "blocks"))
    os.makedirs(os.path.join(folder, "snapshots"))
    rng = random.Random(11)
    geometry = {"block": 256, "row_bytes": 16, "state_bytes": 8, "extra": 0}
    cases, want = [], []

    def block(label, mark=b"VORNSUM2", zero=None, cut=0, header_key=None, expect_error=None):
        key = bytes(rng.randrange(256) for _ in range(16))
        rows = bytes(rng.randrange(1, 256) for _ in range(256 * 16))
        header = json.dumps({"version": 2, "key": (header_key or key).hex(), "rows": 256,
                             "row_bytes": 16})
        offsets, _ = write_tier_file(os.path.join(folder, "blocks", b2(key, 16).hex() + ".blk"),
                                     b"VORNBLK1", header, [rows], mark=mark,
                                     zero=None if zero is None else (offsets_first(header) + zero[0], offsets_first(header) + zero[1]),
                                     cut=cut)
        cases.append({"op": "read_block", "folder": folder, "geometry": geometry, "key": key.hex()})
        if expect_error:
            want.append({"error": expect_error})
        elif zero is not None:
            z = bytearray(rows)
            z[zero[0]:zero[1]] = bytes(zero[1] - zero[0])
            want.append(bytes(z).hex())
        else:
            want.append(rows.hex())
        cases[-1]["label"] = label

    block("valid with sum")
    block("valid without sum", mark=None, expect_error="disk cache block does not match")
    block("earlier sum mark", mark=b"VORNSUM1", expect_error="disk cache block does not match")
    block("zeroed page with sum", zero=(0, 4096), expect_error="disk cache block does not match")
    block("zeroed page without sum", mark=None, zero=(0, 4096),
          expect_error="disk cache block does not match")
    block("truncated", cut=100, expect_error="disk cache block is short")
    block("other key in header", header_key=bytes(16), expect_error="disk cache block does not match")

    answers = probe([{k: v for k, v in c.items() if k != "label"} for c in cases])
    for c, w, g in zip(cases, want, answers):
        expect(c["label"], g, w)


def python_snapshots(tmp):
    """Snapshot files Python writes into a tier folder: what the tier keeps at start-up, what
    it drops (and says why), and what the engine's reader restores from the rest."""
    root = os.path.join(tmp, "snaps")
    folder = os.path.join(root, fingerprint("oracle", 256, 16, 8, 0))
    for sub in ("blocks", "snapshots"):
        os.makedirs(os.path.join(folder, sub))
    rng = random.Random(13)
    space16 = bytes(range(16))
    cases = []

    def snapshot(label, length, space=b"", mark=b"VORNSUM2", zero_state=False, cut=0,
                 version=None, row_bytes=16, outcome="read", rename=None, member=None):
        ids = [rng.randrange(0, 150000) for _ in range(length)]
        m = length // 256
        prev, chain, blocks = space, [], []
        for i in range(m):
            prev = b2(prev + kb(ids[256 * i:256 * i + 256]), 16)
            chain.append(prev)
            rows = bytes(rng.randrange(256) for _ in range(256 * 16))
            blocks.append(rows)
            header = json.dumps({"version": 2, "key": prev.hex(), "rows": 256, "row_bytes": 16})
            write_tier_file(os.path.join(folder, "blocks", b2(prev, 16).hex() + ".blk"),
                            b"VORNBLK1", header, [rows])
        tail_rows = length - 256 * m
        tail = bytes(rng.randrange(256) for _ in range(tail_rows * row_bytes))
        state = bytes(rng.randrange(1, 256) for _ in range(8))
        obj = {"version": version or (3 if space else 2), "length": length,
               "chain": b"".join(chain).hex(), "tail_rows": tail_rows, "row_bytes": row_bytes,
               "state_bytes": 8, "created": 1765700000.5}
        if space:
            obj["space"] = space.hex()
        if member:
            obj[member[0]] = member[1]
        header = json.dumps(obj)
        name = rename(space, ids) if rename else snapshot_name(space, ids)
        path = os.path.join(folder, "snapshots", name + ".snap")
        offsets, size = layout(len(header), [length * 8, len(tail), 8])
        write_tier_file(path, b"VORNSNP1", header, [kb(ids), tail, state], mark=mark,
                        zero=(offsets[2], offsets[2] + 8) if zero_state else None, cut=cut)
        content = {"ids": ids, "space": space.hex(), "chain": [c.hex() for c in chain],
                   "blocks": [b.hex() for b in blocks], "tail": tail.hex(), "state": state.hex()}
        cases.append((label, name, path, outcome, content, m))

    snapshot("version 2", 530)
    snapshot("version 3 with a namespace", 600, space=space16)
    snapshot("no whole block", 100)
    snapshot("unmarked", 300, mark=None, outcome="no disk snapshot trailer")
    snapshot("unmarked in a namespace", 600, space=space16, mark=None,
             outcome="no disk snapshot trailer")
    snapshot("old name and old mark", 300, mark=b"VORNSUM1", outcome="no disk snapshot trailer",
             rename=lambda space, ids: b2(space + kb(ids), 16).hex())
    snapshot("torn state with sum", 300, zero_state=True,
             outcome={"error": "disk cache snapshot does not match"})
    snapshot("truncated", 300, cut=PAGE, outcome="bad disk snapshot size")
    snapshot("other geometry", 300, row_bytes=32, outcome="other disk cache geometry")
    snapshot("version 2 with a namespace", 300, space=space16, version=2,
             outcome="unknown disk snapshot version or namespace")
    snapshot("version 4", 300, version=4, outcome="unsupported disk format version")
    snapshot("ids do not give the name", 300, rename=lambda space, ids: "0" * 32,
             outcome={"error": "disk snapshot keys do not match its digest"})
    snapshot("old name with the current mark", 300, rename=lambda space, ids: b2(space + kb(ids), 16).hex(),
             outcome={"error": "disk snapshot keys do not match its digest"})
    for member, value, what in [("length", -300, "is not an unsigned integer"),
                                ("tail_rows", 44.0, "is not an unsigned integer"),
                                ("chain", 5, "is not a string")]:
        def named(space, ids, member=member):
            return b2(member.encode(), 16).hex()
        snapshot("member " + member, 300, member=(member, value), rename=named,
                 outcome='disk snapshot "%s.snap": header member "%s" %s' % (named(b"", []), member, what))
    run = subprocess.run([PROBE], input=json.dumps([{"op": "load", "root": root, "tag": "oracle",
                                                     "geometry": {"block": 256, "row_bytes": 16,
                                                                  "state_bytes": 8, "extra": 0},
                                                     "spaces": ["", space16.hex()]}]).encode(),
                         capture_output=True, check=False)
    if run.returncode != 0:
        raise SystemExit("probe failed: " + run.stderr.decode())
    answer = json.loads(run.stdout)[0]
    log = run.stderr.decode()
    dropped, dropped_blocks = 0, 0
    for label, name, path, outcome, content, blocks in cases:
        got = answer.get("snapshots", {}).get(name) if isinstance(answer, dict) else answer
        if outcome == "read":
            expect(label, got, content)
        elif isinstance(outcome, str):
            dropped += 1
            dropped_blocks += blocks
            expect(label + " dropped", got, None)
            expect(label + " removed", os.path.exists(path), False)
            line = 'prefix cache disk: dropping "%s.snap": %s\n' % (name, outcome)
            expect(label + " logged", line in log, True)
        else:
            expect(label, got, outcome)
    stats = answer.get("statistics", {}) if isinstance(answer, dict) else {}
    expect("snapshots loaded", stats.get("disk_loaded"), len(cases) - dropped)
    # every dropped snapshot and the block files only it used
    expect("files dropped", stats.get("disk_dropped_files"), dropped + dropped_blocks)


def offsets_first(header):
    return up(12 + len(header))


def claims(tmp):
    """Another process holding F: this engine takes F.1; once F is free it takes F again."""
    base = os.path.join(tmp, "claims", "F")
    os.makedirs(base)
    fd = os.open(os.path.join(base, "lock"), os.O_RDWR | os.O_CREAT, 0o600)
    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    expect("second engine", probe([{"op": "claim", "path": base}])[0], base + ".1")
    os.close(fd)
    expect("after the first ends", probe([{"op": "claim", "path": base}])[0], base)


def golden(folder):
    """The committed files of one 600-token snapshot (namespace "0123456789abcdef", created at
    1765700000.0), rebuilt here from their definition."""
    space = b"0123456789abcdef"
    ids = [i * 7919 % 150000 for i in range(600)]

    def region(index, n):
        return bytes((index * 31 + i * 7 + 1) & 0xFF for i in range(n))

    want = {}
    prev, chain = space, []
    for i in range(2):
        prev = b2(prev + kb(ids[256 * i:256 * i + 256]), 16)
        chain.append(prev)
        header = json.dumps({"version": 2, "key": prev.hex(), "rows": 256, "row_bytes": 16})
        want[os.path.join("blocks", b2(prev, 16).hex() + ".blk")] = tier_file(
            b"VORNBLK1", header, [region(i, 256 * 16)])
    header = json.dumps({"version": 3, "length": 600, "chain": b"".join(chain).hex(),
                         "tail_rows": 88, "row_bytes": 16, "state_bytes": 8,
                         "created": 1765700000.0, "space": space.hex()})
    want[os.path.join("snapshots", snapshot_name(space, ids) + ".snap")] = tier_file(
        b"VORNSNP1", header, [kb(ids), region(2, 88 * 16), region(3, 8)])
    found = {}
    for base, _, names in os.walk(folder):
        for n in names:
            path = os.path.join(base, n)
            found[os.path.relpath(path, folder)] = open(path, "rb").read()
    expect("golden file names", sorted(found), sorted(want))
    for name, data in want.items():
        expect("golden " + name, found.get(name) == data, True)


def main():
    os.umask(0o022)
    golden(sys.argv[2])
    with tempfile.TemporaryDirectory() as tmp:
        names_and_headers()
        our_files(tmp)
        python_files(tmp)
        python_snapshots(tmp)
        claims(tmp)
    for f in failures:
        print(f, file=sys.stderr)
    print(f"{len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
