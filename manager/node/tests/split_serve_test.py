"""A model split with a node, from the real program on both sides: `vorn-ai serve` on a main
server whose cluster.json lists one node makes a new run key, asks the node's real agent to
start its part, and starts its own engine to lead it. Both engines are stand-ins that note
their words and environment. Then: a node whose agent does not run, the dp and auto modes,
and a node listing a main server.

Usage: split_serve_test.py VORN_AI FAKE_FOLLOWER
"""
import base64
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

from node_test_util import check, free_port, runs_from

RAW, PUB = serialization.Encoding.Raw, serialization.PublicFormat.Raw
PROGRAM, FAKE = sys.argv[1], sys.argv[2]
ROOT = tempfile.mkdtemp(prefix="vorn-split-")
MODELS = os.path.join(ROOT, "models")
MAIN, NODE = os.path.join(ROOT, "main"), os.path.join(ROOT, "node")
STARTED = []


def ours(pid):
    return runs_from(pid, ROOT)


def b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(data)


def read(path):
    with open(path) as f:
        return f.read()


def env_of(home, **extra):
    return dict({"PATH": "/usr/bin:/bin", "HOME": ROOT, "LANG": "C.UTF-8", "VORN_HOME": home,
                 "VORN_AI_CLUSTER": "1"}, **extra)


def setup_home(home):
    engine = os.path.join(home, "engines", "eng1")
    os.makedirs(engine)
    shutil.copy(FAKE, os.path.join(engine, "vorn-engine"))
    write(os.path.join(engine, "engine.json"), "{}")
    write(os.path.join(home, "engines", "eng1.ready"), "")
    write(os.path.join(home, "state.json"), json.dumps({"models": {"m1": {
        "root": MODELS, "engine": "eng1", "backend": "cuda",
        "formats": {"standard": {"parts": ["weights"], "gpus": 1}}}}}))
    return engine


def node_key_file(home, private):
    """node-key as this program writes it: PKCS#8 version 2 with the public key."""
    seed = private.private_bytes(RAW, serialization.PrivateFormat.Raw, serialization.NoEncryption())
    public = private.public_key().public_bytes(RAW, PUB)
    data = bytes.fromhex("3051020101300506032b657004220420") + seed + bytes.fromhex("812100") + public
    os.makedirs(home, exist_ok=True)
    with open(os.path.join(home, "node-key"), "wb") as f:
        f.write(data)
    os.chmod(os.path.join(home, "node-key"), 0o600)


def runs(engine):
    try:
        return [json.loads(line) for line in read(os.path.join(engine, "runs.jsonl")).splitlines()]
    except FileNotFoundError:
        return []


def wait_for(condition, what, wait=30.0):
    end = time.monotonic() + wait
    while time.monotonic() < end:
        if condition():
            return
        time.sleep(0.05)
    raise SystemExit("FAIL: no " + what)


def serve(extra_env=None):
    """`vorn-ai serve m1` in the background; its output file."""
    out = os.path.join(ROOT, f"serve-{len(STARTED)}.out")
    p = subprocess.Popen([PROGRAM, "serve", "m1", "--format", "standard", "--port", str(free_port(socket.SOCK_STREAM))],
                         env=env_of(MAIN, **(extra_env or {})), stdout=open(out, "w"), stderr=subprocess.STDOUT)
    STARTED.append(p)
    return p, out


def main():
    write(os.path.join(MODELS, "m1", "cuda", "weights", "config.json"), '{"layers": 2}')
    main_engine, node_engine = setup_home(MAIN), setup_home(NODE)
    main_key = Ed25519PrivateKey.generate()
    node_key_file(MAIN, main_key)
    tcp, udp = free_port(socket.SOCK_STREAM), free_port(socket.SOCK_DGRAM)
    agent_log = os.path.join(ROOT, "agent.log")
    # The node's GPUs as its part's plan sees them, with terminal controls the main server drops.
    agent = subprocess.Popen([PROGRAM, "node", "run"], env=env_of(NODE, VORN_NODE_PORT=str(udp),
                                                                  VORN_CLUSTER_PORT=str(tcp),
                                                                  CUDA_VISIBLE_DEVICES="3\x1b[2J,1"),
                             stdout=open(agent_log, "w"), stderr=subprocess.STDOUT)
    STARTED.append(agent)
    wait_for(lambda: "cluster connections on TCP" in read(agent_log), "agent")
    with open(os.path.join(NODE, "node-key"), "rb") as f:
        node_public = f.read()[51:]
    write(os.path.join(NODE, "cluster.json"), json.dumps({"role": "node", "main": {
        "name": "main1", "key": b64(main_key.public_key().public_bytes(RAW, PUB)), "address": "127.0.0.1:47391"}}))
    cluster = {"role": "main", "mode": "pipeline", "nodes": [
        {"name": "node1", "key": b64(node_public), "address": f"127.0.0.1:{tcp}"},
        {"name": "node2", "key": b64(node_public), "address": "127.0.0.1:9"},
        {"name": "node3", "key": b64(node_public), "address": "127.0.0.1:9"}]}
    write(os.path.join(MAIN, "cluster.json"), json.dumps(cluster))

    # The split: the node's part runs, then this server's engine leads it.
    p, out = serve({"VORN_TRACE": "on", "INFERENCE_API_KEY": "never shared"})
    wait_for(lambda: any("ready" in r for r in runs(main_engine)), "main engine")
    lead = next(r for r in runs(main_engine) if "argv" in r)
    part = next(r for r in runs(node_engine) if "argv" in r)
    run_key = read(os.path.join(MAIN, "cluster-run.key"))
    check(len(run_key) == 64 and os.stat(os.path.join(MAIN, "cluster-run.key")).st_mode & 0o777 == 0o600, "run key")
    check(read(os.path.join(NODE, "cluster-follow.key")) == run_key, "the node got the run key")
    check(part["argv"][1:] == ["follow", "--format", "standard"], f"part argv {part['argv']}")
    check(part["env"]["VORN_CLUSTER_LEADER"] == "127.0.0.1:47392", "leader " + part["env"]["VORN_CLUSTER_LEADER"])
    check(part["env"]["VORN_TRACE"] == "on", "a shared setting reaches the part")
    check(part["env"]["INFERENCE_CLUSTER"] == "pipeline", "the part's mode")
    env = lead["env"]
    check(env["INFERENCE_CLUSTER"] == "pipeline" and env["VORN_CLUSTER_LISTEN"] == "127.0.0.1:47392" and
          env["VORN_CLUSTER_KEY_FILE"] == os.path.join(MAIN, "cluster-run.key") and env["INFERENCE_TP"] == "1",
          "the leading engine's environment " + json.dumps(env))
    text = read(out)
    check("  ! the model is split between two servers: node1 takes part, node2, node3 wait\n" in text, text)
    check(f"  \u2022 node node1 (127.0.0.1:{tcp}) runs its part (pipeline, GPU 3[2J,1); this server's engine leads "
          "it from "
          "127.0.0.1:47392\n" in text, text)
    # The supervisor records the service once its engine runs, which can be after the engine notes it is ready.
    def service_record():
        return json.loads(read(os.path.join(MAIN, "state.json"))).get("service", {})
    wait_for(lambda: "pid" in service_record(), "service record")
    service = service_record()
    check(service.get("cluster") == "pipeline" and service.get("nodes") == ["node1"] and
          service.get("listen") == "127.0.0.1:47392", f"service record {service}")
    # `stop` ends the model here, then asks each node in turn to end its part.
    check(os.path.exists(os.path.join(NODE, "follower.json")), "the node records its part")
    stop = subprocess.run([PROGRAM, "stop"], env=env_of(MAIN), capture_output=True, text=True, timeout=120)
    unheard = "  ! node {} did not answer (nothing listens on 127.0.0.1:9): its part ends by itself without this server\n"
    check((stop.returncode, stop.stdout) == (0, "Stopped; the model is unloaded from memory.\n"
                                               "Node node1 stopped its part of the model.\n" +
                                               unheard.format("node2") + unheard.format("node3")),
          f"stop: {stop.returncode} {stop.stdout!r} {stop.stderr!r}")
    p.wait(timeout=60)
    check(not os.path.exists(os.path.join(NODE, "follower.json")), "the node's part ended")
    stop = subprocess.run([PROGRAM, "stop"], env=env_of(MAIN), capture_output=True, text=True, timeout=120)
    check((stop.returncode, stop.stdout) == (0, "No model is running.\n" + unheard.format("node2") +
                                               unheard.format("node3")), f"stop again: {stop.stdout!r}")

    # The node refuses (other files there): the plan fails with its reason, no engine starts.
    node_state = read(os.path.join(NODE, "state.json"))
    state = json.loads(node_state)
    state["models"]["m1"]["formats"]["standard"]["parts"].append("extra")
    write(os.path.join(NODE, "state.json"), json.dumps(state))
    write(os.path.join(MODELS, "m1", "cuda", "extra", "added.txt"), "1")
    before = len(runs(main_engine))
    p, out = serve()
    check(p.wait(timeout=60) == 1, "serve with a refusing node")
    host = socket.gethostname()
    check(f"node node1 (127.0.0.1:{tcp}) cannot run its part: m1 standard on {host} is not the same files as on "
          "the main server (another version): run there `vorn-ai install --model m1 --format standard --yes`"
          in read(out), read(out))
    check(len(runs(main_engine)) == before, "no engine started after a refusal")
    write(os.path.join(NODE, "state.json"), node_state)

    # The node's agent down: the plan fails and the main engine does not start.
    agent.send_signal(signal.SIGTERM)
    agent.wait(timeout=20)
    before = len(runs(main_engine))
    p, out = serve()
    check(p.wait(timeout=60) == 1, "serve with the node down")
    text = read(out)
    check(f"node node1 (127.0.0.1:{tcp}): " in text and ". Its part of m1 cannot start: its agent must run there "
          f"(`vorn-ai node enable`), with TCP {tcp} open between the servers; or take it out of the cluster: "
          "`vorn-ai cluster remove node1`" in text, text)
    check(len(runs(main_engine)) == before, "no engine started alone")

    # dp and auto (a format of one GPU): no split, a note, an ordinary plan.
    for mode, note in [("dp", "cluster mode dp: dp over the network comes later; the model runs on this server "
                              "alone for now"),
                       ("auto", "cluster mode auto: standard fits one GPU, where each server would run its own copy "
                                "(dp), and dp over the network comes later: the model runs on this server alone for "
                                "now (`vorn-ai cluster mode pipeline` splits it with a node)")]:
        write(os.path.join(MAIN, "cluster.json"), json.dumps(dict(cluster, mode=mode)))
        before = len(runs(main_engine))
        p, out = serve()
        wait_for(lambda: len([r for r in runs(main_engine) if "ready" in r]) > len(
            [r for r in runs(main_engine)[:before] if "ready" in r]), "engine in mode " + mode)
        text = read(out)
        check(f"  ! {note}\n" in text, text)
        lead = [r for r in runs(main_engine) if "argv" in r][-1]
        check("INFERENCE_CLUSTER" not in lead["env"], "no cluster variable in mode " + mode)
        p.send_signal(signal.SIGTERM)
        p.wait(timeout=60)

    # A node's own model runs alone, with the note naming its main server.
    write(os.path.join(MAIN, "cluster.json"), json.dumps({"role": "node", "main": {
        "name": "main9", "key": b64(node_public), "address": "10.0.0.9:47391"}}))
    p, out = serve()
    wait_for(lambda: "its own model runs until" in read(out), "the node note")
    check("  ! this server is a node of main9 (10.0.0.9): its own model runs until the main server starts its part "
          "here\n" in read(out), read(out))
    p.send_signal(signal.SIGTERM)
    p.wait(timeout=60)


try:
    main()
finally:
    for process in STARTED:
        if process.poll() is None:
            process.kill()
            process.wait()
    for engine in (os.path.join(MAIN, "engines", "eng1"), os.path.join(NODE, "engines", "eng1")):
        for run in runs(engine):
            pid = run.get("pid", 0)
            if ours(pid):
                try:
                    os.kill(pid, signal.SIGKILL)
                except (ProcessLookupError, PermissionError):
                    pass
shutil.rmtree(ROOT, ignore_errors=True)
print("ok")
