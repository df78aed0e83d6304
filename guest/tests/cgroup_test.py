"""Command cgroups on a cgroup2 hierarchy mounted privately: the test enters a mount
namespace of its own, mounts cgroup2 over /sys/fs/cgroup there, makes one group of its
own, and runs the agent inside a cgroup namespace rooted at that group, so that nothing
outside the test's group changes. The group is removed at the end."""

import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
from agentlib import AGENT, Agent, check, eq, finish  # noqa: E402

CG = "/sys/fs/cgroup"


def rmtree_cgroup(path):
    # Whatever still runs in the test's own groups was started by the test.
    for root, _, files in os.walk(path):
        if "cgroup.kill" in files:
            try:
                with open(os.path.join(root, "cgroup.kill"), "w") as f:
                    f.write("1")
            except OSError:
                pass
    time.sleep(0.2)
    for root, dirs, _ in os.walk(path, topdown=False):
        for d in dirs:
            try:
                os.rmdir(os.path.join(root, d))
            except OSError:
                pass
    try:
        os.rmdir(path)
    except OSError:
        pass


def move_self(group):
    with open(f"{group}/cgroup.procs", "w") as f:
        f.write(str(os.getpid()))


def enter(group):
    """The agent's start: in the group, with no umask, so that the modes it gives its groups
    show as given (cgroupfs applies the creator's umask like any file system)."""
    def start():
        os.umask(0)
        move_self(group)
    return start


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ")[1][0] != "Z"
    except FileNotFoundError:
        return False


def start_in(group, home):
    return Agent(["--stdio", "--root", home], preexec_fn=lambda: move_self(group))


def inside_cgroup_namespace():
    # A fresh mount shows the hierarchy from this namespace's root: the test's group.
    subprocess.run(["umount", CG], check=True)
    subprocess.run(["mount", "-t", "cgroup2", "cgroup2-ns", CG], check=True)
    home = tempfile.mkdtemp(prefix="vorn-guest-cg-")
    os.chmod(home, 0o755)
    os.makedirs(f"{home}/work")
    os.chmod(f"{home}/work", 0o777)
    # The agent runs as root (it moves processes between groups); commands run as an
    # account made for the test.
    user = f"vgcg{os.getpid() % 100000}"
    subprocess.run(["useradd", "-M", "-U", "-s", "/bin/sh", user], check=True)
    try:
        # Not delegated: the reason is printed and commands still run.
        os.mkdir(f"{CG}/plain")
        a = Agent(["--stdio", "--root", home, "--user", user], preexec_fn=lambda: move_self(f"{CG}/plain"))
        eq(a.ask({"op": "hello"})["cgroup"], False, "undelegated group: no cgroup")
        out, _, ex, _ = a.run("echo ran")
        eq(out, "ran\n", "commands run without a cgroup")
        a.close()
        check("vorn-guest: no cgroup for commands (the cgroup /sys/fs/cgroup/plain is not delegated to this agent "
              "(Delegate=yes)): a command's processes are tracked by its group" in a.stderr.decode(),
              f"not delegated: {a.stderr!r}")

        svc = f"{CG}/svc"
        os.mkdir(svc)
        os.setxattr(svc, "trusted.delegate", b"1")
        os.makedirs(f"{svc}/commands/cmd-1-1")
        os.makedirs(f"{svc}/commands/keep")
        a = Agent(["--stdio", "--root", home, "--user", user], preexec_fn=enter(svc))
        eq(a.ask({"op": "hello"})["cgroup"], True, "delegated group: cgroup true")
        pid = a.proc.pid
        eq(open(f"{svc}/guest/cgroup.procs").read().split(), [str(pid)], "agent moved into guest")
        check(not os.path.exists(f"{svc}/commands/cmd-1-1"), "stale command group removed")
        check(os.path.exists(f"{svc}/commands/keep"), "other entries stay")
        eq(oct(os.stat(f"{svc}/guest").st_mode & 0o7777), oct(0o755), "guest group mode 0755 without a umask")
        out, _, ex, _ = a.run("cat /proc/self/cgroup | grep '^0::'; stat -c %a \"/sys/fs/cgroup$(grep '^0::' /proc/self/cgroup | cut -d: -f3)\"")
        eq(out, f"0::/svc/commands/cmd-{pid}-1\n755\n", "command in its own group, mode 0755")
        check(not os.path.exists(f"{svc}/commands/cmd-{pid}-1"), "group removed after the command")
        # A leftover that left the process group is still caught by the group.
        out, _, ex, _ = a.run("setsid sleep 60 > /dev/null 2>&1 & echo $!", id="bg")
        time.sleep(0.2)
        check(not alive(int(out)), "setsid leftover killed through the cgroup")
        a.send({"op": "exec", "id": "k", "cmd": "setsid sleep 60 & sleep 60"})
        time.sleep(0.3)
        a.send({"op": "kill", "id": "k"})
        ex = a.until(lambda e: e.get("id") == "k" and e["event"] == "exit")[-1]
        eq((ex.get("killed"), ex["code"]), (True, 137), "kill through the group")
        eq([n for n in os.listdir(f"{svc}/commands") if n.startswith("cmd-")], [], "no groups left")
        a.close()
        err = a.stderr.decode()
        for f in ("pids.max", "cpu.weight", "memory.max"):
            offered = f.split(".")[0] in open(f"{svc}/cgroup.controllers").read().split()
            if not offered:
                check(f"vorn-guest: no {svc}/commands/{f} (its controller is not delegated): not limited\n" in err,
                      f"missing {f} reported: {err!r}")
        # Started again inside svc/guest: svc is the base again, no guest/guest.
        a = Agent(["--stdio", "--root", home, "--user", user], preexec_fn=enter(f"{svc}/guest"))
        eq(a.ask({"op": "hello"})["cgroup"], True, "restart in guest")
        check(not os.path.exists(f"{svc}/guest/guest"), "no guest/guest")
        a.close()
    except Exception as e:  # noqa: BLE001
        check(False, f"cgroup test stopped: {e!r}")
    finally:
        for agent in Agent.started:
            agent.kill()
        move_self(CG)
        for g in (f"{CG}/plain", f"{CG}/svc"):
            rmtree_cgroup(g)
        subprocess.run(["userdel", user], check=False)
        subprocess.run(["rm", "-rf", home], check=False)
    finish()


def inside_mount_namespace():
    subprocess.run(["mount", "-t", "cgroup2", "none", CG], check=True)
    own = f"{CG}/vorn-guest-test-{os.getpid()}"
    os.mkdir(own)
    try:
        move_self(own)
        rc = subprocess.run(["unshare", "--cgroup", "--mount", "--propagation", "private",
                             sys.executable, __file__, "--in-cgroup-ns"] + AGENT).returncode
    finally:
        move_self(CG)
        rmtree_cgroup(own)
    sys.exit(rc)


def main():
    if AGENT and AGENT[0] == "--in-mount-ns":
        AGENT.pop(0)
        inside_mount_namespace()
    elif AGENT and AGENT[0] == "--in-cgroup-ns":
        AGENT.pop(0)
        inside_cgroup_namespace()
    else:
        # The agent's own default: /sys/fs/cgroup of this machine may be no cgroup2 at all.
        a = Agent(["--stdio", "--root", tempfile.gettempdir()])
        a.close()
        fs = subprocess.run(["stat", "-fc", "%T", CG], capture_output=True, text=True).stdout.strip()
        if fs != "cgroup2fs":
            check("no cgroup for commands (/sys/fs/cgroup is not cgroup v2)" in a.stderr.decode(),
                  f"not cgroup v2: {a.stderr!r}")
        rc = subprocess.run(["unshare", "--mount", "--propagation", "private", sys.executable, __file__,
                             "--in-mount-ns"] + AGENT).returncode
        check(rc == 0, "namespace part")
        finish()


if __name__ == "__main__":
    main()
