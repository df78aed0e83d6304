"""get_bytes of a 64 MiB file over HTTPS on loopback against `curl -so /dev/null` of the same
URL in the same run, and against curl writing into a file in memory (/dev/shm): get_bytes
must hold the 64 MiB, and on some virtual machines first touches of fresh memory cost as
much as the transfer, which /dev/null never pays. The server is `openssl s_server -WWW`
(which announces no length) with a certificate authority made for the run; the client is
the manager's HTTP probe (build/release/manager/tests). The runs alternate; the best of each
is told.

    /usr/bin/python3 manager/bench/http_bench.py build/release/manager/tests/vorn_ai_http_probe
"""
import os
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import site_test  # noqa: E402  (its certificate authority maker)

SIZE = 64 << 20
RUNS = 5


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def timed(args, env):
    start = time.perf_counter()
    subprocess.run(args, check=True, env=env, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def main():
    probe = sys.argv[1]
    with tempfile.TemporaryDirectory() as d:
        site_test.make_ca(d, hosts=("127.0.0.1",))
        with open(os.path.join(d, "blob"), "wb") as f:
            f.write(os.urandom(SIZE))
        port = free_port()
        server = subprocess.Popen(["openssl", "s_server", "-accept", f"127.0.0.1:{port}", "-cert",
                                   "site.pem", "-key", "site.key", "-WWW", "-quiet"], cwd=d,
                                  stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        try:
            time.sleep(0.5)
            url = f"https://127.0.0.1:{port}/blob"
            env = dict(os.environ, SSL_CERT_FILE=os.path.join(d, "ca.pem"), VORN_MIRROR="-",
                       VORN_TEST_BUNDLES="", VORN_HOME=d)
            curl = ["curl", "-s", "--cacert", os.path.join(d, "ca.pem"), url, "-o"]
            place = "/dev/shm" if os.path.isdir("/dev/shm") else d
            kept = os.path.join(place, f"http-bench-{os.getpid()}")
            times = {"ours": [], "null": [], "kept": []}
            for _ in range(RUNS):
                times["ours"].append(timed([probe, "bytes", url, str(SIZE), "600"], env))
                times["null"].append(timed(curl + ["/dev/null"], env))
                times["kept"].append(timed(curl + [kept], env))
                os.unlink(kept)
        finally:
            server.kill()
            server.wait()
    ours, null, in_memory = (min(times[k]) for k in ("ours", "null", "kept"))
    mb = SIZE / 1e6
    print(f"get_bytes: {mb / ours:.0f} MB/s; curl -o /dev/null: {mb / null:.0f} MB/s "
          f"(ratio {null / ours:.2f}); curl -o {place}: {mb / in_memory:.0f} MB/s "
          f"(ratio {in_memory / ours:.2f})")


if __name__ == "__main__":
    main()
