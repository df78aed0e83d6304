"""The terminal is given back as it was found, on a real pty: after "q", SIGTERM and SIGHUP
(the loop ends through its flag; exit 128 + the signal), and after SIGSEGV, SIGABRT, SIGQUIT
and std::terminate (restored from the handler, then the signal's own ending). Each time the
settings read back equal those from before, and the output ends the alternate screen and
shows the cursor after it last hid it."""

import fcntl
import os
import select
import signal
import struct
import subprocess
import termios
import time
import unittest

PROBE = os.environ["TUI_PROBE"]


def read_until(fd, marker, timeout=10.0, data=b""):
    end = time.monotonic() + timeout
    while marker not in data:
        left = end - time.monotonic()
        if left <= 0:
            raise AssertionError(f"no {marker!r} in {data!r}")
        ready, _, _ = select.select([fd], [], [], left)
        if ready:
            try:
                data += os.read(fd, 4096)
            except OSError:
                break
    return data


def drain(fd):
    data = b""
    while select.select([fd], [], [], 0.2)[0]:
        try:
            chunk = os.read(fd, 4096)
        except OSError:
            break
        if not chunk:
            break
        data += chunk
    return data


class Restore(unittest.TestCase):
    def run_case(self, mode, action, want_code):
        master, slave = os.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
        try:
            before = termios.tcgetattr(slave)
            proc = subprocess.Popen([PROBE, mode], stdin=slave, stdout=slave, stderr=slave,
                                    start_new_session=True)
            out = read_until(master, b"\x1b[?25l")
            self.assertNotEqual(termios.tcgetattr(slave), before, "raw mode was not on")
            self.seen = out
            action(proc, master)
            code = proc.wait(timeout=20)
            out += drain(master)
            self.assertEqual(code, want_code, mode)
            self.assertEqual(termios.tcgetattr(slave), before, mode)
            self.assertGreater(out.rfind(b"\x1b[?1049l"), out.rfind(b"\x1b[?1049h"), out)
            self.assertGreater(out.rfind(b"\x1b[?25h"), out.rfind(b"\x1b[?25l"), out)
        finally:
            os.close(master)
            os.close(slave)

    def test_menu_opens_on_its_data_and_gives_the_terminal_back(self):
        def quit_after_drawing(p, m):
            self.seen = read_until(m, b"A test machine", data=self.seen)
            os.write(m, b"\x1b[B\x1b[A\r")  # Down, Up, Enter: the Ready models screen
            read_until(m, "Tiny Model".encode(), data=self.seen)
            os.write(m, b"\x03")  # Ctrl-C
        self.run_case("menu", quit_after_drawing, 0)
        self.run_case("menu", lambda p, m: p.send_signal(signal.SIGTERM), 128 + signal.SIGTERM)

    def test_menu_without_a_terminal_fails_at_once(self):
        with open(os.devnull, "w") as out:
            proc = subprocess.run([PROBE, "menu"], stdin=subprocess.DEVNULL, stdout=out,
                                  stderr=subprocess.PIPE, timeout=20)
        self.assertEqual(proc.returncode, 1)
        self.assertEqual(proc.stderr.decode(), "the menu needs a terminal; the commands work "
                         "without one (`vorn-ai --help`)\n")

    def test_quit_key(self):
        self.run_case("hold", lambda p, m: os.write(m, b"q"), 0)

    def test_sigterm_and_sighup_end_through_the_loop(self):
        for sig in (signal.SIGTERM, signal.SIGHUP):
            self.run_case("hold", lambda p, m, s=sig: p.send_signal(s), 128 + sig)

    def test_sent_crash_signals(self):
        for sig in (signal.SIGSEGV, signal.SIGABRT, signal.SIGBUS, signal.SIGQUIT):
            self.run_case("hold", lambda p, m, s=sig: p.send_signal(s), -sig)

    def test_faults_abort_and_terminate(self):
        key = lambda p, m: os.write(m, b"x")
        self.run_case("segv", key, -signal.SIGSEGV)
        self.run_case("abort", key, -signal.SIGABRT)
        self.run_case("terminate", key, -signal.SIGABRT)


if __name__ == "__main__":
    unittest.main()
