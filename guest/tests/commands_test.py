"""Commands run for real: as a user made by the test (the agent as root) and as the
agent's own user; exit codes, kills, time-outs, output caps, UTF-8 and exclusivity.
These run without command cgroups (cgroup_test.py covers those)."""

import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
from agentlib import Agent, TestUser, check, eq, finish  # noqa: E402

BASH_OWN = {"PWD", "SHLVL", "_", "OLDPWD"}


def env_of(text):
    return dict(l.split("=", 1) for l in text.splitlines() if "=" in l)


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ")[1][0] != "Z"
    except FileNotFoundError:
        return False


def test_as_user(home, user):
    os.makedirs(f"{home}/work")
    os.chown(f"{home}/work", user.uid, user.gid)
    env = dict(os.environ, AGENT_SECRET="leak")
    a = Agent(["--stdio", "--root", home, "--user", user.name, "--max-procs", "77"], env=env)
    hello = a.ask({"op": "hello"})
    eq(hello["user"], user.name, "hello names the user")
    out, _, ex, _ = a.run("id -u; id -g; id -G; pwd; ulimit -u; ulimit -c; cat /proc/self/oom_score_adj")
    eq(out.split("\n")[:7], [str(user.uid), str(user.gid), str(user.gid), f"{home}/work", "77", "0", "500"],
       "identity, folder and limits of the command")
    eq(ex["code"], 0, "exit 0")
    out, _, _, _ = a.run("grep -E '^(CapEff|CapPrm|NoNewPrivs)' /proc/self/status")
    check("CapEff:\t0000000000000000" in out and "CapPrm:\t0000000000000000" in out, f"no capabilities: {out}")
    out, err, ex, _ = a.run("python3 -c 'import os; os.setuid(0)' 2>&1; echo $?")
    eq(out.strip().splitlines()[-1], "1", "root cannot be regained")
    out, _, _, _ = a.run("env", env={"ZED": "1", "NUM": 5, "FLAG": True})
    got = {k: v for k, v in env_of(out).items() if k not in BASH_OWN}
    eq(got, {"HOME": f"{home}/work", "SHELL": "/bin/bash", "LANG": "C.UTF-8", "USER": user.name,
             "LOGNAME": user.name, "PATH": "/usr/local/bin:/usr/bin:/bin:/usr/local/games:/usr/games",
             "ZED": "1", "NUM": "5", "FLAG": "true"}, "environment from nothing")
    # No start-up file of the shell runs: neither the home folder's nor the command's HOME.
    for folder in (home, f"{home}/work"):
        for name in (".bashrc", ".bash_profile", ".bash_login", ".profile"):
            with open(f"{folder}/{name}", "w") as f:
                f.write(f"echo 'startup {name} ran'\necho 'startup {name} ran' >&2\n"
                        f"touch '{home}/work/ran{name}'\n")
            os.chown(f"{folder}/{name}", user.uid, user.gid)
    out, err, ex, _ = a.run("echo \"$-\"")
    eq((err, ex["code"]), ("", 0), "no start-up file wrote anything")
    check("startup" not in out and "i" not in out.strip(), f"not interactive, no start-up file: {out!r}")
    eq([n for n in os.listdir(f"{home}/work") if n.startswith("ran.")], [], "no start-up file ran")
    for folder in (home, f"{home}/work"):
        for name in (".bashrc", ".bash_profile", ".bash_login", ".profile"):
            os.unlink(f"{folder}/{name}")
    # The working folder.
    os.makedirs(f"{home}/closed")
    os.chmod(f"{home}/closed", 0o700)
    _, _, ex, _ = a.run("true", cwd="~/closed")
    eq(ex.get("message"), "cannot start the command: Permission denied (os error 13)", "folder the user may not enter")
    _, _, ex, _ = a.run("true", cwd="/etc")
    eq(ex.get("message"), f"/etc is outside {home}", "folder outside")
    _, _, ex, _ = a.run("true", cwd="nope")
    eq(ex.get("message"), f"the folder {home}/work/nope does not exist", "missing folder")
    with open(f"{home}/work/file", "w"):
        pass
    _, _, ex, _ = a.run("true", cwd="file")
    eq(ex.get("message"), "file is not a folder", "cwd is a file")
    out, _, _, _ = a.run("pwd", cwd="~")
    eq(out, f"{home}\n", "cwd ~")
    a.close()


def test_lifecycle(home, user):
    os.makedirs(f"{home}/work", exist_ok=True)
    os.chown(f"{home}/work", user.uid, user.gid)
    a = Agent(["--stdio", "--root", home, "--user", user.name])
    out, err, ex, evs = a.run("true")
    eq([e["event"] for e in evs], ["exit"], "silent command sends only exit")
    eq((ex["code"], "signal" in ex), (0, False), "code 0")
    _, _, ex, _ = a.run("exit 3")
    eq(ex["code"], 3, "code 3")
    out, err, ex, _ = a.run("echo out; echo err >&2")
    eq((out, err), ("out\n", "err\n"), "both streams")
    # kill
    a.send({"op": "exec", "id": "k", "cmd": "sleep 60"})
    time.sleep(0.3)
    a.send({"op": "kill", "id": "k"})
    ex = a.next()
    eq({k: ex.get(k) for k in ("event", "code", "signal", "killed")},
       {"event": "exit", "code": 137, "signal": 9, "killed": True}, "killed command")
    eq(a.ask({"op": "kill", "id": "k"})["message"], 'no running command with id "k"', "kill after exit")
    # time-out
    t0 = time.time()
    _, _, ex, _ = a.run("sleep 60", id="t", timeout_s=1)
    eq({k: ex.get(k) for k in ("code", "signal", "timed_out")}, {"code": 137, "signal": 9, "timed_out": True},
       "timed out")
    check(1.0 <= time.time() - t0 < 5 and ex["ms"] >= 1000, f"time-out after about 1 s: {ex}")
    # leftovers in the background are killed with the process group
    t0 = time.time()
    out, _, ex, evs = a.run("sleep 60 & echo $!", id="bg")
    eq(ex["code"], 0, "background command exit")
    check(time.time() - t0 < 3, "ends at once")
    time.sleep(0.2)
    check(not alive(int(out)), "background sleep killed")
    # output cap
    out, _, ex, evs = a.run("head -c 2097152 /dev/zero | tr '\\0' a", id="big", timeout=60)
    outs = [e for e in evs if e["event"] == "out"]
    eq(len(out), 1048576, "output capped at 1 MiB")
    eq((outs[-1].get("truncated"), ex.get("truncated")), (True, True), "truncated marks")
    check(all("truncated" not in e for e in outs[:-1]), "only the last out is truncated")
    # UTF-8 across reads, invalid bytes and a cut-off end
    out, _, ex, evs = a.run(r"printf 'a\342\202'; sleep 0.3; printf '\254b\377'; printf '\342'", id="u")
    datas = [e["data"] for e in evs if e["event"] == "out"]
    eq(datas, ["a", "\u20acb\ufffd", "\ufffd"], "UTF-8 split, invalid and cut off")
    # exclusivity and ids
    a.send({"op": "exec", "id": "x", "cmd": "sleep 30", "exclusive": True})
    time.sleep(0.3)
    ev = a.ask({"op": "exec", "id": "y", "cmd": "true"})
    eq(ev, {"event": "error", "id": "y", "op": "exec", "busy": True,
            "message": "busy: a command with secrets is running; a command with secrets runs alone"}, "busy")
    ev = a.ask({"op": "exec", "id": "y", "cmd": "true", "exclusive": True})
    eq(ev.get("exclusive"), True, "busy exclusive marks exclusive")
    a.send({"op": "kill", "id": "x"})
    a.until(lambda e: e.get("id") == "x" and e["event"] == "exit")
    a.send({"op": "exec", "id": "n", "cmd": "sleep 30"})
    time.sleep(0.2)
    ev = a.ask({"op": "exec", "id": "x2", "cmd": "true", "exclusive": True})
    eq(ev["message"], "busy: another command is running; a command with secrets runs alone", "exclusive while busy")
    eq(a.ask({"op": "exec", "id": "n", "cmd": "true"})["message"], "a command with id n is running", "same id")
    a.send({"op": "kill", "id": "n"})
    a.until(lambda e: e.get("id") == "n" and e["event"] == "exit")
    _, _, ex, _ = a.run("true", id="n")
    eq(ex["event"], "exit", "id reused after exit")
    # The end of input waits for running commands.
    a.send({"op": "exec", "id": "late", "cmd": "sleep 1; echo done"})
    eq(a.close(), 0, "status 0")
    evs = []
    while True:
        try:
            e = a.events.get(timeout=1)
        except Exception:
            break
        if e is None:
            break
        evs.append(e)
    eq([e["event"] for e in evs if e.get("id") == "late"], ["out", "exit"], "command finished before exit")


def test_own_user(home, user):
    """The agent itself unprivileged: commands run as its own user."""
    os.makedirs(f"{home}/work", exist_ok=True)
    os.chown(home, user.uid, user.gid)
    os.chown(f"{home}/work", user.uid, user.gid)

    def drop():
        os.setgroups([])
        os.setresgid(user.gid, user.gid, user.gid)
        os.setresuid(user.uid, user.uid, user.uid)

    a = Agent(["--stdio", "--root", home], preexec_fn=drop)
    eq(a.ask({"op": "hello"})["user"], f"uid {user.uid}", "hello of an unprivileged agent")
    out, _, ex, _ = a.run("echo $USER $LOGNAME $PATH; id -u")
    eq(out, f"{user.name} {user.name} /usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\n{user.uid}\n",
       "own user and path")
    w = a.ask({"op": "write_file", "id": "w", "path": "x", "data_b64": "QQ"})
    eq(w["event"], "written", "files as the own user")
    a.close()
    check("ready (stdio; commands run as this process's user)" in a.stderr.decode(), "ready line")


def main():
    base = tempfile.mkdtemp(prefix="vorn-guest-cmd-")
    os.chmod(base, 0o755)
    user = TestUser("c")
    try:
        test_as_user(f"{base}/h1", user)
        test_lifecycle(f"{base}/h2", user)
        test_own_user(f"{base}/h3", user)
    finally:
        user.remove()
        shutil.rmtree(base, ignore_errors=True)
    finish()


if __name__ == "__main__":
    main()
