"""The agent protocol through --stdio: command line, request checking, line handling,
file operations, statistics, and the console port (a pseudo terminal) with power-off
inside a PID and mount namespace of the test's own."""

import base64
import ctypes
import json
import os
import pty
import select
import shutil
import stat
import subprocess
import sys
import tempfile
import threading
import time
import tty

sys.path.insert(0, os.path.dirname(__file__))
from agentlib import AGENT, Agent, TestUser, check, eq, finish  # noqa: E402


def cli(args):
    p = subprocess.run(AGENT + args, capture_output=True, stdin=subprocess.DEVNULL, timeout=30)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


USAGE = "Usage: vorn-guest [--port DEVICE | --stdio] [--root DIR] [--user NAME] [--max-procs N] [--version]\n"


def test_command_line():
    eq(cli(["--version"]), (0, "vorn-guest 0.8.0\n", ""), "--version")
    eq(cli(["--help"]), (0, USAGE, ""), "--help")
    eq(cli(["-h", "--bogus"]), (0, USAGE, ""), "-h before an unknown argument")
    eq(cli(["--bogus", "--help"]), (2, "", 'vorn-guest: unknown argument "--bogus"\n'), "unknown first")
    eq(cli([b"--\xff".decode("utf-8", "surrogateescape")])[2], 'vorn-guest: unknown argument "--\\xFF"\n',
       "argument that is not UTF-8")
    eq(cli(["--stdio", "--port", "/dev/null"]), (2, "", "vorn-guest: --port and --stdio do not go together\n"),
       "--port with --stdio")
    for bad in (["0"], ["-1"], ["5x"], [""], []):
        eq(cli(["--max-procs"] + bad)[::2], (2, "vorn-guest: --max-procs needs a number of processes\n"),
           f"--max-procs {bad}")
    eq(cli(["--port"])[2], "vorn-guest: --port needs a device path\n", "--port without value")
    eq(cli(["--root"])[2], "vorn-guest: --root needs a folder\n", "--root without value")
    eq(cli(["--user"])[2], "vorn-guest: --user needs a user name\n", "--user without value")
    eq(cli(["--max-procs", "+7", "--stdio"])[0], 0, "--max-procs +7 is accepted")


def test_dispatch_table(home):
    a = Agent(["--stdio", "--root", home])
    cases = [
        ({"op": "hello", "id": 1.5}, {"id": "1.5"}),
        (b'{"op":"hello","id":true}\n', {"event": "error", "message": "id must be a string"}),
        (b"[1]\n", {"event": "error", "message": "a request is a JSON object"}),
        (b'{"op":"hello"} x\n', {"event": "error", "message": "not JSON: trailing characters at line 1 column 16"}),
        (b'{"op":\n', {"event": "error", "message": "not JSON: EOF while parsing a value at line 1 column 6"}),
        (b'{"op":"hello",}\r\n', {"event": "error", "message": "not JSON: trailing comma at line 1 column 15"}),
        (b"[" * 128 + b"\n", {"event": "error", "message": "not JSON: recursion limit exceeded at line 1 column 128"}),
        ({"id": "a"}, {"event": "error", "id": "a", "message": "the request has no op"}),
        ({"id": 3, "op": None}, {"event": "error", "id": "3", "message": "op must be a string"}),
        ({"op": "ju\"mp"}, {"event": "error", "message": 'unknown op "ju\\"mp"'}),
        ({"op": "exec", "cmd": "true"}, {"event": "error", "message": "exec needs an id"}),
        ({"op": "exec", "id": "", "cmd": "true"}, {"event": "error", "id": "", "message": "exec needs an id"}),
        ({"op": "exec", "id": "e", "cmd": ""}, {"event": "error", "id": "e", "message": "cmd is required"}),
        ({"op": "exec", "id": "e", "cmd": "a\u0000b"}, {"message": "cmd contains a NUL character"}),
        ({"op": "exec", "id": "e", "cmd": 5}, {"message": "cmd must be a string"}),
        ({"op": "exec", "id": "e", "cmd": "x", "timeout_s": 0}, {"message": "timeout_s must be a positive number of seconds"}),
        ({"op": "exec", "id": "e", "cmd": "x", "timeout_s": -1}, {"message": "timeout_s must be a positive number of seconds"}),
        ({"op": "exec", "id": "e", "cmd": "x", "timeout_s": "5"}, {"message": "timeout_s must be a number"}),
        ({"op": "exec", "id": "e", "cmd": "x", "env": []}, {"message": "env must be an object of strings"}),
        ({"op": "exec", "id": "e", "cmd": "x", "env": {"PATH": "/x"}},
         {"message": "env PATH cannot be set for a command: it changes how programs are loaded or how the shell starts"}),
        ({"op": "exec", "id": "e", "cmd": "x", "env": {"LD_PRELOAD": "/x"}},
         {"message": "env LD_PRELOAD cannot be set for a command: it changes how programs are loaded or how the shell starts"}),
        ({"op": "exec", "id": "e", "cmd": "x", "env": {"A=B": "1"}}, {"message": 'env name "A=B" is not valid'}),
        ({"op": "exec", "id": "e", "cmd": "x", "env": {"A": None}}, {"message": "env A must be a string"}),
        ({"op": "exec", "id": "e", "cmd": "x", "exclusive": 1}, {"message": "exclusive must be true or false"}),
        ({"op": "read_file", "id": "r", "path": "x", "max": 1.0}, {"message": "max must be a whole number of bytes"}),
        ({"op": "read_file", "id": "r", "path": "x", "max": -1}, {"message": "max must be a whole number of bytes"}),
        ({"op": "read_file", "id": "r", "path": "x", "max": "1"}, {"message": "max must be a number"}),
        ({"op": "read_file", "id": "r"}, {"message": "path is required"}),
        ({"op": "write_file", "id": "w", "path": "x"}, {"message": "data_b64 is required"}),
        ({"op": "write_file", "id": "w", "path": "x", "data_b64": "QQ="}, {"message": "data_b64 is not base64: Invalid padding"}),
        ({"op": "write_file", "id": "w", "path": "x", "data_b64": "QR"},
         {"message": "data_b64 is not base64: Invalid last symbol 82, offset 1."}),
        ({"op": "write_file", "id": "w", "path": "x", "data_b64": "QQ", "mode": 512},
         {"message": "mode must be permission bits from 0 to 0o777 (511)"}),
        ({"op": "write_file", "id": "w", "path": "x", "data_b64": "QQ", "mode": "7"}, {"message": "mode must be a number"}),
        ({"op": "kill", "id": "k"}, {"event": "error", "id": "k", "op": "kill", "message": 'no running command with id "k"'}),
        ({"op": "poweroff", "id": "p"},
         {"event": "error", "id": "p", "op": "poweroff", "message": "poweroff is off in --stdio / --root mode"}),
    ]
    for req, want in cases:
        ev = a.ask(req)
        for k, v in want.items():
            eq(ev.get(k), v, f"{req!r} member {k}")
        if "op" not in want:
            check("op" not in ev, f"{req!r}: refusal before acceptance carries no op: {ev}")
    # Blank lines give nothing; then a request split over writes and two in one write.
    a.send(b"\r\n\n \t \r\n")
    a.send(b'{"op":"hel')
    time.sleep(0.1)
    a.send(b'lo","id":"s"}\n{"op":"hello","id":"t"}\n')
    eq(a.next()["id"], "s", "split request")
    eq(a.next()["id"], "t", "second request of one write")
    # The events are compact and their members sorted.
    for raw in a.raw:
        obj = json.loads(raw)
        eq(raw.decode(), json.dumps(obj, separators=(",", ":"), sort_keys=True, ensure_ascii=False) + "\n",
           "event line form")
    a.send(b'{"op":"hello","id":"last"}')  # no newline: served at the end of input
    eq(a.close(), 0, "exit status at the end of input")
    eq(a.next()["id"], "last", "last line without newline")


def test_long_line(home):
    a = Agent(["--stdio", "--root", home])
    chunk = b"x" * 1000000
    for _ in range(70):
        a.send(chunk)
    a.send(b'\n{"op":"hello","id":"after"}\n')
    ev = a.next(30)
    eq(ev, {"event": "error", "message": "a request line is longer than 67108864 bytes: dropped"}, "over-long line")
    eq(a.next(30)["id"], "after", "next line after the dropped one")
    # The dropped line's buffer is given back: the agent does not keep its 64 MiB and more.
    rss = resident_kib(a.proc.pid)
    check(rss < 32 * 1024, f"resident after a dropped line: {rss} KiB")
    a.close()


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def test_deep_paths(home, user):
    """Missing folders are made along the walk: deep paths answer at once, deeper than the
    component cap are refused at once, and the file worker stays free for the next request."""
    os.makedirs(f"{home}/work")
    os.chown(home, user.uid, user.gid)
    os.chown(f"{home}/work", user.uid, user.gid)
    a = Agent(["--stdio", "--root", home, "--user", user.name])
    w = a.ask({"op": "write_file", "id": "d1", "path": "d/" * 1000 + "f", "data_b64": "QQ"}, 20)
    eq((w["event"], w.get("size")), ("written", 1), "1,000 levels written")
    eq(w["path"], f"{home}/work/" + "d/" * 1000 + "f", "1,000 levels path")
    r = a.ask({"op": "read_file", "id": "r1", "path": "d/" * 1000 + "f"}, 20)
    eq(r.get("data_b64"), "QQ==", "1,000 levels read back")
    deep = "e/" * 3000 + "f"
    e = a.ask({"op": "write_file", "id": "d2", "path": deep, "data_b64": "QQ"}, 20)
    eq(e, {"event": "error", "id": "d2", "op": "write_file",
           "message": f"{deep}: more than 2048 path components"}, "3,000 levels refused")
    check(not os.path.exists(f"{home}/work/e"), "nothing made for a refused path")
    eq(a.ask({"op": "hello", "id": "h"}, 20)["id"], "h", "the agent answers after deep paths")
    a.close()
    # Deeper than Python's own tree removal reaches.
    subprocess.run(["rm", "-rf", f"{home}/work/d"], check=True)


def test_stdin_released_at_its_end(home, user):
    """When standard input ends, the agent lets go of it even while work is still running."""
    os.makedirs(f"{home}/work", exist_ok=True)
    os.chown(home, user.uid, user.gid)
    os.chown(f"{home}/work", user.uid, user.gid)
    flag = f"{home}/work/go-on"
    a = Agent(["--stdio", "--root", home, "--user", user.name])
    # The command runs until the test lets it end, so the agent is still busy however slowly
    # it reacts to the end of its input on a loaded machine.
    a.send({"op": "exec", "id": "c", "cmd": f"echo go; while [ ! -e {flag} ]; do sleep 0.05; done"})
    a.until(lambda e: e.get("id") == "c" and e["event"] == "out", 10)
    a.proc.stdin.close()

    def stdin_target():
        try:
            return os.readlink(f"/proc/{a.proc.pid}/fd/0")
        except FileNotFoundError:
            return "closed"

    end = time.time() + 30
    while stdin_target().startswith("pipe:") and time.time() < end:
        time.sleep(0.05)
    target = stdin_target()
    check(a.proc.poll() is None, "the agent waits for its running command")
    check(not target.startswith("pipe:"), f"stdin still held: {target}")
    open(flag, "w").close()
    a.proc.wait(30)


def test_hello_and_stats(home):
    a = Agent(["--stdio", "--root", home, "--user", "nobody-here"])
    hello = a.ask({"op": "hello", "id": 7})
    eq(hello["id"], "7", "hello id from a number")
    eq(hello["user"], None, "refused identity has no user")
    eq(hello["problem"], "the nobody-here user is missing; reset the computer", "problem text")
    eq(hello["kernel"], os.uname().release, "kernel")
    eq(hello["arch"], os.uname().machine, "arch of the build")
    eq(hello["version"], "0.8.0", "version")
    def free_b():
        return subprocess.run(["free", "-b"], capture_output=True, text=True).stdout.split("\n")[1].split()

    def df_b():
        out = subprocess.run(["df", "-B1", "--output=size,avail", "/"], capture_output=True, text=True).stdout
        return out.split("\n")[1].split()

    def bracket(got, before, after):
        return min(before, after) - (64 << 20) <= got <= max(before, after) + (64 << 20)

    # Other programs move the available memory and the free disk space while we look, so
    # the agent's figures are bracketed by free -b and df -B1 read just before and just
    # after; a few tries ride out a swing.
    for attempt in range(5):
        before, disk_before = free_b(), df_b()
        stats = a.ask({"op": "stats", "id": "s"})
        after, disk_after = free_b(), df_b()
        mem_ok = bracket(stats["mem_available"], int(before[6]), int(after[6]))
        disk_ok = bracket(stats["disk_free"], int(disk_before[1]), int(disk_after[1]))
        if mem_ok and disk_ok:
            break
    check(mem_ok, f"mem_available {stats['mem_available']} within free -b {before[6]}..{after[6]}")
    check(disk_ok, f"disk_free {stats['disk_free']} within df -B1 {disk_before[1]}..{disk_after[1]}")
    nproc = int(subprocess.run(["nproc"], capture_output=True, text=True).stdout)
    eq(stats["cpus"], nproc, "cpus against nproc")
    eq(stats["mem_total"], int(after[1]), "mem_total against free -b")
    eq(stats["disk_total"], int(disk_after[0]), "disk_total against df -B1")
    eq(len(stats["load"]), 3, "three load averages")
    check(0 <= stats["cpu_percent"] <= 100, "cpu_percent range")
    eq(round(stats["cpu_percent"], 1), stats["cpu_percent"], "one decimal")
    eq(sorted(stats), sorted(["event", "id", "cpus", "cpu_percent", "load", "mem_total", "mem_available",
                              "disk_total", "disk_free", "uptime", "root_ro", "fs_errors"]), "stats members")
    # Refused identity: commands and files are refused with its text.
    eq(a.ask({"op": "exec", "id": "e", "cmd": "true"})["message"], hello["problem"], "exec refused")
    eq(a.ask({"op": "read_file", "id": "r", "path": "x"})["message"], hello["problem"], "read refused")
    a.close()
    check("ready (stdio; commands and files are refused: the nobody-here user is missing; reset the computer)"
          in a.stderr.decode(), f"ready line: {a.stderr!r}")


def b64(s):
    return base64.b64encode(s).decode()


def test_files(home, user):
    os.makedirs(f"{home}/work")
    os.chown(home, user.uid, user.gid)
    os.chown(f"{home}/work", user.uid, user.gid)
    outside = tempfile.mkdtemp()
    os.chmod(outside, 0o755)
    with open(f"{outside}/secret", "w") as f:
        f.write("s")
    a = Agent(["--stdio", "--root", home, "--user", user.name])

    def req(op, path, **kw):
        r = {"op": op, "id": "f", "path": path}
        r.update(kw)
        return a.ask(r)

    w = req("write_file", "notes.txt", data_b64=" QQ== ")
    eq(w, {"event": "written", "id": "f", "path": f"{home}/work/notes.txt", "size": 1}, "relative write")
    eq(os.stat(f"{home}/work/notes.txt").st_uid, user.uid, "file belongs to the user")
    r = req("read_file", "notes.txt")
    eq((r["data_b64"], r["size"], "truncated" in r), ("QQ==", 1, False), "read back")
    eq(req("write_file", "~/top.txt", data_b64="")["path"], f"{home}/top.txt", "~/ is the home folder")
    eq(os.path.getsize(f"{home}/top.txt"), 0, "empty data writes an empty file")
    eq(req("write_file", "~x", data_b64="QQ")["path"], f"{home}/work/~x", "~name is relative")
    eq(req("read_file", "/etc/passwd")["message"], f"/etc/passwd is outside {home}", "absolute outside")
    eq(req("read_file", "../../../../../../etc/passwd")["message"], f"../../../../../../etc/passwd is outside {home}",
       "climbing outside")
    eq(req("write_file", f"~/../{os.path.basename(home)}/x", data_b64="QQ")["event"], "written", "~/../home/x")
    for p in ("~", "/"):
        eq(req("read_file", p)["message"], f"{p} is a folder" if p == "~" else f"/ is outside {home}", f"read {p}")
    eq(req("read_file", "~/work")["message"], "~/work is a folder", "read of a folder")
    os.symlink(f"{outside}/secret", f"{home}/work/out-link")
    eq(req("read_file", "out-link")["message"], f"out-link is a link that leads outside {home}", "link outside")
    os.symlink(f"{home}/work/notes.txt", f"{home}/work/in-link")
    eq(req("read_file", "in-link")["path"], f"{home}/work/notes.txt", "link inside followed once")
    os.symlink(f"{home}/work/nothing", f"{home}/work/dangling")
    eq(req("read_file", "dangling")["message"], "dangling is a link to nothing", "dangling link")
    os.symlink(outside, f"{home}/work/out-dir")
    eq(req("read_file", "out-dir/secret")["message"], f"out-dir/secret is outside {home}", "parent links outside")
    eq(req("write_file", "out-dir/new", data_b64="QQ")["message"], f"out-dir/new is outside {home}", "write via link")
    check(not os.path.exists(f"{outside}/new"), "nothing written outside")
    w = req("write_file", "a/b/c.txt", data_b64=b64(b"abc"))
    eq(w["path"], f"{home}/work/a/b/c.txt", "folders made")
    eq((os.stat(f"{home}/work/a").st_uid, os.stat(f"{home}/work/a/b").st_uid), (user.uid, user.uid), "folders owned")
    with open(f"{home}/work/plain", "w"):
        pass
    eq(req("write_file", "plain/x.txt", data_b64="QQ")["message"], f"plain/x.txt: {home}/work/plain is not a folder",
       "parent is a file")
    eq(req("read_file", "a/b/c.txt", max=0), {"event": "file", "id": "f", "path": f"{home}/work/a/b/c.txt",
                                              "data_b64": "", "size": 3, "truncated": True}, "max 0")
    eq(req("read_file", "a/b/c.txt", max=2)["data_b64"], b64(b"ab"), "max below size")
    big = os.urandom(9 << 20)
    with open(f"{home}/work/big", "wb") as f:
        f.write(big)
    r = req("read_file", "big")
    eq(base64.b64decode(r["data_b64"]), big[:2000000], "default max 2,000,000")
    r = req("read_file", "big", max=100000000)
    eq(len(base64.b64decode(r["data_b64"])), 8388608, "max capped at 8,388,608")
    eq(r["size"], 9 << 20, "size of the file")
    os.mkfifo(f"{home}/work/fifo")
    os.chown(f"{home}/work/fifo", user.uid, user.gid)
    eq(req("read_file", "fifo")["message"], "fifo is not a regular file", "FIFO read")
    eq(req("write_file", "fifo", data_b64="QQ")["message"], "fifo: No such device or address (os error 6)",
       "FIFO write without reader")
    eq(req("write_file", "a", data_b64="QQ")["message"], "a: is a folder", "write onto a folder")
    req("write_file", "m.txt", data_b64="QQ")
    eq(stat.S_IMODE(os.stat(f"{home}/work/m.txt").st_mode), 0o644 & ~0o022, "new file 0644 less mask")
    req("write_file", "m.txt", data_b64="QQ", mode=0o600)
    eq(stat.S_IMODE(os.stat(f"{home}/work/m.txt").st_mode), 0o600, "mode on an existing file")
    req("write_file", "m.txt", data_b64="QQ")
    eq(stat.S_IMODE(os.stat(f"{home}/work/m.txt").st_mode), 0o600, "existing bits kept without mode")
    with open(f"{home}/work/rootonly", "w") as f:
        f.write("x")
    os.chmod(f"{home}/work/rootonly", 0o600)
    eq(req("read_file", "rootonly")["message"], "rootonly: permission denied", "root-only file")
    # Requests are answered in order even when the first is large.
    a.send({"op": "read_file", "id": "1", "path": "big", "max": 8388608})
    a.send({"op": "read_file", "id": "2", "path": "m.txt"})
    eq([a.next()["id"], a.next()["id"]], ["1", "2"], "file jobs in order")
    a.close()
    shutil.rmtree(outside)


def test_home_is_a_link(home, user):
    real = f"{home}-real"
    os.makedirs(f"{real}/work")
    os.chown(f"{real}/work", user.uid, user.gid)
    os.symlink(real, f"{home}-link")
    a = Agent(["--stdio", "--root", f"{home}-link", "--user", user.name])
    eq(a.ask({"op": "write_file", "id": "w", "path": "notes.txt", "data_b64": "QQ"})["path"],
       f"{real}/work/notes.txt", "reply names the real folder")
    eq(a.ask({"op": "read_file", "id": "r", "path": f"{home}-link/work/notes.txt"})["data_b64"], "QQ==",
       "path through the link is inside")
    a.close()


def exchange(a, b):
    """Swaps two names in one step (renameat2 RENAME_EXCHANGE), so neither is ever missing."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.renameat2(-100, a.encode(), -100, b.encode(), 2) != 0:
        err = ctypes.get_errno()
        raise OSError(err, os.strerror(err), a)


def test_parent_swapped_for_link(home, user):
    """A folder on the way to the file becomes a link to a folder outside: between requests,
    and while requests run. Nothing outside is read or written, and the refusals are plain."""
    os.makedirs(f"{home}/work/d")
    for p in (home, f"{home}/work", f"{home}/work/d"):
        os.chown(p, user.uid, user.gid)
    with open(f"{home}/work/d/f", "w") as f:
        f.write("in")
    os.chown(f"{home}/work/d/f", user.uid, user.gid)
    outside = tempfile.mkdtemp()
    os.chmod(outside, 0o777)
    with open(f"{outside}/f", "w") as f:
        f.write("secret")
    os.chmod(f"{outside}/f", 0o666)  # the user could write it if the agent went there
    os.symlink(outside, f"{home}/work/swap")
    a = Agent(["--stdio", "--root", home, "--user", user.name])

    def req(op, **kw):
        r = {"op": op, "id": "s", "path": "d/f"}
        r.update(kw)
        return a.ask(r)

    eq(req("read_file")["data_b64"], b64(b"in"), "read while d is a folder")
    exchange(f"{home}/work/d", f"{home}/work/swap")
    refusal = {"event": "error", "id": "s", "op": "read_file", "message": f"d/f is outside {home}"}
    eq(req("read_file"), refusal, "read after d became a link outside")
    eq(req("write_file", data_b64=b64(b"new")), dict(refusal, op="write_file"), "write after d became a link")
    eq(req("write_file", path="d/g/h", data_b64=b64(b"new")), dict(refusal, op="write_file", message=f"d/g/h is outside {home}"),
       "write with folders to make after d became a link")
    exchange(f"{home}/work/d", f"{home}/work/swap")
    eq(req("read_file")["data_b64"], b64(b"in"), "read after d is a folder again")

    # Now the swap races the requests: whichever moment a request sees, it reaches d's own
    # file or is refused.
    stop = threading.Event()

    def swapper():
        while not stop.is_set():
            exchange(f"{home}/work/d", f"{home}/work/swap")

    t = threading.Thread(target=swapper)
    t.start()
    allowed = {f"d/f is outside {home}", "d/f: a part of the path is not a folder",
               "d/f: is a symbolic link (not followed)"}
    answers = {"ok": 0, "refused": 0}
    try:
        for i in range(400):
            op = "read_file" if i % 2 == 0 else "write_file"
            ev = req(op) if op == "read_file" else req(op, data_b64=b64(b"in"))
            if ev["event"] == "error":
                answers["refused"] += 1
                check(ev["message"] in allowed, f"{op} during the swap: {ev['message']!r}")
            else:
                answers["ok"] += 1
                eq(ev["path"], f"{home}/work/d/f", f"{op} during the swap reached d's own file")
                if op == "read_file":
                    eq(ev["data_b64"], b64(b"in"), "read during the swap gave d's own file")
    finally:
        stop.set()
        t.join()
    a.close()
    print("during the swap:", answers, flush=True)
    eq(sorted(os.listdir(outside)), ["f"], "nothing made outside")
    eq(open(f"{outside}/f").read(), "secret", "the file outside is untouched")
    shutil.rmtree(outside)


def read_port(master, timeout=10):
    buf = b""
    end = time.time() + timeout
    while not buf.endswith(b"\n"):
        r, _, _ = select.select([master], [], [], max(0, end - time.time()))
        if not r:
            raise AssertionError(f"no line from the port: {buf!r}")
        buf += os.read(master, 65536)
    return [json.loads(l) for l in buf.decode().splitlines()]


def test_port_and_power_off(systemctl_present):
    """The port is a pseudo terminal in raw mode. The agent runs as process 1 of a new PID
    namespace with a stub bound over the real systemctl in a private mount namespace, so its
    power-off reaches only that namespace. A second systemctl first in the agent's PATH must
    never run: only the fixed places are trusted. Without systemctl_present the fixed places
    hold a file that is not a program, and the agent goes straight to the kernel's power-off."""
    master, slave = pty.openpty()
    tty.setraw(slave)
    path = os.ttyname(slave)
    marker = tempfile.mktemp()
    path_marker = tempfile.mktemp()
    stub = tempfile.mktemp()
    with open(stub, "w") as f:
        f.write(f"#!/bin/sh\necho \"$@\" > {marker}\nexit 1\n")
    os.chmod(stub, 0o755 if systemctl_present else 0o644)
    fake_bin = tempfile.mkdtemp()
    os.chmod(fake_bin, 0o755)
    with open(f"{fake_bin}/systemctl", "w") as f:
        f.write(f"#!/bin/sh\necho \"$@\" > {path_marker}\nexit 1\n")
    os.chmod(f"{fake_bin}/systemctl", 0o755)
    env = dict(os.environ, PATH=f"{fake_bin}:{os.environ.get('PATH', '/usr/bin:/bin')}")
    helper = f"""
import os, subprocess, sys
if os.getpid() != 1:
    sys.exit(3)
for target in ("/usr/bin/systemctl", "/bin/systemctl", "/usr/sbin/systemctl", "/sbin/systemctl"):
    if os.path.exists(target):
        subprocess.run(["mount", "--bind", {stub!r}, target], check=True)
os.execv({AGENT[0]!r}, {AGENT!r} + ["--port", {path!r}])
"""
    what = "systemctl present" if systemctl_present else "no systemctl"
    p = subprocess.Popen(["unshare", "--pid", "--mount", "--fork", "--mount-proc", "--propagation", "private",
                          sys.executable, "-c", helper], stderr=subprocess.PIPE, env=env)
    try:
        hello = read_port(master)[0]
        eq((hello["event"], "id" in hello), ("hello", False), "hello without id on the port")
        os.write(master, b'{"op":"hello","id":"h"}\n')
        eq(read_port(master)[0]["id"], "h", "request over the port")
        os.write(master, b'{"op":"poweroff","id":"p"}\n')
        eq(read_port(master)[0], {"event": "poweroff", "id": "p"}, "poweroff event first")
        p.wait(timeout=20)
        check(p.returncode != 0, f"{what}: the namespace was powered off")
        eq(open(marker).read() if os.path.exists(marker) else None, "poweroff\n" if systemctl_present else None,
           f"{what}: systemctl at its fixed place")
        check(not os.path.exists(path_marker), f"{what}: the systemctl found through PATH was run")
        err = p.stderr.read().decode()
        check(f"vorn-guest: port {path}\n" in err, f"port line: {err!r}")
    finally:
        if p.poll() is None:
            p.kill()
        for f in (marker, path_marker, stub):
            if os.path.exists(f):
                os.unlink(f)
        shutil.rmtree(fake_bin, ignore_errors=True)
        os.close(master)
        os.close(slave)


def test_waiting_for_the_port():
    p = subprocess.Popen(AGENT + ["--port", "/nonexistent/vorn.agent"], stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    # The line is awaited however late a loaded machine starts the agent; then a few more
    # rounds of 0.5 s must not write it again.
    err = b""
    end = time.time() + 30
    while b"waiting for the port" not in err or not err.endswith(b"\n"):
        r, _, _ = select.select([p.stderr], [], [], max(0, end - time.time()))
        if not r:
            break
        chunk = os.read(p.stderr.fileno(), 65536)
        if not chunk:
            break
        err += chunk
    time.sleep(1.6)
    p.kill()
    _, rest = p.communicate()
    err = (err + rest).decode()
    eq(err.splitlines()[-1:], ["vorn-guest: waiting for the port (/nonexistent/vorn.agent: "
                               "No such file or directory (os error 2))"], "waiting line")
    eq(err.count("waiting for the port"), 1, "written once")


def main():
    base = tempfile.mkdtemp(prefix="vorn-guest-")
    os.chmod(base, 0o755)
    user = TestUser("p")
    try:
        test_command_line()
        test_waiting_for_the_port()
        test_dispatch_table(f"{base}/h1")
        test_long_line(f"{base}/h2")
        test_deep_paths(f"{base}/h7", user)
        test_stdin_released_at_its_end(f"{base}/h8", user)
        test_hello_and_stats(f"{base}/h3")
        test_files(f"{base}/h4", user)
        test_home_is_a_link(f"{base}/h5", user)
        test_parent_swapped_for_link(f"{base}/h6", user)
        test_port_and_power_off(True)
        test_port_and_power_off(False)
    finally:
        user.remove()
        shutil.rmtree(base, ignore_errors=True)
    finish()


if __name__ == "__main__":
    main()
