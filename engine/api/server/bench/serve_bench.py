#!/usr/bin/python3
"""Streaming overhead of the serving side (a benchmark, not a test): `vorn-engine-fake serve`
streams deltas whose text is the wall-clock time at which the scripted worker wrote them; the
client takes the time each one arrives. Reports the added latency per streamed token (p50,
p99) at 1, 64 and 512 concurrent streams (SERVE_BENCH_STREAMS overrides the list), once as the
client reads it and once as the kernel received it on the client's socket (the server's part
alone, without the client's lateness in reading), and the serving process's CPU time per token, also without the CPU its idle loop spends anyway, and
its threads' context switches per token (a figure the machine's load hardly changes).
One event loop takes every stream's bytes as they come and reads the events afterwards, so the
client adds little of its own; its share of a processor is reported (near 1 it is the
bottleneck). The scripted worker fills in each stamp just before the write that carries it. Then `wrk` posts
non-streamed chat requests (a two-event answer) over 256 connections and reports requests per
second and latency percentiles (SERVE_BENCH_WRK_SECONDS, default 10; 0 or no wrk skips it).
Last, /health on a fresh connection each time while 4,096 streams are held open (the most the
server holds; SERVE_BENCH_HELD overrides, 0 skips): its latency p50, p99 and worst.
SERVE_BENCH_SERVER_CPUS (a taskset list) runs the server on other processors than the client;
SERVE_BENCH_LIMITS passes the fake's test limits (VORN_FAKE_LIMITS).
Usage: serve_bench.py FAKE [TOKENS_PER_STREAM]"""

import json
import os
import re
import selectors
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

FAKE = sys.argv[1]
# Receive times that the kernel stamps on each socket's data as it arrives (struct timespec):
# the latency "at socket" leaves out how late this client gets round to reading a stream.
SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)
ANCILLARY = socket.CMSG_SPACE(16)


def kernel_ms(ancillary):
    """The kernel's receive time of the data just read (of its last segment), in ms; None without it."""
    for level, kind, data in ancillary:
        if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS and len(data) >= 16:
            seconds, nanos = struct.unpack("qq", data[:16])
            return seconds * 1000 + nanos / 1e6
    return None
TOKENS = int(sys.argv[2]) if len(sys.argv) > 2 else 100


def start(streams, script=None):
    script = script or {"ready": {"slots": streams},
                        "replies": {"*": [{"stamp": True, "afterMs": 5}] * TOKENS
                                    + [{"event": {"type": "done", "stopReason": "stop"}}]}}
    errors = tempfile.NamedTemporaryFile("w+", delete=False)
    env = {k: v for k, v in os.environ.items() if not k.startswith(("INFERENCE_", "VORN_FAKE"))}
    env["VORN_FAKE_SCRIPT"] = json.dumps(script)
    # SERVE_BENCH_LIMITS: the fake's test limits (for example {"streamWriters": 2}).
    if os.environ.get("SERVE_BENCH_LIMITS"):
        env["VORN_FAKE_LIMITS"] = os.environ["SERVE_BENCH_LIMITS"]
    # SERVE_BENCH_SERVER_CPUS pins the server (and its worker) apart from this client.
    cpus = os.environ.get("SERVE_BENCH_SERVER_CPUS")
    pin = ["taskset", "-c", cpus] if cpus else []
    process = subprocess.Popen(pin + [FAKE, "serve", "--port", "0"], stderr=errors, env=env)
    deadline = time.time() + 10
    port = None
    ready = False
    while time.time() < deadline and not ready:
        time.sleep(0.05)
        errors.seek(0)
        for line in errors:
            status = json.loads(line) if line.startswith("{") else {}
            if "openai_api" in status:
                port = int(status["openai_api"].rsplit(":", 1)[1].split("/")[0])
            ready = ready or "openai_api_ready" in status
    return process, port, errors.name


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def switches(pid):
    """Context switches of all the process's threads so far (voluntary and not): each is a
    thread that went to sleep or was put aside, the cost a streamed event should not carry."""
    total = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/status" % (pid, task)) as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def run(streams):
    process, port, errors = start(streams)
    body = json.dumps({"messages": [{"role": "user", "content": "go"}], "stream": True,
                       "max_tokens": TOKENS + 1, "chat_template_kwargs": {"enable_thinking": False}}).encode()
    request = (b"POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
               b"Content-Length: %d\r\n\r\n" % len(body) + body)
    selector = selectors.DefaultSelector()
    buffers = {}
    latencies = []
    # The serving loop's own polling costs CPU while idle; it is measured first and taken off.
    idle_start = cpu_seconds(process.pid)
    time.sleep(2)
    idle_rate = (cpu_seconds(process.pid) - idle_start) / 2
    cpu_before = cpu_seconds(process.pid)
    switches_before = switches(process.pid)
    client_before = time.process_time()
    started = time.time()
    for _ in range(streams):
        s = socket.create_connection(("127.0.0.1", port))
        s.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        s.sendall(request)
        s.setblocking(False)
        selector.register(s, selectors.EVENT_READ)
        buffers[s] = b""
    # While streams run, the loop only takes the bytes and their arrival time; the events are
    # read afterwards, so that the client's own parsing delays no later arrival.
    received = {s: [] for s in buffers}
    open_streams = streams
    while open_streams:
        for key, _ in selector.select(timeout=30):
            s = key.fileobj
            data, ancillary, _, _ = s.recvmsg(1 << 16, ANCILLARY)
            received[s].append((time.time() * 1000, kernel_ms(ancillary), data))
            tail = buffers[s][-16:] + data
            buffers[s] = tail
            if not data or b"data: [DONE]" in tail:
                selector.unregister(s)
                s.close()
                open_streams -= 1
    # The client's own share of a processor while the streams ran: near 1 it would be the
    # bottleneck, and its lateness would count as the server's.
    client_share = (time.process_time() - client_before) / max(time.time() - started, 1e-9)
    socket_latencies = []
    for pieces in received.values():
        pending = b""
        for arrived, queued, data in pieces:
            pending += data
            for piece in pending.split(b"\n")[:-1]:
                if piece.startswith(b"data: {"):
                    for choice in json.loads(piece[6:]).get("choices", []):
                        content = choice.get("delta", {}).get("content") or ""
                        for stamp in content.split():
                            latencies.append(arrived - float(stamp))
                            if queued is not None:
                                socket_latencies.append(queued - float(stamp))
            pending = pending[pending.rfind(b"\n") + 1:]
    cpu = cpu_seconds(process.pid) - cpu_before
    switched = switches(process.pid) - switches_before
    net = max(0.0, cpu - idle_rate * (time.time() - started))
    process.terminate()
    process.wait()
    os.unlink(errors)
    count = len(latencies)
    pick = lambda values, q: sorted(values)[min(len(values) - 1, int(q * len(values)))] if values else float("nan")  # noqa: E731
    return (count, pick(latencies, 0.5), pick(latencies, 0.99), pick(socket_latencies, 0.5),
            pick(socket_latencies, 0.99), cpu / max(count, 1) * 1e6, net / max(count, 1) * 1e6, idle_rate,
            client_share, switched / max(count, 1))


WRK_SCRIPT = """
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"messages": [{"role": "user", "content": "hi"}], "max_tokens": 4}'
"""


def run_wrk(connections=256):
    """Requests per second, latency p50/p99 (ms) and non-2xx replies of wrk's run."""
    seconds = int(os.environ.get("SERVE_BENCH_WRK_SECONDS", "10"))
    script = {"ready": {"slots": connections},
              "replies": {"*": [{"event": {"type": "delta", "text": "ok", "outputTokens": 1}},
                                {"event": {"type": "done", "stopReason": "stop"}}]}}
    process, port, errors = start(connections, script)
    with tempfile.NamedTemporaryFile("w", suffix=".lua", delete=False) as lua:
        lua.write(WRK_SCRIPT)
    result = subprocess.run(["wrk", "-t2", "-c%d" % connections, "-d%ds" % seconds, "--latency", "-s", lua.name,
                             "http://127.0.0.1:%d/v1/chat/completions" % port], capture_output=True, text=True)
    process.terminate()
    process.wait()
    os.unlink(errors)
    os.unlink(lua.name)
    out = result.stdout
    found = re.search(r"Requests/sec:\s+([0-9.]+)", out)
    if found is None:
        raise SystemExit("wrk gave no figures: " + (result.stderr.strip() or out.strip()))
    rate = float(found.group(1))

    def percentile(name):
        found = re.search(r"^\s+%s\s+([0-9.]+)(us|ms|s)\s*$" % name, out, re.M)
        scale = {"us": 0.001, "ms": 1.0, "s": 1000.0}[found.group(2)]
        return float(found.group(1)) * scale

    bad = re.search(r"Non-2xx or 3xx responses:\s+([0-9]+)", out)
    socket_errors = re.search(r"Socket errors:.*", out)
    return rate, percentile("50%"), percentile("99%"), int(bad.group(1)) if bad else 0, \
        socket_errors.group(0) if socket_errors else "no socket errors"


def run_held_health(streams, probes=300):
    """/health latency (p50, p99, worst, in ms) while `streams` streams are held open, and how
    many of the streams were admitted."""
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    script = {"ready": {"slots": 64},
              "replies": {"*": [{"event": {"type": "delta", "text": "x", "outputTokens": 1}}, {"hold": True}]}}
    process, port, errors = start(64, script)
    body = json.dumps({"messages": [{"role": "user", "content": "go"}], "stream": True}).encode()
    request = (b"POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
               b"Content-Length: %d\r\n\r\n" % len(body) + body)
    selector = selectors.DefaultSelector()
    clients = []
    for _ in range(streams):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(request)
        s.setblocking(False)
        selector.register(s, selectors.EVENT_READ)
        clients.append(s)
    waiting, admitted = set(clients), 0
    deadline = time.time() + 300
    while waiting and time.time() < deadline:
        for key, _ in selector.select(timeout=1):
            s = key.fileobj
            data = s.recv(65536)
            admitted += data.startswith(b"HTTP/1.1 200")
            waiting.discard(s)
            selector.unregister(s)
    times = []
    for _ in range(probes):
        start_time = time.perf_counter()
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
                s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                while s.recv(65536):
                    pass
        except socket.timeout:
            # No answer in 30 s: the figure is that, and probing further would only wait again.
            times.append(30000.0)
            break
        times.append((time.perf_counter() - start_time) * 1000)
        time.sleep(0.01)
    for s in clients:
        s.close()
    process.terminate()
    process.wait()
    os.unlink(errors)
    ordered = sorted(times)
    return admitted, ordered[len(ordered) // 2], ordered[min(len(ordered) - 1, int(0.99 * len(ordered)))], ordered[-1]


def main():
    print("streams  tokens   p50 ms   p99 ms   at socket: p50 ms   p99 ms   serve CPU us/token (less idle)"
          "   idle CPU share   client CPU share   switches/token")
    for streams in [int(v) for v in os.environ.get("SERVE_BENCH_STREAMS", "1,64,512").split(",")]:
        count, p50, p99, sp50, sp99, cpu, net, idle, client, switched = run(streams)
        print("%7d %7d %8.3f %8.3f %19.3f %8.3f %12.1f (%8.1f) %14.3f %18.3f %16.2f"
              % (streams, count, p50, p99, sp50, sp99, cpu, net, idle, client, switched))
    if shutil.which("wrk") is None:
        print("wrk: not installed, skipped")
    elif int(os.environ.get("SERVE_BENCH_WRK_SECONDS", "10")) <= 0:
        print("wrk: skipped (SERVE_BENCH_WRK_SECONDS)")
    else:
        rate, p50, p99, bad, socket_errors = run_wrk()
        print("wrk POST /v1/chat/completions, 256 connections: %.0f requests/s, p50 %.2f ms, p99 %.2f ms, "
              "%d non-2xx, %s" % (rate, p50, p99, bad, socket_errors))
    held = int(os.environ.get("SERVE_BENCH_HELD", "4096"))
    if held > 0:
        admitted, p50, p99, worst = run_held_health(held)
        print("/health while %d of %d streams are held: p50 %.2f ms, p99 %.2f ms, worst %.2f ms"
              % (admitted, held, p50, p99, worst))
    return 0


if __name__ == "__main__":
    sys.exit(main())
