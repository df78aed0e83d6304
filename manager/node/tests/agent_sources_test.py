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


AGENT = ("127.0.0.1", 47390)


def datagram(nonce):
    value = {"vorn": "discover", "v": 1, "nonce": nonce, "pad": ""}
    value["pad"] = "0" * (512 - len(json.dumps(value, separators=(",", ":"))))
    return json.dumps(value, separators=(",", ":")).encode()


def query(source, nonce, wait):
    """The agent's answer to one query from `source`, or None when none came within `wait`."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind((source, 0))
        s.settimeout(wait)
        s.sendto(datagram(nonce), AGENT)
        try:
            return json.loads(s.recvfrom(65536)[0])
        except socket.timeout:
            return None


def answered_by_order(sources):
    """The answers to one query from each source, without waiting on the clock for the ones that
    never come: the agent reads its one socket in order, so once it has answered a later query
    from 127.0.0.1, every earlier query has had its answer or none."""
    sockets = []
    try:
        for i, source in enumerate(sources):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            sockets.append(s)
            s.bind((source, 0))
            s.sendto(datagram(f"source-nonce-{i:04d}"), AGENT)
        # Asked again after a while: the agent drops what exceeds its rate limits.
        check(any(query("127.0.0.1", f"barrier-nonce-{k:04d}", 2) is not None for k in range(60)),
              "no answer to 127.0.0.1 after the queries")
        answers = {}
        for source, s in zip(sources, sockets):
            try:
                answers[source] = json.loads(s.recv(65536, socket.MSG_DONTWAIT))
            except BlockingIOError:
                pass
        return answers
    finally:
        for s in sockets:
            s.close()


def answered_sources(home, public):
    with open(os.path.join(home, "node.json"), "w") as f:
        json.dump({"enabled": True, "port": 47390, "public": public}, f)
    env = dict(os.environ, VORN_HOME=home, VORN_AI_CLUSTER="1")
    env.pop("VORN_NODE_PORT", None)
    env.pop("VORN_CLUSTER_PORT", None)
    agent = subprocess.Popen([PROGRAM, "node", "run"], env=env, stderr=subprocess.PIPE, text=True)
    try:
        end = time.monotonic() + 60
        while time.monotonic() < end and query("127.0.0.1", "waiting-for-the-agent", 0.5) is None:
            pass
        found = set()
        for source, answer in answered_by_order(SOURCES).items():
            i = SOURCES.index(source)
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
