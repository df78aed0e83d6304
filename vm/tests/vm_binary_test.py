"""vorn-vm as a program: command line, check report, configuration and life cycle, with a
fake QEMU first on PATH that records its arguments and speaks QMP.

usage: vm_binary_test.py <vorn-vm> [--slow]
"""
import ctypes
import errno
import json
import os
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest

VM = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else ""
SLOW = "--slow" in sys.argv
HERE = os.path.dirname(os.path.abspath(__file__))
FAKE_DIR = os.path.join(HERE, "fake_qemu")
TEMPLATE = "/usr/share/OVMF/OVMF_VARS_4M.fd"
MiB = 1048576
GiB = 1 << 30


def memory_figures():
    """The host's memory and what a machine may take (the host keeps 1 GiB, or a tenth
    of its memory when that is less), in MiB."""
    total = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    limit = max(total - min(GiB, total // 10), 128 * MiB)
    return total // MiB, limit // MiB


def memory_message():
    total, limit = memory_figures()
    return ("--memory-mb must be from 128 to %d (the host has %d MiB and keeps %d MiB for itself)"
            % (limit, total, total - limit))

USAGE = (
    "Usage: vorn-vm run --disk <raw> [--seed <iso>] --efi-vars <file> [--create-efi-vars] "
    "--cpus N --memory-mb N\n"
    "                   --console <log> --agent-socket <unix path> [--network nat] "
    "[--pidfile <file>]\n"
    "                   [--stop-with-parent]\n"
    "       vorn-vm check\n"
    "       vorn-vm --version\n")


def run(args, env=None, timeout=30):
    return subprocess.run([VM] + args, capture_output=True, env=env, timeout=timeout)


def events(stdout):
    return [json.loads(line) for line in stdout.decode().splitlines()]


class Folder:
    """A scratch folder with a disk, a seed and the paths of one run."""

    def __init__(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name
        self.disk = self.path("disk.raw")
        with open(self.disk, "wb") as f:
            f.truncate(1 << 20)
        self.seed = self.path("seed.iso")
        with open(self.seed, "wb") as f:
            f.write(b"seed" * 1024)
        self.vars = self.path("vars.fd")
        self.console = self.path("console.log")
        self.sock = self.path("agent.sock")
        self.log = self.path("qemu.json")
        self.pidfile = self.path("vm.pid")

    def path(self, name):
        return os.path.join(self.dir, name)

    def env(self, scenario="normal"):
        env = dict(os.environ)
        env["PATH"] = FAKE_DIR + ":" + env.get("PATH", "/usr/bin:/bin")
        env["FAKE_QEMU_SCENARIO"] = scenario
        env["FAKE_QEMU_LOG"] = self.log
        return env

    def args(self, *extra, **over):
        base = {"--disk": self.disk, "--efi-vars": self.vars, "--cpus": "1",
                "--memory-mb": "256", "--console": self.console, "--agent-socket": self.sock}
        base.update(over)
        out = ["run"]
        for k, v in base.items():
            if v is not None:
                out += [k, v]
        return out + list(extra)

    def record(self):
        with open(self.log) as f:
            return json.load(f)

    def close(self):
        self.tmp.cleanup()


class Running:
    """A vorn-vm run in the background, read event by event."""

    def __init__(self, folder, args, scenario="normal", **popen):
        self.proc = subprocess.Popen([VM] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=folder.env(scenario), **popen)
        self.seen = []

    def next_event(self, timeout=20):
        import select
        deadline = time.time() + timeout
        while time.time() < deadline:
            r, _, _ = select.select([self.proc.stdout], [], [], 0.1)
            if r:
                line = self.proc.stdout.readline()
                if not line:
                    raise AssertionError("vorn-vm ended; events so far: %r" % self.seen)
                ev = json.loads(line)
                self.seen.append(ev)
                return ev
        raise AssertionError("no event within %ss; events so far: %r" % (timeout, self.seen))

    def wait_for(self, name, timeout=20):
        while True:
            ev = self.next_event(timeout)
            if ev["event"] == name:
                return ev

    def finish(self, timeout=30):
        out, err = self.proc.communicate(timeout=timeout)
        self.seen += events(out)
        self.stderr = err.decode()
        return self.proc.returncode


def pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # The process can be reaped between the signal check and the read.
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(")")[1].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError):
        return False


class CommandLine(unittest.TestCase):
    def test_usage_for_no_or_unknown_command(self):
        for args in ([], ["help"], ["-h"], ["--help"], ["start"]):
            r = run(args)
            self.assertEqual((r.returncode, r.stdout, r.stderr.decode()), (2, b"", USAGE), args)

    def test_version(self):
        for args in (["--version"], ["version"], ["version", "extra"]):
            r = run(args)
            self.assertEqual((r.returncode, r.stdout), (0, b"vorn-vm 0.8.0\n"), args)

    def test_full_standard_output_is_a_failure(self):
        for args in (["--version"], ["check"]):
            with open("/dev/full", "w") as full:
                r = subprocess.run([VM] + args, stdout=full, stderr=subprocess.PIPE, timeout=30)
            self.assertEqual(r.returncode, 1, args)

    def test_a_closed_pipe_on_standard_output_is_a_failure_not_a_signal(self):
        cases = [(["--version"], 1), (["check"], 1), (["run"], 2), (["run", "--cpus", "0"], 2)]
        for args, code in cases:
            rd, wr = os.pipe()
            os.close(rd)
            try:
                r = subprocess.run([VM] + args, stdout=wr, stderr=subprocess.PIPE, timeout=30)
            finally:
                os.close(wr)
            self.assertEqual(r.returncode, code, (args, r.stderr))
            self.assertEqual(r.stderr.decode(), "vorn-vm: standard output: %s\n"
                             % os.strerror(errno.EPIPE), args)

    def test_parse_errors(self):
        base = ["--disk", "d", "--efi-vars", "e", "--console", "c", "--agent-socket", "s"]
        cases = [
            ([], "--disk is required"),
            (["--disk"], "--disk needs a value"),
            (["--disk", ""], "--disk needs a value"),
            (["--disk", "d", "--console", "c"], "--efi-vars is required"),
            (["--disk", "d", "--efi-vars", "e"], "--console is required"),
            (["--disk", "d", "--efi-vars", "e", "--console", "c"], "--agent-socket is required"),
            (base + ["--cpus", "0"], "--cpus needs a whole number above 0"),
            (base + ["--cpus", "-3"], "--cpus needs a whole number above 0"),
            (base + ["--cpus", "2.5"], "--cpus needs a whole number above 0"),
            (base + ["--cpus", "+"], "--cpus needs a whole number above 0"),
            (base + ["--cpus", " 2"], "--cpus needs a whole number above 0"),
            (base + ["--cpus", "9223372036854775808"], "--cpus needs a whole number above 0"),
            (base + ["--memory-mb", "0"], "--memory-mb needs a whole number above 0"),
            (base + ["--memory-mb", "-1"], "--memory-mb needs a whole number above 0"),
            (base + ["--memory-mb", "-0"], "--memory-mb needs a whole number above 0"),
            (base + ["--memory-mb", "18446744073709551616"],
             "--memory-mb needs a whole number above 0"),
            (base + ["--network", "bridge"],
             "--network can only be nat (no network device without it)"),
            (base + ["--network", "NAT"],
             "--network can only be nat (no network device without it)"),
            (base + ["--cpu", "2"], "unknown argument --cpu"),
            (base + ["--pidfile"], "--pidfile needs a value"),
        ]
        for args, message in cases:
            r = run(["run"] + args)
            self.assertEqual(r.returncode, 2, args)
            self.assertEqual(r.stdout.decode(),
                             json.dumps({"code": 2, "event": "error", "message": message},
                                        separators=(",", ":")) + "\n", args)
            self.assertEqual(r.stderr, b"", args)

    def test_value_starting_with_dashes_is_taken_as_it_is(self):
        # --disk takes "--seed" as its path, which does not exist; the error names it.
        f = Folder()
        try:
            r = run(f.args(**{"--disk": "--seed"}), env=f.env())
            self.assertEqual(events(r.stdout)[-1]["message"], "the disk --seed does not exist")
        finally:
            f.close()


class Check(unittest.TestCase):
    def test_report_keys_and_values(self):
        r = run(["check", "more", "words"])
        self.assertEqual(r.returncode, 0)
        text = r.stdout.decode()
        report = json.loads(text)
        self.assertEqual(list(report), sorted(report))
        self.assertEqual(list(report), ["arch", "maxCPUs", "maxMemoryMB", "minCPUs",
                                        "minMemoryMB", "os", "supported", "version"])
        self.assertEqual(report["arch"], {"x86_64": "x86_64", "aarch64": "arm64"}[os.uname().machine])
        self.assertEqual(report["maxCPUs"], os.sysconf("SC_NPROCESSORS_ONLN"))
        self.assertEqual(report["maxMemoryMB"], memory_figures()[1])
        self.assertEqual((report["minCPUs"], report["minMemoryMB"]), (1, 128))
        self.assertIn(os.uname().release, report["os"])
        self.assertEqual(report["version"], "0.8.0")
        self.assertTrue(report["supported"])

    def test_unsupported_without_qemu_on_path(self):
        with tempfile.TemporaryDirectory() as empty:
            env = dict(os.environ, PATH=empty)
            r = run(["check"], env=env)
            self.assertEqual(r.returncode, 0)
            report = json.loads(r.stdout)
            self.assertFalse(report["supported"])
            self.assertIn("QEMU is not available here", report["why"])
            self.assertEqual(list(report)[-1], "why")
            # run refuses at once with status 3
            f = Folder()
            try:
                r = run(f.args(), env=dict(f.env(), PATH=empty))
                self.assertEqual(r.returncode, 3)
                self.assertTrue(events(r.stdout)[0]["message"].startswith("QEMU and its EFI firmware"))
            finally:
                f.close()


class Configuration(unittest.TestCase):
    def setUp(self):
        self.f = Folder()

    def tearDown(self):
        self.f.close()

    def refused(self, args, scenario="normal"):
        r = run(args, env=self.f.env(scenario))
        evs = events(r.stdout)
        self.assertEqual(len(evs), 1, evs)
        self.assertEqual(evs[0]["code"], r.returncode)
        return r.returncode, evs[0]["message"]

    def test_file_and_range_failures(self):
        f = self.f
        os.mkdir(f.path("adir"))
        sock = socket.socket(socket.AF_UNIX)
        sock.bind(f.path("asock"))
        ncpu = os.sysconf("SC_NPROCESSORS_ONLN")
        total, limit = memory_figures()
        cases = [
            (f.args(**{"--disk": f.path("adir")}), 2, "the disk %s does not exist" % f.path("adir")),
            (f.args(**{"--disk": f.path("none")}), 2, "the disk %s does not exist" % f.path("none")),
            (f.args("--seed", f.path("noseed")), 2, "the seed %s does not exist" % f.path("noseed")),
            (f.args(**{"--cpus": str(ncpu + 1)}), 2, "--cpus must be from 1 to %d" % ncpu),
            (f.args(**{"--memory-mb": "18446744073709551615"}), 2, memory_message()),
            (f.args(**{"--memory-mb": "17592186044416"}), 2, memory_message()),
            (f.args(**{"--memory-mb": "127"}), 2, memory_message()),
            # All of the host's memory, or just above what a machine may take.
            (f.args(**{"--memory-mb": str(total)}), 2, memory_message()),
            (f.args(**{"--memory-mb": str(limit + 1)}), 2, memory_message()),
            (f.args(**{"--console": f.path("missing/console.log")}), 2,
             "the console file %s: No such file or directory" % f.path("missing/console.log")),
            (f.args(**{"--agent-socket": f.disk}), 2,
             "the agent socket: %s exists and is not a socket" % f.disk),
        ]
        for args, code, message in cases:
            self.assertEqual(self.refused(args), (code, message), args)
        code, message = self.refused(f.args(**{"--disk": f.path("asock")}))
        self.assertEqual(code, 2)
        self.assertTrue(message.startswith("a disk: " + f.path("asock")), message)
        long_path = "/tmp/" + "x" * 99  # 104 bytes
        self.assertEqual(self.refused(f.args(**{"--agent-socket": long_path})),
                         (2, "the agent socket: the agent socket path is longer than 103 bytes: "
                          + long_path))

    def test_qemu_ending_before_qmp_is_an_invalid_configuration(self):
        code, message = self.refused(self.f.args(), scenario="exit-early")
        self.assertEqual((code, message), (3, "the machine's configuration: "
                                              "qemu-system-x86_64: fake failure before QMP"))

    def test_odd_capabilities_error_is_an_invalid_configuration(self):
        code, message = self.refused(self.f.args(), scenario="odd-caps")
        self.assertEqual((code, message), (3, "the machine's configuration: QMP: odd capabilities"))

    def test_bad_vars_file_is_an_invalid_configuration(self):
        with open(self.f.vars, "wb") as out:
            out.write(b"not a store")
        code, message = self.refused(self.f.args())
        self.assertEqual(code, 3)
        self.assertIn("device requires 540672 bytes, block backend provides 11 bytes", message)
        with open(self.f.vars, "rb") as inp:
            self.assertEqual(inp.read(), b"not a store")

    def start_and_stop(self, *extra, **over):
        r = Running(self.f, self.f.args(*extra, **over))
        r.wait_for("started")
        rec = self.f.record()
        r.proc.send_signal(signal.SIGTERM)
        r.proc.send_signal(signal.SIGTERM)
        self.assertEqual(r.finish(), 0, r.seen)
        return rec

    def test_efi_vars_created_replaced_and_kept(self):
        with open(TEMPLATE, "rb") as t:
            template = t.read()
        self.start_and_stop()  # no file: created from the template, 0600
        with open(self.f.vars, "rb") as v:
            self.assertEqual(v.read(), template)
        self.assertEqual(stat.S_IMODE(os.stat(self.f.vars).st_mode), 0o600)
        changed = b"\x01" * len(template)
        with open(self.f.vars, "wb") as v:
            v.write(changed)
        self.start_and_stop()  # kept as it is
        with open(self.f.vars, "rb") as v:
            self.assertEqual(v.read(), changed)
        ino = os.stat(self.f.vars).st_ino
        self.start_and_stop("--create-efi-vars")  # replaced by a new copy
        with open(self.f.vars, "rb") as v:
            self.assertEqual(v.read(), template)
        self.assertNotEqual(os.stat(self.f.vars).st_ino, ino)

    def test_device_table(self):
        f = self.f
        with open(f.console, "wb") as c:
            c.write(b"earlier run\n")
        rec = self.start_and_stop("--seed", f.seed, "--network", "nat")
        argv = rec["argv"]

        def after(flag):
            return [argv[i + 1] for i, a in enumerate(argv) if a == flag]

        self.assertEqual(after("-machine"), ["q35,accel=" + ("kvm" if os.access("/dev/kvm", os.W_OK) else "tcg")])
        for flag in ("-nodefaults", "-S", "-no-shutdown", "-no-user-config"):
            self.assertIn(flag, argv)
        self.assertEqual(after("-display"), ["none"])
        self.assertEqual(after("-action"), ["reboot=shutdown"])
        self.assertEqual((after("-smp"), after("-m")), (["1"], ["256M"]))
        drives = [dict(p.partition("=")[::2] for p in d.split(",")) for d in after("-drive")]
        self.assertTrue(all(d.get("format") == "raw" for d in drives), drives)
        sets = rec["fdsets"]

        def target(drive):
            return sets[drive["file"].split("/")[-1]]

        pflash = [d for d in drives if d.get("if") == "pflash"]
        self.assertEqual([d.get("readonly") for d in pflash], ["on", None])
        self.assertEqual({m["target"] for m in target(pflash[1])}, {f.vars})
        root = next(d for d in drives if d.get("id") == "root")
        seed = next(d for d in drives if d.get("id") == "seed")
        self.assertEqual(root["cache"], "writeback")
        self.assertEqual({m["target"] for m in target(root)}, {f.disk})
        self.assertIn(os.O_RDWR, [m["access"] for m in target(root)])
        self.assertEqual(seed.get("readonly"), "on")
        self.assertEqual([(m["target"], m["access"]) for m in target(seed)], [(f.seed, os.O_RDONLY)])
        devices = after("-device")
        kinds = sorted(d.split(",")[0] for d in devices)
        self.assertEqual(kinds, sorted(["virtio-blk-pci", "virtio-blk-pci", "virtio-serial-pci",
                                        "virtconsole", "virtserialport", "virtio-rng-pci",
                                        "virtio-balloon-pci", "virtio-net-pci"]))
        self.assertIn("name=vorn.agent", next(d for d in devices if d.startswith("virtserialport")))
        self.assertEqual(after("-netdev"), ["user,id=net0"])
        console = next(c for c in after("-chardev") if c.startswith("file,id=console"))
        self.assertIn("append=on", console)
        self.assertEqual([m["target"] for m in sets[console.split("path=/dev/fdset/")[1].split(",")[0]]],
                         [f.console])
        self.assertTrue(rec["links"]["in"].startswith("/proc/self/fd/"))
        with open(f.console, "rb") as c:
            self.assertEqual(c.read(), b"earlier run\n")
        # QMP lives in a private folder
        qmp = after("-qmp")[0][len("unix:"):].split(",")[0]
        self.assertFalse(os.path.exists(os.path.dirname(qmp)))

        rec = self.start_and_stop()
        self.assertNotIn("-netdev", rec["argv"])
        self.assertEqual([rec["argv"][i + 1] for i, a in enumerate(rec["argv"]) if a == "-nic"], ["none"])
        self.assertEqual(sum(1 for a in rec["argv"] if a.startswith("virtio-blk-pci")), 1)


class LifeCycle(unittest.TestCase):
    def setUp(self):
        self.f = Folder()

    def tearDown(self):
        self.f.close()

    def test_requested_stop_with_pid_file(self):
        r = Running(self.f, self.f.args("--pidfile", self.f.pidfile))
        started = r.wait_for("started")
        self.assertEqual(started["pid"], r.proc.pid)
        with open(self.f.pidfile) as p:
            self.assertEqual(p.read(), "%d\n" % r.proc.pid)
        self.assertEqual(stat.S_IMODE(os.stat(self.f.sock).st_mode), 0o600)
        qemu = self.f.record()
        self.assertNotEqual(qemu["pgid"], os.getpgid(r.proc.pid))
        r.proc.send_signal(signal.SIGTERM)
        self.assertEqual(r.finish(), 0)
        self.assertEqual(r.seen[1:], [{"event": "stopping", "graceSeconds": 15},
                                      {"event": "stopped", "reason": "requested"}])
        self.assertFalse(os.path.exists(self.f.pidfile))
        self.assertFalse(os.path.exists(self.f.sock))
        self.assertFalse(pid_alive(qemu["pid"]))

    def test_guest_stop_error_and_start_failure(self):
        cases = [
            ("guest", 0, [{"event": "stopped", "reason": "guest"}]),
            ("error", 3, [{"event": "error", "message": "the VM stopped with an error: "
                                                       "qemu-system-x86_64: fake failure while running"},
                          {"event": "stopped", "reason": "error"}]),
            ("start-fail", 3, [{"event": "error", "message": "the VM did not start: fake cannot start"},
                               {"event": "stopped", "reason": "error"}]),
        ]
        for scenario, code, tail in cases:
            r = Running(self.f, self.f.args(), scenario=scenario)
            self.assertEqual(r.finish(), code, scenario)
            self.assertEqual(r.seen[-len(tail):], tail, scenario)
            self.assertFalse(os.path.exists(self.f.sock), scenario)

    def test_stop_signal_while_qemu_does_not_answer_ends_the_start(self):
        r = Running(self.f, self.f.args(), scenario="no-greeting")
        deadline = time.time() + 20
        qemu = None
        while qemu is None and time.time() < deadline:
            try:
                qemu = self.f.record()
            except (OSError, ValueError):
                time.sleep(0.05)
        r.proc.send_signal(signal.SIGTERM)
        self.assertEqual(r.finish(timeout=20), -signal.SIGTERM)
        self.assertEqual(r.seen, [])
        self.assertFalse(pid_alive(qemu["pid"]))
        self.assertFalse(os.path.exists(self.f.sock))

    def test_odd_power_down_error_falls_back_to_a_hard_stop(self):
        r = Running(self.f, self.f.args(), scenario="odd-powerdown")
        r.wait_for("started")
        r.proc.send_signal(signal.SIGTERM)
        self.assertEqual(r.finish(), 0)
        self.assertEqual(r.seen[-1], {"event": "stopped", "reason": "stopped"})
        self.assertIn("vorn-vm: requestStop: error\n", r.stderr)

    def test_second_signal_stops_at_once(self):
        r = Running(self.f, self.f.args(), scenario="ignore")
        r.wait_for("started")
        r.proc.send_signal(signal.SIGTERM)
        r.wait_for("stopping")
        r.proc.send_signal(signal.SIGHUP)
        self.assertEqual(r.finish(), 0)
        self.assertEqual(r.seen[-1], {"event": "stopped", "reason": "stopped"})

    def test_quit_ignored_is_killed_and_reported(self):
        qemu_pid = None
        r = Running(self.f, self.f.args(), scenario="slow-quit")
        r.wait_for("started")
        qemu_pid = self.f.record()["pid"]
        r.proc.send_signal(signal.SIGTERM)
        r.proc.send_signal(signal.SIGTERM)
        self.assertEqual(r.finish(), 3)
        self.assertEqual(r.seen[-2]["message"][:20], "the VM did not stop:")
        self.assertFalse(pid_alive(qemu_pid))

    @unittest.skipUnless(SLOW, "real 15 s grace period")
    def test_forced_after_grace_period(self):
        r = Running(self.f, self.f.args(), scenario="ignore")
        r.wait_for("started")
        t0 = time.time()
        r.proc.send_signal(signal.SIGTERM)
        self.assertEqual(r.finish(timeout=40), 0)
        self.assertGreaterEqual(time.time() - t0, 14.5)
        self.assertEqual(r.seen[-1], {"event": "stopped", "reason": "forced"})

    def test_ctrl_c_to_the_group_is_a_graceful_stop(self):
        r = Running(self.f, self.f.args(), start_new_session=True)
        r.wait_for("started")
        os.killpg(r.proc.pid, signal.SIGINT)
        self.assertEqual(r.finish(), 0)
        self.assertEqual([e["event"] for e in r.seen], ["started", "stopping", "stopped"])
        self.assertEqual(r.seen[-1]["reason"], "requested")

    def test_sigkill_leaves_no_qemu(self):
        runtime = self.f.path("runtime")
        os.mkdir(runtime, 0o700)
        saved = os.environ.get("XDG_RUNTIME_DIR")
        os.environ["XDG_RUNTIME_DIR"] = runtime
        try:
            r = Running(self.f, self.f.args())
        finally:
            if saved is None:
                del os.environ["XDG_RUNTIME_DIR"]
            else:
                os.environ["XDG_RUNTIME_DIR"] = saved
        r.wait_for("started")
        qemu_pid = self.f.record()["pid"]
        r.proc.kill()
        r.proc.communicate()
        deadline = time.monotonic() + 60
        while pid_alive(qemu_pid) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertFalse(pid_alive(qemu_pid))
        self.assertEqual(os.listdir(runtime), [])  # no run folder left behind

    def test_pid_file_in_missing_folder(self):
        path = self.f.path("no/such/vm.pid")
        r = run(self.f.args("--pidfile", path), env=self.f.env())
        self.assertEqual(r.returncode, 2)
        ev = events(r.stdout)
        self.assertEqual(len(ev), 1)
        self.assertTrue(ev[0]["message"].startswith("the pid file %s: " % path), ev)
        self.assertFalse(os.path.exists(self.f.sock))
        self.assertFalse(pid_alive(self.f.record()["pid"]))

    def test_pid_file_or_new_vars_never_replace_a_pipe(self):
        fifo = self.f.path("pipe")
        os.mkfifo(fifo)
        r = run(self.f.args("--pidfile", fifo), env=self.f.env())
        self.assertEqual((r.returncode, events(r.stdout)[0]["message"]),
                         (2, "the pid file %s: exists and is not a regular file" % fifo))
        self.assertTrue(stat.S_ISFIFO(os.lstat(fifo).st_mode))
        r = run(self.f.args("--create-efi-vars", **{"--efi-vars": fifo}), env=self.f.env())
        self.assertEqual((r.returncode, events(r.stdout)[0]["message"]),
                         (2, "the EFI variable store %s: exists and is not a regular file" % fifo))
        self.assertTrue(stat.S_ISFIFO(os.lstat(fifo).st_mode))

    def test_parent_already_gone_stops_before_start(self):
        # The parent exits before vorn-vm looks; it is adopted by init or a subreaper.
        script = ("import os,sys\n"
                  "parent=os.getpid()\n"
                  "if os.fork()==0:\n"
                  "    while os.getppid()==parent: pass\n"
                  "    fd=os.open(os.environ['OUT'],os.O_WRONLY|os.O_CREAT,0o600)\n"
                  "    os.dup2(fd,1)\n"
                  "    os.execv(sys.argv[1],sys.argv[1:])\n"
                  "os._exit(0)\n")
        out = self.f.path("out.txt")
        env = dict(self.f.env(), OUT=out)
        r = subprocess.run([sys.executable, "-c", script, VM]
                           + self.f.args("--stop-with-parent", "--pidfile", self.f.pidfile),
                           env=env, timeout=30)
        self.assertEqual(r.returncode, 0)
        text = ""
        for _ in range(400):
            if os.path.exists(out):
                with open(out) as o:
                    text = o.read()
            if '"stopped"' in text:
                break
            time.sleep(0.05)
        else:
            # Adopted by a subreaper rather than init: the parent looks alive to vorn-vm.
            with open(self.f.pidfile) as p:
                pid = int(p.read())
            with open("/proc/%d/status" % pid) as st:
                ppid = int(next(l for l in st if l.startswith("PPid:")).split()[1])
            if ppid != 1:
                os.kill(pid, signal.SIGKILL)
                self.skipTest("a subreaper adopted vorn-vm")
        evs = events(text.encode())
        self.assertNotIn("parent-exited", [e["event"] for e in evs])
        self.assertEqual(evs[-1], {"event": "stopped", "reason": "stopped"})

    def test_parent_exit_via_subreaper(self):
        libc = ctypes.CDLL(None, use_errno=True)
        PR_SET_CHILD_SUBREAPER = 36
        # In a child of ours that becomes the subreaper, so the test process stays clean.
        out = self.f.path("out.txt")
        go = self.f.path("go")
        helper = (
            "import ctypes,os,subprocess,sys,time\n"
            "ctypes.CDLL(None).prctl(%d,1,0,0,0)\n"
            "mid=os.fork()\n"
            "if mid==0:\n"
            "    subprocess.Popen(sys.argv[1:], stdout=open(os.environ['OUT'],'wb'))\n"
            "    while not os.path.exists(os.environ['GO']): time.sleep(0.05)\n"
            "    os._exit(0)\n"
            "os.waitpid(mid,0)\n"
            "while True:\n"
            "    try: os.wait()\n"
            "    except ChildProcessError: break\n") % PR_SET_CHILD_SUBREAPER
        env = dict(self.f.env(), OUT=out, GO=go)
        p = subprocess.Popen([sys.executable, "-c", helper, VM] + self.f.args("--stop-with-parent"),
                             env=env)
        del libc
        for _ in range(400):
            if os.path.exists(out):
                with open(out, "rb") as o:
                    if b"started" in o.read():
                        break
            time.sleep(0.05)
        open(go, "w").close()
        self.assertEqual(p.wait(timeout=30), 0)
        with open(out) as o:
            evs = events(o.read().encode())
        self.assertEqual([e["event"] for e in evs], ["started", "parent-exited", "stopping", "stopped"])
        self.assertEqual(evs[-1]["reason"], "requested")

    def echo(self, c, line):
        c.sendall(line)
        got = b""
        while not got.endswith(b"\n"):
            chunk = c.recv(100)
            self.assertTrue(chunk, got)
            got += chunk
        self.assertEqual(got, line)

    def test_a_live_agent_socket_is_never_taken_over(self):
        first = Running(self.f, self.f.args())
        first.wait_for("started")
        c = socket.socket(socket.AF_UNIX)
        c.connect(self.f.sock)
        self.assertEqual(first.next_event(), {"connected": True, "event": "client", "replaced": False})
        in_use = "the agent socket: %s is in use by a running program" % self.f.sock
        # A second run on the same socket, by its absolute and by a relative path: refused
        # without a connection that the running one would take for a new client.
        for cwd, path in ((None, self.f.sock), (self.f.dir, "./agent.sock")):
            r = subprocess.run([VM] + self.f.args(**{"--agent-socket": path}), capture_output=True,
                               env=self.f.env(), cwd=cwd, timeout=30)
            self.assertEqual(r.returncode, 2, r)
            self.assertEqual(events(r.stdout), [{"code": 2, "event": "error",
                                                 "message": in_use.replace(self.f.sock, path)}])
        # The running one still serves on its socket, the same file.
        self.assertTrue(stat.S_ISSOCK(os.lstat(self.f.sock).st_mode))
        self.echo(c, b'{"op":"still"}\n')
        c.close()
        self.assertEqual(first.next_event(), {"connected": False, "event": "client"})
        c = socket.socket(socket.AF_UNIX)
        c.connect(self.f.sock)
        self.echo(c, b'{"op":"again"}\n')
        c.close()
        first.proc.send_signal(signal.SIGTERM)
        self.assertEqual(first.finish(), 0)
        clients = [e for e in first.seen if e["event"] == "client"]
        self.assertEqual(clients, [{"connected": True, "event": "client", "replaced": False},
                                   {"connected": False, "event": "client"}] * 2)
        self.assertFalse(os.path.exists(self.f.sock))

    def test_a_second_run_leaves_the_client_of_a_run_bound_by_a_relative_path(self):
        # Bound by a relative path, the socket table shows no path that names the file:
        # the second run must still find the listener without connecting to it, which
        # would replace the running one's client.
        first = Running(self.f, self.f.args(**{"--agent-socket": "agent.sock"}), cwd=self.f.dir)
        first.wait_for("started")
        c = socket.socket(socket.AF_UNIX)
        c.connect(self.f.sock)
        self.assertEqual(first.next_event(), {"connected": True, "event": "client", "replaced": False})
        r = run(self.f.args(), env=self.f.env())
        self.assertEqual(r.returncode, 2, r)
        self.assertEqual(events(r.stdout), [{"code": 2, "event": "error", "message":
                         "the agent socket: %s is in use by a running program" % self.f.sock}])
        # Still the current client: a replaced one would have been shut down.
        self.echo(c, b'{"op":"still"}\n')
        c.close()
        self.assertEqual(first.next_event(), {"connected": False, "event": "client"})
        first.proc.send_signal(signal.SIGTERM)
        self.assertEqual(first.finish(), 0)
        self.assertEqual([e for e in first.seen if e["event"] == "client"],
                         [{"connected": True, "event": "client", "replaced": False},
                          {"connected": False, "event": "client"}])

    def test_a_live_socket_of_another_program_is_left_alone(self):
        # Bound by a relative path, so that only a connection tells that it is live.
        other = socket.socket(socket.AF_UNIX)
        cwd = os.getcwd()
        os.chdir(self.f.dir)
        try:
            other.bind("agent.sock")
        finally:
            os.chdir(cwd)
        other.listen(1)
        try:
            r = run(self.f.args(), env=self.f.env())
            self.assertEqual(r.returncode, 2)
            self.assertEqual(events(r.stdout)[0]["message"],
                             "the agent socket: %s is in use by a running program" % self.f.sock)
            c = socket.socket(socket.AF_UNIX)
            c.connect(self.f.sock)  # still the other program's
            c.close()
        finally:
            other.close()
        # Now stale: nobody listens, so the next run replaces it.
        r = Running(self.f, self.f.args())
        r.wait_for("started")
        r.proc.send_signal(signal.SIGTERM)
        self.assertEqual(r.finish(), 0)

    def test_a_silent_qemu_reports_progress_and_leaves_no_socket(self):
        cases = [("no-qmp", "QEMU did not open its QMP socket"),
                 ("no-greeting", "QEMU did not answer on its QMP socket")]
        for scenario, why in cases:
            env = dict(self.f.env(scenario), VORN_VM_QMP_WAIT_MS="3000",
                       VORN_VM_QMP_PROGRESS_MS="300")
            if os.path.exists(self.f.log):
                os.unlink(self.f.log)
            r = run(self.f.args(), env=env)
            self.assertEqual(r.returncode, 3, scenario)
            evs = events(r.stdout)
            self.assertEqual(evs[-1], {"code": 3, "event": "error",
                                       "message": "the machine's configuration: " + why}, scenario)
            starting = evs[:-1]
            self.assertGreaterEqual(len(starting), 1, scenario)
            self.assertTrue(all(list(e) == ["event", "waitedSeconds"] and e["event"] == "starting"
                                for e in starting), starting)
            waited = [e["waitedSeconds"] for e in starting]
            self.assertEqual(waited, sorted(waited), scenario)
            self.assertGreaterEqual(waited[-1], 0)
            self.assertLessEqual(waited[-1], 30)
            self.assertFalse(os.path.exists(self.f.sock), scenario)
            self.assertFalse(pid_alive(self.f.record()["pid"]), scenario)

    def test_bridge_end_to_end_through_the_machine(self):
        r = Running(self.f, self.f.args())
        r.wait_for("started")
        c = socket.socket(socket.AF_UNIX)
        c.connect(self.f.sock)
        self.assertEqual(r.next_event(), {"connected": True, "event": "client", "replaced": False})
        c.sendall(b'{"op":"hello"}\n')
        got = b""
        while not got.endswith(b"\n"):
            got += c.recv(100)
        self.assertEqual(got, b'{"op":"hello"}\n')
        c.close()
        self.assertEqual(r.next_event(), {"connected": False, "event": "client"})
        r.proc.send_signal(signal.SIGTERM)
        self.assertEqual(r.finish(), 0)


if __name__ == "__main__":
    only = ["LifeCycle.test_forced_after_grace_period"] if SLOW else []
    unittest.main(argv=[sys.argv[0], "-v"] + only)
