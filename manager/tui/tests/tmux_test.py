"""The menu in a real terminal emulator (tmux, UTF-8 on, the program under LC_ALL=C):

- the probe's menu (a fixed catalog, the real terminal layer) shows in the pane exactly what
  the headless drawing of the same state holds, also after the window is resized;
- the real vorn-ai opens its menu on a temporary home folder, and Control-C, SIGTERM, SIGHUP,
  SIGSEGV, SIGABRT and the other signals that end a process all leave the terminal as it was:
  the same `stty -g`, the alternate screen off and the cursor shown;
- Control-Z and SIGTSTP give the terminal back while the menu is stopped, and a continue
  takes it again;
- `vorn-ai tui` with its output sent to a file fails with exit code 1.

Each case runs in a pane whose shell records `stty -g` before and after the program and the
program's exit code, then stays open so the pane's modes can be read."""

import itertools
import os
import shlex
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

PROBE = os.environ["TUI_PROBE"]
VORN_AI = os.environ["VORN_AI"]
WAIT = 30.0  # seconds to wait for a pane to show something; generous for loaded machines


PANES = itertools.count()


class Pane:
    def __init__(self, test, command, width=80, height=24, env=None):
        self.dir = tempfile.mkdtemp(prefix="vorn-tui-tmux-")
        test.addCleanup(shutil.rmtree, self.dir, True)
        # A name of its own: an object id comes back once the last pane is gone, and its server
        # may still be ending when the next pane starts one under the same name.
        self.socket = f"vorn-tui-test-{os.getpid()}-{next(PANES)}"
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("TMUX")}
        settings = " ".join(f"{k}={shlex.quote(v)}" for k, v in (env or {}).items())
        d = shlex.quote(self.dir)
        script = (f"ulimit -c 0; stty -g > {d}/before; env LC_ALL=C {settings} {command}; "
                  f"echo $? > {d}/code.tmp; stty -g > {d}/after; mv {d}/code.tmp {d}/code; exec cat")
        self.tmux("new-session", "-d", "-s", "t", "-x", str(width), "-y", str(height), "sh", "-c", script)
        test.addCleanup(self.tmux, "kill-server")

    def tmux(self, *args):
        return subprocess.run(["tmux", "-u", "-L", self.socket, "-f", "/dev/null", *args], env=self.env,
                              check=True, capture_output=True, text=True, timeout=20).stdout

    def show(self, fmt):
        return self.tmux("display-message", "-p", "-t", "t", fmt).strip()

    def capture(self):
        lines = self.tmux("capture-pane", "-p", "-t", "t").split("\n")
        return [l.rstrip() for l in lines]

    def wait_for(self, check, what):
        end = time.monotonic() + WAIT
        while time.monotonic() < end:
            result = check()
            if result:
                return result
            time.sleep(0.05)
        raise AssertionError(f"{what}; the pane shows:\n" + "\n".join(self.capture()))

    def program_pid(self):
        shell = int(self.show("#{pane_pid}"))

        def child():
            try:
                with open(f"/proc/{shell}/task/{shell}/children") as f:
                    pids = f.read().split()
            except OSError:
                return None
            return int(pids[0]) if pids else None

        return self.wait_for(child, "the program did not start")

    def code(self):
        path = os.path.join(self.dir, "code")
        self.wait_for(lambda: os.path.exists(path), "the program did not end")
        with open(path) as f:
            return int(f.read())

    def assert_restored(self, test):
        with open(os.path.join(self.dir, "before")) as b, open(os.path.join(self.dir, "after")) as a:
            test.assertEqual(b.read(), a.read(), "stty -g changed")
        test.assertEqual(self.show("#{alternate_on}"), "0")
        test.assertEqual(self.show("#{cursor_flag}"), "1")


def render(width, height):
    out = subprocess.run([PROBE, "render", str(width), str(height)], check=True, capture_output=True,
                         timeout=20).stdout.decode()
    return [l.rstrip() for l in out.split("\n")][:height]


class Tmux(unittest.TestCase):
    def test_the_pane_shows_the_headless_frame_also_after_a_resize(self):
        pane = Pane(self, shlex.quote(PROBE) + " menu")
        for width, height in ((80, 24), (101, 31), (20, 5), (60, 20)):
            if (width, height) != (80, 24):
                pane.tmux("resize-window", "-t", "t", "-x", str(width), "-y", str(height))
            want = render(width, height)
            pane.wait_for(lambda: pane.capture()[:height] == want,
                          f"the pane never showed the {width}x{height} frame:\n" + "\n".join(want))
        pane.tmux("send-keys", "-t", "t", "C-c")
        self.assertEqual(pane.code(), 0)
        pane.assert_restored(self)

    def real_menu(self, env_dir):
        home = os.path.join(env_dir, "home")
        os.makedirs(home, exist_ok=True)
        # The catalog's site is a closed port on this machine: it fails at once, offline.
        return {"VORN_HOME": home, "VORN_SITE": "http://127.0.0.1:9", "HOME": env_dir}

    def start_real(self, command="tui"):
        env_dir = tempfile.mkdtemp(prefix="vorn-tui-home-")
        self.addCleanup(shutil.rmtree, env_dir, True)
        pane = Pane(self, f"{shlex.quote(VORN_AI)} {command}", env=self.real_menu(env_dir))
        return pane

    def test_the_real_menu_opens_and_every_ending_restores_the_terminal(self):
        for how in ("C-c", signal.SIGTERM, signal.SIGHUP, signal.SIGSEGV, signal.SIGABRT, signal.SIGUSR1,
                    signal.SIGUSR2, signal.SIGALRM, signal.SIGPIPE, signal.SIGXCPU):
            with self.subTest(how=str(how)):
                pane = self.start_real()
                pane.wait_for(lambda: pane.capture()[0].startswith(" Vorn AI ") and
                              pane.capture()[0].endswith("Home") and pane.show("#{alternate_on}") == "1",
                              "the menu did not open")
                pane.wait_for(lambda: any("Update vorn-ai" in l for l in pane.capture()),
                              "the menu did not show its data")
                if how == "C-c":
                    pane.tmux("send-keys", "-t", "t", "C-c")
                    want = 0
                else:
                    os.kill(pane.program_pid(), how)
                    want = 128 + how
                self.assertEqual(pane.code(), want)
                pane.assert_restored(self)

    def test_a_stop_gives_the_terminal_back_and_a_continue_takes_it_again(self):
        for how in ("C-z", signal.SIGTSTP):
            with self.subTest(how=str(how)):
                pane = self.start_real()
                pane.wait_for(lambda: any("Update vorn-ai" in l for l in pane.capture()) and
                              pane.show("#{alternate_on}") == "1", "the menu did not open")
                pid = pane.program_pid()
                if how == "C-z":
                    pane.tmux("send-keys", "-t", "t", "C-z")
                else:
                    os.kill(pid, how)

                def stopped():
                    with open(f"/proc/{pid}/stat") as f:
                        return f.read().rsplit(")", 1)[1].split()[0] == "T"

                pane.wait_for(stopped, "the menu did not stop")
                # Stopped: the terminal is as the shell left it, the alternate screen off, the
                # cursor shown.
                tty = pane.show("#{pane_tty}")
                now = subprocess.run(["stty", "-g", "-F", tty], check=True, capture_output=True, text=True).stdout
                with open(os.path.join(pane.dir, "before")) as b:
                    self.assertEqual(now, b.read(), "stty -g while stopped")
                self.assertEqual(pane.show("#{alternate_on}"), "0")
                self.assertEqual(pane.show("#{cursor_flag}"), "1")
                # Continued (as `fg` does): raw mode and the menu again, and keys act.
                os.kill(pid, signal.SIGCONT)
                pane.wait_for(lambda: pane.show("#{alternate_on}") == "1" and
                              any("Update vorn-ai" in l for l in pane.capture()), "the menu did not come back")
                raw = subprocess.run(["stty", "-a", "-F", tty], check=True, capture_output=True, text=True).stdout
                self.assertIn("-icanon", raw.split())
                self.assertIn("-echo", raw.split())
                pane.tmux("send-keys", "-t", "t", "C-c")
                self.assertEqual(pane.code(), 0)
                pane.assert_restored(self)

    def test_output_to_a_file_is_refused(self):
        env_dir = tempfile.mkdtemp(prefix="vorn-tui-home-")
        self.addCleanup(shutil.rmtree, env_dir, True)
        out = os.path.join(env_dir, "out")
        pane = Pane(self, f"{shlex.quote(VORN_AI)} tui > {shlex.quote(out)}", env=self.real_menu(env_dir))
        self.assertEqual(pane.code(), 1)
        self.assertEqual(os.path.getsize(out), 0)
        pane.wait_for(lambda: any("the menu needs a terminal" in l for l in pane.capture()),
                      "no reason was given")
        pane.assert_restored(self)


if __name__ == "__main__":
    unittest.main()
