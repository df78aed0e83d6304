#!/usr/bin/python3
"""Load and fault checks of `vorn-engine-fake serve` with lowered pool limits: idle
connections past the waiting limit are closed at once, the pool shrinks back to its base
threads, descriptors return to their baseline, and a worker killed with SIGKILL is replaced
while /health reports it."""

import json
import os
import signal
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from serve_harness import Serve, check, FAILURES, outcome  # noqa: E402


def threads_of(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return -1


def descriptors_of(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def children_of(pid):
    out = subprocess.run(["ps", "-o", "pid=", "--ppid", str(pid)], capture_output=True, text=True)
    return [int(p) for p in out.stdout.split()]


def settle(predicate, timeout):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if predicate():
            return True
        time.sleep(0.1)
    return predicate()


def test_waiting_limit_and_shrinking_pool():
    limits = {"baseThreads": 2, "threads": 4, "reserve": 0, "waiting": 8}
    serve = Serve({}, env={"VORN_FAKE_LIMITS": json.dumps(limits)})
    serve.wait_for("openai_api_ready")
    pid = serve.process.pid
    check(serve.curl("/health")[0] == 200, "health before the flood")
    time.sleep(3.5)
    base_threads = threads_of(pid)
    base_descriptors = descriptors_of(pid)
    sockets = []
    for _ in range(30):
        s = socket.create_connection(("127.0.0.1", serve.port))
        s.settimeout(0.3)
        sockets.append(s)
        time.sleep(0.03)
    closed = 0
    for s in sockets:
        try:
            if s.recv(1) == b"":
                closed += 1
        except socket.timeout:
            pass
        except ConnectionResetError:
            closed += 1
    # 4 connections on the pool's threads and 8 waiting; the rest closed on arrival.
    check(closed == 30 - 4 - 8, "connections closed past the waiting limit: %d" % closed)
    for s in sockets:
        s.close()
    check(settle(lambda: serve.curl("/health")[0] == 200, 15), "health once the flood is gone")
    check(settle(lambda: threads_of(pid) == base_threads, 15),
          "pool back to its base threads: %d, not %d" % (threads_of(pid), base_threads))
    check(settle(lambda: descriptors_of(pid) == base_descriptors, 15),
          "descriptors back to baseline: %d, not %d" % (descriptors_of(pid), base_descriptors))
    check(serve.stop() == 0, "flooded server stops")


def test_killed_worker_is_replaced():
    serve = Serve({}, "--worker-restart-backoff", "0.5")
    serve.wait_for("openai_api_ready")
    workers = children_of(serve.process.pid)
    check(len(workers) == 1, "one worker child: %r" % workers)
    os.kill(workers[0], signal.SIGKILL)
    check(settle(lambda: serve.curl("/health")[0] == 503, 5), "health 503 after the kill")
    check(settle(lambda: serve.curl("/health") == (200, b"ok"), 10), "health 200 after the restart")
    restarts = [l["worker_restart"] for l in serve.lines() if "worker_restart" in l]
    check(restarts and restarts[0]["reason"] == "worker exited with status 137", "restart reason: %r" % restarts)
    check(serve.stop() == 0, "restarted server stops")


def test_descriptor_limit_raised():
    serve = Serve({})
    serve.wait_for("openai_api")
    with open("/proc/%d/limits" % serve.process.pid) as f:
        line = [l for l in f if l.startswith("Max open files")][0].split()
    check(line[3] == line[4], "soft descriptor limit raised to the hard one: %r" % line)
    serve.stop()


def stream_request(port, n=2):
    body = json.dumps({"messages": [{"role": "user", "content": "hi"}], "stream": True, "n": n}).encode()
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
              b"Content-Length: %d\r\n\r\n" % len(body) + body)
    return s


def read_until(s, marker, timeout=10):
    s.settimeout(timeout)
    data = b""
    try:
        while marker not in data:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    except socket.timeout:
        pass
    return data


def envelope_log(path):
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip()]


def test_held_streams_fill_the_worker_queue():
    """Held streams of two choices each fill the active-request limit; the rest are refused
    503 "overloaded" while /health and /metrics answer; clients that reset or close get a
    cancel per open worker request and the descriptors come back; a worker killed under
    open streams ends each of them with an error event and the end of stream."""
    log = "/tmp/vorn-load-%d.log" % os.getpid()
    script = {"log": log, "replies": {"*": [{"event": {"type": "delta", "text": "x", "outputTokens": 1}},
                                            {"hold": True}]}}
    serve = Serve(script, "--worker-restart-backoff", "0.5", env={"VORN_FAKE_LIMITS": json.dumps({"active": 40})})
    serve.wait_for("openai_api_ready")
    pid = serve.process.pid
    time.sleep(3.5)
    baseline = descriptors_of(pid)
    clients = [stream_request(serve.port) for _ in range(30)]
    answers = [read_until(s, b"data:") for s in clients]
    admitted = [s for s, a in zip(clients, answers) if a.startswith(b"HTTP/1.1 200")]
    refused = [a for a in answers if a.startswith(b"HTTP/1.1 503") and b'"overloaded"' in a]
    check(len(admitted) == 20 and len(refused) == 10, "admitted %d, refused %d" % (len(admitted), len(refused)))
    check(serve.curl("/health") == (200, b"ok"), "health answers under held streams")
    metrics = serve.curl("/metrics")[1].decode()
    # The worker has 2 slots: 2 running, the other 38 waiting.
    check("vorn:num_requests_running 2" in metrics and "vorn:num_requests_waiting 38" in metrics,
          "40 worker requests tracked")
    generated = {e["id"] for e in envelope_log(log) if e.get("type") == "generate"}
    check(len(generated) == 40, "40 envelopes reached the worker: %d" % len(generated))
    for i, s in enumerate(clients):
        if i % 2 == 0:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        s.close()
    cancelled = lambda: {e["id"] for e in envelope_log(log) if e.get("type") == "cancel"}  # noqa: E731
    check(settle(lambda: cancelled() == generated, 10), "a cancel per open envelope: %d of %d"
          % (len(cancelled() & generated), len(generated)))
    check(settle(lambda: descriptors_of(pid) == baseline, 15),
          "descriptors back to baseline: %d, not %d" % (descriptors_of(pid), baseline))
    # The worker dies under open streams.
    clients = [stream_request(serve.port) for _ in range(10)]
    for s in clients:
        read_until(s, b"data:")
    workers = children_of(pid)
    os.kill(workers[0], signal.SIGKILL)
    ends = [read_until(s, b"data: [DONE]\r\n") for s in clients]
    check(all(b'"worker_exited"' in e or b"worker" in e for e in ends) and all(b"data: [DONE]" in e for e in ends),
          "each open stream ends with the worker's error and [DONE]: %r" % ends[0][-300:])
    for s in clients:
        s.close()
    check(settle(lambda: serve.curl("/health") == (200, b"ok"), 15), "health 200 after the restart")
    check(serve.stop() == 0, "loaded server stops")
    os.unlink(log)


def main():
    for test in (test_descriptor_limit_raised, test_waiting_limit_and_shrinking_pool,
                 test_killed_worker_is_replaced, test_held_streams_fill_the_worker_queue):
        print("--", test.__name__, file=sys.stderr)
        test()
    return outcome()


if __name__ == "__main__":
    sys.exit(main())
