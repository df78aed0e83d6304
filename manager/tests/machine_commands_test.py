"""The machine commands of the built program, run on fixture machines (vorn-ai-fixture reads
the folder VORN_TEST_SYSTEM_ROOT names in place of "/") with fake nvidia-smi and sudo programs
that record their arguments; and the detection of this very machine checked against Python's
own reading of the same files and programs."""

import json
import os
import platform
import pty
import select
import signal
import socket
import shutil
import stat
import subprocess
import sys
import tempfile

FIXTURE = os.environ["VORN_AI_FIXTURE"]
PROBE = os.environ["VORN_AI_MACHINE_PROBE"]
MACHINES = os.path.join(os.environ["VORN_MANAGER_FIXTURES"], "machines")
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, file=sys.stderr)


def script(path, body):
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body)
    os.chmod(path, 0o755)


def l40s_root(base, container=False, pending="Enabled", card="NVIDIA L40S", mib=46068):
    """A machine with two L40S cards (or `card` with `mib` of memory) with ECC on; nvidia-smi
    records every call."""
    root = os.path.join(base, "root")
    os.makedirs(os.path.join(root, "bin"))
    os.makedirs(os.path.join(root, "etc"))
    with open(os.path.join(root, "etc", "os-release"), "w") as f:
        f.write('ID=ubuntu\nVERSION_ID="24.04"\nPRETTY_NAME="Ubuntu 24.04.1 LTS"\n')
    if container:
        open(os.path.join(root, ".dockerenv"), "w").close()
    log = os.path.join(base, "calls")
    script(os.path.join(root, "bin", "nvidia-smi"), f"""
printf '%s ' nvidia-smi "$@" >> {log}; printf '\\n' >> {log}
case "$1" in
  --query-gpu=index,name,memory.total,ecc.mode.current,ecc.mode.pending)
    printf '0, {card}, {mib}, Enabled, {pending}\\n1, {card}, {mib}, Enabled, {pending}\\n' ;;
  --query-gpu=*) printf '0, {card}, {mib}, 0, 8.9, 570.86.15, GPU-a\\n1, {card}, {mib}, 0, 8.9, 570.86.15, GPU-b\\n' ;;
  -i) exit 0 ;;
  *) printf 'CUDA Version: 12.8 |\\n' ;;
esac
""")
    os.chmod(base, 0o755)
    return root, log


def run(args, root, path_dirs, home, user=None, stdin=subprocess.DEVNULL, site=None, extra=None):
    env = {"PATH": ":".join(path_dirs), "VORN_HOME": home, "HOME": home,
           "VORN_TEST_SYSTEM_ROOT": root, "VORN_TEST_UNAME": "x86_64 6.8.0-45-generic"}
    env.update(extra or {})
    if site is not None:
        env["VORN_SITE"] = site
    cmd = [FIXTURE] + args
    if user is not None:
        cmd = [shutil.which("setpriv"), "--reuid", str(user), "--regid", str(user), "--clear-groups"] + cmd
    p = subprocess.run(cmd, stdin=stdin, capture_output=True, env=env, timeout=60)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return ""


L40S_ON = ("GPU {} · NVIDIA L40S: ECC on, it takes 3.0 GB of 48 GB (`vorn-ai ecc off` gives it "
           "back after a reboot)\n")
EXPLAIN_OFF = (
    "GPU 0, 1 (NVIDIA L40S): ECC keeps 3.0 GB of 48 GB on each card (on GDDR memory it takes a "
    "sixteenth).\n"
    "Turned off, that memory goes to the model: a longer context and more chats at once.\n"
    "The cost: bit errors in the GPU memory are no longer corrected or reported. They are rare; "
    "when one happens, an answer can come out wrong or the server can stop.\n"
    "It applies only after a reboot: until then nothing changes, and `vorn-ai ecc on` undoes it.\n")
APPLIED_OFF = ("\u2713 ECC is off from the next reboot. Reboot this machine to apply it (`sudo "
               "reboot`): until then the GPUs and a running model keep the memory they have; "
               "afterwards the model's next start uses the memory freed.\n")


def test_ecc(base):
    home = os.path.join(base, "home")
    os.makedirs(home)
    os.chmod(home, 0o777)
    root, log = l40s_root(os.path.join(base, "l40s"))
    bins = [os.path.join(root, "bin"), "/usr/bin", "/bin"]

    rc, out, err = run(["ecc"], root, bins, home)
    check((rc, out, err) == (0, L40S_ON.format(0) + L40S_ON.format(1), ""), f"ecc: {rc} {out!r} {err!r}")

    # As root with --yes: the plan is shown and run, without sudo.
    open(log, "w").close()
    rc, out, err = run(["ecc", "off", "--yes"], root, bins, home)
    check(rc == 0 and err == "", f"ecc off --yes: {rc} {err!r}")
    check(out == EXPLAIN_OFF + "vorn-ai runs:\n    $ nvidia-smi -i 0,1 -e 0\n"
          "$ nvidia-smi -i 0,1 -e 0\n" + APPLIED_OFF, f"ecc off --yes output: {out!r}")
    check(read(log).splitlines()[-1] == "nvidia-smi -i 0,1 -e 0 ", f"switch ran: {read(log)!r}")

    # Without a terminal and without --yes nothing runs.
    open(log, "w").close()
    rc, out, err = run(["ecc", "off"], root, bins, home)
    check(rc == 1 and out.endswith("    $ nvidia-smi -i 0,1 -e 0\n"
                                   "Nothing changed (no terminal to confirm: --yes).\n"),
          f"ecc off without a terminal: {rc} {out!r}")
    check("-e" not in read(log), "nothing switched without consent")

    # ECC on: every card already has it on from the next reboot.
    rc, out, err = run(["ecc", "on"], root, bins, home)
    check(rc == 0 and out.endswith("Nothing to change: ECC is on (or turns on at the next reboot) "
                                   "on every GPU that has it.\n"), f"ecc on: {rc} {out!r}")

    # A user without sudo sees the plan and the refusal; nothing runs.
    nobody_bins = [os.path.join(root, "bin"), os.path.join(base, "empty")]
    os.makedirs(os.path.join(base, "empty"))
    open(log, "w").close()
    rc, out, err = run(["ecc", "off", "--yes"], root, nobody_bins, home, user=65534)
    check(rc == 1 and out == EXPLAIN_OFF + "vorn-ai runs (with sudo):\n"
          "    $ sudo nvidia-smi -i 0,1 -e 0\n"
          "This user cannot run sudo: run the command as root, then reboot.\n",
          f"no sudo: {rc} {out!r} {err!r}")
    check("-e" not in read(log), "nothing switched without sudo")

    # A user with sudo and no terminal: "sudo -n", so sudo cannot wait for a password.
    sudo_bin = os.path.join(base, "sudo-bin")
    os.makedirs(sudo_bin)
    sudo_log = os.path.join(base, "sudo-calls")
    open(sudo_log, "w").close()
    os.chmod(sudo_log, 0o666)  # the fake sudo runs as the unprivileged user
    script(os.path.join(sudo_bin, "sudo"),
           f'printf "%s " sudo "$@" >> {sudo_log}; printf "\\n" >> {sudo_log}\n'
           '[ "$1" = -n ] && shift\nexec "$@"\n')
    os.chmod(base, 0o755)
    rc, out, err = run(["ecc", "off", "--yes"], root, [os.path.join(root, "bin"), sudo_bin, "/usr/bin", "/bin"],
                       home, user=65534)
    check(rc == 0 and "$ sudo -n nvidia-smi -i 0,1 -e 0\n" in out and out.endswith(APPLIED_OFF),
          f"sudo -n without a terminal: {rc} {out!r} {err!r}")
    check(read(sudo_log) == "sudo -n nvidia-smi -i 0,1 -e 0 \n", f"sudo argv: {read(sudo_log)!r}")

    # A failing switch leaves ECC unchanged and says so.
    failing = os.path.join(base, "failing")
    froot, _ = l40s_root(failing)
    script(os.path.join(froot, "bin", "nvidia-smi-real"), "exit 0\n")
    with open(os.path.join(froot, "bin", "nvidia-smi")) as f:
        body = f.read().replace("-i) exit 0 ;;", "-i) exit 3 ;;")
    with open(os.path.join(froot, "bin", "nvidia-smi"), "w") as f:
        f.write(body)
    rc, out, err = run(["ecc", "off", "--yes"], froot, [os.path.join(froot, "bin"), "/usr/bin", "/bin"], home)
    check((rc, err) == (1, "\u2717 ECC unchanged: `nvidia-smi -i 0,1 -e 0` failed (exit status: 3)\n"),
          f"failed switch: {rc} {err!r}")

    # In a container ECC is the host's.
    croot, _ = l40s_root(os.path.join(base, "container"), container=True)
    cbins = [os.path.join(croot, "bin"), "/usr/bin", "/bin"]
    rc, out, err = run(["ecc"], croot, cbins, home)
    check(rc == 0 and out.endswith("In a container ECC is the host's setting: change it on the host.\n")
          and out.count("In a container") == 1, f"ecc in a container: {out!r}")
    rc, out, err = run(["ecc", "off", "--yes"], croot, cbins, home)
    check((rc, err) == (1, "\u2717 in a container ECC is the host's setting: run `nvidia-smi -e 0` "
                           "(or 1) on the host, then reboot it\n"), f"ecc off in a container: {err!r}")

    # HBM cards only: nothing to gain.
    ubuntu = os.path.join(MACHINES, "ubuntu-h100")
    rc, out, err = run(["ecc", "off"], ubuntu, [os.path.join(ubuntu, "bin")], home)
    hbm = "GPU {} · NVIDIA H100 80GB HBM3: ECC on (HBM keeps it in bits of its own: no memory to gain)\n"
    check((rc, out) == (0, hbm.format(0) + hbm.format(1) + "Nothing to change: no GPU here has GDDR "
                        "memory with ECC on from the next reboot.\n"), f"ecc off on H100: {rc} {out!r}")

    # No nvidia-smi at all.
    rocky = os.path.join(MACHINES, "rocky-l40s")
    rc, out, err = run(["ecc"], rocky, [os.path.join(rocky, "bin")], home)
    check((rc, out) == (1, "No NVIDIA GPU with a working driver here (`vorn-ai check`).\n"),
          f"ecc without nvidia-smi: {rc} {out!r}")
    check(os.listdir(home) == [], f"ecc leaves the home folder alone: {os.listdir(home)}")


def hopper_catalog(min_driver):
    return json.dumps({"engines": {
        "metal": {"backend": "metal", "file": "e/metal.tgz", "sha256": "aa",
                  "match": {"os": "darwin", "arch": ["arm64"]}},
        "special": {"backend": "cuda", "file": "e/s.tgz", "sha256": "bb", "dedicated": True,
                    "min_driver": "999", "match": {"os": "linux", "cc": [90]}},
        "cuda-hopper": {"backend": "cuda", "file": "e/h.tgz", "sha256": "cc",
                        "min_driver": min_driver,
                        "match": {"os": "linux", "arch": ["x86_64"], "cc": [90]}}},
        "models": []})


class Site:
    """tools/testsite serving a folder with catalog.json on loopback http."""

    def __init__(self, folder):
        self.proc = subprocess.Popen([sys.executable, os.environ["VORN_TESTSITE"], "--root", folder,
                                      "--bind", "127.0.0.1"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.url = "http://127.0.0.1:%d" % json.loads(self.proc.stdout.readline())["http"]

    def close(self):
        self.proc.kill()
        self.proc.wait()


NEEDED_NO_CONSENT = ("\u2717 NVIDIA driver needed (not installed without your consent). Run the "
                     "commands above (or `vorn-ai install --install-driver`), then run vorn-ai "
                     "again.\n")


def test_catalog_commands(base):
    home = os.path.join(base, "chome")
    os.makedirs(home)
    served = os.path.join(base, "served")
    os.makedirs(served)
    site = Site(served)
    try:
        ubuntu = os.path.join(MACHINES, "ubuntu-h100")
        fakes = os.path.join(base, "fakes")
        os.makedirs(fakes)
        apt_log = os.path.join(base, "apt-calls")
        script(os.path.join(fakes, "apt-get"), f'printf "%s " apt-get "$@" >> {apt_log}; printf "\\n" >> {apt_log}\n')
        bins = [fakes, os.path.join(ubuntu, "bin")]

        # The engine asks for 550: the driver found (550.90.07) is enough, though 580 is the
        # branch an install would bring.
        with open(os.path.join(served, "catalog.json"), "w") as f:
            f.write(hopper_catalog("550"))
        rc, out, err = run(["driver"], ubuntu, bins, home, site=site.url)
        check((rc, out, err) == (0, "\u2713 The NVIDIA driver is ready: 550.90.07\n", ""),
              f"driver, new enough: {rc} {out!r} {err!r}")
        rc, out, err = run(["check"], ubuntu, bins, home, site=site.url)
        check("  \u2713 NVIDIA driver: 550.90.07\n" in out and rc == 0,
              f"check, driver row: {rc} {out!r} {err!r}")

        # The engine asks for 570: the plan for branch 580 is shown; without a terminal and
        # without --yes nothing runs and the exit code is 4.
        with open(os.path.join(served, "catalog.json"), "w") as f:
            f.write(hopper_catalog("570"))
        plan = ("The Vorn AI engine needs NVIDIA driver 580 or newer; this machine has driver "
                "550.90.07.\n"
                "To install NVIDIA's data-center driver 580 (open kernel modules) from Ubuntu's "
                "own packages, vorn-ai runs:\n"
                "    $ apt-get update\n"
                "    $ apt-get install -y nvidia-driver-580-server-open\n"
                "  Reboot after the driver is installed, then run the same command again.\n")
        rc, out, err = run(["driver"], ubuntu, bins, home, site=site.url)
        check((rc, out, err) == (4, plan, NEEDED_NO_CONSENT), f"driver, no consent: {rc} {out!r} {err!r}")
        check(read(apt_log) == "", "nothing installed without consent")
        rc, out, err = run(["check"], ubuntu, bins, home, site=site.url)
        check(rc == 1 and "  \u2717 NVIDIA driver: 550.90.07 (needs 570 or newer)\n" in out and
              out.endswith("\n`vorn-ai install` offers the driver (it shows the commands and asks "
                           "first).\n"), f"check, old driver: {rc} {out!r}")

        # --yes runs the plan; the GPUs probed again still show the old driver: reboot.
        rc, out, err = run(["driver", "--yes"], ubuntu, bins, home, site=site.url)
        check((rc, out, err) == (4, plan + "$ apt-get update\n$ apt-get install -y "
                                 "nvidia-driver-580-server-open\n",
                                 "\u2717 The NVIDIA driver is installed. Reboot this machine, then "
                                 "run the same command again.\n"),
              f"driver --yes: {rc} {out!r} {err!r}")
        check(read(apt_log) == "apt-get update \napt-get install -y nvidia-driver-580-server-open \n",
              f"apt-get argv: {read(apt_log)!r}")

        # No driver at all (Rocky with the card on PCI): the RHEL 9 plan, not run.
        rocky = os.path.join(MACHINES, "rocky-l40s")
        rc, out, err = run(["driver"], rocky, [os.path.join(rocky, "bin")], home, site=site.url)
        check(rc == 4 and err == NEEDED_NO_CONSENT and out.startswith(
              "The Vorn AI engine needs NVIDIA driver 580 or newer; this machine has no working "
              "NVIDIA driver.\nTo install NVIDIA's current driver (open kernel modules, DKMS) from "
              "NVIDIA's repository for RHEL 9, vorn-ai runs:\n    $ dnf install -y epel-release\n"),
              f"driver on rocky: {rc} {out!r} {err!r}")

        # models: a model whose name carries terminal controls, three formats on 2xH100.
        settings = [
            {"id": "gpus", "kind": "gpus", "name": "GPUs", "default": 2,
             "choices": [{"value": 4}, {"value": 1}, {"value": "2"}]},
            {"id": "context", "name": "Context", "default": "short",
             "choices": [{"value": "short"}, {"value": "long"}]},
            {"id": "chats", "kind": "number", "env": "SLOTS", "name": "Chats", "min": 1,
             "default": 64}]
        doc = json.loads(hopper_catalog("550"))
        doc["models"] = [{
            "id": "org/m", "name": "Mo\x1b]0;owned\x07del\u009b", "about": "A model.",
            "default_format": "standard",
            "backends": {"cuda": {"engines": ["cuda-hopper"],
                                  "parts": {"p": {"bytes": 900 * 2**20}, "q": {"bytes": 10 * 2**30}},
                                  "formats": {
                                      "standard": {"parts": ["p"], "gpu_gb": 40, "settings": settings},
                                      "exact-long-name": {"parts": ["p", "q"], "gpu_gb": 500},
                                      "none": {"parts": ["zz"]}}}}}]
        with open(os.path.join(served, "catalog.json"), "w") as f:
            f.write(json.dumps(doc))
        rc, out, err = run(["models"], ubuntu, bins, home, site=site.url)
        lines = out.splitlines()
        check(rc == 0 and err == "", f"models: {rc} {err!r}")
        check(lines[:2] == ["\u2713 Mo\ufffd]0;owned\ufffddel\ufffd (org/m)", "    A model."], f"models head: {lines[:2]!r}")
        check("\x1b" not in out and "\x07" not in out and "\u009b" not in out, "controls dropped")
        # Sizes: 900 MiB is "900 MB", 900 MiB + 10 GiB is about 10.9 GiB, "11 GB"; the name pads
        # to 11 characters, the size to 7 on the left.
        std = [l for l in lines if "standard" in l]
        check(std and std[0].startswith("    \u2713 standard     900 MB  ") and
              std[0].endswith("  [default]"), f"standard line: {std!r}")
        longer = [l for l in lines if "exact-long-name" in l]
        check(longer and longer[0].startswith("    \u2717 exact-long-name   11 GB  ") and
              "  \u2014 needs a GPU with 500 GB" in longer[0], f"long name line: {longer!r}")
        none = [l for l in lines if " none " in l]
        check(none and none[0].startswith("    \u2713 none           0 MB"), f"no parts: {none!r}")
        check("        --set gpus=1|2 (default 2) \u00b7 context=short|long (default short) \u00b7 "
              "chats=1.. (default 64)" in lines, f"settings line: {lines!r}")
        # CUDA_VISIBLE_DEVICES with one real entry and two blank ones: one usable GPU.
        rc, out, err = run(["models"], ubuntu, bins, home, site=site.url,
                           extra={"CUDA_VISIBLE_DEVICES": "1, ,"})
        gpu_lines = [l for l in out.splitlines() if l.startswith("        --set gpus=")]
        check(rc == 0 and len(gpu_lines) == 1 and gpu_lines[0].startswith("        --set gpus=1 ("),
              f"models with one visible GPU: {rc} {gpu_lines!r} {err!r}")
    finally:
        site.close()

    # The site cannot be read and no copy is kept.
    dead = "http://127.0.0.1:9"
    rc, out, err = run(["driver"], ubuntu, bins, home, site=dead)
    check(rc != 0 and err.startswith("\u2717 cannot read the catalog of " + dead + ": "),
          f"driver without a site: {rc} {err!r}")
    rc, out, err = run(["check"], ubuntu, bins, home, site=dead)
    check(rc == 1 and "\nCannot read the site's catalog: " in out and err == "",
          f"check without a site: {rc} {out!r} {err!r}")
    # The same report to a full disk: the command keeps its code and says the output was lost.
    env = {"PATH": ":".join(bins), "VORN_HOME": home, "HOME": home, "VORN_TEST_SYSTEM_ROOT": ubuntu,
           "VORN_TEST_UNAME": "x86_64 6.8.0-45-generic", "VORN_SITE": dead}
    with open("/dev/full", "w") as full:
        p = subprocess.run([FIXTURE, "check"], stdout=full, stderr=subprocess.PIPE, env=env, timeout=60)
    check((p.returncode, p.stderr.decode()) ==
          (1, "\u2717 cannot write the output: No space left on device (os error 28)\n"),
          f"check >/dev/full: {p.returncode} {p.stderr!r}")


def converse(args, root, path_dirs, home, site, answers):
    """Runs the fixture program on a pseudo-terminal, typing each answer once its cue was
    shown; the exit status, the text shown and the answers left over."""
    env = {"PATH": ":".join(path_dirs), "VORN_HOME": home, "HOME": home, "VORN_SITE": site,
           "VORN_TEST_SYSTEM_ROOT": root, "VORN_TEST_UNAME": "x86_64 6.8.0-45-generic"}
    pid, fd = pty.fork()
    if pid == 0:
        os.execve(FIXTURE, [FIXTURE] + args, env)
    answers = list(answers)
    seen = b""
    while True:
        if answers and answers[0][0] in seen:
            os.write(fd, answers.pop(0)[1])
        ready, _, _ = select.select([fd], [], [], 60)
        if not ready:
            os.kill(pid, signal.SIGKILL)
            break
        try:
            chunk = os.read(fd, 65536)
        except OSError:
            break
        if not chunk:
            break
        seen += chunk
    _, status = os.waitpid(pid, 0)
    os.close(fd)
    return os.waitstatus_to_exitcode(status), seen.decode(errors="replace").replace("\r\n", "\n"), answers


def test_install_offers(base):
    """The optional system packages and the ECC switch that `install` offers: shown, asked on
    a terminal, run only on a yes; the install then stops at a port held by another program."""
    served = os.path.join(base, "offers-site")
    os.makedirs(served)
    with open(os.path.join(served, "catalog.json"), "w") as f:
        json.dump({"engines": {"ada": {"backend": "cuda", "file": "e/a.tgz", "sha256": "aa", "min_driver": "550",
                                       "match": {"os": "linux", "arch": ["x86_64"], "cc": [89]}}},
                   "models": [{"id": "m1", "name": "Model One", "backends": {"cuda": {
                       "engines": ["ada"], "parts": {"p": {"bytes": 1000}},
                       "formats": {"standard": {"parts": ["p"], "gpu_gb": 4}}}}}]}, f)
    site = Site(served)
    held = socket.socket()
    held.bind(("127.0.0.1", 0))
    held.listen(1)
    port = str(held.getsockname()[1])
    # A GDDR card of 22.5 GiB: a fifteenth more stays under 32 GiB, so it is offered; ECC
    # takes 23028 MiB / 15 = 1.5 GiB of it.
    a10 = os.path.join(base, "a10")
    root, smi_log = l40s_root(a10, card="NVIDIA A10", mib=23028)
    fakes = os.path.join(a10, "fakes")
    os.makedirs(fakes)
    apt_log = os.path.join(a10, "apt-calls")
    script(os.path.join(fakes, "apt-get"), f'printf "%s " apt-get "$@" >> {apt_log}; printf "\\n" >> {apt_log}\n')
    bins = [fakes, os.path.join(root, "bin")]
    packages = ("Optional system tools missing: curl, systemctl, pgrep.\n"
                "curl checks the API; systemctl manages boot services; pgrep inspects processes.\n"
                "Packages to install: curl systemd procps (and their dependencies).\n"
                "  $ apt-get update\n"
                "  $ apt-get install -y --no-install-recommends curl systemd procps\n")
    held_port = f"\u2717 port {port} is in use by another program: choose another with --port\n"
    try:
        # No terminal: both are shown, neither is run.
        home = os.path.join(a10, "home")
        os.makedirs(home)
        rc, out, err = run(["install", "--port", port], root, bins, home, site=site.url)
        check((rc, err) == (1, held_port), f"install offers, no terminal: {rc} {err!r}")
        check(packages + "System packages were not installed: run vorn-ai install in a terminal to "
              "confirm (--yes does not consent).\n"
              "GPU 0, 1 (NVIDIA A10): ECC takes 1.5 GB of each card's memory; `vorn-ai ecc off` "
              "gives it back after a reboot (asks first).\n" in out, f"offers shown: {out!r}")
        check(read(apt_log) == "" and "-e" not in read(smi_log), "nothing run without a terminal")

        # A terminal and two yes answers: apt-get runs, then the ECC switch.
        rc, out, left = converse(["install", "--port", port], root, bins, home, site.url,
                                 [(b"Install these system packages?", b"y\n"),
                                  (b"Turn ECC off on these GPUs?", b"y\n"), (b"Model [1]: ", b"\n")])
        check(rc == 1 and left == [] and out.endswith(held_port), f"install offers, yes: {rc} {left} {out!r}")
        check(read(apt_log) == "apt-get update \napt-get install -y --no-install-recommends curl systemd "
              "procps \n", f"apt-get argv: {read(apt_log)!r}")
        check(read(smi_log).count("nvidia-smi -i 0,1 -e 0 \n") == 1, f"ECC switched: {read(smi_log)!r}")
        check(EXPLAIN_OFF.replace("NVIDIA L40S", "NVIDIA A10").replace("3.0 GB of 48 GB", "1.5 GB of 24 GB")
              + "vorn-ai runs:\n    $ nvidia-smi -i 0,1 -e 0\n" in out, f"ECC explained: {out!r}")
        check("The install goes on now; the reboot can come later.\n" in out, f"ECC applied: {out!r}")

        # Two no answers: nothing runs, the install goes on.
        open(apt_log, "w").close()
        open(smi_log, "w").close()
        rc, out, left = converse(["install", "--port", port], root, bins, home, site.url,
                                 [(b"Install these system packages?", b"n\n"),
                                  (b"Turn ECC off on these GPUs?", b"n\n"), (b"Model [1]: ", b"\n")])
        check(rc == 1 and left == [] and out.endswith(held_port), f"install offers, no: {rc} {left} {out!r}")
        check("System packages were not installed; continuing with Vorn AI.\n" in out and
              "ECC stays on; `vorn-ai ecc off` turns it off later.\n" in out, f"declined: {out!r}")
        check(read(apt_log) == "" and "-e" not in read(smi_log), "nothing run on no")

        # ECC already off from the next reboot: said, not offered.
        pending, _ = l40s_root(os.path.join(base, "a10-pending"), pending="Disabled", card="NVIDIA A10", mib=23028)
        rc, out, err = run(["install", "--port", port], pending, [fakes, os.path.join(pending, "bin")],
                           home, site=site.url)
        check(rc == 1 and "GPU 0, 1 (NVIDIA A10): ECC is off from the next reboot (it gives 1.5 GB more "
              "memory each once this machine reboots).\n" in out and "ECC takes" not in out,
              f"ECC pending off: {rc} {out!r}")

        # In a container ECC is the host's: no ECC text at all.
        inside, inside_log = l40s_root(os.path.join(base, "a10-container"), container=True,
                                       card="NVIDIA A10", mib=23028)
        rc, out, err = run(["install", "--port", port], inside, [fakes, os.path.join(inside, "bin")],
                           home, site=site.url)
        check(rc == 1 and "ECC" not in out, f"ECC in a container: {rc} {out!r}")
        check("ecc.mode" not in read(inside_log), f"no ECC query in a container: {read(inside_log)!r}")
    finally:
        held.close()
        site.close()


def test_this_machine():
    p = subprocess.run([PROBE], capture_output=True, timeout=120)
    check(p.returncode == 0, f"machine probe: {p.returncode} {p.stderr!r}")
    m = json.loads(p.stdout)
    u = os.uname()
    check(m["arch"] == u.machine and m["kernel"] == u.release, f"uname: {m['arch']} {m['kernel']}")
    check(m["os"] == "linux", "os")
    flags, cpu = None, None
    with open("/proc/cpuinfo") as f:
        for line in f:
            key, sep, value = line.partition(":")
            if not sep:
                continue
            if key.strip() == "flags" and flags is None and value.split():
                flags = sorted(set(value.split()))
            if key.strip() == "model name" and cpu is None:
                cpu = value.strip()
    check(m["cpu_flags"] == (flags or []), "cpu flags")
    check(m["cpu"] == (cpu or ""), f"cpu: {m['cpu']!r} {cpu!r}")
    with open("/proc/meminfo") as f:
        total = next(int(l.split()[1]) for l in f if l.startswith("MemTotal:"))
    check(m["memory"] == total * 1024, "memory")
    release = platform.freedesktop_os_release()
    check(m["name"] == release.get("PRETTY_NAME", "Linux"), f"name {m['name']!r}")
    check(m["distro"] == release.get("ID", "").lower(), "distro")
    check(m["distro_version"] == release.get("VERSION_ID", ""), "distro version")
    libc = os.confstr("CS_GNU_LIBC_VERSION")
    check(m["glibc"] == libc.split(" ", 1)[1], f"glibc {m['glibc']!r} vs {libc!r}")
    check(m["apt_get"] == (shutil.which("apt-get") is not None), "apt-get")
    check(m["host_name"] == (platform.node() or "vorn-ai"), "host name")

    # With getconf off the PATH the glibc comes from ldd's first line.
    ldd = shutil.which("ldd")
    if ldd:
        with tempfile.TemporaryDirectory() as only:
            os.symlink(ldd, os.path.join(only, "ldd"))
            for tool in ("bash",):
                found = shutil.which(tool)
                if found:
                    os.symlink(found, os.path.join(only, tool))
            p = subprocess.run([PROBE], capture_output=True, timeout=120, env={"PATH": only})
            first = subprocess.run([ldd, "--version"], capture_output=True).stdout.decode().splitlines()[0]
            check(json.loads(p.stdout)["glibc"] == first.split()[-1],
                  f"glibc through ldd: {p.stdout!r} vs {first!r}")


def network_block(out):
    lines = out.split("\n")
    if "Network (for servers together: `vorn-ai cluster`)" not in lines:
        return None
    at = lines.index("Network (for servers together: `vorn-ai cluster`)") + 1
    block = []
    while lines[at].startswith("  "):
        block.append(lines[at][2:])
        at += 1
    return block


def test_check_here(base):
    """`check` on this very machine with a catalog of one CUDA engine: the machine block as
    Python reads os-release, uname and cpuinfo; without an NVIDIA GPU here the requirements
    are the one "NVIDIA GPU" row naming the catalog's generations, and the exit code is 1."""
    served = os.path.join(base, "here-site")
    os.makedirs(served)
    with open(os.path.join(served, "catalog.json"), "w") as f:
        json.dump({"engines": {"gpu": {"backend": "cuda", "file": "e/g.tgz", "sha256": "aa", "min_driver": "550",
                                       "match": {"os": "linux", "arch": ["x86_64", "aarch64"], "cc": [80, 90]}}},
                   "models": []}, f)
    home = os.path.join(base, "here-home")
    os.makedirs(home)
    site = Site(served)
    try:
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "VORN_HOME": home, "HOME": home,
               "VORN_SITE": site.url}
        p = subprocess.run([FIXTURE, "check"], stdin=subprocess.DEVNULL, capture_output=True, env=env, timeout=60)
    finally:
        site.close()
    out = p.stdout.decode()
    lines = out.splitlines()
    release = platform.freedesktop_os_release()
    check(lines[:2] == ["This machine", f"  {release.get('PRETTY_NAME', 'Linux')} · {os.uname().machine}"],
          f"check here, first lines: {lines[:2]!r}")
    cpu = ""
    with open("/proc/cpuinfo") as f:
        cpu = next((l.split(":", 1)[1].strip() for l in f if l.startswith("model name")), "") or "CPU"
    check(lines[2].startswith(f"  {cpu} · ") and lines[2].endswith(" RAM"), f"check here, CPU line: {lines[2]!r}")
    nvidia = shutil.which("nvidia-smi", path=env["PATH"]) is not None
    for dev in (os.listdir("/sys/bus/pci/devices") if os.path.isdir("/sys/bus/pci/devices") else []):
        with open(os.path.join("/sys/bus/pci/devices", dev, "vendor")) as f:
            nvidia = nvidia or f.read().strip() == "0x10de"
    if not nvidia:
        check(p.returncode == 1 and p.stderr == b"" and out.endswith(
              "\nRequirements\n  \u2717 NVIDIA GPU: none found\n      vorn-ai needs an NVIDIA GPU: "
              "Ampere (A100), Hopper (H100, H200).\n"), f"check here: {p.returncode} {out!r} {p.stderr!r}")


def test_network_block_here(base):
    """`check` shows the network block only with the cluster features on; its interfaces and
    addresses are the ones `ip -j addr` reports."""
    home = os.path.join(base, "net-home")
    os.makedirs(home)
    bins = os.environ.get("PATH", "/usr/bin:/bin").split(":")
    rc, out, _ = run(["check"], "/", bins, home, site="http://127.0.0.1:9")
    check(network_block(out) is None, f"network block without the cluster features: {out!r}")
    rc, out, _ = run(["check"], "/", bins, home, site="http://127.0.0.1:9", extra={"VORN_AI_CLUSTER": "1"})
    block = network_block(out)
    check(block is not None and out.index("Network") < out.index("Cannot read the site's catalog"),
          f"network block with VORN_AI_CLUSTER=1: {out!r}")
    if block is None:
        return
    links = json.loads(subprocess.run(["ip", "-j", "addr"], capture_output=True, check=True).stdout)
    links = [l for l in links if l.get("link_type") != "loopback"]
    shown = {}
    for line in block:
        if line.startswith("(+") or line == "no interface reaches other machines":
            continue
        name, _, rest = line.partition("  ")
        shown[name] = rest.strip()
    others = [l for l in block if l.startswith("(+")]
    hidden = int(others[0][2:].split()[0]) if others else 0
    check(len(shown) + hidden == len(links), f"interfaces: {block!r} vs {[l['ifname'] for l in links]}")
    for link in links:
        if link["ifname"] not in shown:
            continue
        want = " ".join(f"{a['local']}/{a['prefixlen']}" for a in link["addr_info"])
        text = shown[link["ifname"]]
        check(text.endswith(want) if want else "/" not in text, f"{link['ifname']}: {text!r} vs {want!r}")
        check(("no link" in text) == (link.get("operstate") not in ("UP", "UNKNOWN")),
              f"{link['ifname']} link: {text!r} {link.get('operstate')}")


def test_rdma_block(base):
    """`check` on a machine with an InfiniBand NIC beside a GPU under one PCIe switch and the
    nvidia-peermem module loaded: the port over ib0, what GPUDirect needs or goes through, the
    pair; the expected lines follow from where the tree puts each device (two switch levels
    below the shared one: PXB)."""
    root, _ = l40s_root(os.path.join(base, "rdma"))
    sys_dir = os.path.join(root, "sys")
    switch = "pci0000:00/0000:00:01.0/0000:01:00.0"
    for path, vendor, cls in ((switch + "/0000:02:00.0/0000:03:00.0", "0x10de", "0x030200"),
                              (switch + "/0000:02:01.0/0000:04:00.0", "0x15b3", "0x020700")):
        folder = os.path.join(sys_dir, "devices", path)
        os.makedirs(folder)
        for name, value in (("vendor", vendor), ("class", cls), ("numa_node", "0")):
            with open(os.path.join(folder, name), "w") as f:
                f.write(value + "\n")
        os.makedirs(os.path.join(sys_dir, "bus", "pci", "devices"), exist_ok=True)
        os.symlink(os.path.join("..", "..", "..", "devices", path),
                   os.path.join(sys_dir, "bus", "pci", "devices", os.path.basename(path)))
    nic = os.path.join(sys_dir, "devices", switch, "0000:02:01.0", "0000:04:00.0")
    os.makedirs(os.path.join(nic, "net", "ib0"))
    with open(os.path.join(nic, "net", "ib0", "dev_port"), "w") as f:
        f.write("0\n")
    device = os.path.join(sys_dir, "class", "infiniband", "mlx5_0")
    os.makedirs(os.path.join(device, "ports", "1"))
    os.symlink(os.path.join("..", "..", "..", "devices", switch, "0000:02:01.0", "0000:04:00.0"),
               os.path.join(device, "device"))
    for name, value in (("link_layer", "InfiniBand"), ("state", "4: ACTIVE"), ("rate", "200 Gb/sec (4X HDR)")):
        with open(os.path.join(device, "ports", "1", name), "w") as f:
            f.write(value + "\n")
    ib0 = os.path.join(sys_dir, "class", "net", "ib0")
    os.makedirs(os.path.join(ib0, "device"))
    for name, value in (("type", "32"), ("operstate", "up"), ("mtu", "4092"), ("speed", "200000")):
        with open(os.path.join(ib0, name), "w") as f:
            f.write(value + "\n")
    os.makedirs(os.path.join(sys_dir, "module", "nvidia_peermem"))
    home = os.path.join(base, "rdma-home")
    os.makedirs(home)
    port = ["ib0  InfiniBand (IPoIB) · 200 Gb/s · RDMA mlx5_0:1 (InfiniBand)",
            "RDMA mlx5_0:1: InfiniBand 200 Gb/s (4X HDR) on ib0 · ready"]
    pair = "PCIe GPU 0000:03:00.0 ↔ mlx5_0: PXB (behind PCIe switches of one root port: good for GPUDirect)"

    def block():
        rc, out, err = run(["check"], root, [os.path.join(root, "bin")] + os.environ["PATH"].split(":"), home,
                           site="http://127.0.0.1:9", extra={"VORN_AI_CLUSTER": "1"})
        return network_block(out), (rc, out, err)

    # Without the verbs library nothing else matters.
    lines, seen = block()
    check(lines == port + ["RDMA needs rdma-core (libibverbs and the card's provider): apt-get install rdma-core "
                           "ibverbs-providers, or dnf install rdma-core libibverbs", pair], f"RDMA block: {seen!r}")
    # With it and a verbs device file: the closed driver leaves nvidia-peermem as the only way.
    lib = os.path.join(root, "usr", "lib", "x86_64-linux-gnu")
    os.makedirs(lib)
    open(os.path.join(lib, "libibverbs.so.1"), "w").close()
    os.makedirs(os.path.join(sys_dir, "class", "infiniband_verbs", "uverbs0"))
    lines, seen = block()
    check(lines == port + ["GPUDirect RDMA: possible through nvidia-peermem (the engine's probe confirms it)", pair],
          f"RDMA block with verbs: {seen!r}")


def hostile_root(base, name, smi_body, os_release=None):
    """A machine whose os-release, cpuinfo and nvidia-smi say what a hostile system might."""
    root = os.path.join(base, name)
    os.makedirs(os.path.join(root, "bin"))
    os.makedirs(os.path.join(root, "etc"))
    os.makedirs(os.path.join(root, "proc"))
    with open(os.path.join(root, "etc", "os-release"), "wb") as f:
        f.write(os_release if os_release is not None else
                b'ID=ubuntu\nVERSION_ID=24.04\nPRETTY_NAME="Evil\x1b]0;pwned\x07 OS\xc2\x9b1m"\n')
    with open(os.path.join(root, "proc", "cpuinfo"), "wb") as f:
        f.write(b"model name\t: Chip\x1b[2J 9000\nflags\t: avx2\n")
    script(os.path.join(root, "bin", "nvidia-smi"), smi_body)
    return root


def test_hostile_probes(base):
    """What the system and nvidia-smi print reaches the terminal without control bytes; a
    flooding or broken nvidia-smi gives no GPUs and no crash."""
    home = os.path.join(base, "hhome")
    os.makedirs(home)
    dead = "http://127.0.0.1:9"
    controls = ("\x1b", "\x07", "\u009b")
    name = "NVIDIA \x1b[31mL40S\x07"
    root = hostile_root(base, "hostile-names", f"""
case "$1" in
  --query-gpu=index,name,memory.total,ecc.mode.current,ecc.mode.pending)
    printf '0, {name}, 46068, Enabled, Enabled\\n' ;;
  --query-gpu=*) printf '0, {name}, 46068, 0, 8.9, 570.86.15\\033[5m, GPU-a\\n' ;;
  *) printf 'CUDA Version: 12.8\\033]0;x\\007 |\\n' ;;
esac
""")
    rc, out, err = run(["check"], root, [os.path.join(root, "bin")], home, site=dead)
    check(rc == 1 and not any(c in out + err for c in controls), f"check, hostile names: {out!r} {err!r}")
    check("  Evil\ufffd]0;pwned\ufffd OS\ufffd1m \u00b7 x86_64\n" in out and "  Chip\ufffd[2J 9000 \u00b7 " in out and
          "  GPU 0: NVIDIA \ufffd[31mL40S\ufffd \u00b7 " in out and
          "  NVIDIA driver 570.86.15\ufffd[5m \u00b7 CUDA 12.8\ufffd]0;x\ufffd\n" in out,
          f"check shows the names without controls: {out!r}")
    rc, out, err = run(["ecc"], root, [os.path.join(root, "bin")], home)
    check(rc == 0 and out.startswith("GPU 0 \u00b7 NVIDIA \ufffd[31mL40S\ufffd: ECC on, it takes 3.0 GB of 48 GB") and
          not any(c in out for c in controls), f"ecc, hostile name: {rc} {out!r} {err!r}")

    # nvidia-smi that floods its output, prints bytes that are not UTF-8, or dies by a signal
    # after its table: no GPU from the first two; the last one's table still counts.
    for label, body, gpus in (
            ("flood", "/usr/bin/head -c 1500000000 /dev/zero\n", False),
            ("bad-utf8", "printf '0, NVIDIA \\377L40S, 46068, 0, 8.9, 570.86.15, GPU-a\\n'\n", False),
            ("signal", "printf '0, NVIDIA L40S, 46068, 0, 8.9, 570.86.15, GPU-a\\n'; kill -9 $$\n", True)):
        root = hostile_root(base, "smi-" + label, body, os_release=b"ID=ubuntu\nPRETTY_NAME=Plain\n")
        env = {"PATH": os.path.join(root, "bin"), "VORN_HOME": home, "HOME": home,
               "VORN_TEST_SYSTEM_ROOT": root, "VORN_TEST_UNAME": "x86_64 6.8.0-45-generic",
               "VORN_SITE": dead}
        # With its address space capped well below the flood the program must still answer.
        limit = "ulimit -v 1000000; exec \"$0\" check"
        p = subprocess.run(["/bin/sh", "-c", limit, FIXTURE], capture_output=True, env=env, timeout=120)
        out = p.stdout.decode(errors="replace")
        check(p.returncode == 1 and out.startswith("This machine\n  Plain \u00b7 x86_64\n") and
              ("  GPU 0: NVIDIA L40S" in out) == gpus and "Cannot read the site's catalog" in out,
              f"nvidia-smi {label}: {p.returncode} {out!r} {p.stderr[-300:]!r}")


def main():
    with tempfile.TemporaryDirectory() as base:
        os.chmod(base, 0o755)
        test_ecc(base)
        test_catalog_commands(base)
        test_rdma_block(base)
        test_install_offers(base)
        test_network_block_here(base)
        test_check_here(base)
        test_hostile_probes(base)
    test_this_machine()
    if failures:
        print(f"{len(failures)} failure(s)", file=sys.stderr)
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()
