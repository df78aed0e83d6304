#!/usr/bin/python3
"""The attention benchmark refuses options it cannot take with one line naming the option and
exit status 1, before or instead of a run: never an abort from an uncaught exception, and never
caches larger than the machine's memory.

Usage: attention_bench_options.py ATTENTION_BENCH
"""

import subprocess
import sys

FAILURES = []

# Arguments, and a text the refusal must hold. One layer keeps the cases whose options are read
# after the caches are made quick.
CASES = [
    (["--threads", "x"], "--threads"),
    (["--threads", "-2"], "--threads"),
    (["--steps", "99999999999"], "--steps"),
    (["--layers", "2x"], "--layers"),
    (["--context", "-3"], "--context"),
    (["--layers", "1", "--prompt", "1", "--chunk", "0"], "--chunk"),
    (["--layers", "1", "--ab-value-rows", "x"], "--ab-value-rows"),
    (["--layers", "1", "--ab-value-level", "-2"], "--ab-value-level"),
    (["--layers", "1", "--ab-in-turn", "yes"], "--ab-in-turn"),
    (["--layers", "1", "--ab-rows", ""], "--ab-rows"),
    # 2048 positions of 8 heads of 128 floats, keys and values: about 1.7 TB over 100,000 layers.
    (["--layers", "100000"], "more than this machine's"),
    (["--layers", "1", "--context", "2000000000"], "more than this machine's"),
]


def main():
    bench = sys.argv[1]
    for args, wanted in CASES:
        try:
            # One rank unless the case is about the ranks.
            own = [] if "--threads" in args else ["--threads", "1"]
            done = subprocess.run([bench] + own + args, capture_output=True, text=True, timeout=120)
        except subprocess.TimeoutExpired:
            FAILURES.append("%s: still running after 120 s" % args)
            continue
        lines = done.stderr.strip().splitlines()
        if done.returncode != 1:
            FAILURES.append("%s: exit status %d, stderr %r" % (args, done.returncode, done.stderr))
        elif len(lines) != 1 or not lines[0].startswith("attention_bench: ") or wanted not in lines[0]:
            FAILURES.append("%s: stderr %r lacks %r" % (args, done.stderr, wanted))
    for failure in FAILURES:
        print("FAIL:", failure, file=sys.stderr)
    print("%d of %d cases refused as they should be" % (len(CASES) - len(FAILURES), len(CASES)))
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
