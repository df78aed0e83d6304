"""The node agent through the real vorn-ai program: `node enable`, `status`, `disable` and
`run`, checked with a discovery and channel peer on python3-cryptography written from the wire
formats.

Usage: agent_command_test.py VORN_AI
"""
import base64
import hashlib
import hmac
import json
import os
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDFExpand

from node_test_util import check, free_port

RAW, PUB = serialization.Encoding.Raw, serialization.PublicFormat.Raw
LINE = b"VORN-CLUSTER 1\n"
ANSWER_SIGN, CLIENT_SIGN = b"VORN answer sign v1", b"VORN client sign v1"
C2A, A2C = b"KEY client>agent", b"KEY agent>client"

PROGRAM = sys.argv[1]
HOME = tempfile.mkdtemp(prefix="vorn-agent-")
OFF = "Node agent: off (`vorn-ai node enable` lets other servers find this one)\n"
STOPPED = "Node agent stopped: other servers no longer find this one.\n"
NOT_RUNNING = "The node agent was not running; it stays off.\n"


UDP, TCP = free_port(socket.SOCK_DGRAM), free_port(socket.SOCK_STREAM)
ENV = dict(os.environ, HOME=HOME, VORN_HOME=HOME, VORN_AI_CLUSTER="1", VORN_NODE_PORT=str(UDP), VORN_CLUSTER_PORT=str(TCP))


def vorn(*words, timeout=60):
    run = subprocess.run([PROGRAM, *words], env=ENV, capture_output=True, text=True, timeout=timeout)
    return run.returncode, run.stdout, run.stderr


def b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def unb64(text):
    check("=" not in text, "unpadded base64url")
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def node_id(key):
    digest = hashlib.sha256(key).hexdigest()
    return f"{digest[0:4]}-{digest[4:8]}-{digest[8:12]}"


def own_key():
    """The public key of the seed in node-key (PKCS#8 version 2: the seed at 16, the public key
    at 51), derived here from the seed and checked against the stored one."""
    with open(os.path.join(HOME, "node-key"), "rb") as f:
        data = f.read()
    check(len(data) == 83, "node-key size")
    key = Ed25519PrivateKey.from_private_bytes(data[16:48]).public_key().public_bytes(RAW, PUB)
    check(data[51:] == key, "node-key's public key")
    return key


def agent_pid():
    with open(os.path.join(HOME, "node.pid")) as f:
        text = f.read()
    value = json.loads(text)
    check(text == json.dumps({"pid": value["pid"], "port": UDP}, separators=(",", ":")), "node.pid " + text)
    return value["pid"]


def gone(pid, wait=5.0):
    """The process ended and left no zombie behind (its parent, the system, reaped it)."""
    end = time.monotonic() + wait
    while time.monotonic() < end:
        try:
            with open(f"/proc/{pid}/stat") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except FileNotFoundError:
            return True
        if state == "Z" and time.monotonic() + 0.1 >= end:
            return False
        time.sleep(0.05)
    return False


def query(datagram, wait=1.0):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(wait)
        s.sendto(datagram, ("127.0.0.1", UDP))
        try:
            return s.recvfrom(65536)[0]
        except socket.timeout:
            return None


def padded(value, size=512):
    """The query padded in a "pad" member to exactly `size` bytes."""
    value = dict(value, pad="")
    bare = len(json.dumps(value, separators=(",", ":")).encode())
    value["pad"] = "0" * (size - bare)
    return json.dumps(value, separators=(",", ":")).encode()


def discovery():
    nonce = "n0nce-" + os.urandom(9).hex()
    raw = query(padded({"vorn": "discover", "v": 1, "nonce": nonce}))
    if raw is None:
        # enable's own probes may have used this second's five answers for 127.0.0.1.
        time.sleep(1.1)
        raw = query(padded({"vorn": "discover", "v": 1, "nonce": nonce}))
    check(raw is not None, "an answer to a good query")
    answer = json.loads(raw)
    check(list(answer) == ["vorn", "v", "body", "key", "sig"], f"answer members {list(answer)}")
    check(answer["vorn"] == "node" and answer["v"] == 1, "answer head")
    key = unb64(answer["key"])
    check(key == own_key(), "the answer's key is the one in node-key")
    Ed25519PublicKey.from_public_bytes(key).verify(unb64(answer["sig"]), answer["body"].encode())
    body = json.loads(answer["body"])
    check(list(body)[-2:] == ["nonce", "id"], f"body ends {list(body)[-2:]}")
    check(list(body)[:7] == ["host", "version", "os", "gpus", "model", "cluster", "network"], f"body {list(body)}")
    check(body["nonce"] == nonce and body["id"] == node_id(key), "nonce and id")
    check(body["version"] == "0.5.14" and body["model"] is None, "version and model")
    check(list(body["network"]) == ["interfaces", "rdma", "gpudirect"], "network members")
    return key

    # Queries the agent must leave unanswered; each is followed by a pause so that the five per
    # second from one source are never reached.


def unanswered_queries():
    good = "abcdefghijklmnop"
    cases = [
        ("padded to 300 bytes", padded({"vorn": "discover", "v": 1, "nonce": good}, 300)),
        ("v as a float", padded({"vorn": "discover", "v": 1.0, "nonce": good})),
        ("v as a text", padded({"vorn": "discover", "v": "1", "nonce": good})),
        ("a 15-character nonce", padded({"vorn": "discover", "v": 1, "nonce": good[:15]})),
        ("a 65-character nonce", padded({"vorn": "discover", "v": 1, "nonce": "a" * 65})),
        ("a nonce with +", padded({"vorn": "discover", "v": 1, "nonce": good + "+"})),
        ("another vorn", padded({"vorn": "node", "v": 1, "nonce": good})),
        ("not JSON", b"x" * 512),
        ("JSON with bytes after it", json.dumps({"vorn": "discover", "v": 1, "nonce": good}).encode().ljust(512)
         + b"0"),
    ]
    for name, datagram in cases:
        check(query(datagram, wait=0.3) is None, "no answer to " + name)


def read_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def control_status(me, agent_key):
    """A control connection asking "status": the answer, or ("refused", reason)."""
    eph = X25519PrivateKey.generate()
    with socket.create_connection(("127.0.0.1", TCP), timeout=10) as sock:
        greeting = LINE + b"\2" + me.public_key().public_bytes(RAW, PUB) + eph.public_key().public_bytes(RAW, PUB)
        greeting += os.urandom(32)
        sock.sendall(greeting)
        status = read_exact(sock, 1)
        if status == b"\0":
            (length,) = struct.unpack(">H", read_exact(sock, 2))
            return ("refused", read_exact(sock, length).decode())
        head = status + read_exact(sock, 96)
        signature = read_exact(sock, 64)
        check(head[1:33] == agent_key, "the agent's key in its reply")
        h = hashlib.sha256(greeting + head).digest()
        Ed25519PublicKey.from_public_bytes(agent_key).verify(signature, ANSWER_SIGN + h)
        sock.sendall(me.sign(CLIENT_SIGN + h))
        shared = eph.exchange(X25519PublicKey.from_public_bytes(head[33:65]))
        prk = hmac.new(h, shared, hashlib.sha256).digest()
        c2a, a2c = (HKDFExpand(algorithm=hashes.SHA256(), length=32, info=i).derive(prk) for i in (C2A, A2C))
        plain = json.dumps({"op": "status"}, separators=(",", ":")).encode() + b"\n"
        frame_head = struct.pack(">I", len(plain) + 16)
        sock.sendall(frame_head + ChaCha20Poly1305(c2a).encrypt(b"\0" * 12, plain, frame_head))
        answer_head = read_exact(sock, 4)
        (length,) = struct.unpack(">I", answer_head)
        return json.loads(ChaCha20Poly1305(a2c).decrypt(b"\0" * 12, read_exact(sock, length), answer_head))


def log_text():
    with open(os.path.join(HOME, "logs", "node.log")) as f:
        return f.read()


def test_enable_status_disable():
    check(vorn("node", "status") == (0, OFF, ""), "status before enable")
    check(vorn("node", "disable") == (0, NOT_RUNNING, ""), "disable when off")
    check(not os.path.exists(os.path.join(HOME, "node.json")), "disable when off writes nothing")

    code, out, err = vorn("node", "enable")
    check(code == 0, f"enable: {code} {out} {err}")
    key = own_key()
    lines = out.split("\n")
    check(lines[0] == f"Node agent: on (background process, UDP {UDP}) · node {node_id(key)}: "
          "other servers of this network see this one", "enable's status line: " + lines[0])
    check(lines[1:] == [
        "  starting at boot needs systemd (Linux): the agent runs until this machine restarts "
        "(`vorn-ai node enable` starts it again)",
        f"  other servers find it on UDP {UDP}: a firewall between them must let that through", ""],
        f"enable's lines {lines[1:]}")
    first = agent_pid()
    check(discovery() == key, "the agent answers with its key")
    unanswered_queries()

    # The control channel: an unknown server is refused, a node of this server is answered.
    me = Ed25519PrivateKey.generate()
    refused = control_status(me, key)
    check(refused[0] == "refused" and "does not know this server's key" in refused[1], f"refusal {refused}")
    with open(os.path.join(HOME, "cluster.json"), "w") as f:
        json.dump({"mode": "auto", "nodes": [{"name": "peer-one", "key": b64(me.public_key().public_bytes(RAW, PUB)),
                                              "address": "127.0.0.1:47391"}]}, f)
    answer = control_status(me, key)
    check(list(answer) == ["ok", "name", "version", "gpus", "model", "follower"], f"status answer {answer}")
    check(answer["ok"] is True and answer["version"] == "0.5.14" and answer["follower"] is None, "status values")
    os.remove(os.path.join(HOME, "cluster.json"))
    # A connection that closes at once leaves no line; the refusal leaves one.
    socket.create_connection(("127.0.0.1", TCP), timeout=5).close()
    time.sleep(0.3)
    log = log_text()
    check(log.count("cluster connection from ") == 1, "log lines of connections:\n" + log)
    check("cluster connection from 127.0.0.1: refused: " in log, "the refusal in the log")

    code, out, _ = vorn("node", "status")
    check(code == 0 and out.startswith(f"Node agent: on (background process, UDP {UDP}) · node "), "status " + out)

    # A second enable stops the first agent and starts a fresh one, public this time.
    code, out, err = vorn("node", "enable", "--public")
    check(code == 0, f"second enable: {out} {err}")
    check(out.split("\n")[0].startswith(f"Node agent: on (background process, UDP {UDP}, public addresses too) · "),
          "public status line " + out)
    check("\n  it answers public addresses too (--public)\n" in out, "the public line")
    check(gone(first), "the first agent ended without a zombie")
    second = agent_pid()
    check(second != first, "a new agent")
    check(log_text().count(" start\n") == 2 and "node agent stopped" in log_text(), "two start lines in the log")
    discovery()

    code, out, _ = vorn("node", "disable")
    check((code, out) == (0, STOPPED), "disable: " + out)
    check(gone(second), "the agent ended without a zombie")
    check(not os.path.exists(os.path.join(HOME, "node.pid")), "node.pid removed")
    with open(os.path.join(HOME, "node.json")) as f:
        check(json.load(f) == {"enabled": False, "port": 47390, "public": True}, "settings after disable")
    check(query(padded({"vorn": "discover", "v": 1, "nonce": "abcdefghijklmnop"})) is None, "nobody answers")
    check(vorn("node", "disable") == (0, NOT_RUNNING, ""), "disable twice")


def test_stale_pid():
    """node.pid naming another program: it gets no signal, and the stop removes the file."""
    other = subprocess.Popen(["sleep", "30"])
    try:
        with open(os.path.join(HOME, "node.pid"), "w") as f:
            f.write(json.dumps({"pid": other.pid, "port": UDP}))
        check(vorn("node", "disable") == (0, NOT_RUNNING, ""), "disable with a stale pid")
        check(other.poll() is None, "the other program still runs")
        check(not os.path.exists(os.path.join(HOME, "node.pid")), "stale node.pid removed")
    finally:
        other.kill()
        other.wait()


def test_run_in_foreground():
    """`node run` itself: a taken UDP port is fatal; SIGTERM ends it cleanly."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as taken:
        taken.bind(("0.0.0.0", UDP))
        code, out, err = vorn("node", "run", timeout=30)
        check(code == 1 and out == "", f"run on a taken port: {code}")
        check(f"the node agent cannot listen on UDP {UDP}: Address already in use" in err, "bind failure: " + err)
    agent = subprocess.Popen([PROGRAM, "node", "run"], env=ENV, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True)
    try:
        end = time.monotonic() + 20
        while time.monotonic() < end and discovery_or_none() is None:
            time.sleep(0.1)
        check(agent_pid() == agent.pid, "node.pid names the agent")
        check_rate_limit()
        agent.send_signal(signal.SIGTERM)
        out, err = agent.communicate(timeout=10)
    finally:
        if agent.poll() is None:
            agent.kill()
            agent.wait()
    check(agent.returncode == 0 and out == "", f"run after SIGTERM: {agent.returncode} {out!r}")
    lines = err.splitlines()
    check(lines[0].endswith(f" UTC node agent {node_id(own_key())} on UDP {UDP}, answering any address"),
          "start line " + lines[0])
    check(lines[1].endswith(f" UTC cluster connections on TCP {TCP}"), "listener line " + lines[1])
    check(" UTC answered 127.0.0.1:" in err and err.endswith(" UTC node agent stopped\n"), "log:\n" + err)
    check(not os.path.exists(os.path.join(HOME, "node.pid")), "node.pid removed at the stop")


def test_unit():
    """A leftover systemd unit of the agent counts as a running agent and is removed at the stop,
    with or without systemctl."""
    if os.geteuid() == 0:
        return  # the system scope's folder is the machine's own
    unit = os.path.join(HOME, ".config", "systemd", "user", "vorn-ai-node.service")
    tools = os.path.join(HOME, "tools")
    os.makedirs(tools)
    calls = os.path.join(HOME, "systemctl.calls")
    with open(os.path.join(tools, "systemctl"), "w") as f:
        f.write(f"""#!/bin/sh
echo "$*" >> {calls}
[ "$2" = is-active ] && echo active
exit 0
""")
    os.chmod(os.path.join(tools, "systemctl"), 0o755)
    for path, running in [(tools + ":" + os.environ["PATH"], True), (os.path.join(HOME, "empty"), False)]:
        os.makedirs(os.path.dirname(unit), exist_ok=True)
        with open(unit, "w") as f:
            f.write("[Service]\n")
        ENV["PATH"] = path
        code, out, _ = vorn("node", "status")
        expected = "Node agent: on (systemd unit, UDP 47390, public addresses too) · node " if running else \
            "Node agent: off"
        check(code == 0 and out.startswith(expected), "status with a unit: " + out)
        check(vorn("node", "disable") == (0, STOPPED if running else NOT_RUNNING, ""), "disable with a unit")
        check(not os.path.exists(unit), "the unit file is removed")
    ENV["PATH"] = os.environ["PATH"]
    with open(calls) as f:
        check(f.read().splitlines() == [
            "--user is-active vorn-ai-node.service", "--user is-active vorn-ai-node.service",
            "--user disable --now vorn-ai-node.service", "--user daemon-reload",
            "--user reset-failed vorn-ai-node.service"], "systemctl calls")


def answers_to_burst(source, count):
    """Sends `count` good queries from `source` at once; the number of answers."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind((source, 0))
        for i in range(count):
            s.sendto(padded({"vorn": "discover", "v": 1, "nonce": f"burst-nonce-{i:06d}"}), ("127.0.0.1", UDP))
        s.settimeout(0.5)
        got = 0
        try:
            while True:
                s.recvfrom(65536)
                got += 1
        except socket.timeout:
            return got


def check_rate_limit():
    """Five queries a second from one address are answered, the sixth is not; another address
    still gets its answer. A burst that straddles two seconds is tried again."""
    for _ in range(3):
        time.sleep(1.1)
        first = answers_to_burst("127.0.0.1", 6)
        other = answers_to_burst("127.0.0.2", 1)
        if first == 5:
            check(other == 1, "another source in the same second")
            return
        check(first == 6, f"{first} answers to six queries")
    raise SystemExit("FAIL: no burst stayed within one second")


def test_pid_file_of_another():
    """An agent whose node.pid was taken over by another process leaves that file alone."""
    agent = subprocess.Popen([PROGRAM, "node", "run"], env=ENV, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    other = subprocess.Popen(["sleep", "30"])
    try:
        end = time.monotonic() + 20
        while time.monotonic() < end and discovery_or_none() is None:
            time.sleep(0.1)
        text = json.dumps({"pid": other.pid, "port": UDP}, separators=(",", ":"))
        with open(os.path.join(HOME, "node.pid"), "w") as f:
            f.write(text)
        agent.send_signal(signal.SIGTERM)
        check(agent.wait(timeout=10) == 0, "the agent's exit code")
        with open(os.path.join(HOME, "node.pid")) as f:
            check(f.read() == text, "node.pid of another process kept")
    finally:
        for process in (agent, other):
            if process.poll() is None:
                process.kill()
                process.wait()
    os.remove(os.path.join(HOME, "node.pid"))


def test_enable_without_answer():
    """An agent that cannot listen never answers: enable gives up after about 10 s with the end
    of the agent's log, and the settings stay enabled."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as taken:
        taken.bind(("0.0.0.0", UDP))
        code, out, err = vorn("node", "enable")
    check(code == 1 and out == "", f"enable without an answer: {code} {out!r}")
    head = f"\u2717 the node agent did not answer on UDP {UDP}: "
    check(err.startswith(head), "failure: " + err)
    tail = err[len(head):].rstrip("\n").split("\n")
    check(len(tail) == 5 and tail[-3] == "" and tail[-2].endswith(" UTC start") and tail[-1].startswith(
          f"\u2717 the node agent cannot listen on UDP {UDP}: Address already in use"), f"log tail {tail}")
    with open(os.path.join(HOME, "node.json")) as f:
        check(json.load(f)["enabled"] is True, "settings stay enabled")
    check(vorn("node", "disable") == (0, NOT_RUNNING, ""), "disable after a failed enable")


def test_log_not_a_file():
    """A FIFO in the log's place is refused at once (nothing reads it, so opening it would wait
    for ever), and no agent starts."""
    log = os.path.join(HOME, "logs", "node.log")
    os.makedirs(os.path.dirname(log), exist_ok=True)
    saved = log + ".saved"
    if os.path.exists(log):
        os.rename(log, saved)
    os.mkfifo(log)
    try:
        code, out, err = vorn("node", "enable", timeout=20)
        check((code, out, err) == (1, "", f"\u2717 {log} is not a regular file\n"), f"enable with a FIFO log: {code} {out!r} {err!r}")
        check(discovery_or_none() is None, "no agent answers")
    finally:
        os.remove(log)
        if os.path.exists(saved):
            os.rename(saved, log)
    check(vorn("node", "disable") == (0, NOT_RUNNING, ""), "disable after a refused log")


def discovery_or_none():
    return query(padded({"vorn": "discover", "v": 1, "nonce": "abcdefghijklmnop"}), wait=0.2)


def main():
    try:
        test_enable_status_disable()
        test_stale_pid()
        test_unit()
        test_run_in_foreground()
        test_pid_file_of_another()
        test_enable_without_answer()
        test_log_not_a_file()
    finally:
        vorn("node", "disable")
    print("ok")


main()
