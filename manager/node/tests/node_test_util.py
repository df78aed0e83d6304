"""What the node suites share: failing with a message, free loopback ports, and telling a
process of the test's own from one that reused its pid."""

import socket


def check(condition, message):
    if not condition:
        raise SystemExit("FAIL: " + message)


def free_port(kind):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def runs_from(pid, root):
    """The process still runs a program of the test's folder `root` (a reused pid is left alone)."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return pid > 1 and root.encode() in f.read()
    except OSError:
        return False


def has_home(pid, home):
    """The process runs with VORN_HOME set to the test's `home` (the agent: its program lives in
    the build folder, so its command line does not name the test's folder)."""
    try:
        with open(f"/proc/{pid}/environ", "rb") as f:
            return pid > 1 and ("VORN_HOME=" + home).encode() in f.read().split(b"\0")
    except OSError:
        return False
