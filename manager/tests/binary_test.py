"""The built vorn-ai as a user meets it: help, version, usage errors with their exact
texts and exit codes, the executor's answers, Ctrl-C in each console mode (from a pipe and
under a pseudo-terminal) and questions answered from a pipe or a terminal."""

import json
import os
import pty
import select
import signal
import subprocess
import sys
import tempfile
import time

VORN_AI = os.environ["VORN_AI"]
PROBE = os.environ["VORN_AI_PROBE"]
GOLDEN = os.environ["VORN_AI_HELP_DIR"]
HINT = "  (`vorn-ai --help` lists the commands and options)\n"
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, file=sys.stderr)


def golden(name):
    with open(os.path.join(GOLDEN, name), "rb") as f:
        return f.read().decode()


def env_for(home, **extra):
    env = {k: v for k, v in os.environ.items() if k not in ("VORN_AI_CLUSTER", "VORN_HOME")}
    env["VORN_HOME"] = home
    env.update(extra)
    return env


def run(args, home, stdin=subprocess.DEVNULL, **extra):
    p = subprocess.run([VORN_AI] + args, stdin=stdin, capture_output=True,
                       env=env_for(home, **extra), timeout=30)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


def test_help_and_version(home):
    short, full = golden("help_short.txt"), golden("help_full.txt")
    for args in (["--help"], ["help"], ["-h"], ["help", "anything"], ["menu", "--help"],
                 ["logs", "--help", "--bogus"], ["start", "x", "-h"], []):
        rc, out, err = run(args, home)
        check((rc, out, err) == (0, short, ""), f"short help for {args}: rc={rc} err={err!r}")
    rc, out, _ = run(["--help"], home, VORN_AI_CLUSTER=" 1 ")
    check(rc == 0 and out == full, "whole help with VORN_AI_CLUSTER=1")
    rc, out, _ = run(["--help"], home, VORN_AI_CLUSTER="11")
    check(out == short, "VORN_AI_CLUSTER=11 keeps the short help")

    key = "A" * 43  # 32 bytes in unpadded base64url
    with tempfile.TemporaryDirectory() as main_home:
        with open(os.path.join(main_home, "cluster.json"), "w") as f:
            json.dump({"role": "main", "mode": "auto", "nodes": [
                {"name": "bad", "key": "A" * 42, "address": "10.0.0.2:47391"},
                {"name": "b", "key": key, "address": "[fd00::2]:47391"}]}, f)
        check(run(["help"], main_home)[1] == full, "a main server with a node shows the whole help")
        with open(os.path.join(main_home, "cluster.json"), "w") as f:
            json.dump({"role": "main", "nodes": [
                {"name": "b", "key": key, "address": "gpu-2:47391"}]}, f)
        check(run(["help"], main_home)[1] == short, "a node named by host name does not count")
    with tempfile.TemporaryDirectory() as node_home:
        with open(os.path.join(node_home, "node.json"), "w") as f:
            json.dump({"enabled": True, "port": 47390}, f)
        check(run(["help"], node_home)[1] == full, "an enabled node agent shows the whole help")

    for args in (["version"], ["-V"], ["--version", "extra"]):
        check(run(args, home) == (0, "vorn-ai 0.5.14\n", ""), f"version for {args}")


USAGE = [
    (["Help"], 'unknown command "Help": see `vorn-ai --help`'),
    (["tui", "now"], "`vorn-ai tui` takes no options: see `vorn-ai --help`"),
    (["logs", "-n"], "--lines needs a value"),
    (["logs", "-n=5"], "`vorn-ai logs` takes no option -n=5: see `vorn-ai --help`"),
    (["status", "-y"], "`vorn-ai status` takes no option --yes: see `vorn-ai --help`"),
    (["start", "--yes=1"], "--yes takes no value"),
    (["start", "--port="], '--port "": a port from 1 to 65535'),
    (["start", "--port", "65536"], '--port "65536": a port from 1 to 65535'),
    (["install", "a", "--model", "b"], 'two models: "a" and --model "b"'),
    (["start", "a", "b"], '`vorn-ai start` does not take "b"'),
    (["remove"], "`vorn-ai remove` needs the model: `vorn-ai remove MODEL`"),
    (["install", "--set", "chats"], '--set "chats": ID=VALUE, as in --set chats=128'),
    (["install", "--workers", "65"], "--workers: 1 to 64"),
    (["install", "--parallel", "x"], '--parallel "x": single, tp2 or dp2'),
    (["logs", "--lines", "many"], '--lines "many": a number'),
    (["node"], "`vorn-ai node enable|disable|status`: see `vorn-ai --help`"),
    (["node", "status", "--port", "1"], "--public and --port go with `vorn-ai node enable`"),
    (["ecc", "--yes"], "`vorn-ai ecc`, `vorn-ai ecc off|on [--yes]`: see `vorn-ai --help`"),
    (["cluster", "--json"], "--seconds and --json go with `vorn-ai cluster scan`"),
    (["cluster", "scan", "--seconds", "61"], "--seconds: 1 to 60"),
    (["cluster", "scan", "--public"], "--public goes with `vorn-ai cluster open`"),
    (["cluster", "scan", "10.0.0"], '"10.0.0": an IP address (10.0.0.12, fd00::12)'),
    (["cluster", "join", "10.0.0.11"],
     "`vorn-ai cluster join ADDRESS CODE`: the main server's address and the code its "
     "`vorn-ai cluster open` printed (10.0.0.11 W3RB-6JNT-Q8KF)"),
    (["cluster", "join", "10.0.0.11", "W3RB", "6JNT"],
     "the code is 12 letters and digits, as the main server shows it (W3RB-6JNT-Q8KF; "
     "dashes and case do not matter)"),
    (["cluster", "remove"],
     "`vorn-ai cluster remove NODE`: a node's name, id or address (`vorn-ai cluster` lists them)"),
    (["cluster", "mode"],
     "`vorn-ai cluster mode MODE`, one of:\n"
     "  auto      split by layers with a node when the format does not fit one GPU; else this "
     "server alone for now\n"
     "  pipeline  split by layers with a node: works over any network\n"
     "  tp        split by matrices with a node: only for a fast RDMA link\n"
     "  dp        a full copy on each server: over the network this comes later (alone for now)"),
    (["cluster", "bogus"],
     "`vorn-ai cluster [open|close|join|remove|leave|mode|scan]`: see `vorn-ai --help`"),
]


def test_usage_errors(home):
    for args, message in USAGE:
        rc, out, err = run(args, home)
        hint = "" if "--help" in message else HINT
        check(rc == 2 and out == "" and err == "\u2717 " + message + "\n" + hint,
              f"usage {args}: rc={rc} out={out!r} err={err!r}")
    # Arguments that are not UTF-8 are refused before anything runs.
    p = subprocess.run([VORN_AI.encode(), b"start", b"caf\xe9"], capture_output=True,
                       env=env_for(home), timeout=30)
    check(p.returncode == 2 and b"UTF-8" in p.stderr and p.stderr.endswith(HINT.encode()),
          f"non-UTF-8 argument: {p.stderr!r}")


def test_executor(home):
    gate = [(["node", "status"], '"node"'), (["node", "enable", "--public"], '"node"'),
            (["cluster"], '"cluster"'), (["cluster", "scan"], '"cluster"'),
            (["cluster", "open"], '"cluster"')]
    for args, word in gate:
        rc, out, err = run(args, home)
        check((rc, out, err) == (2, "", f"\u2717 unknown command {word}: see `vorn-ai --help`\n"),
              f"cluster gate for {args}: {rc} {err!r}")
    rc, out, err = run(["install", "--node", "--yes"], home)
    check((rc, err) == (2, "\u2717 unknown option --node: see `vorn-ai --help`\n"),
          f"install --node refusal: {err!r}")
    rc, out, err = run(["remove", "nope"], home)
    check((rc, err) == (1, "\u2717 nope is not installed (installed: )\n"), f"remove: {err!r}")
    # Without a release key the program half says so in one line, asks the site nothing and
    # is no failure: the engines half decides the exit status.
    rc, out, err = run(["update"], home)
    check((rc, out, err) == (0, "vorn-ai 0.5.14: program updates are not configured in this build (it has "
                                "no release key); install new versions yourself\nEngines: no model is "
                                "installed.\n", ""),
          f"update without a key: {rc} {out!r} {err!r}")
    rc, out, err = run(["install", "-y"], home, VORN_SITE="http://127.0.0.1:9")
    check(rc != 0 and out.startswith("This machine\n") and
          err.startswith("\u2717 cannot read the catalog of http://127.0.0.1:9: "),
          f"install without a site: {rc} {err!r}")
    rc, out, err = run(["tui"], home)
    check((rc, out, err) == (1, "", "\u2717 the menu needs a terminal; the commands work without one "
                                    "(`vorn-ai --help`)\n"), f"tui without a terminal: {rc} {err!r}")
    check(run(["logout"], home) == (0, "Not signed in.\n", ""), "logout without an account")
    # Nothing the executor refused touched the home folder.
    check(os.listdir(home) == [], f"home folder untouched: {os.listdir(home)}")

    os.makedirs(os.path.join(home, "logs"))
    with open(os.path.join(home, "logs", "server.log"), "w") as f:
        f.write("".join(f"line {i}\n" for i in range(1, 101)))
    check(run(["logs"], home) == (0, "".join(f"line {i}\n" for i in range(51, 101)), ""), "logs tail")
    check(run(["logs", "-n", "3"], home)[1] == "line 98\nline 99\nline 100\n", "logs -n 3")
    check(run(["logs", "-n", "0"], home)[1] == "", "logs -n 0")
    # Output that goes nowhere ends `logs -f` at once instead of following on for nothing.
    with open("/dev/full", "wb") as full:
        try:
            p = subprocess.run([VORN_AI, "logs", "-f"], stdout=full, stderr=subprocess.PIPE,
                               env=env_for(home), timeout=30)
            got = (p.returncode, p.stderr.decode())
        except subprocess.TimeoutExpired:
            got = "still following"
    check(got == (1, "\u2717 cannot write the output: No space left on device (os error 28)\n"),
          f"logs -f to a full device: {got!r}")


def wait_for(proc_out, text, timeout=10):
    deadline = time.time() + timeout
    got = b""
    while time.time() < deadline and text not in got:
        r, _, _ = select.select([proc_out], [], [], 0.2)
        if r:
            chunk = os.read(proc_out.fileno() if hasattr(proc_out, "fileno") else proc_out, 4096)
            if not chunk:
                break
            got += chunk
    return got


STOPPED = {
    0: b"\nStopped.\n",
    1: b"\nStopped. Run the same command again to resume the download.\n",
    2: b"\nStopped waiting. The model keeps loading in the background: `vorn-ai status`, "
       b"`vorn-ai stop`.\n",
}


def test_interrupt_in_a_pipe(home):
    for mode, text in STOPPED.items():
        p = subprocess.Popen([PROBE, "interrupt", str(mode)], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
        ready = wait_for(p.stdout, b"ready\n")
        check(ready == b"ready\n", f"probe {mode} ready")
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=10)
        check(p.returncode == 130 and err == text, f"mode {mode}: rc={p.returncode} err={err!r}")
    p = subprocess.Popen([PROBE, "interrupt", "3"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    wait_for(p.stdout, b"ready\n")
    p.send_signal(signal.SIGINT)
    out, err = p.communicate(timeout=15)
    check(p.returncode == 0 and out == b"interrupted, still running\n" and err == b"",
          f"menu mode only sets the flag: rc={p.returncode} {out!r} {err!r}")

    # The real program: `logs -f` waits until Ctrl-C.
    os.makedirs(os.path.join(home, "logs"), exist_ok=True)
    with open(os.path.join(home, "logs", "server.log"), "w") as f:
        f.write("engine started\n")
    p = subprocess.Popen([VORN_AI, "logs", "-f"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         env=env_for(home))
    wait_for(p.stdout, b"engine started\n")
    p.send_signal(signal.SIGINT)
    out, err = p.communicate(timeout=10)
    check(p.returncode == 130 and err == b"\nStopped.\n", f"logs -f: {p.returncode} {err!r}")


def in_pty(argv, home, typed=b"", ctrl_c_after=None, timeout=15, **extra):
    """Runs argv with a pseudo-terminal as its controlling terminal; types `typed`, or Ctrl-C
    once `ctrl_c_after` has been printed. Returns (exit status, everything the terminal showed)."""
    pid, fd = pty.fork()
    if pid == 0:
        os.execve(argv[0], argv, env_for(home, **extra))
    shown = b""
    sent = False
    if typed:
        os.write(fd, typed)
    deadline = time.time() + timeout
    while time.time() < deadline:
        r, _, _ = select.select([fd], [], [], 0.2)
        if r:
            try:
                chunk = os.read(fd, 4096)
            except OSError:  # EIO: the child side of the terminal is closed
                chunk = b""
            if not chunk:
                break
            shown += chunk
        if ctrl_c_after is not None and not sent and ctrl_c_after in shown:
            time.sleep(0.2)
            os.write(fd, b"\x03")
            sent = True
    else:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        os.close(fd)
        return None, shown
    _, status = os.waitpid(pid, 0)
    os.close(fd)
    return os.waitstatus_to_exitcode(status), shown


def test_terminal(home):
    for mode, text in STOPPED.items():
        code, shown = in_pty([PROBE, "interrupt", str(mode)], home, ctrl_c_after=b"ready")
        want = text.replace(b"\n", b"\r\n")
        check(code == 130 and shown.endswith(want), f"pty mode {mode}: {code} {shown!r}")
    code, shown = in_pty([PROBE, "interrupt", "3"], home, ctrl_c_after=b"ready")
    check(code == 0 and b"interrupted, still running" in shown, f"pty menu mode: {code} {shown!r}")
    # Ctrl-C at the terminal ends the real program's `logs -f`.
    os.makedirs(os.path.join(home, "logs"), exist_ok=True)
    with open(os.path.join(home, "logs", "server.log"), "w") as f:
        f.write("engine started\n")
    code, shown = in_pty([VORN_AI, "logs", "-f"], home, ctrl_c_after=b"engine started")
    check(code == 130 and shown.endswith(b"Stopped.\r\n"), f"pty logs -f: {code} {shown!r}")
    # In a terminal, no argument means the menu, never the help.
    # (Its site is a closed loopback port, so the menu's data loader fails at once.)
    code, shown = in_pty([VORN_AI], home, ctrl_c_after=b"\x1b[?1049h", VORN_SITE="http://127.0.0.1:1")
    check(code == 0 and b"\x1b[?1049h" in shown and b"install options" not in shown,
          f"pty no argument: {code} {shown!r}")
    # Questions answered at the terminal.
    code, shown = in_pty([PROBE, "ask"], home, typed=b" 9000 \rmaybe\ryes\r\r")
    check(code == 0 and b"port=9000 go=yes host=local" in shown and b"Answer y or n." in shown
          and b"no terminal" not in shown, f"pty questions: {code} {shown!r}")


def test_questions_from_a_pipe(home):
    p = subprocess.run([PROBE, "ask"], input=b"9000\nYES\n", capture_output=True, timeout=10)
    check(p.stdout == b"Port [8000]: Go on? [y/N]: Host [local]: \n"
          b"(no terminal to answer: taking the default, local)\nport=9000 go=yes host=local\n",
          f"pipe questions: {p.stdout!r}")
    p = subprocess.run([PROBE, "ask"], stdin=subprocess.DEVNULL, capture_output=True, timeout=10)
    check(p.stdout == b"Port [8000]: \n(no terminal to answer: taking the default, 8000)\n"
          b"Go on? [y/N]: \nHost [local]: \nport=8000 go=no host=local\n",
          f"closed input: {p.stdout!r}")


def test_hostile_files_and_full_output(home):
    # A server log that is not a plain file answers at once with an error, never a hang.
    logs = os.path.join(home, "logs")
    os.makedirs(logs)
    log = os.path.join(logs, "server.log")
    for label, make in (("fifo", lambda: os.mkfifo(log)),
                        ("/dev/zero", lambda: os.symlink("/dev/zero", log)),
                        ("folder", lambda: os.mkdir(log))):
        make()
        try:
            rc, out, err = run(["logs"], home)
            check((rc, out, err) == (1, "", f"\u2717 {log}: not a regular file\n"),
                  f"logs on a {label}: {rc} {out!r} {err!r}")
        except subprocess.TimeoutExpired:
            check(False, f"logs on a {label} hangs")
        if os.path.isdir(log) and not os.path.islink(log):
            os.rmdir(log)
        else:
            os.remove(log)
    # Output that cannot be written is a failure with the system's error text.
    with open("/dev/full", "w") as full:
        p = subprocess.run([VORN_AI, "--version"], stdout=full, stderr=subprocess.PIPE,
                           env=env_for(home), timeout=30)
    check((p.returncode, p.stderr.decode()) ==
          (1, "\u2717 cannot write the output: No space left on device (os error 28)\n"),
          f"--version >/dev/full: {p.returncode} {p.stderr!r}")


def main():
    for test in (test_help_and_version, test_usage_errors, test_executor,
                 test_interrupt_in_a_pipe, test_terminal, test_questions_from_a_pipe,
                 test_hostile_files_and_full_output):
        with tempfile.TemporaryDirectory() as home:
            test(home)
    if failures:
        print(f"{len(failures)} failure(s)", file=sys.stderr)
        sys.exit(1)
    print("all passed")


main()
