"""Two processes, each with two threads, add one to a counter 500 times each under the cluster
lock; none of the 1,000 additions may be lost.

Usage: lock_test.py LOCK_PROBE
"""
import os
import subprocess
import sys
import tempfile

home = tempfile.mkdtemp(prefix="vorn-lock-")
runs = [subprocess.Popen([sys.argv[1], home, "500"]) for _ in range(2)]
codes = [run.wait(timeout=120) for run in runs]
if codes != [0, 0]:
    raise SystemExit(f"FAIL: probe exit codes {codes}")
with open(os.path.join(home, "counter")) as f:
    total = int(f.read())
if total != 1000:
    raise SystemExit(f"FAIL: {total} of 1000 additions kept")
mask = os.umask(0)
os.umask(mask)
if os.stat(os.path.join(home, "cluster.lock")).st_mode & 0o777 != 0o644 & ~mask:
    raise SystemExit("FAIL: cluster.lock mode")
print("ok")
