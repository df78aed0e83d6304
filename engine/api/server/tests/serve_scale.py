#!/usr/bin/python3
"""`vorn-engine-fake serve` at its real limits (4,096 worker requests, 16 to 4,096 pool threads,
4,096 connections waiting) under thousands of clients: held streams fill the worker queue and
the rest are refused "overloaded"; 5,000 streams all complete; 8,392 connections holding a byte
of a request line are cut off with 408 past 256 open header blocks and the pool shrinks back;
5,000 clients sending their headers a byte at a time leave /health and a normal client answered; 1,000 clients that reset or close leave a cancel
per open worker request; the worker killed under 500 streams; SIGTERM under open streams. The
metrics are then compared with what the clients saw."""

import json
import os
import resource
import selectors
import signal
import socket
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from serve_harness import Serve, check, FAILURES, outcome  # noqa: E402
from serve_load import children_of, descriptors_of, envelope_log, settle, threads_of  # noqa: E402
from prometheus_client.parser import text_string_to_metric_families  # noqa: E402


def raise_descriptor_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard


def request(path, body):
    data = json.dumps(body).encode()
    return (b"POST %s HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n"
            % (path.encode(), len(data)) + data)


def chat(text, **extra):
    body = {"messages": [{"role": "user", "content": text}]}
    body.update(extra)
    return request("/v1/chat/completions", body)


# Clients of many connections spread over loopback addresses, this many to each, as clients
# behind many hosts would come.
SLOW_PER_ADDRESS = 64


def spread_address(i):
    """The loopback source address of the `i`-th of many clients, SLOW_PER_ADDRESS to each."""
    n = i // SLOW_PER_ADDRESS + 2
    return "127.0.%d.%d" % (n // 250, n % 250 + 2)


def open_clients(port, count, payload, spread=False):
    """`count` connections, each sent `payload`, then made non-blocking; with `spread`, from
    as many loopback addresses as keep each within the slow-header allowance."""
    clients = []
    for i in range(count):
        s = socket.create_connection(("127.0.0.1", port), source_address=(spread_address(i), 0) if spread else None)
        if payload:
            s.sendall(payload)
        s.setblocking(False)
        clients.append(s)
    return clients


def pump(clients, done, timeout=120):
    """Reads every client until `done(data)` holds for it or it ends; returns the data of each
    and the set of clients whose connection ended (closed or reset)."""
    data = {s: b"" for s in clients}
    ended = set()
    selector = selectors.DefaultSelector()
    for s in clients:
        selector.register(s, selectors.EVENT_READ)
    waiting = set(clients)
    deadline = time.time() + timeout
    while waiting and time.time() < deadline:
        for key, _ in selector.select(timeout=0.5):
            s = key.fileobj
            try:
                chunk = s.recv(65536)
            except BlockingIOError:
                continue
            except ConnectionResetError:
                chunk = b""
            if chunk:
                data[s] += chunk
            else:
                ended.add(s)
            if not chunk or done(data[s]):
                waiting.discard(s)
                selector.unregister(s)
    selector.close()
    return [data[s] for s in clients], ended


def whole_reply(data):
    """True once a reply with a Content-Length has all of its body."""
    head_end = data.find(b"\r\n\r\n")
    if head_end < 0:
        return False
    length = 0
    for line in data[:head_end].split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    return len(data) >= head_end + 4 + length


def metrics_of(serve):
    values = {}
    for family in text_string_to_metric_families(serve.curl("/metrics")[1].decode()):
        for sample in family.samples:
            values[sample.name] = sample.value
    return values


def close_all(clients, reset=False):
    for s in clients:
        if reset:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        s.close()


def held_streams_and_refusals(serve, log, gate, counts):
    """2,500 streaming clients of two choices: exactly 2,048 admitted (4,096 envelopes), the
    rest refused "overloaded"; health and metrics answer meanwhile; all admitted streams end
    with [DONE] once released."""
    clients = open_clients(serve.port, 2500, chat("gated", stream=True, n=2))
    first, _ = pump(clients, lambda d: b"data:" in d or (d.startswith(b"HTTP/1.1 503") and whole_reply(d)))
    admitted = [s for s, d in zip(clients, first) if d.startswith(b"HTTP/1.1 200") and b"data:" in d]
    refused = [d for d in first if d.startswith(b"HTTP/1.1 503") and b'"overloaded"' in d]
    check(len(admitted) == 2048 and len(refused) == 452,
          "2,500 held streams: %d admitted, %d refused overloaded" % (len(admitted), len(refused)))
    check(serve.curl("/health") == (200, b"ok"), "health answers under 2,048 held streams")
    metrics = metrics_of(serve)
    check(metrics.get("vorn:num_requests_running", 0) + metrics.get("vorn:num_requests_waiting", 0) == 4096,
          "metrics answer with 4,096 worker requests: %r" % {k: v for k, v in metrics.items() if "num_requests" in k})
    generated = [e for e in envelope_log(log) if e.get("type") == "generate"]
    check(len(generated) == 4096, "4,096 envelopes reached the worker: %d" % len(generated))
    open(gate, "w").close()
    rest, _ = pump(admitted, lambda d: d.endswith(b"data: [DONE]\r\n\r\n") or b"0\r\n\r\n" in d)
    check(all(b"data: [DONE]" in d for d in rest), "every admitted stream ends with [DONE]: %d of %d"
          % (sum(b"data: [DONE]" in d for d in rest), len(rest)))
    close_all(clients)
    counts["success"] += 4096
    counts["failure"] += len(refused)


def clients_leaving(serve, log, counts):
    """1,000 clients reset or close mid-stream, before the first token and in non-streamed
    waits: one cancel per open envelope; the server's descriptors come back."""
    pid = serve.process.pid
    baseline = descriptors_of(pid)
    before = {e["id"] for e in envelope_log(log) if e.get("type") == "generate"}
    payloads = [chat("midway", stream=True), chat("holdfirst", stream=True), chat("holdfirst")]
    clients = []
    for i in range(1000):
        clients += open_clients(serve.port, 1, payloads[i % 3])
    midway = clients[0::3]
    started, _ = pump(midway, lambda d: b"data:" in d)
    check(all(b"data:" in d for d in started), "mid-stream clients saw their first token")
    opened = lambda: {e["id"] for e in envelope_log(log) if e.get("type") == "generate"} - before  # noqa: E731
    check(settle(lambda: len(opened()) == 1000, 30), "1,000 envelopes open: %d" % len(opened()))
    generated = opened()
    close_all(clients[0::2], reset=True)
    close_all(clients[1::2])
    cancelled = lambda: {e["id"] for e in envelope_log(log) if e.get("type") == "cancel"} & generated  # noqa: E731
    check(settle(lambda: cancelled() == generated, 30),
          "a cancel per open envelope: %d of %d" % (len(cancelled()), len(generated)))
    check(settle(lambda: descriptors_of(pid) <= baseline, 30),
          "descriptors back to baseline: %d, not %d" % (descriptors_of(pid), baseline))
    counts["cancelled"] += 1000


def many_streams_and_idle_connections(serve, counts, base_threads):
    """5,000 one-choice streams all complete; then of 8,392 connections that hold a byte of a
    request line at most 256 stay open, the others cut off with 408; /health answers; the pool
    shrinks back to its base threads."""
    pid = serve.process.pid
    clients = open_clients(serve.port, 5000, chat("hello", stream=True))
    data, _ = pump(clients, lambda d: b"data: [DONE]" in d, timeout=300)
    complete = [d for d in data if d.startswith(b"HTTP/1.1 200") and b"data: [DONE]" in d]
    check(len(complete) == 5000, "5,000 streams complete: %d" % len(complete))
    close_all(clients)
    counts["success"] += 5000
    check(settle(lambda: threads_of(pid) == base_threads, 30),
          "pool back to its base after the streams: %d threads, not %d" % (threads_of(pid), base_threads))

    # Each idle connection holds a byte of a request line, so its thread waits for the rest:
    # at most 256 such header blocks stay open, the oldest beyond them are cut off with 408.
    extra = 200
    idle = open_clients(serve.port, 8192 + extra, b"G", spread=True)
    # The server takes the connections at its own pace: they are read until at most 256 are
    # left open, or a minute has passed.
    replies = {s: b"" for s in idle}
    ended = set()
    deadline = time.time() + 60
    while len(idle) - len(ended) > 256 and time.time() < deadline:
        open_ones = [s for s in idle if s not in ended]
        data, more = pump(open_ones, lambda d: False, timeout=3)
        for s, d in zip(open_ones, data):
            replies[s] += d
        ended |= more
    check(len(idle) - len(ended) <= 256, "header blocks left open: %d" % (len(idle) - len(ended)))
    answered = [replies[s] for s in idle if s in ended and replies[s]]
    check(answered and all(d.startswith(b"HTTP/1.1 408") for d in answered),
          "idle connections cut off with 408: %d of %d" % (sum(d.startswith(b"HTTP/1.1 408") for d in answered),
                                                            len(answered)))
    check(serve.curl("/health") == (200, b"ok"), "health answers past the idle connections")
    close_all(idle)
    check(settle(lambda: threads_of(pid) == base_threads, 30),
          "pool back to its base threads: %d, not %d" % (threads_of(pid), base_threads))


def slow_header_clients(serve, counts):
    """5,000 connections from one address that send their header blocks a byte at a time (and
    reconnect whenever the server drops them) do not keep /health or a normal client from
    being answered, and get nothing but 408; a lone client whose header block takes longer than
    20 s gets 408. The `drop` counts stay apart from the request metrics: no request of
    theirs ever gets read."""
    import threading
    target = ("127.0.0.1", serve.port)
    line = b"GET /health HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"y" * 200 + b"\r\n\r\n"
    stop = threading.Event()
    stats = {"connections": 0, "dropped": 0, "answered": 0, "timed_out": 0}

    def flood():
        selector = selectors.DefaultSelector()
        sent = {}

        def connect():
            s = socket.socket()
            s.bind(("127.0.0.2", 0))
            s.setblocking(False)
            try:
                s.connect(target)
            except BlockingIOError:
                pass
            sent[s] = 0
            selector.register(s, selectors.EVENT_READ)
            stats["connections"] += 1

        for _ in range(5000):
            connect()
        while not stop.is_set():
            for key, _ in selector.select(timeout=0):
                s = key.fileobj
                try:
                    data = s.recv(4096)
                except (BlockingIOError, InterruptedError):
                    continue
                except OSError:
                    data = b""
                if data:
                    stats["answered"] += 1
                    stats["timed_out"] += data.startswith(b"HTTP/1.1 408")
                selector.unregister(s)
                del sent[s]
                s.close()
                stats["dropped"] += 1
                connect()
            for s in list(sent):
                if sent[s] < len(line):
                    try:
                        sent[s] += s.send(line[sent[s]:sent[s] + 1])
                    except (BlockingIOError, InterruptedError):
                        pass
                    except OSError:
                        pass
            time.sleep(0.5)
        for s in sent:
            s.close()
        selector.close()

    thread = threading.Thread(target=flood)
    thread.start()
    try:
        time.sleep(5)
        health = serve.curl("/health")
        code, body = serve.json("/v1/chat/completions", data=json.dumps({"messages": [{"role": "user", "content": "hello"}],
                                                         "chat_template_kwargs": {"enable_thinking": False}}).encode())
        counts["success"] += 1 if code == 200 else 0
    finally:
        stop.set()
        thread.join()
    check(health == (200, b"ok"), "health answered under 5,000 slow clients: %r" % (health,))
    check(code == 200 and body["choices"][0]["message"]["content"] == "Hello world",
          "a chat answered under 5,000 slow clients: %r %r" % (code, body))
    check(stats["connections"] > 5000 and stats["answered"] == stats["timed_out"],
          "slow clients were cut off, with 408 at most: %r" % stats)

    # One slow client alone: its header block runs out of time.
    s = socket.socket()
    s.bind(("127.0.0.3", 0))
    s.connect(target)
    s.settimeout(1)
    got = None
    deadline = time.time() + 60
    sent = 0
    while got is None and time.time() < deadline:
        if sent < len(line):
            try:
                s.send(line[sent:sent + 1])
                sent += 1
            except OSError:
                got = b""
                break
        try:
            got = s.recv(4096)
        except socket.timeout:
            got = None
        except OSError:
            got = b""
    s.close()
    check(got is not None and got.startswith(b"HTTP/1.1 408") and sent < len(line),
          "a header block past its time gets 408: %r after %d bytes" % (got, sent))
    check(settle(lambda: serve.curl("/health") == (200, b"ok"), 30), "health after the slow clients")


def worker_killed_then_sigterm():
    """The worker killed under 500 open streams: each ends with an error event and [DONE] or is
    refused 503 "worker_exited"; health turns 503, then 200 once the worker is back. SIGTERM
    with open streams: each ends "server stopping" and [DONE]; exit status 0."""
    log = tempfile.NamedTemporaryFile(delete=False, suffix=".log").name
    script = {"log": log, "replies": {"*": [{"event": {"type": "delta", "text": "x", "outputTokens": 1}},
                                            {"hold": True}]}}
    serve = Serve(script, "--worker-restart-backoff", "3")
    serve.wait_for("openai_api_ready")
    pid = serve.process.pid
    clients = open_clients(serve.port, 500, chat("midway", stream=True))
    started, _ = pump(clients, lambda d: b"data:" in d)
    check(sum(b"data:" in d for d in started) == 500, "500 streams open")
    workers = children_of(pid)
    os.kill(workers[0], signal.SIGKILL)
    ends, _ = pump(clients, lambda d: b"data: [DONE]" in d)
    wrong = [d for d in ends if b"worker exited" not in d or b"data: [DONE]" not in d]
    check(not wrong, "each stream ends with the worker's error and [DONE]: %d do not, %r" % (len(wrong), wrong[:1]))
    close_all(clients)
    check(settle(lambda: serve.curl("/health")[0] == 503, 5), "health 503 while the worker is gone")
    code, body = serve.json("/v1/chat/completions", data=json.dumps({"messages": [{"role": "user", "content": "x"}]}).encode())
    check(code == 503 and body["error"]["code"] == "worker_exited", "a request meanwhile: %r %r" % (code, body))
    check(settle(lambda: serve.curl("/health") == (200, b"ok"), 30), "health 200 after the restart")

    clients = open_clients(serve.port, 500, chat("midway", stream=True))
    started, _ = pump(clients, lambda d: b"data:" in d)
    check(sum(b"data:" in d for d in started) == 500, "500 streams open on the new worker")
    serve.process.send_signal(signal.SIGTERM)
    ends, _ = pump(clients, lambda d: b"data: [DONE]" in d)
    wrong = [d for d in ends if b"server stopping" not in d or b"data: [DONE]" not in d]
    check(not wrong, "each stream ends 'server stopping' and [DONE]: %d do not, %r" % (len(wrong), wrong[:1]))
    close_all(clients)
    check(serve.process.wait(timeout=60) == 0, "SIGTERM under 500 streams: exit 0")
    os.unlink(log)


def main():
    raise_descriptor_limit()
    folder = tempfile.mkdtemp()
    log = os.path.join(folder, "envelopes.log")
    gate = os.path.join(folder, "gate")
    delta = lambda text: {"event": {"type": "delta", "text": text, "outputTokens": 1}}  # noqa: E731
    done = {"event": {"type": "done", "stopReason": "stop"}}
    script = {"log": log, "replies": {
        "gated": [delta("x"), {"gate": gate}, delta("y"), done],
        "midway": [delta("x"), {"hold": True}],
        "holdfirst": [{"hold": True}],
        "hello": [delta("Hello"), delta(" world"), done]}}
    serve = Serve(script)
    serve.wait_for("openai_api_ready")
    time.sleep(3.5)  # the pool's first threads settle
    base_threads = threads_of(serve.process.pid)
    counts = {"success": 0, "failure": 0, "cancelled": 0}
    for step, arguments in ((held_streams_and_refusals, (serve, log, gate, counts)),
                            (clients_leaving, (serve, log, counts)),
                            (many_streams_and_idle_connections, (serve, counts, base_threads)),
                            (slow_header_clients, (serve, counts))):
        print("--", step.__name__, file=sys.stderr)
        step(*arguments)
    metrics = metrics_of(serve)
    seen = {name: metrics.get("vorn:request_%s_total" % name) for name in counts}
    check(seen == counts, "metrics %r equal the clients' counts %r" % (seen, counts))
    check(serve.stop() == 0, "the loaded server stops")
    print("--", worker_killed_then_sigterm.__name__, file=sys.stderr)
    worker_killed_then_sigterm()
    return outcome()


if __name__ == "__main__":
    sys.exit(main())
