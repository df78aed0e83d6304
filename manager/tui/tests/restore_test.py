"""The terminal is given back as it was found, on a real pty: after "q", SIGTERM and SIGHUP
(the loop ends through its flag; exit 128 + the signal), and after SIGSEGV, SIGABRT and
std::terminate (restored from the handler, then the signal's own ending). Each time the
settings read back equal those from before, and the output ends the alternate screen and
shows the cursor after it last hid it."""

import os
import select
import signal
import subprocess
import termios
import time
import unittest

PROBE = os.environ["TUI_PROBE"]


def read_until(fd, marker, timeout=10.0):
    data = b""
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
        try:
            before = termios.tcgetattr(slave)
            proc = subprocess.Popen([PROBE, mode], stdin=slave, stdout=slave, stderr=slave,
                                    start_new_session=True)
            out = read_until(master, b"\x1b[?25l")
            self.assertNotEqual(termios.tcgetattr(slave), before, "raw mode was not on")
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

    def test_quit_key(self):
        self.run_case("hold", lambda p, m: os.write(m, b"q"), 0)

    def test_sigterm_and_sighup_end_through_the_loop(self):
        for sig in (signal.SIGTERM, signal.SIGHUP):
            self.run_case("hold", lambda p, m, s=sig: p.send_signal(s), 128 + sig)

    def test_sent_crash_signals(self):
        for sig in (signal.SIGSEGV, signal.SIGABRT, signal.SIGBUS):
            self.run_case("hold", lambda p, m, s=sig: p.send_signal(s), -sig)

    def test_faults_abort_and_terminate(self):
        key = lambda p, m: os.write(m, b"x")
        self.run_case("segv", key, -signal.SIGSEGV)
        self.run_case("abort", key, -signal.SIGABRT)
        self.run_case("terminate", key, -signal.SIGABRT)


if __name__ == "__main__":
    unittest.main()
