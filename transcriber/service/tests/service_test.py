#!/usr/bin/python3
"""The real program over its standard input and output.

    service_test.py PROGRAM ASRGEN

PROGRAM is the test build of vorn-transcriber (tone-burst recogniser, bundle geometry);
ASRGEN makes the tiny random bundle. Checks the command line and request tables (texts,
member order, exit status), file jobs (event order, windows of a 70 s file, cancel,
the limit on running jobs), check mode, live sessions on test input, and clean exits.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import wave

import numpy as np

PROGRAM, ASRGEN = sys.argv[1], sys.argv[2]
TMP = tempfile.mkdtemp(prefix="transcriber-service-")
BUNDLE = os.path.join(TMP, "tiny")
subprocess.run(["/usr/bin/python3", ASRGEN, BUNDLE], check=True, capture_output=True)
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


def bursts_env(extra=None):
    env = dict(os.environ, VORN_TEST_RECOGNISER="bursts")
    env.pop("VORN_TRANSCRIBER_TEST_INPUT", None)
    env.update(extra or {})
    return env


def run(args, stdin=b"", env=None, timeout=60):
    r = subprocess.run([PROGRAM] + args, input=stdin, capture_output=True, env=env or bursts_env(),
                       timeout=timeout)
    return r.returncode, r.stdout.decode("utf-8", "replace")


def events(out):
    return [json.loads(line) for line in out.splitlines() if line]


def write_wav(path, samples, rate=16000):
    x = np.clip(np.round(np.asarray(samples) * 32767), -32768, 32767).astype("<i2")
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(x.tobytes())
    return path


def burst_track(seconds, starts, length=0.3, rate=16000, freq=440.0):
    x = np.zeros(int(seconds * rate))
    t = np.arange(int(length * rate)) / rate
    for s in starts:
        i = int(round(s * rate))
        x[i:i + t.size] += 0.5 * np.sin(2 * np.pi * freq * t)
    return x


# --- command line -------------------------------------------------------------------

def test_command_line():
    usage = "Usage: vorn-transcriber --model DIR [--engine vorn|pelko] [--threads N] [--check FILE]"
    cases = [
        ([], 1, {"error": usage, "event": "fatal"}),
        (["--model", ""], 1, {"error": usage, "event": "fatal"}),
        (["--bogus", "--version"], 1, {"error": "Unknown argument --bogus", "event": "fatal"}),
        (["--model", BUNDLE, "--threads", "257"], 1,
         {"error": "--threads must be at most 256", "event": "fatal"}),
        (["--model", BUNDLE, "--threads", "-1"], 1,
         {"error": "invalid digit found in string", "event": "fatal"}),
        (["--model", "/nonexistent"], 1,
         {"error": "No speech model in /nonexistent: No such file or directory (os error 2)",
          "event": "fatal"}),
    ]
    for args, status, want in cases:
        code, out = run(args)
        check(code == status and out.endswith("\n") and json.loads(out) == want, f"{args}: {code} {out!r}")
        check(out.startswith('{"error":'), f"{args}: member order {out!r}")
    code, out = run(["--model", "m", "--version", "--bogus"])
    check(code == 0 and out == "vorn-transcriber 0.1.0\n", f"--version: {out!r}")


def damaged_bundle(name, change):
    folder = os.path.join(TMP, name)
    shutil.copytree(BUNDLE, folder)
    change(folder)
    return folder


def test_model_loading_faults():
    def flip(folder):
        p = os.path.join(folder, "model.bin")
        b = bytearray(open(p, "rb").read())
        b[100] ^= 1
        open(p, "wb").write(b)
    bad = damaged_bundle("flipped", flip)
    code, out = run(["--model", bad], env=dict(os.environ))
    err = json.loads(out)["error"] if out else ""
    check(code == 1 and re.fullmatch(r"integrity: model\.bin: BLAKE3 [0-9a-f]{64} \u2260 [0-9a-f]{64}", err),
          f"digest: {out!r}")

    def no_parts(folder):
        m = json.load(open(os.path.join(folder, "manifest.json")))
        m["parts"] = []
        json.dump(m, open(os.path.join(folder, "manifest.json"), "w"))
    code, out = run(["--model", damaged_bundle("noparts", no_parts)])
    check(json.loads(out)["error"] == "The model has no vocabulary.json part", f"no parts: {out!r}")

    def wrong_size(folder):
        m = json.load(open(os.path.join(folder, "manifest.json")))
        m["parts"][0]["bytes"] += 1
        json.dump(m, open(os.path.join(folder, "manifest.json"), "w"))
    code, out = run(["--model", damaged_bundle("size", wrong_size)])
    size = os.path.getsize(os.path.join(BUNDLE, "model.bin"))
    check(json.loads(out)["error"] == f"The model file model.bin has {size} bytes, not {size + 1}",
          f"size: {out!r}")

    # Parts are files inside the folder, reached without links, with their digests; the
    # same reader serves both recognisers.
    def manifest_edit(change):
        def edit(folder):
            path = os.path.join(folder, "manifest.json")
            m = json.load(open(path))
            change(m)
            json.dump(m, open(path, "w"))
        return edit

    def escape(m):
        m["parts"][0]["file"] = "../../../../etc/passwd"
        m["parts"][0]["bytes"] = os.path.getsize("/etc/passwd")

    def undigested(m):
        del m["parts"][0]["blake3"]

    def link_to(target):
        def edit(folder):
            os.remove(os.path.join(folder, "model.bin"))
            os.symlink(target, os.path.join(folder, "model.bin"))
        return edit

    def fifo_manifest(folder):
        os.remove(os.path.join(folder, "manifest.json"))
        os.mkfifo(os.path.join(folder, "manifest.json"))

    cases = [
        ("escape", manifest_edit(escape),
         "The model file ../../../../etc/passwd is not a file name inside the model folder"),
        ("undigested", manifest_edit(undigested), "The model file model.bin has no BLAKE3 digest in manifest.json"),
        ("zero-link", link_to("/dev/zero"), "The model file model.bin is not a regular file"),
        ("good-link", link_to(os.path.join(BUNDLE, "model.bin")), "The model file model.bin is not a regular file"),
        ("missing", lambda f: os.remove(os.path.join(f, "model.bin")),
         "The model file model.bin is missing: No such file or directory (os error 2)"),
    ]
    for name, change, want in cases:
        folder = damaged_bundle(name, change)
        for engine in ("vorn", "pelko"):
            code, out = run(["--model", folder, "--engine", engine], env=real_env(), timeout=20)
            got = json.loads(out)["error"] if out.strip() else out
            check(code == 1 and got == want, f"{name} on {engine}: {out!r}")
    code, out = run(["--model", damaged_bundle("fifo", fifo_manifest)], timeout=20)
    got = json.loads(out)["error"] if out.strip() else out
    check(code == 1 and got.startswith(f"No speech model in {TMP}/fifo: ") and "not a regular file" in got,
          f"FIFO manifest: {out!r}")


def test_thread_counts_fit_the_usable_cores():
    # Two CPUs of the affinity mask: the default is half of them, and a request above them
    # is cut to them with a warning on standard error.
    cpus = sorted(os.sched_getaffinity(0))[:2]
    if len(cpus) < 2:
        return
    path = write_wav(os.path.join(TMP, "threads.wav"), burst_track(2, [0.5]))
    for engine in ("vorn", "pelko"):
        for asked, want, warned in [(None, 1, False), ("256", 2, True), ("2", 2, False), ("1", 1, False)]:
            args = ["--model", BUNDLE, "--engine", engine, "--check", path] + (["--threads", asked] if asked else [])
            r = subprocess.run([PROGRAM] + args, capture_output=True, env=real_env(), timeout=60,
                               preexec_fn=lambda: os.sched_setaffinity(0, cpus))
            report = json.loads(r.stdout) if r.returncode == 0 else {}
            err = r.stderr.decode()
            check(report.get("threads") == want, f"{engine} --threads {asked}: {r.stdout[:200]!r} {err!r}")
            check(("more than the 2 cores this process may use; using 2" in err) == warned,
                  f"{engine} --threads {asked} warning: {err!r}")


def test_devices_leave_the_main_loop_free():
    # A sound server that accepts connections and never answers: the listing waits on it,
    # while the requests after it are read and handled.
    import socket
    import threading
    sock_path = os.path.join(TMP, "mute.sock")
    server = socket.socket(socket.AF_UNIX)
    server.bind(sock_path)
    server.listen(8)
    held = []

    def hold():
        try:
            while True:
                held.append(server.accept()[0])
        except OSError:
            pass
    threading.Thread(target=hold, daemon=True).start()
    env = bursts_env({"PULSE_SERVER": "unix:" + sock_path})
    code, ev = serve([{"op": "devices"}, {"op": "file", "id": "f", "path": os.path.join(TMP, "none.wav")}],
                     env=env, timeout=60,
                     wait_for=lambda ev: any(e.get("id") == "f" and e["event"] == "file-error" for e in ev))
    names = [(e["event"], e.get("id")) for e in ev]
    listed = [n for n, (k, i) in enumerate(names) if k in ("devices", "error")]
    done = names.index(("file-error", "f")) if ("file-error", "f") in names else -1
    check(done >= 0 and all(done < n for n in listed), f"devices blocked the main loop: {names}")
    check(code == 0, f"exit {code} while the listing waits")
    server.close()
    for c in held:
        c.close()


# --- requests -----------------------------------------------------------------------

def test_requests():
    lines = [b"", b"   \t", b"{}", b'{"op":"stop"}{"op":"stop"}', b'{"op":"cancel","id":"nobody"}',
             b'{"op":"pause"}', b'{"op":"dictate_stop","id":"x"}', b'{"op":"quit"}']
    code, out = run(["--model", BUNDLE], stdin=b"\r\n".join(lines) + b"\n", env=dict(os.environ))
    ev = events(out)
    check(code == 0, f"quit status {code}")
    check(re.fullmatch(r'\{"engine":"vorn cpu-[a-z]+","event":"ready","loadMs":\d+,"threads":\d+,"version":"0\.1\.0"\}',
                       out.splitlines()[0]) is not None, f"ready: {out.splitlines()[0]}")
    want = [
        {"error": "Bad request: missing field `op` at line 1 column 2", "event": "error"},
        {"error": "Bad request: trailing characters at line 1 column 14", "event": "error"},
        {"error": "Bad request: missing field `paused` at line 1 column 14", "event": "error"},
        {"error": "No dictation x is running.", "event": "error", "id": "x",
         "message": "No dictation x is running."},
    ]
    check(ev[1:] == want, f"request answers: {ev[1:]}")
    # A line that is not UTF-8 ends the process.
    code, out = run(["--model", BUNDLE], stdin=b'{"op":"stop"}\n\xff\xfe\n{"op":"quit"}\n')
    check(code == 1 and events(out)[-1] == {"error": "stream did not contain valid UTF-8", "event": "fatal"},
          f"utf-8: {code} {out!r}")
    # An over-long line is dropped with an error, and the next line is served.
    big = b'{"op":"stop","pad":"' + b"x" * (64 << 20) + b'"}\n'
    code, out = run(["--model", BUNDLE], stdin=big + b'{"op":"dictate_cancel"}\n')
    ev = events(out)
    check(ev[1] == {"error": "Bad request: a request line is longer than 67108864 bytes", "event": "error"}
          and ev[2]["error"] == "No dictation is running.", f"long line: {ev[1:]}")


# --- file jobs ----------------------------------------------------------------------

def job_events(ev, job):
    return [e for e in ev if e.get("id") == job and e["event"].startswith("file")]


def serve(lines, env=None, wait_for=None, timeout=120, args=None):
    """Runs the service, writing lines; keeps input open until wait_for(events) holds.

    A number among the lines sleeps that long; a callable waits until it holds for the
    events so far before the next line is written."""
    p = subprocess.Popen([PROGRAM] + (args or ["--model", BUNDLE]), stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, env=env or bursts_env())
    os.set_blocking(p.stdout.fileno(), False)
    out = b""
    deadline = time.time() + timeout

    def until(holds):
        nonlocal out
        while time.time() < deadline:
            out += p.stdout.read() or b""
            if holds(events(out.decode().rsplit("\n", 1)[0] if b"\n" in out else "")):
                return
            time.sleep(0.005)

    for line in lines:
        if isinstance(line, (int, float)):
            time.sleep(line)
        elif callable(line):
            until(line)
        else:
            p.stdin.write(json.dumps(line).encode() + b"\n")
            p.stdin.flush()
    if wait_for is not None:
        until(wait_for)
    p.stdin.close()
    os.set_blocking(p.stdout.fileno(), True)
    out += p.stdout.read()
    p.wait(timeout=10)
    return p.returncode, events(out.decode())


def test_file_job_windows():
    starts = [1.0 + 1.1 * k for k in range(60)]  # a word every 1.1 s for 67 s
    path = write_wav(os.path.join(TMP, "bursts70.wav"), burst_track(70, starts))
    code, ev = serve([{"op": "file", "id": "f", "path": path}],
                     wait_for=lambda ev: any(e["event"] in ("file-done", "file-error") for e in ev))
    mine = job_events(ev, "f")
    check(mine[0] == {"event": "file-progress", "fraction": 0.0, "id": "f", "stage": "decoding"},
          f"first event {mine[0]}")
    check(mine[-1]["event"] == "file-done" and mine[-1]["duration"] == 70.0, f"last event {mine[-1]}")
    words = [w for e in mine if e["event"] == "file-segments" for s in e["segments"] for w in s["words"]]
    sent = sum(len(e["segments"]) for e in mine if e["event"] == "file-segments")
    check(mine[-1]["segments"] == sent, f"segments {mine[-1]['segments']} vs {sent}")
    check(len(words) == len(starts), f"{len(words)} words for {len(starts)} bursts")
    for w, s in zip(words, starts):
        check(abs(w["start"] - s) <= 0.04 and abs(w["end"] - (s + 0.3)) <= 0.04, f"word {w} for {s}")
    progress = [e for e in mine if e["event"] == "file-progress" and e["stage"] == "transcribing"]
    check(progress[0].get("duration") == 70.0 and "decodedMs" not in progress[0], f"{progress[0]}")
    check(len(progress) == 4 and progress[-1]["fraction"] == 1.0, f"windows: {progress}")
    # The window starts follow the cuts: each cut lies in a pause before 28.5 s of its window.
    check(all(0 < a["fraction"] < b["fraction"] for a, b in zip(progress[1:], progress[2:])), "fractions")


def test_file_job_limits_and_cancel():
    long = write_wav(os.path.join(TMP, "long.wav"), burst_track(200, [1 + 2 * k for k in range(99)]))
    short = write_wav(os.path.join(TMP, "short.wav"), burst_track(2, [0.5]))
    # What the program promises whatever the clock does: at most two jobs run at once (c
    # starts only after a or b has ended), a cancelled waiting job ends at once with its one
    # event, and every job ends exactly once. Whether a's cancel lands before a's last
    # window depends on the load; either way a ends once, and a cancel seen is "stopped".
    # (A cancel that lands inside a window is checked in the file-jobs unit test.)
    lines = [{"op": "file", "id": "a", "path": long}, {"op": "file", "id": "b", "path": long},
             {"op": "file", "id": "c", "path": short}, {"op": "file", "id": "d", "path": short},
             {"op": "cancel", "id": "d"},
             lambda ev: any(e.get("id") == "a" and e.get("stage") == "transcribing" for e in ev),
             {"op": "cancel", "id": "a"}]
    done = lambda ev: sum(e["event"] in ("file-done", "file-error") for e in ev) >= 4
    code, ev = serve(lines, env=bursts_env({"VORN_TEST_WINDOW_MS": "40"}), wait_for=done)
    order = [(e["id"], e["event"]) for e in ev if e["event"].startswith("file")]
    ends = {i: [k for j, k in order if j == i and k in ("file-done", "file-error")] for i in "abcd"}
    check(all(len(v) == 1 for v in ends.values()), f"every job ends once: {ends}")
    check([e for e in ev if e.get("id") == "d"] == [{"error": "stopped", "event": "file-error", "id": "d"}],
          "d's one event")
    first_c = order.index(("c", "file-progress")) if ("c", "file-progress") in order else -1
    end_of = lambda i: next((n for n, o in enumerate(order) if o[0] == i and o[1] in ("file-done", "file-error")),
                            len(order))
    check(first_c > min(end_of("a"), end_of("b")), f"c started while a and b ran: {order}")
    a_errors = [e for e in ev if e.get("id") == "a" and e["event"] == "file-error"]
    check(all(e == {"error": "stopped", "event": "file-error", "id": "a"} for e in a_errors), f"a: {a_errors}")
    check(ends["b"] == ["file-done"] and ends["c"] == ["file-done"], f"b and c done: {ends}")
    # A cancel sent with the request ends the job with "stopped": at a 1 % checkpoint of the
    # decoding, or after the first window when the decoding was done first.
    wide = write_wav(os.path.join(TMP, "wide.wav"), burst_track(200, [1.0], rate=44100), rate=44100)
    code, ev = serve([{"op": "file", "id": "w", "path": wide}, {"op": "cancel", "id": "w"}],
                     wait_for=lambda ev: any(e["event"] == "file-error" for e in ev))
    mine = [e for e in ev if e.get("id") == "w"]
    check(mine[-1] == {"error": "stopped", "event": "file-error", "id": "w"} and
          not any(e["event"] == "file-done" for e in mine), f"cancel while decoding: {mine}")
    # The same id twice: both jobs run.
    code, ev = serve([{"op": "file", "id": "x", "path": short}, {"op": "file", "id": "x", "path": short}],
                     wait_for=lambda ev: sum(e["event"] == "file-done" for e in ev) >= 2)
    check(sum(e["event"] == "file-done" for e in ev) == 2, "same id twice")


def test_file_paths_that_are_not_files():
    # Only regular files are read: a FIFO would block the job, a device never ends. A NUL in
    # the path is refused and kept whole in the message.
    fifo = os.path.join(TMP, "pipe.wav")
    os.mkfifo(fifo)
    cases = [
        (fifo, f"Cannot open {fifo}: Invalid argument (os error 22)"),
        ("/dev/zero", "Cannot open /dev/zero: Invalid argument (os error 22)"),
        (TMP, f"Cannot open {TMP}: Is a directory (os error 21)"),
        ("a\0b.wav", "Cannot open a\0b.wav: file name contained an unexpected NUL byte"),
    ]
    lines = [{"op": "file", "id": str(i), "path": path} for i, (path, _) in enumerate(cases)]
    code, ev = serve(lines, wait_for=lambda ev: sum(e["event"] == "file-error" for e in ev) >= len(cases),
                     timeout=30)
    for i, (path, want) in enumerate(cases):
        got = [e for e in ev if e.get("id") == str(i) and e["event"] == "file-error"]
        check(got == [{"error": want, "event": "file-error", "id": str(i)}], f"{path!r}: {got}")


def test_standard_streams_closed_or_full():
    short = os.path.join(TMP, "short.wav")
    lines = (json.dumps({"op": "file", "id": "f", "path": short}) + '\n{"op":"quit"}\n').encode()
    # Events that cannot be written are dropped; the service still serves and exits cleanly.
    with open("/dev/full", "wb") as full:
        r = subprocess.run([PROGRAM, "--model", BUNDLE], input=lines, stdout=full, env=bursts_env(),
                           timeout=60)
    check(r.returncode == 0, f"stdout full: {r.returncode}")
    r = subprocess.run([PROGRAM, "--model", BUNDLE], input=lines, stdout=subprocess.DEVNULL,
                       preexec_fn=lambda: os.close(1), env=bursts_env(), timeout=60)
    check(r.returncode == 0, f"stdout closed: {r.returncode}")
    # A closed standard input is a failed read, after start-up.
    r = subprocess.run([PROGRAM, "--model", BUNDLE], stdin=subprocess.DEVNULL, capture_output=True,
                       preexec_fn=lambda: os.close(0), env=bursts_env(), timeout=60)
    ev = events(r.stdout.decode())
    check(r.returncode == 1 and [e["event"] for e in ev] == ["ready", "fatal"] and
          ev[-1]["error"] == "Bad file descriptor (os error 9)", f"stdin closed: {r.returncode} {ev}")


def test_check_mode():
    path = write_wav(os.path.join(TMP, "check.wav"), burst_track(5, [0.5, 1.5, 2.5, 3.5]))
    code, out = run(["--model", BUNDLE, "--check", path])
    report = json.loads(out)
    check(code == 0 and list(report) == ["decodeMs", "duration", "engine", "realtime", "recognizeMs",
                                        "segments", "text", "threads"], f"check keys {out}")
    check(report["text"] == "b1 b2 b3. b4" and len(report["segments"]) == 2, f"check text {report['text']}")
    silence = write_wav(os.path.join(TMP, "silence.wav"), np.zeros(16000 * 3))
    code, out = run(["--model", BUNDLE, "--check", silence])
    check(json.loads(out)["segments"] == [] and json.loads(out)["text"] == "", f"silence {out}")
    speech = os.path.join(TMP, "speech.wav")
    subprocess.run(["espeak-ng", "-w", speech, "Hello there. How are you today?"], check=True)
    code, out = run(["--model", BUNDLE, "--check", speech], env=dict(os.environ))
    check(code == 0 and json.loads(out)["engine"].startswith("vorn cpu-"), f"native check {out[:200]}")
    code, out = run(["--model", BUNDLE, "--check", os.path.join(TMP, "nothing.wav")])
    check(code == 1 and json.loads(out)["error"].startswith("Cannot open "), f"check missing {out}")


# --- both recognisers on the same tiny bundles ---------------------------------------

def real_env(extra=None):
    env = dict(os.environ)
    for name in ("VORN_TEST_RECOGNISER", "VORN_TRANSCRIBER_TEST_INPUT", "VORN_ASR_ENGINE"):
        env.pop(name, None)
    env.update(extra or {})
    return env


def speech_track(name, seconds):
    """An espeak-ng sentence at 16 kHz with a second of quiet after it, repeated to `seconds`."""
    said = os.path.join(TMP, "said.wav")
    if not os.path.exists(said):
        spoken = os.path.join(TMP, "spoken.wav")
        subprocess.run(["espeak-ng", "-w", spoken, "the quick brown fox jumps over the lazy dog"],
                       check=True)
        subprocess.run(["sox", spoken, "-r", "16000", "-c", "1", "-b", "16", said], check=True)
    with wave.open(said, "rb") as w:
        rate = w.getframerate()
        one = np.frombuffer(w.readframes(w.getnframes()), "<i2").astype(np.float64) / 32768
    piece = np.concatenate([one, np.zeros(rate)])
    x = np.tile(piece, int(np.ceil(seconds * rate / piece.size)))[:int(seconds * rate)]
    return write_wav(os.path.join(TMP, name), x, rate)


def bundle(seed):
    folder = os.path.join(TMP, f"seed{seed}")
    if not os.path.exists(folder):
        subprocess.run(["/usr/bin/python3", ASRGEN, folder, "--seed", str(seed), "--dtype", "f32"],
                       check=True, capture_output=True)
    return folder


def test_engines_agree():
    # The two recognisers give the same decoder steps on tiny f32 bundles, so the same
    # words with the same times must come out of the whole program.
    speech = speech_track("agree.wav", 8)
    said = 0
    for seed in (2, 3, 4):
        folder = bundle(seed)
        reports = {}
        for engine in ("vorn", "pelko"):
            code, out = run(["--model", folder, "--engine", engine, "--threads", "3", "--check", speech],
                            env=real_env())
            reports[engine] = json.loads(out) if code == 0 else {"failed": out}
        vorn, pelko = reports["vorn"], reports["pelko"]
        check(vorn.get("engine", "").startswith("vorn cpu-") and pelko.get("engine") == "pelko"
              and pelko.get("threads") == 3, f"seed {seed} engines: {vorn.get('engine')} {pelko}")
        check(vorn.get("segments") is not None and vorn.get("segments") == pelko.get("segments")
              and vorn.get("text") == pelko.get("text"),
              f"seed {seed}: vorn {str(vorn)[:300]} pelko {str(pelko)[:300]}")
        said += bool(vorn.get("text"))
    check(said >= 2, f"only {said} bundles recognised any text")
    # VORN_ASR_ENGINE chooses the engine when the option is absent.
    code, out = run(["--model", bundle(4), "--check", speech], env=real_env({"VORN_ASR_ENGINE": "pelko"}))
    check(code == 0 and json.loads(out)["engine"] == "pelko", f"engine from the environment: {out[:200]}")


def test_file_jobs_on_both_engines():
    folder = bundle(4)
    speech = speech_track("speech45.wav", 45)
    done = lambda ev: any(e["event"] in ("file-done", "file-error") for e in ev)
    results = {}
    for engine in ("vorn", "pelko"):
        code, ev = serve([{"op": "file", "id": "s", "path": speech}], env=real_env(), wait_for=done,
                         args=["--model", folder, "--engine", engine, "--threads", "2"])
        check(ev and ev[0]["event"] == "ready" and ev[0]["threads"] == 2 and
              (ev[0]["engine"] == "pelko") == (engine == "pelko"), f"{engine} ready: {ev[:1]}")
        mine = job_events(ev, "s")
        kinds = [e["event"] for e in mine]
        check(mine and mine[0] == {"event": "file-progress", "fraction": 0.0, "id": "s", "stage": "decoding"}
              and kinds[-1] == "file-done" and "file-error" not in kinds, f"{engine} events: {kinds}")
        if not mine or kinds[-1] != "file-done":
            continue
        stages = [e["stage"] for e in mine if e["event"] == "file-progress"]
        check(stages == sorted(stages, key=lambda s: s != "decoding"), f"{engine} stages {stages}")
        check(kinds.index("file-segments") > kinds.index("file-progress"), f"{engine} order {kinds}")
        segments = [s for e in mine if e["event"] == "file-segments" for s in e["segments"]]
        check(mine[-1]["segments"] == len(segments) and mine[-1]["duration"] == 45.0,
              f"{engine} done: {mine[-1]} with {len(segments)} sent")
        windows = [e for e in mine if e["event"] == "file-progress" and e["stage"] == "transcribing"]
        check(len(windows) >= 3 and windows[-1]["fraction"] == 1.0, f"{engine} windows {windows}")
        results[engine] = segments
    check(results.get("vorn") and results.get("vorn") == results.get("pelko"),
          f"file segments differ: {str(results)[:600]}")
    # Cancelling a pelko job while it transcribes ends it with "stopped" and nothing more.
    # The cancel goes in once the job is seen transcribing.
    long = speech_track("speech200.wav", 200)
    transcribing = lambda ev: any(e.get("id") == "c" and e.get("stage") == "transcribing" for e in ev)
    p_args = ["--model", folder, "--engine", "pelko"]
    code, ev = serve([{"op": "file", "id": "c", "path": long}, {"op": "file", "id": "k", "path": speech},
                      transcribing, {"op": "cancel", "id": "c"}], env=real_env({"VORN_TEST_WINDOW_MS": "40"}),
                     args=p_args,
                     wait_for=lambda ev: sum(e["event"] in ("file-done", "file-error") for e in ev) >= 2)
    # Whether the cancel lands before the last window depends on the load: c ends once,
    # and a cancel that is seen ends it with "stopped" and nothing after.
    c = job_events(ev, "c")
    c_ends = [e for e in c if e["event"] in ("file-done", "file-error")]
    check(len(c_ends) == 1 and c_ends[0] == c[-1] and
          (c_ends[0]["event"] == "file-done" or c_ends[0] == {"error": "stopped", "event": "file-error", "id": "c"}),
          f"cancelled pelko job: {c[-3:]}")
    k = job_events(ev, "k")
    check(k and k[-1]["event"] == "file-done" and
          [s for e in k if e["event"] == "file-segments" for s in e["segments"]] == results.get("pelko"),
          f"the other pelko job: {k[-1:]}")


def test_pelko_loading_faults():
    def flip(folder):
        p = os.path.join(folder, "model.bin")
        b = bytearray(open(p, "rb").read())
        b[len(b) // 2] ^= 1
        open(p, "wb").write(b)
    bad = damaged_bundle("flipped-pelko", flip)
    for engine in ("vorn", "pelko"):
        code, out = run(["--model", bad, "--engine", engine], env=real_env())
        err = json.loads(out)["error"] if out else ""
        check(code == 1 and re.fullmatch(r"integrity: model\.bin: BLAKE3 [0-9a-f]{64} \u2260 [0-9a-f]{64}", err),
              f"{engine} digest: {out!r}")
    # A tensor the manifest lists with another shape is the pelko loader's format error.
    def reshape(folder):
        path = os.path.join(folder, "manifest.json")
        m = json.load(open(path))
        m["tensors"]["joint.head.bias"]["shape"] = [1]
        json.dump(m, open(path, "w"))
    code, out = run(["--model", damaged_bundle("reshaped", reshape), "--engine", "pelko"], env=real_env())
    check(code == 1 and json.loads(out) == {"error": "format: bias of 1 for 36 outputs",
                                             "event": "fatal"}, f"pelko format: {out!r}")


# --- live sessions on test input and exits ------------------------------------------

def test_live_on_pelko():
    speech = speech_track("live.wav", 6)
    env = real_env({"VORN_TRANSCRIBER_TEST_INPUT": f"me={speech}"})
    dictated = {}
    for engine in ("vorn", "pelko"):
        code, ev = serve([{"op": "dictate", "id": "d"}, 6.3, {"op": "dictate_stop", "id": "d"}], env=env,
                         args=["--model", bundle(4), "--engine", engine], timeout=30,
                         wait_for=lambda ev: any(e["event"] in ("stopped", "error") for e in ev))
        names = [e["event"] for e in ev]
        check(names[:2] == ["ready", "started"] and names[-1] == "stopped" and "error" not in names,
              f"{engine} dictation events {names}")
        dictated[engine] = [(e["text"], e["ms"]) for e in ev if e["event"] == "dictated"]
    # Where the live windows step depends on the passes' timing, so the two texts may differ
    # at the window edges; both recognise the whole six seconds into the bundle's pieces.
    for engine, got in dictated.items():
        check(len(got) == 1 and got[0][1] == 6000 and re.fullmatch(r"[pw0-9]+( [pw0-9]+)+", got[0][0]),
              f"{engine} dictated {got}")


def test_live_on_test_input():
    me = write_wav(os.path.join(TMP, "me.wav"), burst_track(3, [0.2, 0.8, 1.4]))
    others = write_wav(os.path.join(TMP, "others.wav"), burst_track(3, [0.5]))
    env = bursts_env({"VORN_TRANSCRIBER_TEST_INPUT": f"me={me};others={others}"})
    code, ev = serve([{"op": "start", "id": "r", "source": "both"}, 3.3, {"op": "stop"}], env=env,
                     wait_for=lambda ev: any(e["event"] == "stopped" for e in ev))
    names = [e["event"] for e in ev if e["event"] not in ("levels",)]
    check(names[:2] == ["ready", "started"] and names[-1] == "stopped", f"live events {names}")
    check(ev[1]["channels"] == ["me", "others"], f"channels {ev[1]}")
    levels = [e for e in ev if e["event"] == "levels"]
    check(levels and set(levels[0]["levels"]) == {"me", "others"}, "levels members")
    committed = {}
    for e in ev:
        if e["event"] == "update":
            committed.setdefault(e["channel"], []).extend(s["text"] for s in e["committed"])
    check(committed.get("me") == ["b1 b2 b3."] and committed.get("others") == ["b1"], f"committed {committed}")
    code, ev = serve([{"op": "dictate", "id": "d"}, 3.3, {"op": "dictate_stop", "id": "d"}],
                     env=env, wait_for=lambda ev: any(e["event"] == "stopped" for e in ev))
    dictated = [e for e in ev if e["event"] == "dictated"]
    check(dictated and dictated[0]["text"] == "b1 b2 b3." and dictated[0]["ms"] == 3000, f"dictated {dictated}")


def test_quit_ends_cleanly():
    long = os.path.join(TMP, "long.wav")
    me = os.path.join(TMP, "me.wav")
    env = bursts_env({"VORN_TRANSCRIBER_TEST_INPUT": f"me={me}"})
    bad = 0
    for i in range(50):
        lines = [{"op": "file", "id": "f", "path": long}, {"op": "start", "id": "r"}]
        p = subprocess.Popen([PROGRAM, "--model", BUNDLE], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, env=env)
        payload = b"".join(json.dumps(l).encode() + b"\n" for l in lines)
        time.sleep(0.01 * (i % 10))
        out, _ = p.communicate(payload + b'{"op":"quit"}\n', timeout=20)
        try:
            for line in out.decode().split("\n")[:-1]:
                json.loads(line)
            ok = p.returncode == 0 and out.endswith(b"\n")
        except ValueError:
            ok = False
        bad += not ok
    check(bad == 0, f"{bad} of 50 runs ended badly")


for test in (test_command_line, test_model_loading_faults, test_thread_counts_fit_the_usable_cores,
             test_devices_leave_the_main_loop_free, test_requests, test_file_job_windows,
             test_file_job_limits_and_cancel, test_file_paths_that_are_not_files,
             test_standard_streams_closed_or_full, test_check_mode, test_engines_agree,
             test_file_jobs_on_both_engines, test_pelko_loading_faults, test_live_on_pelko,
             test_live_on_test_input,
             test_quit_ends_cleanly):
    began = time.time()
    try:
        test()
        print(f"{test.__name__}: {time.time() - began:.1f} s")
    except Exception as e:  # a crash of one test is a failure of that test
        check(False, f"{test.__name__}: {e!r}")
print(f"{len(failures)} failure(s)")
shutil.rmtree(TMP, ignore_errors=True)
sys.exit(1 if failures else 0)
