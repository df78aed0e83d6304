"""With the system's random source failing (a preloaded getrandom), nothing reaches a listener:
the search stops with its failure text and the channel refuses to start.

Usage: random_failure_test.py SHIM DISCOVERY_PROBE CHANNEL_PROBE
"""
import os
import socket
import subprocess
import sys
import tempfile


def check(condition, message):
    if not condition:
        raise SystemExit("FAIL: " + message)


def main():
    shim, discovery_probe, channel_probe = sys.argv[1:4]
    env = dict(os.environ, LD_PRELOAD=shim)

    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind(("127.0.0.1", 0))
    udp.settimeout(0.5)
    out = subprocess.run([discovery_probe, "search", "500", "127.0.0.1:%d" % udp.getsockname()[1]],
                         capture_output=True, text=True, env=env, timeout=20).stdout.strip()
    check(out.startswith("failure the system's random source: Input/output error"), out)
    try:
        udp.recvfrom(65536)
        raise SystemExit("FAIL: a query went out without a nonce")
    except socket.timeout:
        pass

    with tempfile.TemporaryDirectory() as home:
        # The key is made first, with a working source; only the connection's keys fail.
        subprocess.run([channel_probe, "connect", home, "1", "control"], capture_output=True, timeout=20)
        tcp = socket.socket()
        tcp.bind(("127.0.0.1", 0))
        tcp.listen(1)
        proc = subprocess.Popen([channel_probe, "connect", home, str(tcp.getsockname()[1]), "control"],
                                stdout=subprocess.PIPE, text=True, env=env)
        conn, _ = tcp.accept()
        conn.settimeout(10)
        check(conn.recv(1) == b"", "no byte of a greeting")
        out = proc.communicate(timeout=20)[0].strip()
        check(out == "failure cannot make a session key", out)
    print("a failing random source sends nothing")


if __name__ == "__main__":
    main()
