#!/usr/bin/python3
"""Engines in separate processes share a cache root: the second running engine takes F.1,
an engine killed with SIGKILL frees F for the next, which loads its files; an engine killed in
the middle of its writes (one of them known to be in flight) leaves only files that load and
restore the rows they were written with, and no leftovers."""
import hashlib
import json
import os
import signal
import struct
import subprocess
import sys
import tempfile
import zlib

HOLDER = sys.argv[1]
failures = []


def expect(what, got, want):
    if got != want:
        failures.append(f"{what}: want {want!r} got {got!r}")


class Holder:
    def __init__(self, root):
        self.p = subprocess.Popen([HOLDER, root], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  text=True, bufsize=1)
        words = self.p.stdout.readline().split()
        self.folder, self.loaded, self.dropped = words[1], int(words[3]), int(words[5])

    def ask(self, line):
        self.p.stdin.write(line + "\n")
        self.p.stdin.flush()
        return self.p.stdout.readline().strip()

    def lines_until(self, last):
        seen = []
        while not seen or seen[-1] != last:
            line = self.p.stdout.readline()
            if not line:
                break
            seen.append(line.strip())
        return seen

    def kill(self):
        self.p.send_signal(signal.SIGKILL)
        self.p.wait()

    def close(self):
        self.p.stdin.close()
        expect("holder exit", self.p.wait(), 0)


def leftovers(folder):
    return [n for sub in ("blocks", "snapshots") for n in os.listdir(os.path.join(folder, sub))
            if n.endswith(".tmp")]


PAGE = 4096
GEOMETRY = {"block": 256, "row_bytes": 64, "state_bytes": 32, "extra": 0}


def b2(data, n):
    return hashlib.blake2b(data, digest_size=n).digest()


def up(n):
    return (n + PAGE - 1) // PAGE * PAGE


def tier_file(path, magic, header, regions, cut=0, zero_end=False):
    h = header.encode()
    start, offsets = up(12 + len(h)), []
    for r in regions:
        offsets.append(start)
        start += up(len(r))
    size = start + PAGE
    data = bytearray(size)
    data[0:8] = magic
    data[8:12] = struct.pack("<I", len(h))
    data[12:12 + len(h)] = h
    for off, r in zip(offsets, regions):
        data[off:off + len(r)] = r
    data[size - PAGE:size - PAGE + 8] = b"VORNSUM2"
    data[size - PAGE + 8:size - PAGE + 12] = struct.pack("<I", zlib.crc32(b"".join(regions)))
    if not zero_end:
        data[size - 8:] = b"VORNEND1"
    with open(path, "wb") as f:
        f.write(data[:size - cut])


def filled(n, seed):
    """The holder's region bytes."""
    return bytes((seed * 31 + i * 7) & 0xFF for i in range(n))


def name_of(space, ids):
    return b2(struct.pack("<Q", len(space)) + space + b"".join(struct.pack("<q", t) for t in ids), 16).hex()


def python_folder(root):
    """A cache folder written by Python, as a holder engine would find it after a crash."""
    fp = json.dumps({"block": 256, "extra": 0, "row_bytes": 64, "state_bytes": 32,
                     "tag": "holder", "version": 2})
    folder = os.path.join(root, b2(fp.encode(), 8).hex())
    for sub in ("blocks", "snapshots"):
        os.makedirs(os.path.join(folder, sub))

    def snapshot(seed, length, row_bytes=64, space=b"", version=None, skip_block=None, cut=0,
                 zero_end=False):
        ids = [seed * 1000 * 10000 + i for i in range(length)]
        m = length // 256
        prev, chain = space, []
        for i in range(m):
            prev = b2(prev + b"".join(struct.pack("<q", t) for t in ids[256 * i:256 * i + 256]), 16)
            chain.append(prev)
        for i, key in enumerate(chain):
            if i == skip_block:
                continue
            header = json.dumps({"version": 2, "key": key.hex(), "rows": 256, "row_bytes": 64})
            tier_file(os.path.join(folder, "blocks", b2(key, 16).hex() + ".blk"), b"VORNBLK1",
                      header, [filled(256 * 64, seed + i)])
        obj = {"version": version or (3 if space else 2), "length": length,
               "chain": b"".join(chain).hex(), "tail_rows": length - 256 * m,
               "row_bytes": row_bytes, "state_bytes": 32, "created": 1765700000.5}
        if space:
            obj["space"] = space.hex()
        tier_file(os.path.join(folder, "snapshots", name_of(space, ids) + ".snap"), b"VORNSNP1",
                  json.dumps(obj), [b"".join(struct.pack("<q", t) for t in ids),
                                    filled((length - 256 * m) * row_bytes, seed + 100),
                                    filled(32, seed + 200)], cut=cut, zero_end=zero_end)

    snapshot(1, 600)                                        # valid
    snapshot(2, 300, cut=PAGE)                              # truncated
    snapshot(3, 300, row_bytes=32)                          # other geometry
    snapshot(4, 600, skip_block=1)                          # a block is missing
    snapshot(5, 300, space=bytes(range(16)), version=2)     # version 2 with a namespace
    snapshot(6, 100, zero_end=True)                         # torn: the end mark never landed
    with open(os.path.join(folder, "blocks", "leftover.1234.tmp"), "wb") as f:
        f.write(b"x")
    return folder


def main():
    with tempfile.TemporaryDirectory() as root:
        folder = python_folder(root)
        holder = Holder(root)
        expect("python folder", holder.folder, folder)
        expect("python folder loaded", holder.loaded, 1)
        # five bad snapshots and the unused blocks they leave: 2's, 3's, 4's first and 5's
        expect("python folder dropped", holder.dropped, 9)
        expect("python folder leftovers", leftovers(folder), [])
        expect("python folder verifies", holder.ask("verify"), "verified 1 failed 0")
        holder.close()

    with tempfile.TemporaryDirectory() as root:
        first = Holder(root)
        expect("first write", first.ask("write 4 1"), "queued 4")
        expect("first wait", first.ask("wait"), "written 4")
        second = Holder(root)
        expect("second folder", second.folder, first.folder + ".1")
        first.kill()
        third = Holder(root)
        expect("third folder", third.folder, first.folder)
        expect("third loads the first's files", third.loaded, 4)
        expect("third verifies", third.ask("verify"), "verified 4 failed 0")
        third.close()
        second.close()

    with tempfile.TemporaryDirectory() as root:
        writer = Holder(root)
        expect("written before", writer.ask("write 5 2"), "queued 5")
        expect("written before wait", writer.ask("wait"), "written 5")
        writer.p.stdin.write("hold 4 3\n")
        writer.p.stdin.flush()
        # The fourth snapshot of this batch (300 tokens, one block) is half written when the
        # engine dies; the three before it are complete, and so is the held one's block file.
        seen = writer.lines_until("in flight")
        expect("a write is in flight", seen[-1:], ["in flight"])
        writer.kill()
        expect("the held write left a temporary file", len(leftovers(writer.folder)), 1)
        after = Holder(root)
        expect("no leftovers", leftovers(after.folder), [])
        expect("every finished write loads", after.loaded, 8)
        expect("the held write's block is dropped", after.dropped, 1)
        expect("every loaded snapshot restores its rows", after.ask("verify"), "verified 8 failed 0")
        after.close()

    for f in failures:
        print(f, file=sys.stderr)
    print(f"{len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
