"""Sleep and wake: vorn-vm against a mock logind on a private system bus (python3-dbusmock)
and the fake QEMU. The runner holds a delay inhibitor for sleep, pauses the machine on
PrepareForSleep(true) and then lets the inhibitor go, resumes on PrepareForSleep(false)
and takes a new one.

usage: vm_sleep_test.py <vorn-vm>
"""
import os
import signal
import subprocess
import sys
import time
import unittest

import dbus
import dbusmock

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vm_binary_test as vb  # noqa: E402

MANAGER = "org.freedesktop.login1.Manager"


class Sleep(dbusmock.DBusTestCase):
    @classmethod
    def setUpClass(cls):
        cls.start_system_bus()
        cls.dbus_con = cls.get_dbus(system_bus=True)

    def setUp(self):
        self.mock_proc, self.mock = self.spawn_server_template("logind", {}, stdout=subprocess.DEVNULL)
        self.f = vb.Folder()

    def tearDown(self):
        self.mock_proc.terminate()
        self.mock_proc.wait()
        self.f.close()

    def inhibitors(self):
        return [(str(w), str(m)) for w, _, _, m, _, _ in
                self.mock.ListInhibitors(dbus_interface=MANAGER)]

    def wait_inhibitors(self, expected):
        for _ in range(200):
            if self.inhibitors() == expected:
                return
            time.sleep(0.05)
        self.assertEqual(self.inhibitors(), expected)

    def prepare(self, sleeping):
        self.mock.EmitSignal(MANAGER, "PrepareForSleep", "b", [sleeping],
                             dbus_interface="org.freedesktop.DBus.Mock")

    def test_pause_before_sleep_and_resume_after_wake(self):
        r = vb.Running(self.f, self.f.args())
        r.wait_for("started")
        self.wait_inhibitors([("sleep", "delay")])
        self.prepare(True)
        self.assertEqual(r.next_event(), {"event": "paused", "why": "sleep"})
        self.wait_inhibitors([])  # released once the machine is paused
        self.prepare(False)
        self.assertEqual(r.next_event(), {"event": "resumed"})
        self.wait_inhibitors([("sleep", "delay")])
        # A wake without a paused machine does nothing; a stop still works.
        self.prepare(False)
        r.proc.send_signal(signal.SIGTERM)
        self.assertEqual(r.finish(), 0)
        self.assertEqual([e["event"] for e in r.seen],
                         ["started", "paused", "resumed", "stopping", "stopped"])

    def test_without_a_bus_the_machine_runs_on(self):
        env = self.f.env()
        env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + self.f.path("no-bus")
        proc = subprocess.Popen([vb.VM] + self.f.args(), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=env)
        line = proc.stdout.readline()
        self.assertIn(b'"started"', line)
        proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=30)
        self.assertEqual(proc.returncode, 0)
        self.assertIn("the VM is not paused when the host sleeps", err.decode())


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
