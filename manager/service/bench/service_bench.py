"""Service figures (not a test): how late the supervisor relays a signal to the engine, what an
idle supervisor costs, how long `vorn-ai status` takes against a ready engine, one pass of the
load progress among 2,000 processes, and how fast the node agent answers a discovery query.

  VORN_AI=build/release/manager/vorn-ai \
  PROGRESS_BENCH=build/release/manager/service/bench/progress_bench \
  python3 manager/service/bench/service_bench.py [idle seconds, default 60]
"""
import json
import os
import socket
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
import service_test as st  # noqa: E402

VORN_AI = os.environ["VORN_AI"]


def serve(h, port):
    p = subprocess.Popen([VORN_AI, "serve", "--prepared"], stdin=subprocess.PIPE,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=h.env())
    service = {"model": "m1", "format": "standard", "port": port, "public": False}
    p.stdin.write(st.plan(h, [os.path.join(h.engine, "vorn-engine"), "serve", "--port", str(port)],
                          service=service).encode())
    p.stdin.close()
    st.wait_for(lambda: any("signal" not in r and "argv" in r for r in h.records())
                and "service" in h.state())
    time.sleep(0.3)  # the engine's handlers are in place
    return p


def relay_latency(root, samples):
    delays = []
    for i in range(samples):
        h = st.Home(tempfile.mkdtemp(dir=root), behaviour={})
        p = serve(h, st.free_port())
        sent = time.monotonic()
        p.send_signal(signal.SIGINT)
        p.wait(timeout=10)
        got = [r["t"] for r in h.records() if "signal" in r]
        delays.append((got[0] - sent) * 1000)
    delays.sort()
    return delays


def idle_cpu(root, seconds):
    h = st.Home(tempfile.mkdtemp(dir=root), behaviour={})
    p = serve(h, st.free_port())

    def cpu():
        # schedstat counts the nanoseconds on a CPU exactly; utime and stime in stat are
        # sampled at the clock tick, too coarse for a process that runs microseconds a pass.
        with open(f"/proc/{p.pid}/schedstat") as f:
            return int(f.read().split()[0]) / 1e9

    c0, t0 = cpu(), time.monotonic()
    time.sleep(seconds)
    c1, t1 = cpu(), time.monotonic()
    p.send_signal(signal.SIGTERM)
    p.wait(timeout=10)
    return 100 * (c1 - c0) / (t1 - t0)


def status_time(root, samples):
    h = st.Home(tempfile.mkdtemp(dir=root), behaviour={})
    port = st.free_port()
    p = serve(h, port)
    times = []
    for _ in range(samples):
        t = time.monotonic()
        out = subprocess.run([VORN_AI, "status"], capture_output=True, env=h.env()).stdout.decode()
        times.append((time.monotonic() - t) * 1000)
        assert ": ready at" in out, out
    p.send_signal(signal.SIGTERM)
    p.wait(timeout=10)
    return sorted(times)


def startup_time(samples):
    times = []
    for _ in range(samples):
        t = time.monotonic()
        subprocess.run([VORN_AI, "--version"], capture_output=True, check=True)
        times.append((time.monotonic() - t) * 1000)
    return sorted(times)


def discovery_answers(root, samples):
    """Round trips of a 512-byte query to a running `vorn-ai node run` on loopback. The agent
    takes 5 queries a second from one source and 50 in all, so the queries come from ten
    loopback addresses, 45 a second."""
    home = tempfile.mkdtemp(dir=root)
    udp, tcp = st.free_port(), st.free_port()
    env = dict(os.environ, HOME=home, VORN_HOME=home, VORN_AI_CLUSTER="1",
               VORN_NODE_PORT=str(udp), VORN_CLUSTER_PORT=str(tcp))
    agent = subprocess.Popen([VORN_AI, "node", "run"], env=env, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    socks = []
    try:
        for i in range(10):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind((f"127.0.0.{i + 2}", 0))
            s.settimeout(2.0)
            socks.append(s)

        def query(s, n):
            body = {"vorn": "discover", "v": 1, "nonce": f"bench-nonce-{n:08d}", "pad": ""}
            bare = len(json.dumps(body, separators=(",", ":")))
            body["pad"] = "0" * (512 - bare)
            data = json.dumps(body, separators=(",", ":")).encode()
            t = time.monotonic()
            s.sendto(data, ("127.0.0.1", udp))
            try:
                s.recvfrom(65536)
            except socket.timeout:
                return None
            return (time.monotonic() - t) * 1000

        st.wait_for(lambda: query(socks[0], 0) is not None, 20)
        time.sleep(1.1)
        times, lost, n = [], 0, 1
        while len(times) + lost < samples:
            second = time.monotonic()
            for i in range(45):
                got = query(socks[i % 10], n)
                n += 1
                if got is None:
                    lost += 1
                else:
                    times.append(got)
            time.sleep(max(0.0, 1.05 - (time.monotonic() - second)))
        return sorted(times), lost
    finally:
        for s in socks:
            s.close()
        agent.send_signal(signal.SIGTERM)
        agent.wait(timeout=10)


def main():
    root = tempfile.mkdtemp(prefix="svc-bench-")
    try:
        d = relay_latency(root, 30)
        print(f"relay SIGINT -> engine: median {statistics.median(d):.1f} ms, "
              f"p99 {d[min(len(d) - 1, int(len(d) * 0.99))]:.1f} ms, max {d[-1]:.1f} ms (goal p99 <= 110 ms)")
        idle = float(sys.argv[1]) if len(sys.argv) > 1 else 60
        print(f"idle supervisor over {idle:.0f} s: {idle_cpu(root, idle):.3f} % of a core "
              f"(goal <= 0.1 %)")
        s = status_time(root, 30)
        base = startup_time(30)
        print(f"`vorn-ai status` (ready), whole process: median {statistics.median(s):.1f} ms, "
              f"max {s[-1]:.1f} ms; the program's start alone (`--version`): median "
              f"{statistics.median(base):.1f} ms; the status itself: about "
              f"{statistics.median(s) - statistics.median(base):.1f} ms (goal <= 10 ms)")
        progress = os.environ.get("PROGRESS_BENCH")
        if progress:
            sys.stdout.flush()
            subprocess.run([progress, "2000", "50"], check=True)
        a, lost = discovery_answers(root, 450)
        print(f"discovery answer (query to answer on loopback): median "
              f"{statistics.median(a):.3f} ms, p99 {a[min(len(a) - 1, int(len(a) * 0.99))]:.3f} ms, "
              f"max {a[-1]:.3f} ms, {lost} unanswered of {len(a) + lost} (goal p99 <= 1 ms)")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
