#!/usr/bin/python3
"""`vorn-engine-fake serve` at its real limits under saturation and slow clients: with 4,200
held single-choice streams the quick routes still answer and the streams past the server's
holds are refused 503 "overloaded" at once; 100 clients from one address that send their
request after 3 s are all answered; slow header blocks from 90 addresses are cut off with
408 (counted and logged) while /health answers; 10,000 request-log lines written at once each
read back as one JSON object. Every client here is a socket of this process, so the process
count stays two (serve and its worker)."""

import json
import os
import selectors
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from serve_harness import Serve, check, FAILURES, outcome  # noqa: E402
from serve_load import settle  # noqa: E402
from serve_scale import chat, close_all, metrics_of, open_clients, pump, raise_descriptor_limit, whole_reply  # noqa: E402

# The hold on a quick route's answer that counts as "no answer": far above any answer seen,
# far below the 30 s the server once left such requests waiting.
QUICK_BOUND = 15.0


def get(port, path, timeout=QUICK_BOUND):
    """One GET on a fresh connection: (status, body, seconds), status 0 when none came."""
    start = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.sendall(b"GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % path.encode())
            data = b""
            while not whole_reply(data):
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
    except OSError:
        return 0, b"", time.monotonic() - start
    status = int(data.split(b" ", 2)[1]) if data.startswith(b"HTTP/1.1 ") else 0
    return status, data[data.find(b"\r\n\r\n") + 4:], time.monotonic() - start


class Poller:
    """Polls the quick routes every 100 ms on a thread of its own until stopped."""

    def __init__(self, port, paths):
        self.port, self.paths, self.results = port, paths, []
        self.stop_flag = threading.Event()
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def run(self):
        while not self.stop_flag.is_set():
            for path in self.paths:
                self.results.append((path,) + get(self.port, path))
            self.stop_flag.wait(0.1)

    def stop(self):
        self.stop_flag.set()
        self.thread.join()
        return self.results


def held_streams(serve):
    """4,200 single-choice streams: 4,096 held, 104 refused 503 "overloaded" in the OpenAI
    error shape; /health, /metrics, /v1/models and /version answer all the while."""
    clients = open_clients(serve.port, 4200, chat("midway", stream=True))
    first, _ = pump(clients, lambda d: b"data:" in d or (d.startswith(b"HTTP/1.1 503") and whole_reply(d)))
    # Once the streams are held (how long the machine takes to start 4,200 threads is its own),
    # the quick routes answer beside them.
    poller = Poller(serve.port, ["/health", "/metrics", "/v1/models", "/version"])
    admitted = [s for s, d in zip(clients, first) if d.startswith(b"HTTP/1.1 200") and b"data:" in d]
    refused = []
    for d in first:
        if d.startswith(b"HTTP/1.1 503") and whole_reply(d):
            body = json.loads(d[d.find(b"\r\n\r\n") + 4:])
            if body["error"]["code"] == "overloaded" and body["error"]["type"] == "server_error":
                refused.append(d)
    check(len(admitted) == 4096 and len(refused) == 104,
          "4,200 held streams: %d admitted, %d refused overloaded" % (len(admitted), len(refused)))
    time.sleep(3)
    results = poller.stop()
    unanswered = [r for r in results if r[1] != 200]
    check(results and not unanswered, "quick routes answered under held streams: %d of %d failed, e.g. %r"
          % (len(unanswered), len(results), unanswered[:2]))
    slowest = max(r[3] for r in results)
    print("quick routes under 4,096 held streams: %d answers, slowest %.3f s" % (len(results), slowest),
          file=sys.stderr)
    metrics = metrics_of(serve)
    check(metrics.get("vorn:num_requests_running", 0) + metrics.get("vorn:num_requests_waiting", 0) == 4096,
          "4,096 worker requests tracked")
    close_all(clients, reset=True)
    check(settle(lambda: metrics_of(serve).get("vorn:num_requests_waiting", 1) == 0, 60),
          "held streams cancelled once their clients left")


def late_senders(serve):
    """100 connections from one address whose request comes 3 s after connecting: all answered."""
    clients = open_clients(serve.port, 100, b"")
    time.sleep(3)
    for s in clients:
        s.setblocking(True)
        s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
        s.setblocking(False)
    data, _ = pump(clients, whole_reply, timeout=60)
    answered = sum(d.startswith(b"HTTP/1.1 200") and d.endswith(b"ok") for d in data)
    check(answered == 100, "100 late senders from one address: %d answered" % answered)
    close_all(clients)


def slow_headers_from_many_addresses(serve):
    """90 addresses x 50 connections sending a header byte a second: /health keeps answering;
    the connections cut off get 408 with a JSON body; the cuts are counted and logged once per
    address."""
    line = b"GET /health HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"y" * 60 + b"\r\n\r\n"
    selector = selectors.DefaultSelector()
    sent, replies = {}, {}
    for a in range(90):
        for _ in range(50):
            s = socket.socket()
            s.bind(("127.0.%d.%d" % (10 + a // 200, 2 + a % 200), 0))
            s.setblocking(False)
            try:
                s.connect(("127.0.0.1", serve.port))
            except BlockingIOError:
                pass
            sent[s] = 0
            replies[s] = b""
            selector.register(s, selectors.EVENT_READ)
    poller = None
    began = time.monotonic()
    until = began + 15
    ended = set()
    while time.monotonic() < until:
        for key, _ in selector.select(timeout=0):
            s = key.fileobj
            try:
                chunk = s.recv(65536)
            except (BlockingIOError, InterruptedError):
                continue
            except OSError:
                chunk = b""
            replies[s] += chunk
            if not chunk:
                selector.unregister(s)
                ended.add(s)
        for s in sent:
            if s not in ended and sent[s] < len(line) - 2:
                try:
                    sent[s] += s.send(line[sent[s]:sent[s] + 1])
                except OSError:
                    pass
        # Health is polled once every connection is open and sending (the machine's pace of
        # taking 4,500 connections is its own).
        if poller is None and time.monotonic() - began > 3:
            poller = Poller(serve.port, ["/health"])
        time.sleep(1)
    results = poller.stop()
    selector.close()
    # A connection cut off before its first byte arrived is owed nothing; every other gets 408.
    cut = [replies[s] for s in ended if replies[s]]
    timed_out = [r for r in cut if r.startswith(b"HTTP/1.1 408")]
    check(len(timed_out) == len(cut), "cut-off slow clients got 408: %d of %d answered" % (len(timed_out), len(cut)))
    if timed_out:
        body = json.loads(timed_out[0][timed_out[0].find(b"\r\n\r\n") + 4:])
        check(body["error"]["code"] == "request_timeout", "the 408 body is an error object: %r" % body)
    unanswered = [r for r in results if r[1] != 200]
    check(results and not unanswered, "health answered during the slow-header attack: %d of %d failed"
          % (len(unanswered), len(results)))
    print("health under 4,500 slow header blocks: %d answers, slowest %.3f s"
          % (len(results), max(r[3] for r in results)), file=sys.stderr)
    close_all(list(sent))
    counted = metrics_of(serve).get("vorn:http_header_timeouts_total", 0)
    check(counted >= len(cut), "cut-offs counted: %d for %d" % (counted, len(cut)))
    logged = [l["http_header_timeout"] for l in serve.lines() if "http_header_timeout" in l]
    check(logged and len(logged) == len(set(logged)) and all(a.startswith("127.0.") for a in logged),
          "cut-offs logged at most once per address in a minute: %d lines, %d addresses"
          % (len(logged), len(set(logged))))


def concurrent_log_lines():
    """2,000 connections of five requests each, all at once, with the request log on: 10,000
    lines, each one JSON object."""
    serve = Serve({}, "--log-requests")
    serve.wait_for("openai_api_ready")
    request = b"GET /version HTTP/1.1\r\nHost: x\r\n\r\n"
    clients = open_clients(serve.port, 2000, request * 5)
    pump(clients, lambda d: d.count(b"vorn-openai/3") == 5, timeout=120)
    close_all(clients)
    check(settle(lambda: sum('"/version"' in l for l in open(serve.errors.name)) >= 10000, 30), "10,000 lines logged")
    with open(serve.errors.name) as f:
        lines = f.read().splitlines()
    logged = 0
    broken = []
    for text in lines:
        try:
            value = json.loads(text)
        except ValueError:
            broken.append(text)
            continue
        logged += value.get("path") == "/version"
    check(not broken and logged == 10000, "10,000 request lines, each one JSON object: %d, broken %r"
          % (logged, broken[:2]))
    check(serve.stop() == 0, "the logging server stops")


def main():
    raise_descriptor_limit()
    script = {"replies": {"midway": [{"event": {"type": "delta", "text": "x", "outputTokens": 1}}, {"hold": True}]}}
    serve = Serve(script)
    serve.wait_for("openai_api_ready")
    for step in (held_streams, late_senders, slow_headers_from_many_addresses):
        print("--", step.__name__, file=sys.stderr)
        step(serve)
    check(serve.stop() == 0, "the pressed server stops")
    print("--", concurrent_log_lines.__name__, file=sys.stderr)
    concurrent_log_lines()
    return outcome()


if __name__ == "__main__":
    sys.exit(main())
