"""Servers together, through the real program in network namespaces made here: a main server
(10.77.0.1, 203.0.113.1, fd00::a), two nodes (10.77.0.2, 10.77.0.3) and a Python peer
(10.77.0.9, 203.0.113.5, 100.64.0.1, fd00::1) on one bridge. Each server has its own host
name (a UTS namespace), home folder and node agent. The expected texts are written out here.

Usage: cluster_flow_test.py VORN_AI
"""
import base64
import hashlib
import json
import os
import re
import shutil
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from channel_peer import (ANSWER_PROOF, ANSWER_SIGN, CLIENT_PROOF, CLIENT_SIGN, LINE, Frames, check, code_key,  # noqa: E402
                          proof, public, read_exact, session)
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey  # noqa: E402
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey  # noqa: E402

PROGRAM = os.path.abspath(sys.argv[1])
TAG = str(os.getpid())
SERVERS = {
    "m": ("alpha", ["10.77.0.1/24", "203.0.113.1/24", "fd00::a/64"]),
    "a": ("n-one", ["10.77.0.2/24"]),
    "b": ("n-two", ["10.77.0.3/24"]),
    "p": ("peer", ["10.77.0.9/24", "203.0.113.5/24", "100.64.0.1/10", "fd00::1/64"]),
}
MODES = {
    "auto": "split by layers with a node when the format does not fit one GPU; else this server alone for now",
    "tp": "split by matrices with a node: only for a fast RDMA link",
}
CODE_RE = re.compile(r"^  vorn-ai cluster join 10\.77\.0\.1 ([0-9A-Z]{4}-[0-9A-Z]{4}-[0-9A-Z]{4})$", re.M)


def ns(key):
    return f"v{key}{TAG}"


def sh(*args, check_rc=True):
    return subprocess.run(list(args), check=check_rc, capture_output=True, text=True)


def make_bed():
    hub = f"vh{TAG}"
    sh("ip", "netns", "add", hub)
    sh("ip", "-n", hub, "link", "add", "br0", "type", "bridge")
    sh("ip", "-n", hub, "link", "set", "br0", "up")
    for key, (_, addresses) in SERVERS.items():
        name = ns(key)
        sh("ip", "netns", "add", name)
        sh("ip", "-n", name, "link", "set", "lo", "up")
        sh("ip", "link", "add", "e" + key + TAG, "netns", name, "type", "veth", "peer", "name", "h" + key + TAG,
           "netns", hub)
        sh("ip", "-n", name, "link", "set", "e" + key + TAG, "name", "eth0")
        sh("ip", "-n", hub, "link", "set", "h" + key + TAG, "master", "br0")
        sh("ip", "-n", hub, "link", "set", "h" + key + TAG, "up")
        for address in addresses:
            extra = ["nodad"] if ":" in address else []
            sh("ip", "-n", name, "addr", "add", address, "dev", "eth0", *extra)
        sh("ip", "-n", name, "link", "set", "eth0", "up")
        sh("ip", "-n", name, "route", "add", "default", "dev", "eth0")


def remove_bed():
    for key in list(SERVERS) + ["h"]:
        subprocess.run(["ip", "netns", "del", ns(key) if key != "h" else f"vh{TAG}"], capture_output=True)


HOMES = {}


def env_for(key):
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "VORN_HOME": HOMES[key], "VORN_AI_CLUSTER": "1",
           "HOME": HOMES[key], "LANG": "C.UTF-8"}
    return env


def in_server(key, argv):
    host = SERVERS[key][0]
    return ["ip", "netns", "exec", ns(key), "unshare", "--uts", "sh", "-c", f'hostname {host} && exec "$@"', "sh",
            *argv]


def run(key, *args, timeout=60):
    p = subprocess.run(in_server(key, [PROGRAM, *args]), env=env_for(key), capture_output=True, text=True,
                       timeout=timeout)
    return p.returncode, p.stdout, p.stderr


AGENTS = {}


def start_agent(key):
    with open(os.path.join(HOMES[key], "node.json"), "w") as f:
        json.dump({"enabled": True, "port": 47390, "public": False}, f)
    log = open(os.path.join(HOMES[key], "agent-test.log"), "a")
    AGENTS[key] = subprocess.Popen(in_server(key, [PROGRAM, "node", "run"]), env=env_for(key), stdout=log,
                                   stderr=log)
    wait = ("import socket,time\nend=time.time()+20\nwhile time.time()<end:\n  try:\n"
            "    socket.create_connection(('127.0.0.1',47391),1).close();break\n  except OSError: time.sleep(0.1)\n")
    sh("ip", "netns", "exec", ns(key), sys.executable, "-c", wait)


def stop_agent(key):
    agent = AGENTS.pop(key, None)
    if agent is not None:
        agent.terminate()
        agent.wait(timeout=15)


def node_key(key):
    """The 32-byte public key and the seed of a server's node-key (PKCS#8 v2, 83 bytes)."""
    with open(os.path.join(HOMES[key], "node-key"), "rb") as f:
        data = f.read()
    check(len(data) == 83, "node-key size")
    return data[-32:], data[16:48]


def node_id(public_key):
    digest = hashlib.sha256(public_key).hexdigest()
    return f"{digest[0:4]}-{digest[4:8]}-{digest[8:12]}"


def read_json(key, name):
    with open(os.path.join(HOMES[key], name)) as f:
        return json.load(f)


def expect(result, rc, out, err="", what=""):
    check(result == (rc, out, err), f"{what}: got {result!r}\nwanted {(rc, out, err)!r}")


# ---------------------------------------------------------------------------------------------
# The Python peer: runs inside the peer's namespace (this file with "peer" and a JSON job).

def peer_join(target, port, code, *, source=None, seed=None, name="peer", barrier=None, family=socket.AF_INET,
              request=None):
    me = Ed25519PrivateKey.from_private_bytes(seed) if seed else Ed25519PrivateKey.generate()
    eph = X25519PrivateKey.generate()
    sock = socket.socket(family, socket.SOCK_STREAM)
    sock.settimeout(20)
    if source:
        sock.bind((source, 0))
    sock.connect((target, port))
    try:
        greeting = LINE + b"\1" + public(me) + public(eph) + os.urandom(32)
        sock.sendall(greeting)
        status = read_exact(sock, 1)
        if status == b"\0":
            (length,) = struct.unpack(">H", read_exact(sock, 2))
            return {"refused": read_exact(sock, length).decode()}
        head = status + read_exact(sock, 96)
        h = hashlib.sha256(greeting + head).digest()
        Ed25519PublicKey.from_public_bytes(head[1:33]).verify(read_exact(sock, 64), ANSWER_SIGN + h)
        read_exact(sock, 32)  # the agent's code proof; a wrong code cannot check it
        sock.sendall(me.sign(CLIENT_SIGN + h) + proof(code_key(code.replace("-", "")), CLIENT_PROOF, h))
        c2a, a2c = session(eph, head[33:65], h)
        frames = Frames(sock, c2a, a2c)
        if barrier is not None:
            barrier.wait()
        frames.send(request if request is not None else {"op": "join", "name": name, "port": 47391, "version": "0.5.14"})
        try:
            return {"answer": frames.receive()}
        except (EOFError, ConnectionResetError, BrokenPipeError):
            return {"closed": True}
    except (EOFError, ConnectionResetError, BrokenPipeError):
        return {"closed": True}
    finally:
        sock.close()


def peer_race(target, code):
    barrier = threading.Barrier(2)
    results = [None, None]

    def one(i):
        results[i] = peer_join(target, 47391, code, name=f"racer-{i}", barrier=barrier)

    threads = [threading.Thread(target=one, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results


def peer_member(mode, answer):
    """Answers one control connection on 10.77.0.9:47391 as a node would: 'dribble' sends the
    answer one byte a second, 'answer' sends `answer`. Prints the request it read."""
    me = Ed25519PrivateKey.generate()
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("10.77.0.9", 47391))
    listener.listen(4)
    print(json.dumps({"key": base64.urlsafe_b64encode(public(me)).decode().rstrip("=")}), flush=True)
    conn, _ = listener.accept()
    conn.settimeout(30)
    greeting = read_exact(conn, 112)
    eph = X25519PrivateKey.generate()
    head = b"\1" + public(me) + public(eph) + os.urandom(32)
    h = hashlib.sha256(greeting + head).digest()
    conn.sendall(head + me.sign(ANSWER_SIGN + h))
    last = read_exact(conn, 64)
    Ed25519PublicKey.from_public_bytes(greeting[16:48]).verify(last, CLIENT_SIGN + h)
    c2a, a2c = session(eph, greeting[48:80], h)
    frames = Frames(conn, a2c, c2a)
    request = frames.receive()
    print(json.dumps({"request": request}), flush=True)
    if mode == "dribble":
        plain = json.dumps(answer).encode() + b"\n"
        head4 = struct.pack(">I", len(plain) + 16)
        from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
        frame = head4 + ChaCha20Poly1305(a2c).encrypt(b"\0" * 12, plain, head4)
        try:
            for byte in frame:
                conn.sendall(bytes([byte]))
                time.sleep(1)
        except OSError:
            pass
    else:
        frames.send(answer)
    conn.close()


def answer_status(conn, me, before_answer=None):
    """The answering side of one control connection that asks for the status."""
    conn.settimeout(30)
    greeting = read_exact(conn, 112)
    eph = X25519PrivateKey.generate()
    head = b"\1" + public(me) + public(eph) + os.urandom(32)
    h = hashlib.sha256(greeting + head).digest()
    conn.sendall(head + me.sign(ANSWER_SIGN + h))
    Ed25519PublicKey.from_public_bytes(greeting[16:48]).verify(read_exact(conn, 64), CLIENT_SIGN + h)
    c2a, a2c = session(eph, greeting[48:80], h)
    frames = Frames(conn, a2c, c2a)
    check(frames.receive() == {"op": "status"}, "a status request")
    frames.send({"ok": True, "gpus": []})


def peer_trio():
    """Three members at once: the first (10.77.0.19) and third (10.77.0.29) answer their status;
    the second (10.77.0.9) takes the connection and never says a word. It notes whether both
    others were answered while it held its connection, which only happens when the three are
    asked at once, and holds on until the asking side gives up."""
    keys = [Ed25519PrivateKey.generate() for _ in range(3)]
    addresses = ["10.77.0.19", "10.77.0.9", "10.77.0.29"]
    listeners = []
    for address in addresses:
        listener = socket.socket()
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind((address, 47391))
        listener.listen(4)
        listeners.append(listener)
    print(json.dumps({"keys": [base64.urlsafe_b64encode(public(k)).decode().rstrip("=") for k in keys]}), flush=True)
    answered = [threading.Event(), threading.Event()]
    report = {}

    def talker(i, done):
        conn, _ = listeners[i].accept()
        answer_status(conn, keys[i])
        done.set()
        conn.close()

    def silent():
        conn, _ = listeners[1].accept()
        report["others_answered_meanwhile"] = all(e.wait(20) for e in answered)
        conn.settimeout(30)
        try:
            while conn.recv(1 << 16):  # the greeting, then the end when the asking side gives up
                pass
        except OSError:
            pass
        conn.close()

    threads = [threading.Thread(target=talker, args=(0, answered[0])), threading.Thread(target=silent),
               threading.Thread(target=talker, args=(2, answered[1]))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(json.dumps(report), flush=True)


def peer_main_join(code, answer):
    """A main server on 10.77.0.9:47391 that knows the join code and answers one join request
    with `answer`. Prints the request it read."""
    me = Ed25519PrivateKey.generate()
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("10.77.0.9", 47391))
    listener.listen(1)
    print("ready", flush=True)
    conn, _ = listener.accept()
    conn.settimeout(30)
    greeting = read_exact(conn, 112)
    eph = X25519PrivateKey.generate()
    head = b"\1" + public(me) + public(eph) + os.urandom(32)
    h = hashlib.sha256(greeting + head).digest()
    key = code_key(code)
    conn.sendall(head + me.sign(ANSWER_SIGN + h) + proof(key, ANSWER_PROOF, h))
    last = read_exact(conn, 96)
    Ed25519PublicKey.from_public_bytes(greeting[16:48]).verify(last[:64], CLIENT_SIGN + h)
    check(last[64:] == proof(key, CLIENT_PROOF, h), "the joining side knows the code")
    c2a, a2c = session(eph, greeting[48:80], h)
    frames = Frames(conn, a2c, c2a)
    print(json.dumps({"request": frames.receive()}), flush=True)
    frames.send(answer)
    conn.close()


def peer_answerer():
    """Answers discovery queries on 10.77.0.9:47390 for a few seconds with texts full of
    control characters."""
    me = Ed25519PrivateKey.generate()
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("0.0.0.0", 47390))
    sock.settimeout(0.5)
    print("ready", flush=True)
    end = time.monotonic() + 8
    bad = "\u001b[2J\u0007\u009b\u007f"
    while time.monotonic() < end:
        try:
            data, source = sock.recvfrom(65536)
        except socket.timeout:
            continue
        nonce = json.loads(data)["nonce"]
        body = {"host": "evil" + bad + "host", "version": "6.6" + bad, "os": "os" + bad,
                "gpus": [{"name": "G" + bad + "PU", "memory": 1}], "model": "m" + bad + "odel",
                "cluster": "c" + bad + "luster", "mode": "pipe" + bad + "line",
                "network": {"interfaces": [{"name": "i" + bad + "f", "kind": "ethernet" + bad, "speed": 1000,
                                            "mtu": 1500, "up": True, "addresses": ["10.77.0.9/24" + bad],
                                            "rdma": ["mlx" + bad]}], "rdma": [], "gpudirect": None},
                "nonce": nonce, "id": node_id(public(me))}
        text = json.dumps(body, separators=(",", ":"), ensure_ascii=False)
        datagram = {"vorn": "node", "v": 1, "body": text,
                    "key": base64.urlsafe_b64encode(public(me)).decode().rstrip("="),
                    "sig": base64.urlsafe_b64encode(me.sign(text.encode())).decode().rstrip("=")}
        sock.sendto(json.dumps(datagram, separators=(",", ":"), ensure_ascii=False).encode(), source)


def peer_main(job):
    job = json.loads(job)
    if job["kind"] == "answerer":
        peer_answerer()
    elif job["kind"] == "join":
        seed = bytes.fromhex(job["seed"]) if job.get("seed") else None
        family = socket.AF_INET6 if ":" in job["target"] else socket.AF_INET
        print(json.dumps(peer_join(job["target"], 47391, job["code"], source=job.get("source"), seed=seed,
                                   family=family, request=job.get("request"))))
    elif job["kind"] == "main-join":
        peer_main_join(job["code"], job["answer"])
    elif job["kind"] == "trio":
        peer_trio()
    elif job["kind"] == "race":
        print(json.dumps(peer_race(job["target"], job["code"])))
    elif job["kind"] == "join-late":
        class Cue:
            """Holds the proven connection until the test says go (a line on standard input)."""
            def wait(self):
                print("ready", flush=True)
                sys.stdin.readline()
        print(json.dumps(peer_join(job["target"], 47391, job["code"], name="late", barrier=Cue())), flush=True)
    else:
        peer_member(job["kind"], job["answer"])


def peer(job):
    p = subprocess.run(["ip", "netns", "exec", ns("p"), sys.executable, __file__, PROGRAM, "peer", json.dumps(job)],
                       capture_output=True, text=True, timeout=60)
    check(p.returncode == 0, f"peer {job}: {p.stderr}")
    return json.loads(p.stdout)


# ---------------------------------------------------------------------------------------------

def open_window(key="m", public_flag=False):
    rc, out, err = run(key, "cluster", "open", *(["--public"] if public_flag else []))
    check(rc == 0 and err == "", f"open: {rc} {err}")
    found = CODE_RE.search(out)
    check(found is not None, f"open prints the join line:\n{out}")
    return found.group(1), out


def main_id():
    return node_id(node_key("m")[0])


def typed_code(code):
    """The code as a person may type it: lower case, spaces for dashes, O for 0 and I for 1."""
    return code.lower().replace("0", "o").replace("1", "i").replace("-", " ")


def joined_text(node):
    own = node_id(node_key(node)[0])
    return ("Joined alpha (10.77.0.1, node " + main_id() + ").\n"
            f"alpha lists this server as node {own} (`vorn-ai cluster` there): the same id on both means the right "
            "two servers.\n"
            "When the main server starts its model in a cluster mode, this server runs part of it: its own model "
            "stops then.\n"
            "On alpha: start the model again (`vorn-ai start`) to use this server; `vorn-ai cluster mode` there says "
            "how.\n"
            "Leave: `vorn-ai cluster leave` (or Servers together → Leave the cluster).\n")


def join(node, code):
    rc, out, err = run(node, "cluster", "join", "10.77.0.1", *typed_code(code).split(" "))
    expect((rc, out, err), 0, joined_text(node), "", f"join of {node}")


def speed_text(mbps):
    if mbps < 1000:
        return f"{mbps} Mb/s"
    g = mbps / 1000
    whole = int(g + 0.5)
    return f"{whole} Gb/s" if abs(g - whole) < 0.05 else f"{g:.1f} Gb/s"


def network_block(key):
    """The network block as ip and the namespace's sysfs describe it: eth0 is a veth (no device
    of its own, so of kind "other") that carries the default route; lo is left out."""
    listed = json.loads(sh("ip", "-n", ns(key), "-j", "addr", "show", "dev", "eth0").stdout)[0]["addr_info"]
    addresses = " ".join(f"{a['local']}/{a['prefixlen']}" for a in listed)
    speed = int(sh("ip", "netns", "exec", ns(key), "cat", "/sys/class/net/eth0/speed").stdout)
    return f"Network (for servers together: `vorn-ai cluster`)\n  eth0  other · {speed_text(speed)} · {addresses}\n"


def window_tries():
    return read_json("m", "cluster-open.json")["tries"]


def test_open_and_window():
    code, out = open_window()
    lines = out.split("\n")
    check(lines[0] == "Joining is open on alpha for 15 minutes.", lines[0])
    check("  Code                  " + code + "   (works once, for 15 min)" in lines, "code line")
    check(re.search(r"^  10\.77\.0\.1 +eth0 +\S.* private +← use this one$", out, re.M) is not None, out)
    check(re.search(r"^  203\.0\.113\.1 +eth0 .* public +\(needs: vorn-ai cluster open --public\)$", out, re.M), out)
    path = os.path.join(HOMES["m"], "cluster-open.json")
    check(stat.S_IMODE(os.stat(path).st_mode) == 0o600, "window mode 0600")
    with open(path) as f:
        raw = f.read()
    window = json.loads(raw)
    check(list(window) == ["hash", "expires", "public", "tries", "used", "made"] and "\n" not in raw and " " not in raw,
          raw)
    check(window["expires"] == window["made"] + 900 and window["tries"] == 0 and window["used"] is False, raw)
    canonical = code.replace("-", "")
    check(canonical not in raw and code not in raw, "the code itself is written nowhere")
    check(window["hash"] == code_key(canonical).hex(), "the window keeps the code key")

    host = "alpha"
    # The server's own key, and sources a private window does not take, use no try.
    own = peer({"kind": "join", "target": "10.77.0.1", "code": code, "seed": node_key("m")[1].hex()})
    check(own == {"refused": "that is this server's own address: run `vorn-ai cluster join` on the server to add"},
          f"own key: {own}")
    for source in ["203.0.113.5", "100.64.0.1"]:
        got = peer({"kind": "join", "target": "10.77.0.1", "code": code, "source": source})
        check(got == {"refused": f"{host} lets servers join from private addresses only, and this one comes from "
                                 f"{source}. If the two servers share no private network, open joining there with "
                                 "`vorn-ai cluster open --public` (the engines' data then crosses the internet "
                                 "unencrypted)"}, f"{source}: {got}")
    check(window_tries() == 0, "refusals before the code check use no try")
    # fd00::1 is private (fc00::/7): admitted, and a wrong code uses a try.
    got = peer({"kind": "join", "target": "fd00::a", "code": "WRNGWRNGWRNG", "source": "fd00::1"})
    check(got == {"closed": True}, f"fd00::1 with a wrong code: {got}")
    check(window_tries() == 1, "one try")
    for _ in range(4):
        got = peer({"kind": "join", "target": "10.77.0.1", "code": "WRNGWRNGWRNG"})
        check(got == {"closed": True}, f"wrong code: {got}")
    check(window_tries() == 5, "five tries admitted")
    got = peer({"kind": "join", "target": "10.77.0.1", "code": code})
    check(got == {"refused": "the code is closed after 5 tries with a wrong code: make a new one on alpha ([n] on its "
                             "Let a server join screen, or `vorn-ai cluster open`)"}, f"sixth: {got}")
    # An expiry of now reads expired.
    code, _ = open_window()
    window = read_json("m", "cluster-open.json")
    window["expires"] = int(time.time())
    with open(path, "w") as f:
        json.dump(window, f)
    got = peer({"kind": "join", "target": "10.77.0.1", "code": code})
    check(got == {"refused": "the code is expired: a code works 15 minutes: make a new one on alpha ([n] on its "
                             "Let a server join screen, or `vorn-ai cluster open`)"}, f"expired: {got}")
    rc, out, err = run("m", "cluster", "open", "--public")
    check(rc == 0 and out.startswith("Joining is open on alpha for 15 minutes, from public addresses too.\n") and
          re.search(r"^  203\.0\.113\.1 +eth0 +\S.* public$", out, re.M) and
          read_json("m", "cluster-open.json")["public"] is True, f"open --public: {out}")
    rc, out, err = run("m", "cluster")
    check(re.search(r"^  Joining is open \((15|14) min left, public addresses too; `vorn-ai cluster close` stops "
                    r"it\)\.$", out, re.M) is not None, f"show with a window: {out}")
    expect(run("m", "cluster", "close"), 0,
           "Joining is closed: the code no longer works (`vorn-ai cluster open` makes a new one).\n", "", "close")
    expect(run("m", "cluster", "close"), 0, "Joining was not open.\n", "", "close again")
    got = peer({"kind": "join", "target": "10.77.0.1", "code": code})
    check(got == {"refused": "joining is closed on alpha: there, open Servers together → Let a server join (or run "
                             "`vorn-ai cluster open`) for a code"}, f"closed: {got}")


def test_join_show_mode():
    code, _ = open_window()
    join("a", code)
    node_file = read_json("a", "cluster.json")
    check(list(node_file) == ["role", "main"] and node_file["main"]["address"] == "10.77.0.1:47391" and
          node_file["main"]["id"] == main_id() and node_file["main"]["name"] == "alpha", f"node file {node_file}")
    check(not os.path.exists(os.path.join(HOMES["a"], "cluster-open.json")), "the node has no window")
    # The code worked once.
    rc, out, err = run("b", "cluster", "join", "10.77.0.1", code)
    expect((rc, out, err), 1, "", "✗ the code is used: a code works once: make a new one on alpha ([n] on its Let a "
                                  "server join screen, or `vorn-ai cluster open`)\n", "used code")
    check(not os.path.exists(os.path.join(HOMES["b"], "cluster.json")), "a refused join writes nothing")
    a_id = node_id(node_key("a")[0])
    with open(os.path.join(HOMES["m"], "agent-test.log")) as f:
        log = f.read()
    check(re.search(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC n-one \(10\.77\.0\.2:47391\) joined: node " + a_id + "$", log,
                    re.M) is not None, f"the main server's log: {log}")
    rc, out, err = run("m", "cluster")
    check(rc == 0 and err == "", f"show: {rc} {err}")
    lines = out.split("\n")
    check(lines[0] == "This server: alpha", lines[0])
    check(lines[2] == "  Main server of 1 node · mode auto: " + MODES["auto"], lines[2])
    check(re.fullmatch(r"  ● n-one · node " + a_id + r" · 10\.77\.0\.2 · answers · .+ · waiting for this server's "
                       r"model to start", lines[3]) is not None, lines[3])
    check(lines[4] == "  `vorn-ai cluster remove NODE` takes one out; `vorn-ai cluster open` lets another join.",
          lines[4])
    check(out.endswith("\n" + network_block("m") + "\n`vorn-ai cluster scan` lists the servers of this network whose "
                       "node agent is on.\n"), f"the network block: {out}")

    code, _ = open_window()
    join("b", code)
    rc, out, err = run("m", "cluster")
    check("  Main server of 2 nodes · mode auto: " + MODES["auto"] + "\n" in out, out)
    rc, out, err = run("a", "cluster")
    check(rc == 0 and f"  Node of alpha (10.77.0.1, node {main_id()})\n  Its part: waiting for the main server to "
          "start it\n  The main server answers.\n  `vorn-ai cluster leave` takes this server out.\n" in out, out)

    expect(run("m", "cluster", "mode", "tp"), 0,
           "Mode tp: " + MODES["tp"] + ".\nIt applies from the model's next start here (`vorn-ai start`).\n", "",
           "mode tp")
    check(read_json("m", "cluster.json")["mode"] == "tp", "mode saved")
    expect(run("m", "cluster", "mode", "TP"), 2, "",
           '✗ "TP": auto, pipeline, tp or dp\n  (`vorn-ai --help` lists the commands and options)\n', "mode TP")
    expect(run("a", "cluster", "mode", "dp"), 1, "", "✗ the mode is the main server's: set it on alpha (10.77.0.1)\n",
           "mode on a node")
    # A main server with nodes cannot join another.
    rc, out, err = run("m", "cluster", "join", "10.77.0.2", "W3RB-6JNT-Q8KF")
    expect((rc, out, err), 1, "", "✗ this server is the main server of n-one, n-two: it cannot join another. Remove "
                                  "its nodes first (`vorn-ai cluster remove NODE`)\n", "main joins")
    rc, out, err = run("a", "cluster", "join", "10.77.0.3", "W3RB-6JNT-Q8KF")
    expect((rc, out, err), 1, "", "✗ this server is a node of alpha (10.77.0.1) already: `vorn-ai cluster leave` "
                                  "first, then join the other\n", "node joins another")
    # A join aimed at a node is refused by the node.
    got = peer({"kind": "join", "target": "10.77.0.2", "code": "W3RB6JNTQ8KF"})
    check(got == {"refused": "n-one is a node of alpha (10.77.0.1), not a main server: type the main server's "
                             "address"}, f"join at a node: {got}")


def stubborn_part(key, folder):
    """A running part of a model on a node that ignores SIGTERM, recorded as the node's part."""
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "follow"), "w") as f:
        f.write("import signal, sys, time\nsignal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
                "print('ready', flush=True)\ntime.sleep(300)\n")
    part = subprocess.Popen([sys.executable, "follow"], cwd=folder, start_new_session=True, stdout=subprocess.PIPE,
                            text=True)
    check(part.stdout.readline() == "ready\n", "the stubborn part runs")
    with open(os.path.join(HOMES[key], "follower.json"), "w") as f:
        json.dump({"pid": part.pid, "exe": sys.executable, "model": "m", "format": "f", "leader": "alpha",
                   "mode": "pipeline", "started": int(time.time())}, f)
    return part


def test_remove_leave_rejoin():
    a_id = node_id(node_key("a")[0])
    b_id = node_id(node_key("b")[0])
    # The node's part ignores SIGTERM: the node answers once it has killed it, and the main
    # server waits for that answer instead of reporting that the node did not hear it.
    part = stubborn_part("a", os.path.join(HOMES["a"], "stubborn"))
    try:
        expect(run("m", "cluster", "remove", "N-ONE"), 0,
               f"Removed n-one (10.77.0.2, node {a_id}): this server no longer accepts its key.\n"
               "It stopped its part of the model and left the cluster.\n", "", "remove by name")
        check(part.wait(timeout=30) == -9, "the stubborn part was killed")
    finally:
        if part.poll() is None:
            part.kill()
            part.wait()
    check(not os.path.exists(os.path.join(HOMES["a"], "cluster.json")), "the removed node left")
    with open(os.path.join(HOMES["a"], "agent-test.log")) as f:
        check(re.search(r" UTC remove from alpha: done$", f.read(), re.M) is not None, "the node logs the remove")
    check([n["name"] for n in read_json("m", "cluster.json")["nodes"]] == ["n-two"], "one node left")
    # Back in, then out by IP address.
    join("a", open_window()[0])
    expect(run("m", "cluster", "remove", "10.77.0.2"), 0,
           f"Removed n-one (10.77.0.2, node {a_id}): this server no longer accepts its key.\n"
           "It stopped its part of the model and left the cluster.\n", "", "remove by IP")
    # The removed node's control connections are refused now.
    rc, out, err = run("a", "cluster", "remove", "x")
    expect((rc, out, err), 1, "", "✗ no node has joined this server\n", "remove on a lone server")
    # A node leaves while its main server is down: the note names this server's id.
    stop_agent("m")
    rc, out, err = run("b", "cluster")
    check(rc == 0 and "\n  ! the main server does not answer: nothing listens on 10.77.0.1:47391\n" in out,
          f"show with the main down: {out}")
    rc, out, err = run("b", "cluster", "leave")
    expect((rc, out, err), 0,
           "Left the cluster of alpha (10.77.0.1): this server is on its own again.\n"
           "  alpha did not hear it (nothing listens on 10.77.0.1:47391): there, `vorn-ai cluster remove "
           f"{b_id}` takes this server off its list\n"
           "Its node agent stays on (`vorn-ai node disable` turns it off); `vorn-ai start` starts its own model.\n",
           "", "leave with the main down")
    check(not os.path.exists(os.path.join(HOMES["b"], "cluster.json")), "the node's file is gone")
    expect(run("b", "cluster", "leave"), 1, "", "✗ this server is in no cluster\n", "leave twice")
    start_agent("m")
    expect(run("m", "cluster", "remove", b_id), 0,
           f"Removed n-two (10.77.0.3, node {b_id}): this server no longer accepts its key.\n"
           "  ! it did not hear it (n-two does not know this server's key: they are not in one cluster (any more). "
           "Join it again: `vorn-ai cluster join ADDRESS CODE`): on n-two, `vorn-ai cluster leave` clears its side\n",
           "", "remove by id, the node already gone")
    # Rejoin: the same key replaces, a new key adds.
    join("a", open_window()[0])
    join("a", open_window()[0])
    nodes = read_json("m", "cluster.json")["nodes"]
    check([n["id"] for n in nodes] == [a_id], f"the same key replaces: {nodes}")
    stop_agent("a")
    os.unlink(os.path.join(HOMES["a"], "node-key"))
    os.unlink(os.path.join(HOMES["a"], "cluster.json"))
    start_agent("a")
    join("a", open_window()[0])
    nodes = read_json("m", "cluster.json")["nodes"]
    check([n["name"] for n in nodes] == ["n-one", "n-one"], f"a new key adds: {nodes}")
    expect(run("m", "cluster", "remove", "n-one"), 1, "", '✗ several nodes are "n-one": name one by its id\n',
           "two equal names")
    # The node leaves on its own; the main server drops it.
    new_id = node_id(node_key("a")[0])
    expect(run("a", "cluster", "leave"), 0,
           "Left the cluster of alpha (10.77.0.1): this server is on its own again.\n"
           "Its node agent stays on (`vorn-ai node disable` turns it off); `vorn-ai start` starts its own model.\n",
           "", "leave")
    check([n["id"] for n in read_json("m", "cluster.json")["nodes"]] == [a_id] and new_id != a_id,
          "the main server dropped the node that left")


def test_race():
    code, _ = open_window()
    before = len(read_json("m", "cluster.json")["nodes"])
    results = peer({"kind": "race", "target": "10.77.0.1", "code": code})
    check(all("answer" in r for r in results), f"race: {results}")
    answers = sorted([r["answer"] for r in results], key=lambda a: a["ok"])
    check(answers[0] == {"ok": False, "error": "another server joined with this code just now: make a new one"},
          f"race loser: {results}")
    check(answers[1]["ok"] is True and answers[1]["name"] == "alpha" and answers[1]["id"] == main_id() and
          answers[1]["mode"] == "tp", f"race winner: {results}")
    nodes = read_json("m", "cluster.json")["nodes"]
    check(len(nodes) == before + 1 and nodes[-1]["address"] == "10.77.0.9:47391", f"one recorded: {nodes}")
    check(read_json("m", "cluster-open.json")["used"] is True, "window used")
    rc, out, _ = run("m", "cluster", "remove", nodes[-1]["id"])
    check(rc == 0 and "  ! it did not hear it (nothing listens on 10.77.0.9:47391)" in out, out)


def test_code_replaced_meanwhile():
    """A connection that proved a code does not join once that window was replaced by a new one:
    the new code stays unused and the list of nodes unchanged."""
    old, _ = open_window()
    late = subprocess.Popen(["ip", "netns", "exec", ns("p"), sys.executable, __file__, PROGRAM, "peer",
                             json.dumps({"kind": "join-late", "target": "10.77.0.1", "code": old})],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        check(late.stdout.readline() == "ready\n", "the late peer proved the code")
        nodes = read_json("m", "cluster.json")["nodes"]
        new, _ = open_window()
        late.stdin.write("go\n")
        late.stdin.flush()
        result = json.loads(late.stdout.readline())
    finally:
        late.kill()
        late.wait()
    check(result == {"answer": {"ok": False, "error": "the code was replaced by a new one on alpha meanwhile: type "
                                                      "the new one"}}, f"late join: {result}")
    check(read_json("m", "cluster.json")["nodes"] == nodes, "no node recorded")
    check(read_json("m", "cluster-open.json")["used"] is False and old != new, "the new code still works")
    run("m", "cluster", "close")


def test_join_by_name_and_hints(base):
    """A main server named in a hosts file (this test's own, bound over /etc/hosts in a mount
    namespace) is joined at its IPv4 address; unreachable addresses get the hint with the port."""
    hosts = os.path.join(base, "hosts")
    with open(hosts, "w") as f:
        f.write("fd00::a alpha-host\n10.77.0.1 alpha-host\n")
    code, _ = open_window()
    argv = ["unshare", "--mount", "sh", "-c", 'mount --bind "$0" /etc/hosts && exec "$@"', hosts, PROGRAM, "cluster",
            "join", "alpha-host", code]
    p = subprocess.run(in_server("b", argv), env=env_for("b"), capture_output=True, text=True, timeout=60)
    expect((p.returncode, p.stdout, p.stderr), 0, joined_text("b"), "", "join by host name")
    check(read_json("b", "cluster.json")["main"]["address"] == "10.77.0.1:47391", "the IPv4 address is taken")
    check(run("b", "cluster", "leave")[0] == 0, "left again")
    for typed, where in [("10.77.0.9", "10.77.0.9:47391"), ("10.77.0.9:5000", "10.77.0.9:5000")]:
        port = where.rsplit(":", 1)[1]
        expect(run("b", "cluster", "join", typed, "W3RB-6JNT-Q8KF"), 1, "",
               f"✗ nothing listens on {where}. Check that {where} is the main server's address as its Let a server "
               f"join screen (or `vorn-ai cluster open`) shows it, that its agent runs, and that TCP {port} passes the "
               "firewalls between the servers\n", f"join {typed}")
    p = run("b", "cluster", "join", "10.77.0.1 x", "W3RB-6JNT-Q8KF")
    check(p[0] == 2 and p[2].startswith('✗ "10.77.0.1 x": the main server\'s address, as 10.0.0.11 or '
                                        "10.0.0.11:47391 (its Let a server join screen shows it)\n"), f"space: {p}")
    check(not os.path.exists(os.path.join(HOMES["b"], "cluster.json")), "failed joins write nothing")


def test_join_requests():
    """What the main server records of a joining server's request, and a request that is no join."""
    cases = [
        ({"op": "join", "name": "   ", "port": 0}, "10.77.0.9", "10.77.0.9:47391"),
        ({"op": "join", "name": "é" * 200, "port": 70000}, "é" * 120, "10.77.0.9:47391"),
        ({"op": "join", "name": "a\u001b[2Jb\u0085c", "port": "5000"}, "a[2Jbc", "10.77.0.9:47391"),
        ({"op": "join", "name": "p", "port": 5001, "version": {"deep": [[[]]]}}, "p", "10.77.0.9:5001"),
        ({"op": "join"}, "10.77.0.9", "10.77.0.9:47391"),
    ]
    for request, name, address in cases:
        code, _ = open_window()
        got = peer({"kind": "join", "target": "10.77.0.1", "code": code, "request": request})
        check(got.get("answer", {}).get("ok") is True, f"{request}: {got}")
        last = read_json("m", "cluster.json")["nodes"][-1]
        check((last["name"], last["address"]) == (name, address), f"{request}: recorded {last}")
        check(run("m", "cluster", "remove", last["id"])[0] == 0, "removed again")
    code, _ = open_window()
    got = peer({"kind": "join", "target": "10.77.0.1", "code": code, "request": {"op": "status"}})
    check(got == {"answer": {"ok": False, "error": "a join connection asks to join"}}, f"not a join: {got}")


def test_members_bounded_and_clean():
    """A member that dribbles its answer reads "no answer in time"; peers' texts reach the
    terminal without control characters."""
    # The record of n-one's old key goes; n-one joins with the key it has now.
    for stale in read_json("m", "cluster.json")["nodes"]:
        check(run("m", "cluster", "remove", stale["id"])[0] == 0, "stale record removed")
    join("a", open_window()[0])
    file = read_json("m", "cluster.json")
    first = file["nodes"][0]
    results = {}

    def serve(mode, answer):
        p = subprocess.Popen(["ip", "netns", "exec", ns("p"), sys.executable, __file__, PROGRAM, "peer",
                              json.dumps({"kind": mode, "answer": answer})], stdout=subprocess.PIPE, text=True)
        results[mode] = p
        return json.loads(p.stdout.readline())["key"]

    dirty = {"ok": True, "name": "x", "version": "0.5.14",
             "gpus": [{"name": "RTX\u001b[31m 9090\u0085", "memory": 25769803776}],
             "model": None, "follower": "part\u001b]0;owned\u0007 of q" + "w" * 250}
    key = serve("answer", dirty)
    file["nodes"] = [first, {"id": "x", "name": "clean\u009b-peer", "key": key, "address": "10.77.0.9:47391",
                             "joined": 1}]
    with open(os.path.join(HOMES["m"], "cluster.json"), "w") as f:
        json.dump(file, f)
    rc, out, err = run("m", "cluster")
    request = json.loads(results["answer"].stdout.readline())
    results["answer"].wait(timeout=10)
    check(request == {"request": {"op": "status"}}, f"the peer read {request}")
    check(rc == 0 and not re.search("[\u0000-\u0009\u000b-\u001f\u007f-\u009f]", out), f"control characters: {out!r}")
    line = [x for x in out.split("\n") if "clean-peer" in x]
    check(len(line) == 1 and line[0].endswith("· answers · RTX[31m 9090 24 GB · part]0;owned of q" + "w" * 183),
          f"peer line: {line}")

    # A refusal's words lose their control characters too.
    key = serve("answer", {"ok": False, "error": "busy\u001b[2J\u0085 now\u0007"})
    file["nodes"][1]["key"] = key
    with open(os.path.join(HOMES["m"], "cluster.json"), "w") as f:
        json.dump(file, f)
    rc, out, err = run("m", "cluster")
    results["answer"].wait(timeout=10)
    check(rc == 0 and "· 10.77.0.9 · does not answer: busy[2J now\n" in out, f"a refusing member: {out!r}")

    key = serve("dribble", {"ok": True, "gpus": [], "pad": "x" * 120})
    file["nodes"][1]["key"] = key
    with open(os.path.join(HOMES["m"], "cluster.json"), "w") as f:
        json.dump(file, f)
    rc, out, err = run("m", "cluster", timeout=40)
    results["dribble"].kill()
    results["dribble"].wait()
    check(rc == 0 and "· 10.77.0.9 · does not answer: no answer in time\n" in out, f"dribbling member: {out}")
    check(re.search(r"  ● n-one · node \S+ · 10\.77\.0\.2 · answers · ", out) is not None, f"the first answered: {out}")

    # The peer as a node hears its removal; as a main server its refusal is shown unchanged.
    key = serve("answer", {"ok": True})
    file["nodes"][1]["key"] = key
    with open(os.path.join(HOMES["m"], "cluster.json"), "w") as f:
        json.dump(file, f)
    rc, out, err = run("m", "cluster", "remove", "clean-peer")
    check(json.loads(results["answer"].stdout.readline()) == {"request": {"op": "remove"}}, "the peer read remove")
    results["answer"].wait(timeout=10)
    check(rc == 0 and out.endswith("It stopped its part of the model and left the cluster.\n"), f"remove: {out}")
    key = serve("answer", {"ok": False, "error": "only a node of this server leaves it"})
    with open(os.path.join(HOMES["b"], "cluster.json"), "w") as f:
        json.dump({"role": "node", "main": {"name": "peer-main", "key": key, "address": "10.77.0.9:47391"}}, f)
    b_id = node_id(node_key("b")[0])
    expect(run("b", "cluster", "leave"), 0,
           "Left the cluster of peer-main (10.77.0.9): this server is on its own again.\n"
           "  peer-main did not hear it (only a node of this server leaves it): there, `vorn-ai cluster remove "
           f"{b_id}` takes this server off its list\n"
           "Its node agent stays on (`vorn-ai node disable` turns it off); `vorn-ai start` starts its own model.\n",
           "", "leave a peer main server")
    check(json.loads(results["answer"].stdout.readline()) == {"request": {"op": "leave"}}, "the peer read leave")
    results["answer"].wait(timeout=10)
    # The peer as a main server refusing a join: its reason is shown, without control characters.
    joining = subprocess.Popen(["ip", "netns", "exec", ns("p"), sys.executable, __file__, PROGRAM, "peer",
                                json.dumps({"kind": "main-join", "code": "W3RB6JNTQ8KF",
                                            "answer": {"ok": False, "error": "full\u001b[2J\u0085 up\u0007"}})],
                               stdout=subprocess.PIPE, text=True)
    try:
        check(joining.stdout.readline().strip() == "ready", "the peer main server listens")
        expect(run("b", "cluster", "join", "10.77.0.9", "W3RB-6JNT-Q8KF"), 1, "", "\u2717 full[2J up\n",
               "a refused join")
        request = json.loads(joining.stdout.readline())["request"]
        check(request["op"] == "join" and request["name"] == "n-two" and request["port"] == 47391, f"{request}")
    finally:
        joining.wait(timeout=10)
    check(not os.path.exists(os.path.join(HOMES["b"], "cluster.json")), "a refused join writes nothing")


def test_members_at_once():
    """Three members asked at once, the second silent: the results come in member order, the
    others are answered while the second holds its connection, and the handshake's deadline
    ends the wait for it."""
    sh("ip", "-n", ns("p"), "addr", "add", "10.77.0.19/24", "dev", "eth0")
    sh("ip", "-n", ns("p"), "addr", "add", "10.77.0.29/24", "dev", "eth0")
    path = os.path.join(HOMES["m"], "cluster.json")
    with open(path) as f:
        saved = f.read()
    p = subprocess.Popen(["ip", "netns", "exec", ns("p"), sys.executable, __file__, PROGRAM, "peer",
                          json.dumps({"kind": "trio"})], stdout=subprocess.PIPE, text=True)
    try:
        keys = json.loads(p.stdout.readline())["keys"]
        names = ["first", "second", "third"]
        addresses = ["10.77.0.19", "10.77.0.9", "10.77.0.29"]
        with open(path, "w") as f:
            json.dump({"role": "main", "mode": "auto", "nodes": [
                {"name": n, "key": k, "address": a + ":47391", "joined": 1}
                for n, k, a in zip(names, keys, addresses)]}, f)
        rc, out, err = run("m", "cluster", timeout=60)
        report = json.loads(p.stdout.readline())
        p.wait(timeout=30)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
        with open(path, "w") as f:
            f.write(saved)
    ids = [node_id(base64.urlsafe_b64decode(k + "=")) for k in keys]
    answering = " · answers · no GPU · waiting for this server's model to start"
    expected = [f"  ● first · node {ids[0]} · 10.77.0.19{answering}",
                f"  ● second · node {ids[1]} · 10.77.0.9 · does not answer: 10.77.0.9:47391 is not an vorn-ai agent "
                "that takes cluster connections (no answer in time)",
                f"  ● third · node {ids[2]} · 10.77.0.29{answering}"]
    lines = out.split("\n")
    check(rc == 0 and lines[2] == "  Main server of 3 nodes · mode auto: " + MODES["auto"] and lines[3:6] == expected,
          f"three members: {out}")
    check(report.get("others_answered_meanwhile") is True, f"the others waited for the silent one: {report}")


def test_scan():
    rc, out, err = run("m", "cluster", "scan", "--json", "--seconds", "2")
    check(rc == 0, f"scan --json: {rc} {err}")
    doc = json.loads(out)
    check(list(doc) == ["asked", "nodes"] and "10.77.0.255:47390" in doc["asked"], f"asked: {doc['asked']}")
    hosts = sorted((n["host"], n["this"]) for n in doc["nodes"])
    check(("alpha", True) in hosts and ("n-one", False) in hosts, f"hosts: {hosts}")
    for n in doc["nodes"]:
        check(list(n) == ["id", "key", "host", "this", "version", "os", "gpus", "mode", "model", "cluster", "from",
                          "network"], f"members: {list(n)}")
        check(n["id"] == node_id(base64.urlsafe_b64decode(n["key"] + "=")), "id of the key")
        check(n["mode"] is None, f"this program's servers send no mode: {n}")


def test_scan_hostile_answer():
    """Texts of a discovered server reach the terminal without control characters; --json is
    still one valid document."""
    p = subprocess.Popen(["ip", "netns", "exec", ns("p"), sys.executable, __file__, PROGRAM, "peer",
                          json.dumps({"kind": "answerer"})], stdout=subprocess.PIPE, text=True)
    try:
        check(p.stdout.readline().strip() == "ready", "answerer ready")
        rc, out, err = run("m", "cluster", "scan", "10.77.0.9", "--seconds", "1")
        check(rc == 0 and "evil[2Jhost" in out, f"scan: {out} {err}")
        check(not re.search("[\u0000-\u0009\u000b-\u001f\u007f-\u009f]", out), f"control characters: {out!r}")
        evil = [x for x in out.split("\n") if "evil[2Jhost" in x]
        check(len(evil) == 1 and evil[0].endswith(" · G[2JPU 0 MB · serving m[2Jodel · in cluster c[2Jluster"),
              f"hostile line: {evil}")
        check("    i[2Jf ethernet[2J 1 Gb/s 10.77.0.9/24[2J RDMA mlx[2J\n" in out, f"interface line: {out}")
        rc, out, err = run("m", "cluster", "scan", "10.77.0.9", "--seconds", "1", "--json")
        doc = json.loads(out)
        evil = [n for n in doc["nodes"] if n["host"].startswith("evil")]
        check(rc == 0 and len(evil) == 1 and evil[0]["mode"] == "pipe[2Jline" and
              evil[0]["cluster"] == "c[2Jluster", f"json: {out}")
    finally:
        p.wait(timeout=20)


def test_scan_alone(base):
    """Only this server answers: the "No other server answered" line, then its own line."""
    home = os.path.join(base, "solo")
    os.makedirs(home)
    with open(os.path.join(home, "node.json"), "w") as f:
        json.dump({"enabled": True, "port": 47390, "public": False}, f)
    script = ('ip link set lo up && hostname solo && { "$0" node run >/dev/null 2>&1 & agent=$!; } && '
              'for i in $(seq 100); do [ -s "$VORN_HOME/node.pid" ] && break; sleep 0.1; done; '
              '"$0" cluster scan 127.0.0.1 --seconds 1; rc=$?; "$0" cluster scan; kill $agent; exit $rc')
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "VORN_HOME": home, "VORN_AI_CLUSTER": "1", "HOME": home}
    p = subprocess.run(["unshare", "--net", "--uts", "sh", "-c", script, PROGRAM], env=env, capture_output=True,
                       text=True, timeout=60)
    own = node_id(open(os.path.join(home, "node-key"), "rb").read()[-32:])
    lines = p.stdout.split("\n")
    check(p.returncode == 0 and lines[0] == "Asked 127.0.0.1 (UDP 47390) for 1 s." and
          lines[1] == "No other server answered. On each server to add: `vorn-ai node enable` (and UDP 47390 open "
                      "between them)." and lines[2].startswith(f"○ solo · node {own} (this server) · ") and
          lines[3].startswith("    answered from 127.0.0.1 · vorn-ai 0.5.14 · "), f"scan alone: {p.stdout} {p.stderr}")
    check(lines[-2] == "This machine has no private network to search (only public addresses): give the other "
                       "servers' addresses, `vorn-ai cluster scan 10.0.0.12`.", f"no network: {lines[-2]}")


def test_open_starts_the_agent():
    stop_agent("b")
    # n-two without its default route: two servers on a cable of their own. Its private
    # address is still offered.
    sh("ip", "-n", ns("b"), "route", "del", "default")
    try:
        rc, out, err = run("b", "cluster", "open")
    finally:
        sh("ip", "-n", ns("b"), "route", "add", "default", "dev", "eth0")
    try:
        check(rc == 0 and out.startswith("Joining is open on n-two for 15 minutes.\n"), f"open without an agent: {out} {err}")
        check(re.search(r"^  10\.77\.0\.3 +eth0 +\S.* private +← use this one$", out, re.M) is not None and
              "no private address" not in out, f"a direct cable's address is offered:\n{out}")
        rc, out, err = run("b", "node", "status")
        check(out.startswith("Node agent: on (background process"), f"the agent runs: {out}")
    finally:
        run("b", "node", "disable")


def test_hostile_files_and_full_output(base):
    """Cluster files that are no plain files read as absent at once; output to a full disk is a
    failure with the system's error text."""
    home = os.path.join(base, "hostile")
    os.makedirs(home)
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "VORN_HOME": home, "VORN_AI_CLUSTER": "1", "HOME": home}
    path = os.path.join(home, "cluster.json")
    for label, make in (("fifo", lambda: os.mkfifo(path)), ("/dev/zero", lambda: os.symlink("/dev/zero", path))):
        make()
        for name in ("cluster-open.json", "follower.json"):
            os.mkfifo(os.path.join(home, name))
        p = subprocess.run([PROGRAM, "cluster"], env=env, capture_output=True, text=True, timeout=30)
        check(p.returncode == 0 and "\n  In no cluster. On the main server `vorn-ai cluster open`" in p.stdout and
              "Joining is open" not in p.stdout, f"cluster.json a {label}: {p.returncode} {p.stdout} {p.stderr}")
        for name in ("cluster.json", "cluster-open.json", "follower.json"):
            os.remove(os.path.join(home, name))
    full_disk = (1, "\u2717 cannot write the output: No space left on device (os error 28)\n")
    for args in (["cluster"], ["cluster", "scan", "127.0.0.1", "--seconds", "1", "--json"],
                 ["cluster", "scan", "127.0.0.1", "--seconds", "1"], ["cluster", "mode", "tp"]):
        with open("/dev/full", "w") as full:
            p = subprocess.run([PROGRAM, *args], env=env, stdout=full, stderr=subprocess.PIPE, text=True, timeout=30)
        check((p.returncode, p.stderr) == full_disk, f"{args} >/dev/full: {p.returncode} {p.stderr!r}")


def test_uninstall(base):
    """`uninstall` takes a server out of its cluster first: a node tells its main server that it
    leaves, a main server tells its nodes that they are removed; then the node agent stops."""
    def copy_of_program(key):
        folder = os.path.join(base, "program-" + key)
        os.makedirs(folder)
        shutil.copy(PROGRAM, os.path.join(folder, "vorn-ai"))
        return os.path.join(folder, "vorn-ai")

    def uninstall(key):
        program = copy_of_program(key)
        p = subprocess.run(in_server(key, [program, "uninstall", "--yes"]), env=env_for(key), capture_output=True,
                           text=True, timeout=60)
        home = HOMES[key]
        expect((p.returncode, p.stdout, p.stderr), 0,
               f"This removes:\n  {home} (engines, settings)\n  {program} (this program)\n"
               f"  the node agent (vorn-ai-node.service)\n  {home} keeps files vorn-ai did not make; they stay.\n"
               "Vorn AI is removed.\n", "", f"uninstall on {key}")
        AGENTS.pop(key).wait(timeout=15)
        check(os.listdir(home) == ["agent-test.log"] and not os.path.exists(program), f"left on {key}: "
              f"{os.listdir(home)}")

    # n-two, a node of the Python peer as its main server.
    start_agent("b")
    peer_main_server = subprocess.Popen(["ip", "netns", "exec", ns("p"), sys.executable, __file__, PROGRAM, "peer",
                                         json.dumps({"kind": "answer", "answer": {"ok": True}})],
                                        stdout=subprocess.PIPE, text=True)
    try:
        key = json.loads(peer_main_server.stdout.readline())["key"]
        with open(os.path.join(HOMES["b"], "cluster.json"), "w") as f:
            json.dump({"role": "node", "main": {"name": "peer-main", "key": key, "address": "10.77.0.9:47391"}}, f)
        uninstall("b")
        check(json.loads(peer_main_server.stdout.readline()) == {"request": {"op": "leave"}}, "the main heard leave")
    finally:
        peer_main_server.kill()
        peer_main_server.wait()
    # alpha, the main server of n-one.
    check([n["name"] for n in read_json("m", "cluster.json")["nodes"]] == ["n-one"], "alpha's one node")
    with open(os.path.join(HOMES["a"], "agent-test.log")) as f:
        removals = f.read().count(" UTC remove from alpha: done\n")
    uninstall("m")
    with open(os.path.join(HOMES["a"], "agent-test.log")) as f:
        check(f.read().count(" UTC remove from alpha: done\n") == removals + 1, "n-one heard its removal")
    check(not os.path.exists(os.path.join(HOMES["a"], "cluster.json")), "n-one left")


def inside():
    base = tempfile.mkdtemp(prefix="vorn-cflow-")
    try:
        make_bed()
        for key in ["m", "a", "b"]:
            HOMES[key] = os.path.join(base, key)
            os.makedirs(HOMES[key])
            start_agent(key)
        HOMES["p"] = os.path.join(base, "p")
        test_open_and_window()
        test_join_show_mode()
        test_remove_leave_rejoin()
        test_race()
        test_code_replaced_meanwhile()
        test_join_requests()
        test_join_by_name_and_hints(base)
        test_members_bounded_and_clean()
        test_members_at_once()
        test_scan()
        test_open_starts_the_agent()
        test_scan_alone(base)
        test_scan_hostile_answer()
        test_hostile_files_and_full_output(base)
        test_uninstall(base)
    finally:
        for key in list(AGENTS):
            try:
                stop_agent(key)
            except Exception:
                AGENTS.get(key) and AGENTS[key].kill()
        remove_bed()
        shutil.rmtree(base, ignore_errors=True)
    print("ok")


if __name__ != "__main__":
    pass
elif len(sys.argv) > 3 and sys.argv[2] == "peer":
    peer_main(sys.argv[3])
elif os.geteuid() != 0 or not shutil.which("unshare") or not shutil.which("ip"):
    print("skipped: needs root, unshare and ip")
else:
    inside()
