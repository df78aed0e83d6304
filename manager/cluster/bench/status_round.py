"""Times status rounds from a main server to three nodes, each in a network namespace of its
own on one bridge (the namespaces of the cluster flow test). Not a test.

Usage: status_round.py VORN_AI CLUSTER_STATUS_ROUND [ROUNDS]
"""
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import cluster_flow_test as bed  # noqa: E402

ROUND = os.path.abspath(sys.argv[2])
ROUNDS = sys.argv[3] if len(sys.argv) > 3 else "200"


def main():
    base = tempfile.mkdtemp(prefix="vorn-round-")
    try:
        bed.make_bed()
        for key in ["m", "a", "b", "p"]:
            bed.HOMES[key] = os.path.join(base, key)
            os.makedirs(bed.HOMES[key])
            bed.start_agent(key)
        for key in ["a", "b", "p"]:
            bed.join(key, bed.open_window()[0])
        p = subprocess.run(bed.in_server("m", [ROUND, bed.HOMES["m"], ROUNDS]), env=bed.env_for("m"),
                           capture_output=True, text=True, timeout=600)
        print(p.stdout.strip() or p.stderr)
    finally:
        for key in list(bed.AGENTS):
            bed.stop_agent(key)
        bed.remove_bed()
        shutil.rmtree(base, ignore_errors=True)


main()
