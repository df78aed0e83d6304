#!/usr/bin/python3
"""Engines in separate processes share a cache root: the second running engine takes F.1,
an engine killed with SIGKILL frees F for the next, which loads its files; an engine killed in
the middle of its writes leaves only files that load and verify, and no leftovers."""
import os
import signal
import subprocess
import sys
import tempfile
import time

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

    def kill(self):
        self.p.send_signal(signal.SIGKILL)
        self.p.wait()

    def close(self):
        self.p.stdin.close()
        expect("holder exit", self.p.wait(), 0)


def leftovers(folder):
    return [n for sub in ("blocks", "snapshots") for n in os.listdir(os.path.join(folder, sub))
            if n.endswith(".tmp")]


def main():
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
        expect("third verifies", third.ask("verify"), "verified 4")
        third.close()
        second.close()

    with tempfile.TemporaryDirectory() as root:
        writer = Holder(root)
        writer.ask("write 60 2")
        time.sleep(0.05)  # some writes are done, one is likely in flight
        writer.kill()
        after = Holder(root)
        expect("no leftovers", leftovers(after.folder), [])
        got = after.ask("verify")
        expect("every loaded snapshot verifies", got, "verified %d" % after.loaded)
        after.close()

    for f in failures:
        print(f, file=sys.stderr)
    print(f"{len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
