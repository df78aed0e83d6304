#!/usr/bin/python3
"""Decoding and resampling against outside references.

    decode_oracle_test.py PROBE

Fixtures are made here with espeak-ng, sox and ffmpeg. The mono mixdown at the file's own
rate must equal ffmpeg's f32le decoding mixed down by NumPy, bit for bit; the 16 kHz
conversion must match a NumPy float64 implementation of the same resampler design
(exact lengths, within 2 ulp), and an impulse at t must land at round(16000 t).
"""
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np

PROBE = sys.argv[1]
TMP = tempfile.mkdtemp(prefix="decode-oracle-")
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


def run(*args, stdin=None):
    return subprocess.run(list(args), input=stdin, capture_output=True)


def probe(mode, arg, stdin=None):
    r = run(PROBE, mode, str(arg), stdin=stdin)
    return r.returncode, r.stdout, r.stderr.decode().strip()


def sh(cmd):
    subprocess.run(cmd, shell=True, check=True, capture_output=True)


def fixture(name, cmd):
    path = os.path.join(TMP, name)
    sh(cmd.format(out=path, tmp=TMP))
    return path


def ffmpeg_mono(path):
    info = run("ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
               "stream=channels", "-of", "csv=p=0", path).stdout.decode().split()
    channels = int(info[0])
    raw = run("ffmpeg", "-v", "error", "-i", path, "-map", "0:a:0", "-f", "f32le",
              "-acodec", "pcm_f32le", "-").stdout
    x = np.frombuffer(raw, dtype=np.float32)
    frames = x.size // channels
    x = x[:frames * channels].reshape(frames, channels)
    acc = np.zeros(frames, dtype=np.float32)
    for c in range(channels):
        acc = (acc + x[:, c]).astype(np.float32)
    return (acc / np.float32(channels)).astype(np.float32)


# --- the resampler design, in float64 -------------------------------------------------

def design(step_in, rate):
    taps = step_in + 1
    fc = 0.45 * min(rate, 16000) / rate
    n = np.arange(taps, dtype=np.float64)
    x = n - step_in / 2.0
    with np.errstate(invalid="ignore", divide="ignore"):
        sinc = np.where(x == 0, 2 * fc, np.sin(2 * np.pi * fc * x) / (np.pi * x))
    a = 2 * np.pi * n / (taps - 1)
    w = 0.35875 - 0.48829 * np.cos(a) + 0.14128 * np.cos(2 * a) - 0.01168 * np.cos(3 * a)
    h = sinc * w
    return h / h.sum()


def step_of(rate):
    g = np.gcd(rate, 16000)
    unit = rate // g
    chunk = max(rate // 50, 1)
    return (chunk + unit - 1) // unit * unit


def to_16k(x, rate):
    if rate == 16000:
        return x.astype(np.float64)
    si = step_of(rate)
    so = si * 16000 // rate
    H = np.fft.rfft(np.concatenate([design(si, rate), np.zeros(si - 1)]))
    m = x.size * 16000 // rate
    d = so // 2
    out = []
    overlap = np.zeros(so)
    pos = 0
    steps = []
    while pos + si <= x.size:
        steps.append(x[pos:pos + si].astype(np.float64))
        pos += si
    if pos < x.size:
        steps.append(np.concatenate([x[pos:].astype(np.float64), np.zeros(si - (x.size - pos))]))
    produced = 0
    i = 0
    while True:
        if i < len(steps):
            block = steps[i]
        elif produced >= m + d:
            break
        else:
            block = np.zeros(si)
        i += 1
        X = np.fft.rfft(np.concatenate([block, np.zeros(si)]))
        Y = np.zeros(so + 1, dtype=complex)
        k = min(si, so)
        Y[:k + 1] = X[:k + 1] * H[:k + 1]
        y = np.fft.irfft(Y, 2 * so) * (2 * so) / (2 * si)
        out.append(y[:so] + overlap)
        overlap = y[so:].copy()
        produced += so
        if i >= len(steps) and produced >= m + d:
            break
    return np.concatenate(out)[d:d + m]


def ulps_ok(got, want, n=2):
    want32 = want.astype(np.float32)
    scale = np.maximum(np.abs(want32), np.float32(1e-3))
    return np.all(np.abs(got.astype(np.float64) - want) <= n * np.spacing(scale).astype(np.float64))


def test_resampler_against_numpy():
    rng = np.random.default_rng(7)
    for rate, n in [(48000, 48000 + 123), (44100, 44100), (22050, 22051), (8000, 7999),
                    (11025, 3000), (96000, 50000), (16000, 1000), (50, 200), (7919, 9000)]:
        x = rng.uniform(-0.9, 0.9, n).astype(np.float32)
        code, out, err = probe("resample", rate, stdin=x.tobytes())
        check(code == 0, f"resample {rate}: {err}")
        got = np.frombuffer(out, dtype=np.float32)
        check(got.size == n * 16000 // rate, f"resample {rate}: length {got.size}")
        if got.size == n * 16000 // rate:
            want = to_16k(x, rate)
            check(ulps_ok(got, want), f"resample {rate}: max diff {np.max(np.abs(got - want))}")
    code, _, err = probe("resample", 49, stdin=b"")
    check(code == 1 and err == "the sample rate 49 Hz is below 50 Hz", f"49 Hz: {err}")
    code, _, err = probe("resample", 2000003, stdin=b"")
    check(code == 1 and "is more than 1048576 frames" in err, f"crafted rate: {err}")


def test_impulse_lands_on_its_time():
    for rate, k in [(48000, 12345), (44100, 30001), (22050, 777), (8000, 4001)]:
        x = np.zeros(rate, dtype=np.float32)
        x[k] = 1.0
        _, out, _ = probe("resample", rate, stdin=x.tobytes())
        got = np.frombuffer(out, dtype=np.float32)
        want = int(np.floor(16000 * k / rate + 0.5))
        check(int(np.argmax(got)) == want, f"impulse {rate}@{k}: {np.argmax(got)} not {want}")


def test_decoded_mono_equals_ffmpeg():
    speech = fixture("speech.wav", "espeak-ng -w {out} 'The quick brown fox jumps over the lazy dog.'")
    files = {
        "s8.wav": f"sox {speech} -b 8 -e unsigned-integer {{out}}",
        "s16.wav": f"sox {speech} -b 16 {{out}}",
        "s24.wav": f"sox {speech} -b 24 {{out}}",
        "s32.wav": f"sox {speech} -b 32 {{out}}",
        "f32.wav": f"sox {speech} -e floating-point -b 32 {{out}}",
        "r22050.wav": f"sox {speech} -r 22050 {{out}}",
        "r44100st.wav": f"sox {speech} -r 44100 -c 2 {{out}}",
        "r48000.wav": f"sox {speech} -r 48000 {{out}}",
        "speech.mp3": f"ffmpeg -v error -i {speech} -ar 44100 -ac 2 {{out}}",
        "speech.ogg": f"ffmpeg -v error -i {speech} -c:a libvorbis {{out}}",
        "speech.flac": f"ffmpeg -v error -i {speech} {{out}}",
        "speech.m4a": f"ffmpeg -v error -i {speech} -c:a aac {{out}}",
        "alac.caf": f"ffmpeg -v error -i {speech} -c:a alac {{out}}",
        "speech.mkv": f"ffmpeg -v error -i {speech} -c:a flac {{out}}",
        "video.mp4": f"ffmpeg -v error -f lavfi -i testsrc=size=64x48:rate=5 -i {speech} -shortest -c:v mpeg4 -c:a aac {{out}}",
        "adpcm.wav": f"ffmpeg -v error -i {speech} -c:a adpcm_ms {{out}}",
    }
    for name, cmd in files.items():
        path = fixture(name, cmd)
        code, out, err = probe("mono", path)
        check(code == 0, f"{name}: {err}")
        got = np.frombuffer(out, dtype=np.float32)
        want = ffmpeg_mono(path)
        same = got.size == want.size and np.array_equal(got.view(np.uint32), want.view(np.uint32))
        check(same, f"{name}: mono differs from ffmpeg ({got.size} vs {want.size})")
        code, out16, err = probe("16k", path)
        rate = int(run("ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                       "stream=sample_rate", "-of", "csv=p=0", path).stdout.split()[0])
        got16 = np.frombuffer(out16, dtype=np.float32)
        check(code == 0 and got16.size == want.size * 16000 // rate, f"{name}: 16 kHz length {got16.size}")
        if code == 0 and got16.size == want.size * 16000 // rate and rate != 16000:
            check(ulps_ok(got16, to_16k(want, rate)), f"{name}: 16 kHz differs from the reference")
    # Opposite channels cancel to silence.
    opp = fixture("opposite.wav", "sox -n -r 16000 -c 1 {tmp}/l.wav synth 1 sine 300 && "
                  "sox {tmp}/l.wav {tmp}/r.wav vol -1 && sox -M {tmp}/l.wav {tmp}/r.wav {out}")
    _, out, _ = probe("16k", opp)
    check(np.max(np.abs(np.frombuffer(out, dtype=np.float32))) == 0.0, "opposite channels are not silent")
    # 44.1 kHz for 1 s gives 16,000 samples; 16 kHz passes unchanged.
    one = fixture("one.wav", "sox -n -r 44100 -c 1 {out} synth 1 sine 440")
    _, out, _ = probe("16k", one)
    check(len(out) // 4 == 16000, f"44.1 kHz second: {len(out) // 4}")
    s16 = fixture("s16k.wav", f"sox {speech} -r 16000 {{out}}")
    _, out, _ = probe("16k", s16)
    check(np.array_equal(np.frombuffer(out, dtype=np.float32), ffmpeg_mono(s16)), "16 kHz changed")


def test_refusals():
    speech = os.path.join(TMP, "speech.wav")
    opus = fixture("speech.opus", f"ffmpeg -v error -i {speech} -c:a libopus {{out}}")
    code, _, err = probe("16k", opus)
    check(code == 1 and err == "The audio in this file is in a format Ostrel cannot decode "
          "(core (codec): unsupported audio codec).", f"opus: {err}")
    text = fixture("notes.txt", "echo 'just some words, no sound' > {out}")
    code, _, err = probe("16k", text)
    check(code == 1 and err.startswith("This file is not audio or video Ostrel can read ("), f"text: {err}")
    code, _, err = probe("16k", os.path.join(TMP, "missing.wav"))
    check(err == f"Cannot open {TMP}/missing.wav: No such file or directory (os error 2)", f"missing: {err}")
    code, _, err = probe("16k", "/dev/zero")
    check(code == 1 and err == "Cannot open /dev/zero: Invalid argument (os error 22)", f"/dev/zero: {err}")
    silent_video = fixture("silent.mp4", "ffmpeg -v error -f lavfi -i testsrc=size=64x48:rate=5 -t 1 -c:v mpeg4 {out}")
    code, _, err = probe("16k", silent_video)
    check(err == "The file has no audio track.", f"video only: {err}")
    # Truncated and damaged files still give what can be decoded.
    mp3 = os.path.join(TMP, "speech.mp3")
    data = open(mp3, "rb").read()
    cut = os.path.join(TMP, "cut.mp3")
    open(cut, "wb").write(data[:len(data) // 2])
    code, out, err = probe("16k", cut)
    check(code == 0 and len(out) > 0, f"truncated mp3: {err}")
    damaged = bytearray(data)
    for i in range(2000, len(damaged) - 2000, 997):
        damaged[i] ^= 0x5A
    dpath = os.path.join(TMP, "damaged.mp3")
    open(dpath, "wb").write(bytes(damaged))
    code, out, err = probe("16k", dpath)
    check(code == 0 and len(out) > 0, f"damaged mp3: {err}")
    empty = fixture("empty.wav", "sox -n -r 16000 -c 1 {out} trim 0 0")
    code, _, err = probe("16k", empty)
    check(err == "The file has no audio to transcribe.", f"empty: {err}")


def test_long_silence_stops_at_the_cap():
    # 10 hours of silence in a few dozen kilobytes: decoding stops once the audio passes
    # the longest a job takes, so it fits in an address space far below the 2.3 GB that
    # the whole file would be at 16 kHz.
    bomb = fixture("silent10h.flac", "ffmpeg -v error -f lavfi -i anullsrc=r=8000:cl=mono "
                   "-t 36000 -c:a flac -frame_size 65535 {out}")
    check(os.path.getsize(bomb) < 200_000, f"bomb fixture is {os.path.getsize(bomb)} bytes")
    import resource

    def limited():
        resource.setrlimit(resource.RLIMIT_AS, (768 << 20, 768 << 20))
    for cap, words in [("60", "1 minute"), ("90", "90 seconds"), ("3600", "1 hour")]:
        r = subprocess.run([PROBE, "16k", bomb, cap], capture_output=True, preexec_fn=limited)
        err = r.stderr.decode().strip()
        check(r.returncode == 1 and err == f"The audio in this file is longer than {words}, "
              "the longest Ostrel transcribes.", f"cap {cap}: {r.returncode} {err}")
    # Audio just under the cap is decoded whole.
    short = fixture("short.wav", "sox -n -r 16000 -c 1 {out} synth 59.5 sine 300")
    r = subprocess.run([PROBE, "16k", short, "60"], capture_output=True)
    check(r.returncode == 0 and len(r.stdout) == 59.5 * 16000 * 4, f"under the cap: {r.stderr}")


def test_playlists_reach_nothing():
    import socket
    import threading
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    listener.settimeout(0.2)
    port = listener.getsockname()[1]
    reached = []

    def accept():
        try:
            while True:
                c, _ = listener.accept()
                reached.append(c)
        except OSError:
            pass
    t = threading.Thread(target=accept, daemon=True)
    t.start()
    speech = os.path.join(TMP, "speech.wav")
    m3u8 = os.path.join(TMP, "list.m3u8")
    with open(m3u8, "w") as f:
        f.write(f"#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\n{speech}\n"
                f"#EXTINF:10,\nhttp://127.0.0.1:{port}/a.ts\n#EXT-X-ENDLIST\n")
    concat = os.path.join(TMP, "list.ffconcat")
    with open(concat, "w") as f:
        f.write(f"ffconcat version 1.0\nfile '{speech}'\nfile 'http://127.0.0.1:{port}/b.wav'\n")
    for path in (m3u8, concat):
        code, out, err = probe("16k", path)
        check(code == 1 and err.startswith("This file is not audio or video Ostrel can read"),
              f"{os.path.basename(path)}: {err}")
    listener.close()
    check(not reached, "a playlist connected to the loopback listener")


for test in (test_resampler_against_numpy, test_impulse_lands_on_its_time,
             test_decoded_mono_equals_ffmpeg, test_refusals, test_long_silence_stops_at_the_cap,
             test_playlists_reach_nothing):
    test()
print(f"{len(failures)} failure(s)")
shutil.rmtree(TMP, ignore_errors=True)
sys.exit(1 if failures else 0)
