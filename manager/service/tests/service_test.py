"""The serving commands of the built vorn-ai on a stand-in engine (fake_engine.py): the
launch plan as the engine receives it, `serve --prepared` and its refusals, the supervisor's
signal relay and exit statuses, the service record, and `status`/`stop` on live and stale
records. Expected values are worked out here from the inputs, not taken from the program."""

import base64
import json
import os
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

VORN_AI = os.environ["VORN_AI"]
FAKE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "fake_engine.py")


def free_port():
    """A port free on every address, below the kernel's range for outgoing connections: a port
    the kernel hands out (bind to 0) can be taken by another test's connection before the engine
    binds it, and a public engine binds every address."""
    import random
    import socket
    low = 32768
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        pass
    for _ in range(200):
        port = random.randrange(max(1024, low - 12000), low)
        with socket.socket() as s:
            try:
                s.bind(("0.0.0.0", port))
            except OSError:
                continue
            return port
    with socket.socket() as s:
        s.bind(("0.0.0.0", 0))
        return s.getsockname()[1]


class Home:
    """A home folder with one installed model m1 (format "standard") on engine eng1."""

    def __init__(self, root, behaviour=None, engine_json=None, exe="vorn-engine", state=None,
                 fmt=None):
        self.root = root
        self.home = os.path.join(root, "home")
        self.log = os.path.join(root, "engine.log")
        self.engine = os.path.join(self.home, "engines", "eng1")
        os.makedirs(self.engine)
        shutil.copy(FAKE, os.path.join(self.engine, exe))
        with open(os.path.join(self.engine, "engine.json"), "w") as f:
            json.dump(engine_json if engine_json is not None else {}, f)
        open(self.engine + ".ready", "w").close()
        self.behave(behaviour or {})
        fmt = fmt if fmt is not None else {"parts": ["p1"]}
        st = {"models": {"m1": {"name": "Model One", "engine": "eng1", "backend": "cuda",
                                "formats": {"standard": fmt}}}, "engines": {}}
        st.update(state or {})
        self.write_state(st)

    def behave(self, behaviour):
        with open(os.path.join(self.engine, "behaviour.json"), "w") as f:
            json.dump(behaviour, f)

    def write_state(self, st):
        with open(os.path.join(self.home, "state.json"), "w") as f:
            json.dump(st, f)

    def state(self):
        with open(os.path.join(self.home, "state.json")) as f:
            return json.load(f)

    def env(self, **extra):
        env = {k: v for k, v in os.environ.items()
               if not k.startswith("INFERENCE_") and k not in ("VORN_UNIT", "CUDA_VISIBLE_DEVICES")}
        env.update(VORN_HOME=self.home, FAKE_ENGINE_LOG=self.log)
        env.update(extra)
        return env

    def records(self):
        try:
            with open(self.log) as f:
                return [json.loads(line) for line in f]
        except FileNotFoundError:
            return []

    def started(self):
        return [r for r in self.records() if "argv" in r]

    def signals(self):
        return [r["signal"] for r in self.records() if "signal" in r]

    def ready(self):
        return [r["ready"] for r in self.records() if "ready" in r]

    def run(self, args, stdin=None, env=None, timeout=60):
        p = subprocess.run([VORN_AI] + args, input=stdin, capture_output=True,
                           env=env or self.env(), timeout=timeout)
        return p.returncode, p.stdout.decode(), p.stderr.decode()

    def popen(self, args, env=None, **kw):
        return subprocess.Popen([VORN_AI] + args, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=env or self.env(), **kw)


def wait_for(cond, seconds=10):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(0.05)
    return cond()


def tree_ticks(root):
    """The CPU time, in clock ticks, of a process and of every process below it, with the
    children each of them has reaped."""
    parent, ticks = {}, {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        parent[int(entry)] = int(fields[1])
        ticks[int(entry)] = sum(int(x) for x in fields[11:15])
    tree, below = {root}, {root}
    while below:
        below = {pid for pid, up in parent.items() if up in below} - tree
        tree |= below
    return sum(ticks.get(pid, 0) for pid in tree)


def wait_while_busy(cond, root, idle=10):
    """Waits for cond() however slowly a loaded machine runs the processes from root down;
    gives up (False) only when none of them has used CPU time for `idle` seconds on end."""
    used, since = None, time.monotonic()
    while not cond():
        now_used = tree_ticks(root)
        if now_used != used:
            used, since = now_used, time.monotonic()
        elif time.monotonic() - since > idle:
            return cond()
        time.sleep(0.1)
    return True


def engine_processes(h):
    """The live processes that run this home's engine."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                if h.engine.encode() in f.read():
                    with open(f"/proc/{entry}/stat") as s:
                        if s.read().rsplit(")", 1)[1].split()[0] != "Z":
                            found.append(int(entry))
        except OSError:
            pass
    return found


def proc_state(pid):
    """A process's state letter and the system call it waits in, for failure messages."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
        with open(f"/proc/{pid}/syscall") as f:
            return state + " " + f.read().strip()
    except OSError as e:
        return str(e)


def plan(home, argv, service=None, env=None):
    return json.dumps({"argv": argv, "env": env or {"FAKE_ENGINE_LOG": home.log},
                       "cwd": home.engine,
                       "service": service or {"model": "m1", "format": "standard", "port": 1,
                                              "public": False}})


class TestCase(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="svc-")
        # A cleanup, not tearDown: cleanups run after tearDown and last-in first-out, so the
        # folder (and the engine logs that name the processes to end) goes after every cleanup
        # a test adds.
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)

    def home(self, **kw):
        return Home(self.dir, **kw)


class ServePrepared(TestCase):
    def test_bad_plans_are_refused_before_anything_starts(self):
        h = self.home()
        exe = os.path.join(h.engine, "vorn-engine")
        cases = [
            ("", "serve --prepared: EOF while parsing a value at line 1 column 0"),
            ("{\"argv\": [\"x\"]} x", "serve --prepared: trailing characters at line 1 column 17"),
            (plan(h, [exe], service={"port": 1, "public": False}),
             "serve --prepared: the plan has no model"),
            (plan(h, [exe], service={"model": "m1", "public": False}),
             "serve --prepared: the plan has no port"),
            (plan(h, [exe], service={"model": "m1", "port": 1}),
             "serve --prepared: the plan has no public"),
            (json.dumps({"argv": [exe], "env": {}, "cwd": "/"}),
             "serve --prepared: missing field `service`"),
            (json.dumps({"argv": [exe, 1], "env": {}, "cwd": "/", "service": {}}),
             "serve --prepared: invalid type: integer `1`, expected a string at line 1 column "
             + str(len(json.dumps({"argv": [exe, 1]})) - 2)),
        ]
        for stdin, message in cases:
            rc, out, err = h.run(["serve", "--prepared"], stdin=stdin.encode())
            self.assertEqual((rc, out, err), (1, "", "\u2717 " + message + "\n"), stdin)
        rc, _, err = h.run(["serve", "--prepared"], stdin=b"\xff")
        self.assertEqual((rc, err), (1, "\u2717 stream did not contain valid UTF-8\n"))
        # Standard input that never ends is refused, not read into memory without end.
        with open("/dev/zero", "rb") as zero:
            p = subprocess.run([VORN_AI, "serve", "--prepared"], stdin=zero, capture_output=True,
                               env=h.env(), timeout=60)
        self.assertEqual((p.returncode, p.stderr.decode()),
                         (1, "\u2717 serve --prepared: the plan is larger than 16 MiB\n"))
        self.assertEqual(h.started(), [])
        self.assertNotIn("service", h.state())

    def test_an_engine_that_cannot_be_executed_is_a_failure_before_any_record(self):
        h = self.home()
        missing = os.path.join(h.engine, "missing")
        plain = os.path.join(h.engine, "plain")
        with open(plain, "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(plain, 0o644)
        for program, error in ((missing, "No such file or directory (os error 2)"),
                               (plain, "Permission denied (os error 13)")):
            rc, out, err = h.run(["serve", "--prepared"], stdin=plan(h, [program]).encode())
            self.assertEqual((rc, err), (1, f"\u2717 {program}: {error}\n"))
            self.assertNotIn("service", h.state())
        # A working folder that is not there is named, not the program that could not start.
        exe = os.path.join(h.engine, "vorn-engine")
        gone = os.path.join(self.dir, "gone")
        for cwd, error in ((gone, "No such file or directory (os error 2)"),
                           (exe, "Not a directory (os error 20)")):
            stdin = json.dumps({"argv": [exe], "env": {}, "cwd": cwd,
                                "service": {"model": "m1", "port": 1, "public": False}})
            rc, out, err = h.run(["serve", "--prepared"], stdin=stdin.encode())
            self.assertEqual((rc, err), (1, f"\u2717 {cwd}: {error}\n"))
            self.assertNotIn("service", h.state())
        self.assertEqual(h.started(), [])

    def test_the_engine_gets_the_plan_alone_in_its_own_session(self):
        h = self.home(behaviour={"exit": 0})
        exe = os.path.join(h.engine, "vorn-engine")
        # An open descriptor of the supervisor must not reach the engine.
        opened = os.open("/dev/null", os.O_RDONLY)
        extra = os.dup2(opened, 57)
        os.close(opened)
        try:
            p = subprocess.run([VORN_AI, "serve", "--prepared"],
                               input=plan(h, [exe, "serve", "a b"],
                                          env={"FAKE_ENGINE_LOG": h.log, "ONLY": "this"}).encode(),
                               capture_output=True, env=h.env(SECRET="x"), pass_fds=(extra,),
                               timeout=30)
        finally:
            os.close(extra)
        self.assertEqual(p.returncode, 0, p.stderr)
        (engine,) = h.started()
        self.assertEqual(engine["argv"][1:], ["serve", "a b"])
        self.assertEqual({k: v for k, v in engine["env"].items() if k not in ("PWD", "LC_CTYPE")},
                         {"FAKE_ENGINE_LOG": h.log, "ONLY": "this"})
        self.assertEqual(engine["cwd"], h.engine)
        self.assertEqual(engine["stdin"], "/dev/null")
        self.assertEqual(engine["sid"], engine["pid"])
        self.assertEqual(engine["pgid"], engine["pid"])
        self.assertNotIn(extra, engine["fds"])
        # The supervisor blocks signals between its passes; the engine must not inherit that.
        self.assertEqual(engine["sigblk"], 0)
        self.assertRegex(p.stdout.decode(),
                         r"^fake engine started\n--- \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC the server ended \(exit code 0\)\n$")


class Supervisor(TestCase):
    def serve(self, h, behaviour, service=None):
        h.behave(behaviour)
        exe = os.path.join(h.engine, "vorn-engine")
        port = free_port()
        # In its own session, as `start` runs it: the group leader is then the supervisor,
        # whose start time goes into the record.
        p = subprocess.Popen([VORN_AI, "serve", "--prepared"], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=h.env(),
                             start_new_session=True)
        p.stdin.write(plan(h, [exe, "serve", "--port", str(port)], service=service).encode())
        p.stdin.close()
        p.stdin = None
        self.addCleanup(self.end, h, p)
        # Recorded, and the engine's handlers are in place: a signal sent from now on is one
        # the engine notes, not one that ends it before it has a handler.
        self.assertTrue(wait_while_busy(lambda: h.ready() and "service" in h.state(), p.pid),
                        h.records())
        return p

    @staticmethod
    def end(h, p):
        """A test that failed half-way leaves no supervisor, engine or grandchild behind."""
        if p.poll() is None:
            p.kill()
        p.wait(timeout=10)
        for pid in [r["pid"] for r in h.started()]:
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    ours = h.engine.encode() in f.read()  # not a pid taken over since
                if ours:
                    # The engine leads its own group, with whatever it started.
                    os.killpg(pid, signal.SIGKILL)
            except (FileNotFoundError, ProcessLookupError, PermissionError):
                pass

    def test_exit_statuses_pass_through(self):
        for behaviour, code in (({"exit": 3}, 3), ({"exit": 0}, 0)):
            h = Home(tempfile.mkdtemp(dir=self.dir), behaviour=behaviour)
            rc, out, _ = h.run(["serve", "--prepared"],
                               stdin=plan(h, [os.path.join(h.engine, "vorn-engine")]).encode())
            self.assertEqual(rc, code)
            self.assertTrue(out.endswith(f"the server ended (exit code {code})\n"), out)

    def test_an_engine_killed_by_sigkill_gives_137(self):
        h = self.home()
        p = self.serve(h, {})
        os.kill(h.started()[0]["pid"], signal.SIGKILL)
        out, _ = p.communicate(timeout=10)
        self.assertEqual(p.returncode, 137)
        self.assertIn(b"(exit code 137)", out)

    def test_each_signal_is_relayed_once(self):
        # A signal that is relayed is waited for at the engine before the next one goes, so
        # the engine notes them in the order sent. A repeat, which is not relayed, is always
        # followed by a signal that is: once that one arrives, the repeat has been dealt with.
        cases = [
            ([signal.SIGINT, signal.SIGINT, signal.SIGHUP], [signal.SIGINT, signal.SIGTERM]),
            ([signal.SIGHUP, signal.SIGTERM], [signal.SIGTERM, signal.SIGTERM]),
            ([signal.SIGTERM, signal.SIGTERM, signal.SIGINT], [signal.SIGTERM, signal.SIGINT]),
        ]
        for sent, received in cases:
            h = Home(tempfile.mkdtemp(dir=self.dir))
            p = self.serve(h, {"ignore_term": True})
            first = set()
            for sig in sent:
                p.send_signal(sig)
                if sig not in first:
                    first.add(sig)
                    self.assertTrue(wait_for(lambda: len(h.signals()) >= len(first)), (sent, h.signals()))
            self.assertEqual(h.signals(), received, sent)
            self.assertIsNone(p.poll())
            os.kill(h.started()[0]["pid"], signal.SIGKILL)
            p.wait(timeout=10)

    def test_the_record_keeps_the_plan_order_and_adds_the_processes(self):
        h = self.home(state={"port": 5, "zeta": 1, "public": True})
        service = {"model": "m1", "pid": 0, "format": "standard", "port": 9, "public": False,
                   "parallel": "single"}
        p = self.serve(h, {}, service=service)
        st = h.state()
        rec = st["service"]
        engine = h.started()[0]
        self.assertEqual(list(rec), ["model", "pid", "format", "port", "public", "parallel", "pgid",
                                     "started", "pid_start", "pgid_start"])
        self.assertEqual(rec["pid"], engine["pid"])
        self.assertEqual(rec["pgid"], os.getpgid(p.pid))
        with open(f"/proc/{engine['pid']}/stat") as f:
            self.assertEqual(rec["pid_start"], int(f.read().rsplit(")", 1)[1].split()[19]))
        self.assertLess(abs(rec["started"] - time.time()), 30)
        self.assertEqual(list(st)[:5], ["models", "engines", "port", "zeta", "public"])
        self.assertEqual((st["port"], st["public"]), (9, False))
        self.assertEqual(st["models"]["m1"]["parallel"], "single")
        p.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait(timeout=10), 143)

    def ended(self, h, p):
        """The supervisor's exit status; past the hang guard, a failure that says where the
        supervisor and the engine stood and which signals the engine noted."""
        try:
            return p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            where = {pid: proc_state(pid) for pid in [p.pid] + [r["pid"] for r in h.started()]}
            self.fail(f"the supervisor did not end: {where}; the engine noted {h.records()[1:]}")

    def test_processes_the_engine_leaves_in_its_group_end_with_it(self):
        h = self.home()
        p = self.serve(h, {"grandchild": True})
        child = [r["grandchild"] for r in h.records() if "grandchild" in r][0]
        p.send_signal(signal.SIGTERM)
        self.assertEqual(self.ended(h, p), 128 + signal.SIGTERM)
        self.assertEqual(h.signals(), [signal.SIGTERM])
        self.assertTrue(wait_for(lambda: not os.path.exists(f"/proc/{child}") or
                                 open(f"/proc/{child}/stat").read().rsplit(")", 1)[1].split()[0] == "Z"))

    def test_an_unsaved_record_ends_the_engine(self):
        h = self.home()
        os.remove(os.path.join(h.home, "state.json"))
        os.mkdir(os.path.join(h.home, "state.json"))
        exe = os.path.join(h.engine, "vorn-engine")
        rc, _, err = h.run(["serve", "--prepared"], stdin=plan(h, [exe, "serve", "--port",
                                                                      str(free_port())]).encode())
        self.assertEqual(rc, 1)
        self.assertIn("state.json", err)
        self.assertEqual(engine_processes(h), [])

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("unshare"), "needs root and unshare")
    def test_as_process_one_it_reaps_orphans_and_ends_after_the_engine(self):
        h = self.home(behaviour={"orphans": 5, "exit_after": 10, "exit_code": 7})
        exe = os.path.join(h.engine, "vorn-engine")
        p = subprocess.Popen(["unshare", "--pid", "--fork", "--mount-proc", VORN_AI, "serve",
                              "--prepared"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, env=h.env())
        p.stdin.write(plan(h, [exe]).encode())
        p.stdin.close()
        p.stdin = None
        # Python, five shells and their orphans start one after another in there: slow on a
        # loaded machine, so the end is waited for while they work.
        self.assertTrue(wait_while_busy(lambda: p.poll() is not None, p.pid), h.records())
        out, err = p.communicate(timeout=10)
        self.assertEqual(p.returncode, 7, err)
        self.assertIn(b"(exit code 7)", out)
        self.assertEqual([r["zombies"] for r in h.records() if "zombies" in r], [[]])


class Plan(TestCase):
    def planned(self, h, args=(), env=None, pick_port=True, prefix=()):
        """The engine that `serve` started (under `prefix`, a command that runs the program); on
        a port the test picked free unless `args` name one or the port is left to the program."""
        args = list(args)
        if pick_port and "--port" not in args:
            args += ["--port", str(free_port())]
        h.behave({"exit": 0})
        p = subprocess.run([*prefix, VORN_AI, "serve", "m1", *args], capture_output=True,
                           env=env or h.env(), timeout=60)
        self.assertEqual(p.returncode, 0, p.stderr.decode())
        return h.started()[-1], p.stdout.decode()

    def served_port(self, engine):
        argv = engine["argv"]
        return int(argv[argv.index("--port") + 1])

    def test_port_from_the_setting_and_the_option(self):
        setting = free_port()
        option = next(port for port in iter(free_port, None) if port != setting)
        for state, args, port in (({"port": setting}, [], setting),
                                  ({"port": setting}, ["--port", str(option)], option)):
            h = Home(tempfile.mkdtemp(dir=self.dir), state=state)
            engine, _ = self.planned(h, args, pick_port=False)
            self.assertEqual(self.served_port(engine), port, state)

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("unshare") and shutil.which("ip"),
                         "needs root, unshare and ip")
    def test_default_port(self):
        # Port 8000 may be taken on the machine; in a network of the test's own it is free.
        own_network = ["unshare", "--net", "/bin/sh", "-c", 'ip link set lo up && exec "$@"', "sh"]
        for state in ({}, {"port": 70000}):
            h = Home(tempfile.mkdtemp(dir=self.dir), state=state)
            engine, _ = self.planned(h, pick_port=False, prefix=own_network)
            self.assertEqual(self.served_port(engine), 8000, state)

    def test_environment_and_command_line(self):
        fmt = {"parts": ["p1"], "worker": "", "env": {"W": "{dir}/weights", "N": 4, "Z": None,
                                                      "L": [1, 2]},
               "server_args": ["--x", "y"]}
        h = self.home(engine_json={"env": {"E": "{dir}/e"}, "argv": ["serve", "--fast"],
                                   "ld_library_path": ["lib", "/abs"]}, fmt=fmt)
        models = os.path.join(h.home, "models", "m1", "cuda")
        env = h.env(INFERENCE_MODEL="/wrong", INFERENCE_API_KEY="leak", VORN_UNIT="",
                    LD_LIBRARY_PATH="/inherited", KEEP="yes")
        env_bytes = {k.encode(): v.encode() for k, v in env.items()}
        env_bytes[b"BAD"] = b"\xff"
        port = free_port()
        engine, _ = self.planned(h, ["--port", str(port)], env=env_bytes)
        e = engine["env"]
        self.assertEqual(e["W"], models + "/weights")
        self.assertEqual(e["E"], "{dir}/e")
        self.assertEqual((e["N"], e["Z"], e["L"]), ("4", "", "[1,2]"))
        self.assertEqual(e["INFERENCE_MODEL"], models)
        self.assertNotIn("INFERENCE_API_KEY", e)
        self.assertNotIn("INFERENCE_MODULE", e)
        self.assertNotIn("INFERENCE_FORMAT", e)
        self.assertNotIn("VORN_UNIT", e)
        self.assertNotIn("BAD", e)
        self.assertEqual(e["KEEP"], "yes")
        self.assertEqual(e["LD_LIBRARY_PATH"], f"{h.engine}/lib:/abs:/inherited")
        self.assertEqual(e["INFERENCE_LOAD_STALL_SECONDS"], "1800")
        self.assertEqual(engine["argv"], [os.path.join(h.engine, "vorn-engine"), "serve", "--fast",
                                          "--host", "127.0.0.1", "--port", str(port),
                                          "--served-model-name", "m1", "--format", "standard",
                                          "--x", "y"])

    def test_format_env_may_change_or_drop_the_format_argument(self):
        for value, tail in (("other", ["--format", "other"]), ("", [])):
            h = Home(tempfile.mkdtemp(dir=self.dir),
                     fmt={"parts": [], "env": {"INFERENCE_FORMAT": value}})
            engine, _ = self.planned(h)
            self.assertEqual(engine["argv"][8:], tail)

    def test_load_stall_from_the_parts(self):
        for size, seconds in ((300000000000, "2600"), (100000000000, "1800")):
            h = Home(tempfile.mkdtemp(dir=self.dir), fmt={"parts": ["p1", "f"]})
            part = os.path.join(h.home, "models", "m1", "cuda", "p1")
            os.makedirs(part)
            with open(os.path.join(part, "w.bin"), "wb") as f:
                f.truncate(size)
            with open(os.path.join(h.home, "models", "m1", "cuda", "f"), "wb") as f:
                f.truncate(10 ** 12)  # a part that is a file counts nothing
            engine, _ = self.planned(h)
            self.assertEqual(engine["env"]["INFERENCE_LOAD_STALL_SECONDS"], seconds)

    def test_newest_forward_compatibility_folder_by_version(self):
        h = self.home()
        for name, ok in (("12.9", True), ("12.10", True), ("13.0", False)):
            d = os.path.join(h.home, "compat", name)
            os.makedirs(d)
            open(os.path.join(d, "ok.json" if ok else "failed.json"), "w").close()
        engine, _ = self.planned(h, env=h.env(LD_LIBRARY_PATH=""))
        self.assertEqual(engine["env"]["LD_LIBRARY_PATH"], os.path.join(h.home, "compat", "12.10"))

    def test_public_plan_gets_the_key_and_all_addresses(self):
        h = self.home()
        engine, _ = self.planned(h, ["--public"], env=h.env(VORN_SITE="http://127.0.0.1:9"))
        with open(os.path.join(h.home, "api-key")) as f:
            key = f.read()
        self.assertEqual(engine["env"]["INFERENCE_API_KEY"], key)
        self.assertEqual(engine["argv"][engine["argv"].index("--host") + 1], "0.0.0.0")

    def test_missing_model_and_incomplete_engine(self):
        h = self.home()
        rc, _, err = h.run(["serve", "m1", "--format", "nope"])
        self.assertEqual((rc, err), (1, "\u2717 m1: format nope is not installed (installed: standard)\n"))
        os.remove(h.engine + ".ready")
        # An incomplete engine is fetched again from the site before anything is served; a site
        # that cannot be reached ends the command with its error.
        rc, out, err = h.run(["serve", "m1"], env=h.env(VORN_SITE="http://127.0.0.1:9"))
        self.assertEqual((rc, out), (1, "\u2022 The engine of m1 is not installed here: installing it from the site\n"))
        self.assertTrue(err.startswith("\u2717 ") and "127.0.0.1:9" in err, err)
        self.assertEqual(h.started(), [])


class StatusAndStop(TestCase):
    def serve_bg(self, h, behaviour=None, exe="vorn-engine"):
        h.behave(behaviour or {})
        port = free_port()
        p = h.popen(["serve", "m1", "--port", str(port)], start_new_session=True)
        self.assertTrue(wait_for(lambda: "service" in h.state() and h.started()))
        return p, port

    def test_any_engine_program_is_seen_and_stopped(self):
        h = self.home(engine_json={"executable": "llm-server", "argv": ["run"]}, exe="llm-server")
        p, port = self.serve_bg(h)
        self.assertTrue(wait_for(lambda: "ready at" in h.run(["status"])[1]))
        rc, out, _ = h.run(["status"])
        self.assertTrue(out.startswith(f"\u25cf m1 \u00b7 standard: ready at http://127.0.0.1:{port}/v1\n"), out)
        rc, out, _ = h.run(["stop"])
        self.assertEqual((rc, out), (0, "Stopped; the model is unloaded from memory.\n"))
        self.assertEqual(p.wait(timeout=10), 143)
        self.assertNotIn("service", h.state())
        self.assertEqual(h.run(["status"])[1].splitlines()[0], "\u25cb No model is running.")

    def test_health_states(self):
        cases = [([[0, 503, "loading"]], "loading"), ([[0, 503, ""]], "loading"),
                 ([[0, 204, ""]], "loading"), ([[0, 500, "  out of memory \n"]], "failed: out of memory")]
        for health, state in cases:
            h = Home(tempfile.mkdtemp(dir=self.dir))
            p, _ = self.serve_bg(h, {"health": health})
            self.assertTrue(wait_for(lambda: f": {state} at" in h.run(["status"])[1]), state)
            h.run(["stop"])
            p.wait(timeout=10)

    def test_a_stale_record_is_dropped_and_a_stranger_never_signalled(self):
        h = self.home()
        # A live engine-like process that is not the recorded one (another start time).
        script = os.path.join(self.dir, "vorn-engine")
        with open(script, "w") as f:
            f.write("sleep 60\n")
        stranger = subprocess.Popen(["/bin/sh", script, "serve"], start_new_session=True)
        # A group leader that is not this program's serve, recorded with its true start time.
        leader = subprocess.Popen(["sleep", "60"], start_new_session=True)
        try:
            with open(f"/proc/{stranger.pid}/stat") as f:
                start = int(f.read().rsplit(")", 1)[1].split()[19])
            with open(f"/proc/{leader.pid}/stat") as f:
                leader_start = int(f.read().rsplit(")", 1)[1].split()[19])
            st = h.state()
            st["service"] = {"model": "m1", "format": "standard", "port": 1, "public": False,
                             "pid": stranger.pid, "pgid": leader.pid, "started": 1.0,
                             "pid_start": start + 1, "pgid_start": leader_start}
            h.write_state(st)
            self.assertEqual(h.run(["status"])[1].splitlines()[0], "\u25cb No model is running.")
            self.assertNotIn("service", h.state())
            h.write_state(st)
            self.assertEqual(h.run(["stop"])[1], "No model is running.\n")
            self.assertIsNone(stranger.poll())
            self.assertIsNone(leader.poll())
        finally:
            # Each leads a session of its own: the group goes with it (the script's sleep too).
            for p in (stranger, leader):
                try:
                    os.killpg(p.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                p.wait()

    def test_stop_with_nothing_running(self):
        h = self.home()
        self.assertEqual(h.run(["stop"]), (0, "No model is running.\n", ""))

    def test_status_names_the_servers_place_in_a_cluster(self):
        key = base64.urlsafe_b64encode(bytes(range(32))).decode().rstrip("=")

        def member(name, address):
            return {"name": name, "key": key, "address": address, "joined": 1}

        now = int(time.time())
        window = {"hash": "ab" * 32, "public": False, "tries": 0, "used": False, "made": now}
        agent = "Node agent: off (`vorn-ai node enable` lets other servers find this one)"
        cases = [
            ({"cluster.json": {"role": "main", "mode": "tp",
                               "nodes": [member("n-one", "10.0.0.2:47391"),
                                         member("n-two", "10.0.0.3:47391")]}},
             "Cluster: main server of 2 nodes (n-one, n-two) \u00b7 mode tp"),
            ({"cluster.json": {"role": "main", "mode": "auto",
                               "nodes": [member("n-one", "10.0.0.2:47391")]}},
             "Cluster: main server of 1 node (n-one) \u00b7 mode auto"),
            ({"cluster.json": {"role": "node", "main": member("alpha", "192.0.2.7:47391")}},
             "Cluster: node of alpha (192.0.2.7) \u00b7 its part: waiting for the main server to "
             "start it"),
            ({"cluster.json": {"role": "node", "main": member("alpha", "192.0.2.7:5000")}},
             "Cluster: node of alpha (192.0.2.7:5000) \u00b7 its part: waiting for the main server "
             "to start it"),
            # Minutes left are rounded up; a used or expired window shows nothing.
            ({"cluster-open.json": dict(window, expires=now + 100)},
             "Cluster: joining open (2 min left; `vorn-ai cluster close` stops it)"),
            ({"cluster-open.json": dict(window, expires=now + 20)},
             "Cluster: joining open (1 min left; `vorn-ai cluster close` stops it)"),
            ({"cluster-open.json": dict(window, expires=now + 100, used=True)}, None),
            ({"cluster-open.json": dict(window, expires=now - 5)}, None),
            ({}, None),
        ]
        for files, line in cases:
            h = Home(tempfile.mkdtemp(dir=self.dir))
            for name, value in files.items():
                with open(os.path.join(h.home, name), "w") as f:
                    json.dump(value, f)
            rc, out, err = h.run(["status"], env=h.env(VORN_AI_CLUSTER="1"))
            lines = out.splitlines()
            self.assertEqual(rc, 0, err)
            at = lines.index("Account: not signed in (vorn-ai login)")
            self.assertEqual(lines[at + 1:], [agent] + ([line] if line else []), files)
        # Without the cluster features neither line shows.
        h = Home(tempfile.mkdtemp(dir=self.dir))
        out = h.run(["status"], env=h.env(VORN_AI_CLUSTER="0"))[1]
        self.assertEqual(out.splitlines()[-1], "Account: not signed in (vorn-ai login)")


class Start(TestCase):
    """`start` under a subreaper, so the supervisor it leaves behind stays ours to reap."""

    def start(self, h, args=(), env=None, terminal=False):
        port = free_port()
        cmd = [VORN_AI, "start", "m1", "--port", str(port)] + list(args)
        if terminal:
            cmd = ["script", "-qec", " ".join(shlex.quote(c) for c in cmd), "/dev/null"]
        p = subprocess.run([sys.executable, "-c", SUBREAPER] + cmd, capture_output=True,
                           env=env or h.env(VORN_SITE="http://127.0.0.1:9"), timeout=120)
        return p.returncode, p.stdout.decode(), p.stderr.decode(), port

    def tearDown(self):
        for h in getattr(self, "homes", []):
            subprocess.run([VORN_AI, "stop"], env=h.env(), capture_output=True, timeout=60)
        super().tearDown()

    def make(self, **kw):
        h = Home(tempfile.mkdtemp(dir=self.dir), **kw)
        self.homes = getattr(self, "homes", []) + [h]
        return h

    def test_a_start_answers_and_prints_the_summary(self):
        h = self.make(behaviour={"health": [[0, 503, "loading"], [1.0, 200, "ok"]]})
        rc, out, err, port = self.start(h)
        self.assertEqual(rc, 0, err)
        lines = out.splitlines()
        self.assertEqual(lines[0], f"\u2022 Starting m1 \u00b7 standard on 127.0.0.1:{port} "
                                   "(loading the model into memory)")
        self.assertRegex(lines[1], r"^\u2713 It answers \(a test request took \d+\.\d s\)$")
        self.assertNotIn("\r", out)
        self.assertNotIn("\x1b", out)
        self.assertEqual(lines[2:8], ["", "Vorn AI is serving Model One \u00b7 standard",
                                      f"  OpenAI-compatible endpoint: http://127.0.0.1:{port}/v1  (this machine only)",
                                      "  model: m1", "  API key: none (only this machine can connect)", ""])
        (request,) = [r for r in h.records() if "request" in r]
        self.assertEqual(request["request"], {"model": "m1", "messages": [{"role": "user", "content": "Say OK."}],
                                              "max_tokens": 8, "stream": False,
                                              "chat_template_kwargs": {"enable_thinking": False}})
        self.assertIsNone(request["authorization"])
        self.assertTrue(h.run(["status"])[1].startswith("\u25cf m1 \u00b7 standard: ready"))

    def test_a_public_key_stays_out_of_files_and_shows_on_a_terminal(self):
        h = self.make(state={"models": {"m1": {"name": "Model One", "engine": "eng1", "backend": "cuda",
                                                  "served_name": "it's \"x\"",
                                                  "formats": {"standard": {"parts": []}}}}})
        rc, out, err, port = self.start(h, ["--public"])
        self.assertEqual(rc, 0, err)
        with open(os.path.join(h.home, "api-key")) as f:
            key = f.read()
        self.assertNotIn(key, out)
        self.assertIn(f"  API key: in {h.home}/api-key (Authorization: Bearer <key>)\n", out)
        request = [r for r in h.records() if "request" in r][-1]
        self.assertEqual(request["authorization"], "Bearer " + key)
        chat = out.split("Try it:\n", 1)[1].split("\n\n")[0]
        words = shlex.split(chat)
        self.assertEqual(json.loads(words[words.index("-d") + 1])["model"], "it's \"x\"")
        self.assertIn("Authorization: Bearer <key>", words)
        subprocess.run([VORN_AI, "stop"], env=h.env(), capture_output=True, timeout=60)
        rc, shown, _, _ = self.start(h, ["--public"], terminal=True)
        self.assertEqual(rc, 0)
        shown = shown.replace("\r\n", "\n")
        self.assertIn(f"  API key: {key}  (kept in {h.home}/api-key, readable by you only)", shown)
        chat = shown.split("Try it:\n", 1)[1].split("\n\n")[0]
        self.assertIn("Authorization: Bearer " + key, shlex.split(chat))

    def test_failures_of_the_load_and_the_test_request(self):
        keeps = "\n  The model keeps running: see `vorn-ai logs`, stop it with `vorn-ai stop`."
        content = lambda m: json.dumps({"choices": [{"message": m}]})
        cases = [
            ({"health": [[0, 500, " weights damaged "]]}, "the model failed to load: weights damaged\n", False),
            ({"chat": {"status": 200, "body": content({"content": ""})}},
             "the model loaded, but its answer to a test request was empty" + keeps, True),
            ({"chat": {"status": 200, "body": "oops"}},
             "the test request's answer is not JSON: expected value at line 1 column 1" + keeps, True),
            ({"chat": {"status": 500, "body": "\u00e9" * 300}},
             "the model loaded, but a test request failed (500): " + "\u00e9" * 250 + keeps, True),
            # A byte that is not UTF-8 early in the body does not hide the rest of it.
            ({"chat": {"status": 500, "hex": (b"bad \xff " + "\u00e9".encode() * 300).hex()}},
             "the model loaded, but a test request failed (500): bad \ufffd " + "\u00e9" * 247 + keeps,
             True),
            # What reaches the terminal holds no escape sequence or other control byte.
            ({"chat": {"status": 500, "body": "\u001b]0;x\u0007\u001b[2Jgone\r\n"}},
             "the model loaded, but a test request failed (500): \ufffd]0;x\ufffd\ufffd[2Jgone\ufffd\ufffd" + keeps,
             True),
        ]
        for behaviour, message, running in cases:
            h = self.make(behaviour=behaviour)
            rc, out, err, _ = self.start(h)
            self.assertEqual(rc, 1, behaviour)
            self.assertTrue(err.startswith("\u2717 " + message), (err, message))
            still = h.run(["status"])[1].startswith("\u25cf")
            self.assertEqual(still, running, behaviour)
        h = self.make(behaviour={"chat": {"status": 200, "body": content({"reasoning_content": "hm"})}})
        self.assertEqual(self.start(h)[0], 0)
        # An engine the supervisor cannot execute: its own message reaches start through the log.
        h = self.make()
        exe = os.path.join(h.engine, "vorn-engine")
        os.chmod(exe, 0o644)
        rc, _, err, _ = self.start(h)
        self.assertEqual(rc, 1)
        self.assertTrue(err.startswith("\u2717 the model did not start (exit status: 1):\n"), err)
        self.assertIn(f"\u2717 {exe}: Permission denied (os error 13)", err)
        self.assertNotIn("service", h.state())

    def test_a_start_is_a_restart(self):
        h = self.make()
        rc, _, err, _ = self.start(h)
        self.assertEqual(rc, 0, err)
        first = h.state()["service"]["pid"]
        rc, _, err, _ = self.start(h)
        self.assertEqual(rc, 0, err)
        self.assertNotEqual(h.state()["service"]["pid"], first)
        self.assertFalse(os.path.exists(f"/proc/{first}") and
                         open(f"/proc/{first}/stat").read().rsplit(")", 1)[1].split()[0] != "Z")

    def test_a_port_held_by_another_program_is_refused(self):
        import socket
        h = self.make()
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            s.listen()
            port = s.getsockname()[1]
            p = subprocess.run([VORN_AI, "start", "m1", "--port", str(port)], capture_output=True,
                               env=h.env(), timeout=60)
        self.assertEqual(p.returncode, 1)
        self.assertEqual(p.stderr.decode(), f"\u2717 port {port} is in use by another program: "
                                             "choose another with --port\n")


class Removal(TestCase):
    def test_remove_by_name_id_first_and_confirmation(self):
        h = self.home(state={"models": {
            "a": {"name": "b", "formats": {"x": {}}},
            "b": {"name": "Model B", "formats": {"y": {}}},
            "c": {"name": "Same", "formats": {"z": {}}},
            "d": {"name": "same", "formats": {"z": {}}}}})
        for m in ("a", "b"):
            os.makedirs(os.path.join(h.home, "models", m))
        with open(os.path.join(h.home, "models", "b", "w.bin"), "wb") as f:
            f.truncate(524288000)
        folder = os.path.join(h.home, "models", "b")
        self.assertEqual(h.run(["remove", "b"]),
                         (1, f"This removes Model B (b): {folder} (500 MB)\n"
                             "Nothing removed (no terminal to confirm: --yes).\n", ""))
        self.assertTrue(os.path.exists(folder))
        self.assertEqual(h.run(["remove", "b", "--yes"]),
                         (0, f"This removes Model B (b): {folder} (500 MB)\nRemoved Model B; 500 MB freed.\n", ""))
        self.assertFalse(os.path.exists(folder))
        self.assertEqual(list(h.state()["models"]), ["a", "c", "d"])
        self.assertEqual(h.run(["remove", "SAME", "-y"]),
                         (1, "", "\u2717 SAME names several models: c, d\n"))
        rc, out, _ = h.run(["remove", "B", "-y"])
        self.assertEqual(rc, 0)
        self.assertTrue(out.startswith("This removes b (a): "), out)
        self.assertEqual(h.run(["remove", "zz"]), (1, "", "\u2717 zz is not installed (installed: c, d)\n"))

    def test_removing_the_running_model_stops_it_first(self):
        h = self.home()
        h.behave({})
        p = h.popen(["serve", "m1", "--port", str(free_port())], start_new_session=True)
        self.assertTrue(wait_for(lambda: "service" in h.state()))
        rc, out, err = h.run(["remove", "Model one", "--yes"])
        self.assertEqual(rc, 0, err)
        self.assertIn("\nStopped Model One.\nRemoved Model One; ", out)
        self.assertEqual(p.wait(timeout=10), 143)
        self.assertNotIn("m1", h.state()["models"])

    def test_uninstall_takes_what_vorn_ai_made_and_leaves_the_rest(self):
        data = os.path.join(self.dir, "data", "vorn-models")
        h = self.home(state={"models": {
            "m1": {"engine": "eng1", "backend": "cuda", "formats": {"standard": {"parts": []}}},
            "m2": {"root": data, "formats": {"q": {}}}}})
        os.makedirs(os.path.join(data, "m2"))
        with open(os.path.join(data, "m2", "w.bin"), "wb") as f:
            f.truncate(943718400)
        os.makedirs(os.path.join(h.home, "models", "m1"))
        with open(os.path.join(h.home, "notes.txt"), "w") as f:
            f.write("mine")
        open(os.path.join(h.home, "state.json.lock"), "w").close()
        program = os.path.join(self.dir, "bin", "vorn-ai")
        os.makedirs(os.path.dirname(program))
        shutil.copy(VORN_AI, program)
        p = subprocess.run([program, "uninstall"], capture_output=True, env=h.env(), timeout=60)
        self.assertEqual(p.returncode, 1)
        self.assertTrue(os.path.exists(program))
        p = subprocess.run([program, "uninstall", "--yes"], capture_output=True, env=h.env(), timeout=60)
        self.assertEqual((p.returncode, p.stderr), (0, b""))
        self.assertEqual(p.stdout.decode(),
                         f"This removes:\n  {h.home} (engines, settings, models)\n"
                         f"  {data}/m2 (900 MB)\n  {program} (this program)\n"
                         f"  {h.home} keeps files vorn-ai did not make; they stay.\nVorn AI is removed.\n")
        self.assertEqual(os.listdir(h.home), ["notes.txt"])
        self.assertFalse(os.path.exists(data))
        self.assertFalse(os.path.exists(program))


SYSTEMCTL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "fake_systemctl.py")
IN_BOOT_NAMESPACE = ("mount -t tmpfs tmpfs /etc/systemd/system && mount -t tmpfs tmpfs /run/systemd && "
                     "mkdir /run/systemd/system && " + "{}")


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("unshare") and shutil.which("ip"),
                     "needs root, unshare and ip")
class Places(TestCase):
    def addresses(self, setup, unshare=("--net",), main_env=(), **extra):
        """The places `serve --public` records, run in a network namespace after `setup`; with
        `main_env`, the namespace's process 1 (a container's main process) has those variables
        and `serve` runs without them."""
        h = Home(tempfile.mkdtemp(dir=self.dir), behaviour={"exit": 0})
        without = "".join(f"-u {shlex.quote(name)} " for name, _ in main_env)
        # The shell stays process 1 of a new pid namespace: `serve` runs as its child.
        script = setup + f"env {without}{shlex.quote(VORN_AI)} serve m1 --public --port 8000; rc=$?; exit $rc"
        given = [f"{name}={value}" for name, value in main_env]
        p = subprocess.run(["unshare", *unshare, "env", *given, "/bin/sh", "-c", script], capture_output=True,
                           env=h.env(VORN_SITE="http://127.0.0.1:9", **extra), timeout=60)
        self.assertEqual(p.returncode, 0, p.stderr)
        return h.state()["service"]["addresses"]

    def test_places_without_a_network_and_on_a_local_one(self):
        self.assertEqual(self.addresses(""),
                         [{"url": "http://127.0.0.1:8000/v1", "where": "this machine only"}])
        setup = ("ip link set lo up && ip link add v0 type veth peer name v1 && "
                 "ip addr add 10.9.8.7/8 dev v0 && ip link set v1 up && ip link set v0 up && ")
        self.assertEqual(self.addresses(setup),
                         [{"url": "http://10.9.8.7:8000/v1", "where": "local network"}])

    def test_places_of_a_pod_from_its_own_or_its_main_process_s_environment(self):
        setup = ("ip link set lo up && ip link add v0 type veth peer name v1 && "
                 "ip addr add 10.9.8.7/8 dev v0 && ip link set v1 up && ip link set v0 up && ")
        pod = {"RUNPOD_POD_ID": "abc", "RUNPOD_PUBLIC_IP": "1.2.3.4", "RUNPOD_TCP_PORT_8000": "40123"}
        places = [{"url": "https://abc-8000.proxy.runpod.net/v1",
                   "where": "RunPod proxy, when the pod exposes port 8000 over HTTP"},
                  {"url": "http://1.2.3.4:40123/v1", "where": "RunPod public TCP port"},
                  {"url": "http://10.9.8.7:8000/v1", "where": "local network"}]
        self.assertEqual(self.addresses(setup, **pod), places)
        # A shell in the pod may lack the variables that the pod gave its main process.
        self.assertEqual(self.addresses(setup, unshare=("--net", "--pid", "--fork", "--mount-proc"),
                                        main_env=tuple(pod.items())), places)
        # Without a public TCP port only the proxy is named.
        self.assertEqual(self.addresses(setup, unshare=("--net", "--pid", "--fork", "--mount-proc"),
                                        main_env=(("RUNPOD_POD_ID", "abc"),)), [places[0], places[2]])


class BootBase(TestCase):
    def boot_home(self, model_id):
        root = os.path.join(self.dir, "a b%$'x")
        os.makedirs(root)
        h = Home(root, state={"models": {model_id: {"name": "Boot", "engine": "eng1", "backend": "cuda",
                                                      "formats": {"standard": {"parts": []}}}}})
        fake = os.path.join(self.dir, "fakebin")
        os.makedirs(fake, exist_ok=True)
        os.symlink(SYSTEMCTL, os.path.join(fake, "systemctl"))
        env = h.env(PATH=fake + ":" + os.environ["PATH"], FAKE_SYSTEMCTL_LOG=os.path.join(self.dir, "systemctl.log"))
        return h, env

    def in_namespace(self, env, script):
        p = subprocess.run(["unshare", "--mount", "--fork", "/bin/sh", "-c", IN_BOOT_NAMESPACE.format(script)],
                           capture_output=True, env=env, timeout=180)
        return p.returncode, p.stdout.decode(), p.stderr.decode()

    def calls(self):
        with open(os.path.join(self.dir, "systemctl.log")) as f:
            return [json.loads(line) for line in f]


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("unshare") and shutil.which("systemd-analyze"),
                     "needs root, unshare and systemd-analyze")
class Boot(BootBase):
    def test_a_boot_start_writes_a_unit_that_verifies_and_stop_removes_it(self):
        model = "it's \"x\" $HOME 50%"
        h, env = self.boot_home(model)
        port = free_port()
        q = shlex.quote
        script = (f"{q(VORN_AI)} start {q(model)} --boot --port {port}; echo rc=$?; "
                  f"{q(VORN_AI)} status; {q(VORN_AI)} stop; ls /etc/systemd/system")
        rc, out, err = self.in_namespace(env, script)
        self.assertIn("rc=0\n", out, err)
        self.assertIn("  starts at boot: yes (systemd system unit vorn-ai.service; `vorn-ai stop` turns that off)\n", out)
        self.assertIn("  starts at boot: systemd system unit vorn-ai.service (active; `vorn-ai stop` removes it)\n", out)
        self.assertTrue(out.endswith("Stopped; the model is unloaded from memory.\n"
                                     "It no longer starts at boot (vorn-ai.service removed).\n"), out)
        calls = self.calls()
        self.assertEqual([c["argv"] for c in calls if "argv" in c][:3],
                         [["daemon-reload"], ["reset-failed", "vorn-ai.service"], ["enable", "--now", "vorn-ai.service"]])
        (verified,) = [c for c in calls if "verify" in c]
        self.assertEqual((verified["verify"], verified["stderr"]), (0, ""))
        unit = verified["unit"].splitlines()
        self.assertEqual(unit[1], f"Description=vorn-ai: it's \"x\" $HOME 50%% \u00b7 standard on port {port}")
        self.assertIn(f"Environment=\"VORN_HOME={h.home}\"".replace("%", "%%").replace("'", "'"), unit)
        self.assertIn(["disable", "--now", "vorn-ai.service"], [c["argv"] for c in calls if "argv" in c])
        self.assertNotIn("service", h.state())
        # The unit ran the engine as serve under systemd would: model and port from the unit.
        engine = h.started()[-1]["argv"]
        self.assertEqual(engine[engine.index("--served-model-name") + 1], model)
        self.assertEqual(engine[engine.index("--port") + 1], str(port))

    def test_control_characters_never_reach_a_unit(self):
        fmt = "q\nExecStartPre=/bin/touch /tmp/owned"
        h, env = self.boot_home("m1")
        st = h.state()
        st["models"]["m1"]["formats"] = {fmt: {"parts": []}}
        h.write_state(st)
        script = (f"{shlex.quote(VORN_AI)} start m1 --format {shlex.quote(fmt)} --boot --port {free_port()}; "
                  "echo rc=$?; ls /etc/systemd/system")
        rc, out, err = self.in_namespace(env, script)
        self.assertIn("\u2717 cannot start at boot: \"q\\nExecStartPre=/bin/touch /tmp/owned\" holds a "
                      "control character\n", err)
        self.assertTrue(out.endswith("rc=1\n"), out)

    def test_without_systemd_nothing_is_written(self):
        h, env = self.boot_home("m1")
        p = subprocess.run([VORN_AI, "start", "m1", "--boot", "--port", str(free_port())], capture_output=True,
                           env=env, timeout=60)
        self.assertEqual((p.returncode, p.stderr.decode()),
                         (1, "\u2717 cannot start at boot: starting at boot needs systemd (Linux)\n"))


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("unshare") and shutil.which("setpriv"),
                     "needs root, unshare and setpriv")
class BootAsUser(BootBase):
    def test_a_user_unit_without_linger_says_how_to_turn_it_on(self):
        h, env = self.boot_home("m1")
        fake = os.path.join(self.dir, "fakebin")
        with open(os.path.join(fake, "loginctl"), "w") as f:
            f.write("#!/bin/sh\necho \"$*\" >> \"$FAKE_SYSTEMCTL_LOG.loginctl\"\n"
                    "[ \"$1\" = show-user ] && echo no\n[ \"$1\" = show-user ]\n")
        os.chmod(os.path.join(fake, "loginctl"), 0o755)
        user_home = os.path.join(self.dir, "userhome")
        os.makedirs(user_home)
        os.makedirs(os.path.join(self.dir, "xdg"), mode=0o700)
        for top, dirs, files in os.walk(self.dir):
            for name in dirs + files + [""]:
                os.lchown(os.path.join(top, name), 65534, 65534)
        os.chmod(self.dir, 0o755)
        env.update(HOME=user_home, USER="nobody", XDG_RUNTIME_DIR=os.path.join(self.dir, "xdg"))
        port = free_port()
        q = shlex.quote
        as_user = f"setpriv --reuid=65534 --regid=65534 --clear-groups "
        script = (f"{as_user}{q(VORN_AI)} start m1 --boot --port {port}; echo rc=$?; "
                  f"{as_user}{q(VORN_AI)} stop")
        rc, out, err = self.in_namespace(env, script)
        self.assertIn("rc=0\n", out, err)
        self.assertIn("  ! it starts when nobody logs in; to start it at boot: sudo loginctl enable-linger nobody\n",
                      out)
        self.assertIn("  starts at boot: yes (systemd user unit vorn-ai.service; `vorn-ai stop` turns that off)\n", out)
        calls = self.calls()
        self.assertEqual([c["argv"] for c in calls if "argv" in c][0], ["--user", "daemon-reload"])
        self.assertTrue(all(c["uid"] == 65534 for c in calls if "uid" in c))
        (verified,) = [c for c in calls if "verify" in c]
        self.assertEqual((verified["verify"], verified["stderr"]), (0, ""))
        self.assertEqual(verified["unit"].splitlines()[-1], "WantedBy=default.target")
        self.assertNotIn("Wants=network-online.target", verified["unit"])
        with open(os.path.join(self.dir, "systemctl.log.loginctl")) as f:
            self.assertEqual(f.read(), "show-user nobody --property=Linger --value\n"
                                       "--no-ask-password enable-linger nobody\n")
        self.assertFalse(os.path.exists(os.path.join(user_home, ".config/systemd/user/vorn-ai.service")))


SUBREAPER = """
import ctypes, os, subprocess, sys
ctypes.CDLL(None).prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER
code = subprocess.run(sys.argv[1:]).returncode
sys.exit(code)
"""


if __name__ == "__main__":
    unittest.main(verbosity=2)
