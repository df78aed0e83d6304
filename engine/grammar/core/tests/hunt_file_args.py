#!/usr/bin/env python3
"""The hunt bench's --file arguments: only regular files are read. A FIFO with no writer, a
device without end (/dev/zero) and a missing file each end the run at once with exit 2 and
a message naming the path; a regular file is read.
Usage: hunt_file_args.py SCHEMA_HUNT_BENCH"""
import os
import subprocess
import sys
import tempfile


def run(bench, grammar, instance):
    env = dict(os.environ, HUNT_KIND="ebnf")
    # A FIFO that hung the open would meet this bound instead of ending with exit 2.
    return subprocess.run([bench, "--file", grammar, instance, "1"], env=env, capture_output=True,
                          text=True, timeout=30)


def main():
    bench = sys.argv[1]
    failures = []
    with tempfile.TemporaryDirectory() as folder:
        fifo = os.path.join(folder, "fifo")
        os.mkfifo(fifo)
        grammar = os.path.join(folder, "g.ebnf")
        with open(grammar, "w") as f:
            f.write('root ::= "a"\n')
        missing = os.path.join(folder, "missing")
        for name, args in (("fifo grammar", (fifo, grammar)), ("fifo instance", (grammar, fifo)),
                           ("/dev/zero grammar", ("/dev/zero", grammar)), ("missing grammar", (missing, grammar))):
            try:
                r = run(bench, *args)
            except subprocess.TimeoutExpired:
                failures.append("%s: the run did not end" % name)
                continue
            named = args[0] if args[0] != grammar else args[1]
            if r.returncode != 2 or named not in r.stderr:
                failures.append("%s: exit %d, stderr %r" % (name, r.returncode, r.stderr[-300:]))
    for f in failures:
        print(f)
    print("%d cases, %d failures" % (4, len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
