"""get_bytes of a 64 MiB file over HTTPS on loopback against `curl -so /dev/null` of the same
URL in the same run. The server is `openssl s_server -WWW` with a certificate authority made
for the run; the client is the manager's HTTP probe (build/release/manager/tests).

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
RUNS = 3


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def best_of(args, env):
    times = []
    for _ in range(RUNS):
        start = time.perf_counter()
        subprocess.run(args, check=True, env=env, stdout=subprocess.DEVNULL)
        times.append(time.perf_counter() - start)
    return min(times)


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
            ours = best_of([probe, "bytes", url, str(SIZE), "600"], env)
            curl = best_of(["curl", "-so", "/dev/null", "--cacert", os.path.join(d, "ca.pem"), url], env)
        finally:
            server.kill()
            server.wait()
    mb = SIZE / 1e6
    print(f"get_bytes: {mb / ours:.0f} MB/s; curl: {mb / curl:.0f} MB/s; ratio {curl / ours:.2f}")


if __name__ == "__main__":
    main()
