"""Which sources the node agent answers, through the real program in a network namespace of
its own (unshare --net) whose loopback also carries the test's source addresses.

Usage: agent_sources_test.py VORN_AI
"""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

PROGRAM = sys.argv[1]
SOURCES = ["8.8.8.8", "172.31.0.9", "169.254.3.4", "172.32.0.1", "192.168.7.7", "10.1.2.3"]
PRIVATE = {"172.31.0.9", "169.254.3.4", "192.168.7.7", "10.1.2.3"}


def check(condition, message):
    if not condition:
        raise SystemExit("FAIL: " + message)


def query(source, nonce):
    value = {"vorn": "discover", "v": 1, "nonce": nonce, "pad": ""}
    value["pad"] = "0" * (512 - len(json.dumps(value, separators=(",", ":"))))
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind((source, 0))
        s.settimeout(0.5)
        s.sendto(json.dumps(value, separators=(",", ":")).encode(), ("127.0.0.1", 47390))
        try:
            return json.loads(s.recvfrom(65536)[0])
        except socket.timeout:
            return None


def answered_sources(home, public):
    with open(os.path.join(home, "node.json"), "w") as f:
        json.dump({"enabled": True, "port": 47390, "public": public}, f)
    env = dict(os.environ, VORN_HOME=home, VORN_AI_CLUSTER="1")
    env.pop("VORN_NODE_PORT", None)
    env.pop("VORN_CLUSTER_PORT", None)
    agent = subprocess.Popen([PROGRAM, "node", "run"], env=env, stderr=subprocess.PIPE, text=True)
    try:
        end = time.monotonic() + 20
        while time.monotonic() < end and query("127.0.0.1", "waiting-for-the-agent") is None:
            pass
        found = set()
        for i, source in enumerate(SOURCES):
            answer = query(source, f"source-nonce-{i:04d}")
            if answer is not None:
                check(answer["vorn"] == "node" and f'"nonce":"source-nonce-{i:04d}"' in answer["body"], "answer")
                found.add(source)
        return found
    finally:
        agent.terminate()
        agent.communicate(timeout=10)


def inside():
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    for source in SOURCES:
        subprocess.run(["ip", "addr", "add", source + "/32", "dev", "lo"], check=True)
    home = tempfile.mkdtemp(prefix="vorn-sources-")
    try:
        private = answered_sources(home, False)
        check(private == PRIVATE, f"private only: answered {sorted(private)}")
        everyone = answered_sources(home, True)
        check(everyone == set(SOURCES), f"public: answered {sorted(everyone)}")
    finally:
        shutil.rmtree(home)
    print("ok")


if len(sys.argv) > 2 and sys.argv[2] == "--inside":
    inside()
elif os.geteuid() != 0 or not shutil.which("unshare") or not shutil.which("ip"):
    print("skipped: needs root, unshare and ip")
else:
    sys.exit(subprocess.run(["unshare", "--net", sys.executable, __file__, PROGRAM, "--inside"]).returncode)
