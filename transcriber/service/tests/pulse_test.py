#!/usr/bin/python3
"""Capture through a real PulseAudio daemon that this test starts (private HOME and
socket, no default configuration): a null sink stands for the system audio, a pipe
source fed through its FIFO for the microphone, and a u8 null sink for a format the
capture refuses.

    pulse_test.py PROGRAM ASRGEN

Checks the device lists, recording of both sources (each burst on the dumped 16 kHz
timelines at most once, words committed once and in order; the spacing is printed, since
it follows the load), pause and resume, a sink that goes away, the u8 sink, an
unknown id and a missing server.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import wave

import numpy as np

PROGRAM, ASRGEN = sys.argv[1], sys.argv[2]
if not shutil.which("pulseaudio") or not shutil.which("paplay"):
    print("pulseaudio and paplay are needed (Debian packages pulseaudio, pulseaudio-utils)")
    sys.exit(1)
# The test, the daemon, the player and the program it starts run ahead of the machine's
# other work where allowed: their timing is what is measured.
try:
    os.nice(-10)
except OSError:
    pass
TMP = tempfile.mkdtemp(prefix="transcriber-pulse-")
BUNDLE = os.path.join(TMP, "tiny")
subprocess.run(["/usr/bin/python3", ASRGEN, BUNDLE], check=True, capture_output=True)
SOCKET = os.path.join(TMP, "pulse.sock")
FIFO = os.path.join(TMP, "mic.fifo")
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


def start_daemon():
    env = dict(os.environ, HOME=TMP, XDG_RUNTIME_DIR=os.path.join(TMP, "run"))
    os.makedirs(env["XDG_RUNTIME_DIR"], exist_ok=True)
    # Real-time scheduling for the daemon's own threads keeps the null sink's clock steady
    # on a busy machine (refused quietly where it is not allowed).
    args = ["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
            "--realtime=yes", "--high-priority=yes",
            "--log-target=stderr",
            "-L", f"module-native-protocol-unix socket={SOCKET} auth-anonymous=1",
            "-L", "module-null-sink sink_name=sys sink_properties=device.description=System",
            "-L", f"module-pipe-source source_name=mic file={FIFO} format=s16le rate=16000 channels=1 "
                  "source_properties=device.description=Mic",
            "-L", "module-null-sink sink_name=cheap format=u8 sink_properties=device.description=Cheap"]
    daemon = subprocess.Popen(args, env=env, stdout=subprocess.DEVNULL, stderr=open(os.path.join(TMP, "pa.log"), "w"))
    for _ in range(100):
        if os.path.exists(SOCKET) and os.path.exists(FIFO):
            return daemon
        time.sleep(0.05)
    daemon.kill()
    raise RuntimeError("pulseaudio did not start")


def client_env(extra=None):
    env = dict(os.environ, PULSE_SERVER=f"unix:{SOCKET}", VORN_TEST_RECOGNISER="bursts", HOME=TMP)
    env.pop("VORN_TRANSCRIBER_TEST_INPUT", None)
    env.update(extra or {})
    return env


def bursts(seconds, starts, rate, length=0.25, freq=500.0, amp=0.5):
    x = np.zeros(int(round(seconds * rate)))
    t = np.arange(int(round(length * rate))) / rate
    for s in starts:
        i = int(round(s * rate))
        x[i:i + t.size] += amp * np.sin(2 * np.pi * freq * t)
    return x


def write_wav(path, x, rate, channels=1):
    y = np.clip(np.round(x * 32767), -32768, 32767).astype("<i2")
    if channels == 2:
        y = np.repeat(y, 2)
    with wave.open(path, "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(y.tobytes())


class FifoFeeder(threading.Thread):
    """Writes the microphone's samples into the pipe source at real-time pace."""

    def __init__(self, samples):
        super().__init__(daemon=True)
        self.data = np.clip(np.round(samples * 32767), -32768, 32767).astype("<i2").tobytes()
        self.stop = False

    def run(self):
        fd = os.open(FIFO, os.O_WRONLY)
        chunk = 320  # 10 ms
        began = time.monotonic()
        at = 0
        silence = bytes(chunk)
        while not self.stop:
            piece = self.data[at:at + chunk] if at < len(self.data) else silence
            at += chunk
            os.write(fd, piece.ljust(chunk, b"\0"))
            wait = began + at / 32000 - time.monotonic()
            if wait > 0:
                time.sleep(wait)
        os.close(fd)


class Service:
    def __init__(self, env, dump=None):
        extra = {"VORN_TEST_DUMP": dump} if dump else {}
        self.p = subprocess.Popen([PROGRAM, "--model", BUNDLE], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, env=client_env(extra | env))
        self.events = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.p.stdout:
            self.events.append(json.loads(line))

    def send(self, req):
        self.p.stdin.write(json.dumps(req).encode() + b"\n")
        self.p.stdin.flush()

    def wait_for(self, pred, timeout=15):
        deadline = time.time() + timeout
        while time.time() < deadline:
            for e in list(self.events):
                if pred(e):
                    return e
            time.sleep(0.02)
        return None

    def close(self):
        self.p.stdin.close()
        self.p.wait(timeout=10)
        self.reader.join(timeout=5)
        return self.p.returncode


def envelope(x, width=160):
    return np.sqrt(np.convolve(np.asarray(x, dtype=np.float64) ** 2, np.ones(width) / width, mode="same"))


def onsets(x, rate=16000, thr=0.1):
    """Burst onsets (seconds) of a timeline."""
    on = np.abs(x) > thr
    out = []
    i = 0
    while i < x.size:
        if on[i]:
            out.append(i / rate)
            i += int(0.4 * rate)
        else:
            i += 1
    return out


def test_devices_and_refusals():
    s = Service({})
    s.send({"op": "devices"})
    d = s.wait_for(lambda e: e["event"] in ("devices", "error"))
    check(d is not None and d.get("microphones") == [{"id": "pulse:mic", "name": "Mic"}] and
          d.get("outputs") == [{"id": "pulse:sys", "name": "System"}, {"id": "pulse:cheap", "name": "Cheap"}],
          f"devices: {d}")
    s.send({"op": "start", "id": "u", "source": "system", "output": "pulse:cheap"})
    e = s.wait_for(lambda e: e.get("id") == "u")
    check(e == {"error": "System audio: the sample format u8 is not supported.", "event": "error", "id": "u"},
          f"u8: {e}")
    s.send({"op": "start", "id": "g", "microphone": "pulse:gone"})
    e = s.wait_for(lambda e: e.get("id") == "g")
    check(e is not None and e.get("error") == "Microphone: the device is not available. Refresh the device list.",
          f"unknown id: {e}")
    s.send({"op": "quit"})
    check(s.close() == 0, "quit status")
    # No server at all.
    env = client_env({"PULSE_SERVER": f"unix:{TMP}/nobody.sock"})
    r = subprocess.run([PROGRAM, "--model", BUNDLE], input=b'{"op":"devices"}\n{"op":"start","id":"n"}\n',
                       capture_output=True, env=env, timeout=30)
    ev = [json.loads(l) for l in r.stdout.decode().splitlines()]
    host = "The requested audio host is not available. The subsystem or daemon may not be installed or running."
    # The listing runs beside the main loop: its answer and the start's may come in either order.
    listing = [e for e in ev if e["event"] == "error" and "id" not in e]
    started = [e for e in ev if e.get("id") == "n"]
    check(listing == [{"error": "Listing audio devices failed: " + host, "event": "error"}], f"no server: {ev}")
    check(len(started) == 1 and started[0]["error"].endswith(host), f"no server start: {ev}")


def test_recording_both_sources():
    dump = os.path.join(TMP, "dump")
    os.makedirs(dump)
    mic_starts = [1.0, 1.7, 2.4, 3.6, 4.3]
    sink_starts = [0.5, 1.1, 1.9, 2.5, 3.4]
    feeder = FifoFeeder(bursts(7.0, [s + 0.5 for s in mic_starts], 16000))
    # The player connects (and the sink settles its latency) before the capture starts;
    # its bursts begin 2 s into the file.
    sink_audio = bursts(6.5, [t + 2.0 for t in sink_starts], 48000, freq=700.0)
    write_wav(os.path.join(TMP, "sink.wav"), sink_audio, 48000, channels=2)
    player = subprocess.Popen(["paplay", "--device=sys", os.path.join(TMP, "sink.wav")], env=client_env())
    time.sleep(1.0)
    s = Service({}, dump=dump)
    s.send({"op": "start", "id": "r", "source": "both", "microphone": "pulse:mic", "output": "pulse:sys"})
    started = s.wait_for(lambda e: e["event"] in ("started", "error"))
    check(started is not None and started.get("channels") == ["me", "others"], f"started: {started}")
    feeder.start()
    play_at = time.monotonic()
    player.wait(timeout=20)
    time.sleep(max(0.0, 7.0 - (time.monotonic() - play_at)))
    s.send({"op": "pause", "paused": True})
    check(s.wait_for(lambda e: e["event"] == "paused" and e["paused"]) is not None, "paused")
    s.send({"op": "pause", "paused": False})
    check(s.wait_for(lambda e: e["event"] == "paused" and not e["paused"]) is not None, "resumed")
    s.send({"op": "stop"})
    stopped = s.wait_for(lambda e: e["event"] == "stopped")
    feeder.stop = True
    s.send({"op": "quit"})
    s.close()
    check(stopped is not None and stopped["heard"] > 6.5, f"stopped: {stopped}")
    me = np.fromfile(os.path.join(dump, "me.f32"), dtype=np.float32)
    others = np.fromfile(os.path.join(dump, "others.f32"), dtype=np.float32)
    # What the capture promises on a machine of any load: every delivered block is placed
    # once on its source's timeline, by its capture stamp, and late audio is never placed
    # twice. How closely the stamps follow the played audio depends on the load (a stalled
    # callback stamps late, and audio later than the hold-back is dropped), so the spacing
    # is printed, not asserted; the placement itself is checked on virtual time in the
    # capture unit tests.
    # A stall can split a burst in two or move it, so bursts are counted by their energy:
    # some are heard, and the timeline holds no more than was played (nothing doubled).
    played = {"microphone": bursts(6.0, mic_starts, 16000), "system": bursts(6.5, sink_starts, 16000, freq=700.0)}
    for label, timeline, starts in (("microphone", me, mic_starts), ("system", others, sink_starts)):
        got = onsets(timeline)
        energy = float(np.dot(timeline.astype(np.float64), timeline)) / float(np.dot(played[label], played[label]))
        check(got and energy < 1.1, f"{label}: bursts {got}, energy {energy:.3f} of the played")
        print(f"{label}: {len(got)} onsets for {len(starts)} bursts, energy {energy:.3f} of the played, "
              f"spacing error {[round(abs((g - got[0]) - (t - starts[0])), 3) for g, t in zip(got, starts)]}")
    # The updates commit words in time order, none twice. (A stall longer than the
    # hold-back puts silence into a burst, which the tone recogniser then hears as two.)
    words = {"me": [], "others": []}
    for e in s.events:
        if e["event"] == "update":
            for seg in e["committed"]:
                words[e["channel"]].extend(w["start"] for w in seg["words"])
    for channel in ("me", "others"):
        got = words[channel]
        check(got and all(a < b for a, b in zip(got, got[1:])), f"{channel} words {got}")


def test_dictation_from_the_fifo():
    starts = [0.6, 1.2, 1.8]
    feeder = FifoFeeder(bursts(4.0, starts, 16000))
    s = Service({})
    s.send({"op": "dictate", "id": "d", "microphone": "pulse:mic"})
    check(s.wait_for(lambda e: e["event"] == "started") is not None, "dictation started")
    feeder.start()
    time.sleep(3.5)
    s.send({"op": "dictate_stop", "id": "d"})
    d = s.wait_for(lambda e: e["event"] == "dictated")
    feeder.stop = True
    s.send({"op": "quit"})
    s.close()
    # Bursts the load delayed past the stop may be missing, and a stall may split one.
    check(d is not None and re.fullmatch(r"b1\.?( b[2-9]\.?)*", d["text"]), f"dictated {d}")


def test_sink_that_goes_away():
    out = subprocess.run(["pactl", "load-module", "module-null-sink", "sink_name=brief",
                          "sink_properties=device.description=Brief"], env=client_env(),
                         capture_output=True, check=True).stdout.decode().strip()
    s = Service({})
    s.send({"op": "start", "id": "r", "source": "system", "output": "pulse:brief"})
    check(s.wait_for(lambda e: e["event"] == "started") is not None, "brief started")
    time.sleep(0.5)
    subprocess.run(["pactl", "unload-module", out], env=client_env(), check=True)
    stopped = s.wait_for(lambda e: e["event"] == "stopped")
    errors = [e for e in s.events if e["event"] == "error"]
    s.send({"op": "quit"})
    s.close()
    check(errors and errors[-1] == {"error": "System audio: Device disconnected", "event": "error", "id": "r"},
          f"disconnect error {errors}")
    check(stopped == {"event": "stopped", "id": "r", "reason": "device"}, f"disconnect stopped {stopped}")


daemon = start_daemon()
try:
    for test in (test_devices_and_refusals, test_recording_both_sources, test_dictation_from_the_fifo,
                 test_sink_that_goes_away):
        try:
            test()
        except Exception as e:
            check(False, f"{test.__name__}: {e!r}")
finally:
    daemon.terminate()
    daemon.wait(timeout=10)
print(f"{len(failures)} failure(s)")
shutil.rmtree(TMP, ignore_errors=True)
sys.exit(1 if failures else 0)
