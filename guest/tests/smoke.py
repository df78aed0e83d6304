"""Smoke test of the shipping form: --version, and a --stdio session (hello, stats,
refusals, end of input). Runs the native build and, in the aarch64 build, the static
binary under qemu-aarch64-static."""

import os
import platform
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))
from agentlib import AGENT, Agent, check, eq, finish  # noqa: E402

cross = len(AGENT) > 1  # an emulator runs the program

p = subprocess.run(AGENT + ["--version"], capture_output=True, text=True, timeout=60)
eq((p.returncode, p.stdout), (0, "vorn-guest 0.8.0\n"), "--version")

home = tempfile.mkdtemp(prefix="vorn-guest-smoke-")
a = Agent(["--stdio", "--root", home, "--user", "no-such-user-here"])
hello = a.ask({"op": "hello", "id": 1}, timeout=60)
eq((hello["event"], hello["id"], hello["version"]), ("hello", "1", "0.8.0"), "hello")
eq(hello["arch"], "aarch64" if cross else platform.machine(), "architecture of the build")
stats = a.ask({"op": "stats", "id": "s"}, timeout=60)
check(stats["cpus"] >= 1 and stats["mem_total"] > 0 and stats["disk_total"] > 0, f"stats: {stats}")
eq(a.ask({"op": "nope"}, timeout=60)["message"], 'unknown op "nope"', "unknown op")
eq(a.ask(b'{"op":\n', timeout=60)["message"], "not JSON: EOF while parsing a value at line 1 column 6", "not JSON")
if os.geteuid() == 0:
    eq(a.ask({"op": "exec", "id": "e", "cmd": "true"}, timeout=60)["message"],
       "the no-such-user-here user is missing; reset the computer", "refused identity")
a.send(b'{"op":"hello","id":"end"}')
eq(a.close(60), 0, "exit status at the end of input")
eq(a.next(5)["id"], "end", "last line served")
os.rmdir(home)
finish()
