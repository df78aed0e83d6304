"""Drives vorn-guest over its JSON-lines protocol for the script tests."""

import json
import os
import pwd
import queue
import subprocess
import sys
import threading
import time

AGENT = sys.argv[1:]  # the program, possibly behind an emulator


class Agent:
    """One running agent with --stdio (or any argument list), its events read by a thread."""

    started = []

    def __init__(self, args, env=None, cwd=None, preexec_fn=None, user=None):
        Agent.started.append(self)
        self.proc = subprocess.Popen(
            AGENT + list(args), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, env=env, cwd=cwd, preexec_fn=preexec_fn, user=user)
        self.events = queue.Queue()
        self.raw = []
        self.stderr = b""
        self.readers = [threading.Thread(target=self._read, daemon=True),
                        threading.Thread(target=self._read_err, daemon=True)]
        for t in self.readers:
            t.start()

    def _read(self):
        for line in self.proc.stdout:
            self.raw.append(line)
            self.events.put(json.loads(line))
        self.events.put(None)

    def _read_err(self):
        self.stderr = self.proc.stderr.read()

    def send(self, obj):
        data = obj if isinstance(obj, bytes) else (json.dumps(obj) + "\n").encode()
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def next(self, timeout=10):
        ev = self.events.get(timeout=timeout)
        assert ev is not None, "agent ended"
        return ev

    def none_within(self, seconds):
        try:
            ev = self.events.get(timeout=seconds)
        except queue.Empty:
            return True
        raise AssertionError(f"unexpected event {ev}")

    def ask(self, obj, timeout=10):
        self.send(obj)
        return self.next(timeout)

    def until(self, pred, timeout=30):
        """Events up to and including the first for which pred holds."""
        got = []
        end = time.time() + timeout
        while True:
            ev = self.next(max(0.1, end - time.time()))
            got.append(ev)
            if pred(ev):
                return got

    def run(self, cmd, id="c", timeout=30, **extra):
        """An exec request: its out events (joined per stream) and its exit event."""
        req = {"op": "exec", "id": id, "cmd": cmd}
        req.update(extra)
        self.send(req)
        evs = self.until(lambda e: e.get("id") == id and e["event"] in ("exit", "error"), timeout)
        mine = [e for e in evs if e.get("id") == id]
        out = "".join(e["data"] for e in mine if e["event"] == "out" and e["stream"] == "stdout")
        err = "".join(e["data"] for e in mine if e["event"] == "out" and e["stream"] == "stderr")
        return out, err, mine[-1], mine

    def close(self, timeout=30):
        try:
            self.proc.stdin.close()
        except BrokenPipeError:
            pass
        rc = self.proc.wait(timeout)
        # The readers hold the last events and the standard error only once they have seen
        # the pipes end, which a loaded machine may let them do some time after the exit.
        for t in self.readers:
            t.join(timeout)
        return rc

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


class TestUser:
    """An account made for the test and removed afterwards."""

    def __init__(self, tag):
        self.name = f"vg{tag}{os.getpid() % 100000}"
        subprocess.run(["useradd", "-M", "-U", "-s", "/bin/sh", self.name], check=True)
        pw = pwd.getpwnam(self.name)
        self.uid, self.gid = pw.pw_uid, pw.pw_gid

    def remove(self):
        subprocess.run(["userdel", self.name], check=False)

    def __enter__(self):
        return self

    def __exit__(self, *a):
        self.remove()


FAILURES = []


def check(cond, what):
    if not cond:
        FAILURES.append(what)
        print("FAIL:", what, flush=True)


def eq(got, want, what):
    check(got == want, f"{what}: got {got!r}, want {want!r}")


def finish():
    if FAILURES:
        print(f"{len(FAILURES)} failure(s)")
        sys.exit(1)
    print("all passed")
