"""One real boot: vorn-vm runs the boot image (tools/vm-image) on QEMU (TCG without KVM)
and the test drives the guest agent through the bridge, sleep through a mock logind, and
the stop through SIGTERM and the agent's poweroff.

usage: vm_boot_test.py <vorn-vm> <static vorn-guest> <image folder>
"""
import base64
import hashlib
import json
import os
import select
import signal
import socket
import stat
import subprocess
import sys
import time
import unittest

import dbusmock

VM, GUEST, IMAGE_DIR = (os.path.abspath(a) for a in sys.argv[1:4])
HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.path.join(HERE, "..", "..", "tools", "vm-image", "build_image.py")
MANAGER = "org.freedesktop.login1.Manager"
sys.path.insert(0, HERE)
import vm_binary_test as vb  # noqa: E402

PATTERN_SECTOR = 2048 + 65536 + 100  # past the EFI system partition


class Client:
    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX)
        self.sock.connect(path)
        self.buf = b""

    def send(self, obj):
        self.sock.sendall((json.dumps(obj) + "\n").encode())

    def next(self, timeout=60):
        deadline = time.time() + timeout
        while b"\n" not in self.buf:
            left = deadline - time.time()
            r, _, _ = select.select([self.sock], [], [], max(0, left))
            if not r:
                raise TimeoutError("no line from the guest")
            data = self.sock.recv(65536)
            if not data:
                raise EOFError("connection ended")
            self.buf += data
        line, self.buf = self.buf.split(b"\n", 1)
        return json.loads(line)

    def answer(self, req_id, timeout=60):
        while True:
            ev = self.next(timeout)
            if ev.get("id") == req_id:
                return ev

    def exec(self, cmd, req_id, timeout=120):
        self.send({"op": "exec", "id": req_id, "cmd": cmd})
        out, code = "", None
        while code is None:
            ev = self.answer(req_id, timeout)
            if ev["event"] == "out" and ev["stream"] == "stdout":
                out += ev["data"]
            elif ev["event"] in ("exit", "error"):
                code = ev.get("code", "error:" + ev.get("message", ""))
        return out, code

    def quiet_for(self, seconds):
        r, _, _ = select.select([self.sock], [], [], seconds)
        return not r and b"\n" not in self.buf

    def close(self):
        self.sock.close()


class Boot(dbusmock.DBusTestCase):
    @classmethod
    def setUpClass(cls):
        subprocess.run([sys.executable, BUILD, IMAGE_DIR, GUEST], check=True,
                       stdout=subprocess.DEVNULL)
        cls.start_system_bus()
        cls.dbus_con = cls.get_dbus(system_bus=True)

    def setUp(self):
        self.mock_proc, self.mock = self.spawn_server_template("logind", {}, stdout=subprocess.DEVNULL)
        self.f = vb.Folder()
        os.chmod(self.f.dir, 0o755)
        with open(os.path.join(IMAGE_DIR, "disk.raw"), "rb") as src, open(self.f.disk, "wb") as dst:
            dst.write(src.read())
        self.seed_bytes = os.urandom(1 << 20)
        with open(self.f.seed, "wb") as s:
            s.write(self.seed_bytes)
        self.marker = b"--- earlier run %d ---\n" % os.getpid()
        with open(self.f.console, "wb") as c:
            c.write(self.marker)

    def tearDown(self):
        self.mock_proc.terminate()
        self.mock_proc.wait()
        self.f.close()

    def inhibitors(self):
        return [(str(w), str(m)) for w, _, _, m, _, _ in
                self.mock.ListInhibitors(dbus_interface=MANAGER)]

    def wait_until(self, pred, what, timeout=60):
        end = time.time() + timeout
        while time.time() < end:
            if pred():
                return
            time.sleep(0.1)
        self.fail("timed out waiting for " + what)

    def prepare(self, sleeping):
        self.mock.EmitSignal(MANAGER, "PrepareForSleep", "b", [sleeping],
                             dbus_interface="org.freedesktop.DBus.Mock")

    def console(self):
        with open(self.f.console, "rb") as c:
            return c.read()

    def test_boot(self):
        env = dict(os.environ)
        env.pop("FAKE_QEMU_SCENARIO", None)
        run = vb.Running.__new__(vb.Running)
        run.seen = []
        run.proc = subprocess.Popen(
            [VM] + self.f.args("--seed", self.f.seed, "--network", "nat", "--pidfile",
                               self.f.pidfile, **{"--cpus": "1", "--memory-mb": "512"}),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        started = run.wait_for("started", timeout=60)
        with open(self.f.pidfile) as p:
            self.assertEqual(int(p.read()), started["pid"])
        self.assertEqual(started["pid"], run.proc.pid)
        self.wait_until(lambda: b"vorn-guest 0.8.0: ready" in self.console(), "the agent", 300)

        a = Client(self.f.sock)
        self.assertEqual(run.next_event(), {"connected": True, "event": "client", "replaced": False})
        a.send({"op": "hello", "id": "h"})
        hello = a.answer("h")
        self.assertEqual((hello["event"], hello["user"], hello["cgroup"]), ("hello", "agent", True))

        # Commands run as agent in their own cgroup under the commands group.
        out, code = a.exec("id -un; cut -d: -f3 /proc/self/cgroup", "id")
        self.assertEqual(code, 0)
        user, group = out.split()
        self.assertEqual(user, "agent")
        self.assertTrue(group.startswith("/agent/commands/"), group)
        out, code = a.exec("cat /sys/fs/cgroup/agent/commands/pids.max "
                           "/sys/fs/cgroup/agent/commands/memory.max; "
                           "grep MemTotal /proc/meminfo", "limits")
        self.assertEqual(code, 0)
        pids, memory, _, kib, _ = out.split()
        self.assertEqual(pids, "512")
        self.assertEqual(int(memory), (int(kib) * 1024 // 100 * 80) // 4096 * 4096)

        # Files written and read through the agent agree with the guest's sha256sum.
        blob = os.urandom(300_000)
        a.send({"op": "write_file", "id": "w", "path": "blob.bin",
                "data_b64": base64.b64encode(blob).decode()})
        self.assertEqual(a.answer("w")["event"], "written")
        out, code = a.exec("sha256sum blob.bin", "sum")
        self.assertEqual(out.split()[0], hashlib.sha256(blob).hexdigest())
        a.send({"op": "read_file", "id": "r", "path": "blob.bin"})
        got = a.answer("r")
        self.assertEqual(base64.b64decode(got["data_b64"]), blob)

        # The seed is read-only and holds the host's bytes; the root disk takes writes.
        out, code = a.exec("head -c %d /dev/vdb | sha256sum; cat /sys/block/vdb/ro" % len(self.seed_bytes),
                           "seed")
        digest, _, ro = out.split()
        self.assertEqual((digest, ro), (hashlib.sha256(self.seed_bytes).hexdigest(), "1"))
        pattern = "VORN-PATTERN-%d" % os.getpid()
        out, code = a.exec("printf %s | dd of=/dev/vda bs=512 seek=%d conv=notrunc,fsync 2>/dev/null"
                           % (pattern, PATTERN_SECTOR), "pattern")
        self.assertEqual(code, 0)
        out, code = a.exec("cat /sys/class/net/eth0/address", "net")
        self.assertEqual(code, 0)

        # A second client replaces the first.
        b = Client(self.f.sock)
        self.assertEqual(run.next_event(), {"connected": True, "event": "client", "replaced": True})
        with self.assertRaises(EOFError):
            while True:
                a.next(10)
        a.close()
        b.send({"op": "hello", "id": "h2"})
        self.assertEqual(b.answer("h2")["event"], "hello")

        # A client of another user is refused, the current one stays.
        os.chmod(self.f.sock, 0o666)
        pid = os.fork()
        if pid == 0:
            try:
                os.setresgid(65534, 65534, 65534)
                os.setresuid(65534, 65534, 65534)
                c = socket.socket(socket.AF_UNIX)
                c.connect(self.f.sock)
                c.settimeout(60)
                try:
                    # The runner may close a refused client before its request is sent.
                    c.sendall(b'{"op":"poweroff","id":"x"}\n')
                    data = c.recv(100)
                except (BrokenPipeError, ConnectionResetError):
                    data = b""
                os._exit(0 if data == b"" else 1)
            except BaseException as e:
                os.write(2, ("foreign client: %r\n" % (e,)).encode())
                os._exit(2)
        _, status = os.waitpid(pid, 0)
        self.assertEqual(os.waitstatus_to_exitcode(status), 0)
        b.send({"op": "hello", "id": "h3"})
        self.assertEqual(b.answer("h3")["event"], "hello")

        # Sleep: paused with the inhibitor released; a request waits until the wake.
        self.wait_until(lambda: self.inhibitors() == [("sleep", "delay")], "the inhibitor")
        self.prepare(True)
        self.assertEqual(run.next_event(), {"event": "paused", "why": "sleep"})
        self.wait_until(lambda: self.inhibitors() == [], "the inhibitor's release")
        b.send({"op": "exec", "id": "asleep", "cmd": "echo awake"})
        self.assertTrue(b.quiet_for(3))
        self.prepare(False)
        self.assertEqual(run.next_event(), {"event": "resumed"})
        self.assertEqual(b.answer("asleep", 120)["event"], "out")
        self.wait_until(lambda: self.inhibitors() == [("sleep", "delay")], "a new inhibitor")

        # SIGTERM: the guest sees the power button; the agent's poweroff ends the run.
        run.proc.send_signal(signal.SIGTERM)
        self.assertEqual(run.next_event(), {"event": "stopping", "graceSeconds": 15})
        self.wait_until(lambda: b"vorn-image: power button pressed" in self.console(),
                        "the power button line", 14)
        b.send({"op": "poweroff", "id": "off"})
        self.assertEqual(run.finish(timeout=60), 0)
        self.assertEqual(run.seen[-1], {"event": "stopped", "reason": "requested"})
        self.assertFalse(os.path.exists(self.f.sock))
        self.assertFalse(os.path.exists(self.f.pidfile))
        text = self.console()
        self.assertTrue(text.startswith(self.marker))
        self.assertIn(b"vorn-image: ready", text[len(self.marker):])
        with open(self.f.disk, "rb") as d:
            d.seek(PATTERN_SECTOR * 512)
            self.assertEqual(d.read(len(pattern)), pattern.encode())
        b.close()


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
