"""A node's part of a model through the real node agent: a main server (a Python peer on
python3-cryptography, written from the wire formats) sends start, status and stop requests
over the control channel; the part is a stand-in engine that notes its words, environment and
folder.

The agent runs with a preloaded fork() that reports each call: a part is started without
one (a child forked from the agent's threads could deadlock before it runs the engine).

Usage: follower_agent_test.py VORN_AI FAKE_FOLLOWER FORK_WATCH
"""
import base64
import hashlib
import hmac
import json
import os
import shutil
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

from node_test_util import check, free_port, has_home, runs_from

RAW, PUB = serialization.Encoding.Raw, serialization.PublicFormat.Raw
LINE = b"VORN-CLUSTER 1\n"
ANSWER_SIGN, CLIENT_SIGN = b"VORN answer sign v1", b"VORN client sign v1"
C2A, A2C = b"KEY client>agent", b"KEY agent>client"
KEY = "0f" * 32

PROGRAM, FAKE, FORK_WATCH = sys.argv[1], sys.argv[2], sys.argv[3]
ROOT = tempfile.mkdtemp(prefix="vorn-follow-agent-")
HOME = os.path.join(ROOT, "home")
ENGINE = os.path.join(HOME, "engines", "eng1")
MODELS = os.path.join(ROOT, "models")
HOST = socket.gethostname()
OTHERS = []  # processes the test starts itself


def ours(pid):
    return runs_from(pid, ROOT)


UDP, TCP = free_port(socket.SOCK_DGRAM), free_port(socket.SOCK_STREAM)
FAKEBIN = os.path.join(ROOT, "fakebin")
# The boot unit's part needs a mount namespace (root and unshare); without one it is left out.
BOOT = os.geteuid() == 0 and shutil.which("unshare") is not None
AT_BOOT = " and no longer starts at boot there" if BOOT else ""
SYSTEMCTL_LOG = os.path.join(ROOT, "systemctl.log")
ENV = {"PATH": FAKEBIN + ":/usr/bin:/bin", "FAKE_SYSTEMCTL_LOG": SYSTEMCTL_LOG, "HOME": ROOT, "LANG": "C.UTF-8", "VORN_HOME": HOME, "VORN_AI_CLUSTER": "1",
       "VORN_NODE_PORT": str(UDP), "VORN_CLUSTER_PORT": str(TCP), "INFERENCE_SLOTS": "inherited",
       "VORN_UNIT": "not passed", "SOMETHING_ELSE": "passed", "LD_PRELOAD": FORK_WATCH}


def b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def write(path, data, mode="w"):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, mode) as f:
        f.write(data)


def read(path):
    with open(path) as f:
        return f.read()


def manifest(base, parts):
    """The model manifest of a simple tree: regular files only, all small."""
    lines = []
    for part in parts:
        for root, _dirs, files in os.walk(os.path.join(base, part)):
            for name in files:
                path = os.path.join(root, name)
                rel = os.path.relpath(path, base)
                with open(path, "rb") as f:
                    data = f.read()
                lines.append(f"{rel}\t{len(data)}\t{hashlib.sha256(data).hexdigest()}")
    return hashlib.sha256("\n".join(sorted(lines)).encode()).hexdigest()


def read_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def own_key():
    with open(os.path.join(HOME, "node-key"), "rb") as f:
        return f.read()[51:]


def ask(me, agent_key, request):
    """One control connection carrying `request`; the decrypted answer."""
    eph = X25519PrivateKey.generate()
    with socket.create_connection(("127.0.0.1", TCP), timeout=60) as sock:
        greeting = LINE + b"\2" + me.public_key().public_bytes(RAW, PUB) + eph.public_key().public_bytes(RAW, PUB)
        greeting += os.urandom(32)
        sock.sendall(greeting)
        status = read_exact(sock, 1)
        if status == b"\0":
            (length,) = struct.unpack(">H", read_exact(sock, 2))
            return {"refused": read_exact(sock, length).decode()}
        head = status + read_exact(sock, 96)
        signature = read_exact(sock, 64)
        h = hashlib.sha256(greeting + head).digest()
        Ed25519PublicKey.from_public_bytes(agent_key).verify(signature, ANSWER_SIGN + h)
        sock.sendall(me.sign(CLIENT_SIGN + h))
        shared = eph.exchange(X25519PublicKey.from_public_bytes(head[33:65]))
        prk = hmac.new(h, shared, hashlib.sha256).digest()
        c2a, a2c = (HKDFExpand(algorithm=hashes.SHA256(), length=32, info=i).derive(prk) for i in (C2A, A2C))
        plain = json.dumps(request, separators=(",", ":")).encode() + b"\n"
        frame_head = struct.pack(">I", len(plain) + 16)
        sock.sendall(frame_head + ChaCha20Poly1305(c2a).encrypt(b"\0" * 12, plain, frame_head))
        answer_head = read_exact(sock, 4)
        (length,) = struct.unpack(">I", answer_head)
        return json.loads(ChaCha20Poly1305(a2c).decrypt(b"\0" * 12, read_exact(sock, length), answer_head))


def runs():
    try:
        return [json.loads(line) for line in read(os.path.join(ENGINE, "runs.jsonl")).splitlines()]
    except FileNotFoundError:
        return []


def wait_for(condition, what, wait=20.0):
    end = time.monotonic() + wait
    while time.monotonic() < end:
        if condition():
            return
        time.sleep(0.05)
    raise SystemExit("FAIL: no " + what)


def gone(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


def home_files():
    out = {}
    for root, _dirs, files in os.walk(HOME):
        for name in files:
            path = os.path.join(root, name)
            if "logs" in path or name == "node.pid":
                continue
            with open(path, "rb") as f:
                out[path] = f.read()
    return out


def setup():
    os.makedirs(FAKEBIN)
    os.symlink(os.path.join(os.environ["VORN_SOURCE_DIR"], "manager", "service", "tests", "fixtures",
                            "fake_systemctl.py"), os.path.join(FAKEBIN, "systemctl"))
    os.makedirs(ENGINE)
    shutil.copy(FAKE, os.path.join(ENGINE, "vorn-engine"))
    write(os.path.join(ENGINE, "engine.json"), "{}")
    write(os.path.join(HOME, "engines", "eng1.ready"), "")
    write(os.path.join(MODELS, "m1", "cuda", "weights", "config.json"), '{"layers": 2}')
    write(os.path.join(MODELS, "m1", "cuda", "weights", "tokenizer.json"), '{"v": 1}')
    state = {"models": {
        "m1": {"root": MODELS, "engine": "eng1", "backend": "cuda",
               "formats": {"standard": {"parts": ["weights"], "server_args": ["--lean"]}}},
        "m0": {"root": MODELS, "engine": "eng1", "backend": "cuda", "formats": {"standard": {"parts": []}}}}}
    write(os.path.join(HOME, "state.json"), json.dumps(state))


def start_request(**changes):
    request = {"op": "start", "model": "m1", "format": "standard",
               "manifest": manifest(os.path.join(MODELS, "m1", "cuda"), ["weights"]),
               "leader": "127.0.0.1:47392", "key": KEY, "mode": "pipeline"}
    request.update(changes)
    return request


def agent_pid():
    return json.loads(read(os.path.join(HOME, "node.pid")))["pid"]


def main():
    setup()
    log = open(os.path.join(ROOT, "agent.log"), "w")
    # The agent runs in a mount namespace of its own with an empty /etc/systemd/system, so the
    # test can put a boot unit there; systemctl is a stand-in that notes its calls. fork() is
    # watched in the agent alone.
    env = {k: v for k, v in ENV.items() if k != "LD_PRELOAD"}
    run = 'exec env -u PWD LD_PRELOAD="$1" "$0" node run'
    if BOOT:
        command = ["unshare", "--mount", "--fork", "--kill-child", "/bin/sh", "-c", "mount -t tmpfs tmpfs /etc/systemd/system && " + run]
    else:
        command = ["/bin/sh", "-c", run]
    agent = subprocess.Popen(command + [PROGRAM, FORK_WATCH], env=env, stdout=log, stderr=log)
    try:
        wait_for(lambda: "cluster connections on TCP" in read(os.path.join(ROOT, "agent.log")), "listener")
        agent_key = own_key()
        main_key = Ed25519PrivateKey.generate()
        write(os.path.join(HOME, "cluster.json"), json.dumps({
            "role": "node", "main": {"name": "main1", "key": b64(main_key.public_key().public_bytes(RAW, PUB)),
                                     "address": "127.0.0.1:47391"}}))
        scenario(main_key, agent_key)
    finally:
        # The agent runs the build's program: it is known by its home, not by its folder.
        if has_home(agent_pid(), HOME):
            os.kill(agent_pid(), signal.SIGTERM)
        try:
            agent.wait(timeout=30)
        except subprocess.TimeoutExpired:
            agent.kill()
            agent.wait()
        for other in OTHERS:
            if other.poll() is None:
                other.kill()
                other.wait()
        for run in runs():
            for member in ("pid", "grandchild"):
                if member in run and ours(run[member]):
                    os.kill(run[member], signal.SIGKILL)
    agent_log = read(os.path.join(ROOT, "agent.log"))
    check(" start from main1: done\n" in agent_log and " stop from main1: done\n" in agent_log, "log:\n" + agent_log)
    check(" start from main1: the start request names a strange model or format\n" in agent_log, "log of a refusal")
    check(f" {HOST}'s own model (m0 · standard) stopped for it{AT_BOOT}\n" in agent_log,
          "the note in the log")
    check("fork() called" not in agent_log, "the agent forked:\n" + agent_log)
    shutil.rmtree(ROOT)
    print("ok")


def scenario(main_key, agent_key):
    status = ask(main_key, agent_key, {"op": "status"})
    check(status["ok"] is True and status["follower"] is None, f"status before: {status}")

    # Refused starts: the exact answer, nothing in the home folder changed.
    before = home_files()
    for changes, error in [
        ({"model": ".."}, "the start request names a strange model or format"),
        ({"model": "a" * 400}, "the start request has no model"),
        ({"leader": "main.example:47392"}, 'the start request\'s leader "main.example:47392" is not an address'),
        ({"key": KEY[:62]}, "the start request's run key is not 32 bytes in hex"),
        ({"mode": "Pipeline"}, 'the start request\'s mode "Pipeline" is not pipeline or tp'),
        ({"manifest": "0" * 64}, f"m1 standard on {HOST} is not the same files as on the main server (another "
                                 "version): run there `vorn-ai install --model m1 --format standard --yes`"),
    ]:
        answer = ask(main_key, agent_key, start_request(**changes))
        check(answer == {"ok": False, "error": error}, f"{changes}: {answer}")
        check(home_files() == before, f"{changes} changed the home folder")

    # A start: the part runs with exactly the plan's environment.
    settings = {"INFERENCE_SLOTS": "8", "VORN_CLUSTER_PORT": "1", "INFERENCE_API_KEY": "k", "VORN_AI_PROGRESS": "1",
                "INFERENCE_DIR": "/x", "INFERENCE_BATCH": 8}
    answer = ask(main_key, agent_key, start_request(settings=settings))
    check(answer == {"ok": True, "name": HOST, "notes": [], "gpus": None}, f"start: {answer}")
    record = json.loads(read(os.path.join(HOME, "follower.json")))
    pid = record["pid"]
    wait_for(lambda: any(r.get("ready") == pid for r in runs()), "ready part")
    run = next(r for r in runs() if r.get("pid") == pid and "argv" in r)
    exe = os.path.join(ENGINE, "vorn-engine")
    check(run["argv"] == [exe, "follow", "--format", "standard", "--lean"], f"argv {run['argv']}")
    check(run["cwd"] == ENGINE and run["pgid"] == pid and run["sid"] == pid, "folder and group")
    want = {k: v for k, v in ENV.items() if not k.startswith("INFERENCE_") and k != "VORN_UNIT"}
    want.update({"INFERENCE_MODEL": os.path.join(MODELS, "m1", "cuda"), "INFERENCE_TP": "1", "INFERENCE_DP": "1",
                 "INFERENCE_SLOTS": "8", "INFERENCE_LOAD_STALL_SECONDS": "1800", "INFERENCE_CLUSTER": "pipeline",
                 "VORN_CLUSTER_LEADER": "127.0.0.1:47392",
                 "VORN_CLUSTER_KEY_FILE": os.path.join(HOME, "cluster-follow.key")})
    check(run["env"] == want, "environment:\n" + json.dumps(run["env"], indent=1, sort_keys=True) + "\nwanted:\n" +
          json.dumps(want, indent=1, sort_keys=True))
    check(read(os.path.join(HOME, "cluster-follow.key")) == KEY, "the run key file")
    check(os.stat(os.path.join(HOME, "cluster-follow.key")).st_mode & 0o777 == 0o600, "the run key file's mode")
    log = read(os.path.join(HOME, "logs", "follower.log"))
    check(" follow m1 standard (pipeline, led from 127.0.0.1:47392)\n" in log, "log header:\n" + log)

    status = ask(main_key, agent_key, {"op": "status"})
    check(status["follower"].startswith("running part of m1 · standard (pipeline, led from 127.0.0.1:47392) since ")
          and status["follower"].endswith(" UTC"), f"status while running: {status}")
    check(ask(main_key, agent_key, {"op": "stop"}) == {"ok": True, "stopped": True}, "stop")
    wait_for(lambda: gone(pid), "end of the part")
    check(not os.path.exists(os.path.join(HOME, "follower.json")), "follower.json after the stop")
    check(ask(main_key, agent_key, {"op": "stop"}) == {"ok": True, "stopped": False}, "a second stop")

    # A part that ends at once: its last lines, and an ended record.
    write(os.path.join(ENGINE, "behaviour.json"), json.dumps({"exit": 1, "lines": 3}))
    answer = ask(main_key, agent_key, start_request())
    tail = "\n".join(read(os.path.join(HOME, "logs", "follower.log")).split("\n")[:-1][-8:])
    check(tail.endswith("\nline 1\nline 2\nline 3"), "the log's end:\n" + tail)
    check(answer == {"ok": False, "error": f"the engine's part on {HOST} ended at once (exit code 1):\n" + tail},
          f"ended at once: {answer}\n{tail!r}")
    status = ask(main_key, agent_key, {"op": "status"})
    check(status["follower"] == "ended (exit code 1; logs/follower.log says why); the main server starts it again "
                                "with its model", f"status after the end: {status}")
    os.remove(os.path.join(ENGINE, "behaviour.json"))

    # This server's own model stops for the part, and the answer says so.
    own = subprocess.Popen([os.path.join(ENGINE, "vorn-engine"), "serve", "--port", "1"], cwd=ENGINE,
                           env=dict(ENV), start_new_session=True, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
    OTHERS.append(own)
    wait_for(lambda: any(r.get("ready") == own.pid for r in runs()), "own model")
    state = json.loads(read(os.path.join(HOME, "state.json")))
    state["service"] = {"model": "m0", "format": "standard", "port": 1, "public": False, "pid": own.pid}
    write(os.path.join(HOME, "state.json"), json.dumps(state))
    unit = f"/proc/{agent_pid()}/root/etc/systemd/system/vorn-ai.service"
    if BOOT:
        write(unit, "[Unit]\n")
    answer = ask(main_key, agent_key, start_request())
    check(answer["ok"] is True and answer["notes"] == [f"{HOST}'s own model (m0 · standard) stopped for it{AT_BOOT}"],
          f"start over an own model: {answer}")
    if BOOT:
        check(not os.path.exists(unit), "the boot unit is gone")
        calls = [json.loads(line) for line in read(SYSTEMCTL_LOG).splitlines()]
        check(any("disable" in json.dumps(c) for c in calls), f"systemctl calls {calls}")
    check(own.wait(timeout=40) is not None, "the own model ended")
    check("service" not in json.loads(read(os.path.join(HOME, "state.json"))), "the service record is gone")
    check(json.loads(read(os.path.join(HOME, "follower.json")))["notes"] == answer["notes"], "the notes recorded")
    check(ask(main_key, agent_key, {"op": "stop"}) == {"ok": True, "stopped": True}, "the last stop")


main()
