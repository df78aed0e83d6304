"""Harness of the keyboard helper's X suite: a private Xvfb, the helper, the probe
window and the independent X clients (xdotool, xclip, xset, xmodmap)."""

import json
import os
import queue
import subprocess
import threading
import time


class Xvfb:
    """An X server of our own on a free display, without TCP."""

    def __init__(self, log=None):
        """`log`: a file that gets the server's audit trail of client connections."""
        r, w = os.pipe()
        extra = ["-audit", "2"] if log else []
        self.log = open(log, "wb") if log else None
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(w), "-nolisten", "tcp", "-screen", "0", "800x600x24"] + extra,
            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=self.log or subprocess.DEVNULL)
        os.close(w)
        data = b""
        deadline = time.monotonic() + 20
        while not data.endswith(b"\n") and time.monotonic() < deadline:
            chunk = os.read(r, 64)
            if not chunk:
                break
            data += chunk
        os.close(r)
        if not data.strip():
            self.proc.kill()
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + data.decode().strip()
        self.env = dict(os.environ, DISPLAY=self.display)

    def run(self, *args, input=None, check=True):
        return subprocess.run(list(args), env=self.env, input=input, capture_output=True,
                              check=check, timeout=30)

    def xdotool(self, *args):
        self.run("xdotool", *args)

    def kill(self):
        """Ends the server at once (it leaves its lock file behind; the next server
        finds it stale)."""
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()

    def stop(self):
        """Ends the server the way it cleans up after itself."""
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                pass
        self.kill()
        if self.log:
            self.log.close()


# Every child of the current test, so that its standard error can be checked at the end.
CHILDREN = []


class Lines:
    """A child speaking JSON lines; its output is read by a thread into a queue, its
    standard error into `err`."""

    def __init__(self, args, env):
        self.proc = subprocess.Popen(args, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self.queue = queue.Queue()
        self.all = []
        self.err = b""
        self.err_done = threading.Event()
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=self._read_err, daemon=True).start()
        CHILDREN.append(self)

    def _read_err(self):
        for raw in self.proc.stderr:
            self.err += raw
        self.err_done.set()

    def _read(self):
        for raw in self.proc.stdout:
            self.queue.put(raw)
        self.queue.put(None)

    def send_raw(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def send(self, obj):
        self.send_raw(json.dumps(obj, ensure_ascii=False).encode() + b"\n")

    def next(self, timeout=5.0):
        raw = self.queue.get(timeout=timeout)
        if raw is None:
            return None
        line = json.loads(raw)
        self.all.append(line)
        return line

    def expect(self, pred, timeout=5.0, what=""):
        """Skips lines until one satisfies pred; returns it."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("timed out waiting for %s; seen %s" % (what, self.all[-10:]))
            try:
                line = self.next(left)
            except queue.Empty:
                continue
            if line is None:
                raise AssertionError("output ended waiting for %s; seen %s" % (what, self.all[-10:]))
            if pred(line):
                return line

    def event(self, name, timeout=5.0):
        return self.expect(lambda e: e.get("event") == name, timeout, name)

    def quiet(self, seconds):
        """The lines that arrive within `seconds`."""
        out = []
        deadline = time.monotonic() + seconds
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return out
            try:
                line = self.next(left)
            except queue.Empty:
                return out
            if line is None:
                return out
            out.append(line)

    def close(self, timeout=10):
        try:
            self.proc.stdin.close()
        except BrokenPipeError:
            pass
        try:
            return self.proc.wait(timeout=timeout)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()


class Keys(Lines):
    def __init__(self, binary, env):
        super().__init__([binary], env)
        self.ready = self.next(10)
        assert self.ready and self.ready["event"] == "ready", self.ready


class Probe(Lines):
    def __init__(self, binary, env, **setup):
        super().__init__([binary], env)
        self.setup = self.cmd("setup", **setup)

    def cmd(self, name, **args):
        args["cmd"] = name
        self.send(args)
        return self.next(10)

    def state(self):
        return self.cmd("state")


def run_tests(tests, names=None):
    """Runs the test functions (each gets a fresh Xvfb); exits non-zero on a failure."""
    import sys
    import traceback
    failed = []
    for test in tests:
        if names and test.__name__ not in names:
            continue
        x = Xvfb()
        start = time.monotonic()
        del CHILDREN[:]
        try:
            test(x)
            for child in CHILDREN:
                if child.proc.poll() is not None:
                    child.err_done.wait(5)
                for word in (b"Sanitizer", b"runtime error", b"ThreadSanitizer"):
                    assert word not in child.err, child.err.decode(errors="replace")
            print("ok   %-50s %.2fs" % (test.__name__, time.monotonic() - start), flush=True)
        except Exception:
            failed.append(test.__name__)
            print("FAIL %s" % test.__name__, flush=True)
            traceback.print_exc()
        finally:
            x.stop()
            for child in CHILDREN:
                if child.proc.poll() is None:
                    child.proc.kill()
                    child.proc.wait()
    if failed:
        print("failed: " + ", ".join(failed))
        sys.exit(1)
