"""Runs pelko_run on small random bundles of every weight format and checks each stage
against the NumPy reference: the features within a tolerance (FFTW and logf against
numpy.fft), the subsampled rows, encoder output and joint encoder rows bit for bit from the
engine's own features and encodings, the decoder's steps exactly and its logits within a
tolerance (tanhf), and the text and words against the Python vocabulary. Teams of several
members must give what one member gives. Then the segment limits and loader refusals.

usage: check_recogniser.py PELKO_RUN
"""

import json
import os
import subprocess
import sys
import tempfile

import numpy as np

import encoder_reference as enc
import recogniser_reference as rec
import tinybundle

f32 = np.float32


def same_bits(a, b):
    a = np.asarray(a, dtype=f32)
    b = np.asarray(b, dtype=f32)
    return a.shape == b.shape and bool(np.all((a.view(np.uint32) == b.view(np.uint32)) |
                                              (np.isnan(a) & np.isnan(b))))


def signal(n, seed):
    r = np.random.default_rng(seed)
    t = np.arange(n) / 16000.0
    tone = np.sin(2 * np.pi * (200 + 300 * t) * t) * (0.5 + 0.5 * np.sin(2 * np.pi * 3 * t))
    return (0.3 * tone + 0.02 * r.standard_normal(n)).astype(f32)


def run(tool, folder, samples, tmp, threads=1, dump=None):
    path = os.path.join(tmp, "samples.f32")
    np.asarray(samples, dtype="<f4").tofile(path)
    cmd = [tool, folder, path, "--threads", str(threads)]
    if dump:
        os.makedirs(dump, exist_ok=True)
        cmd += ["--dump", dump]
    r = subprocess.run(cmd, capture_output=True, check=False)
    return r.returncode, r.stdout.decode(), r.stderr.decode().strip()


def load(dump, name, cols):
    return np.fromfile(os.path.join(dump, name + ".f32"), dtype="<f4").reshape(-1, cols)


class Checker:
    def __init__(self):
        self.failures = 0
        self.checked = 0

    def expect(self, ok, label):
        self.checked += 1
        if not ok:
            self.failures += 1
            print("FAIL", label)


def stages(tool, tmp, c):
    g = tinybundle.GEOMETRY
    w, p, tokens = g["width"], g["predictor"], g["tokens"]
    for n, (fmt, threads, length) in enumerate([("f32", 1, 20800), ("f32", 3, 16000),
                                                ("q7b32", 2, 16000), ("q4b32", 2, 12345),
                                                ("t2b128", 3, 16000), ("mixed", 8, 17000)]):
        folder = os.path.join(tmp, f"r{n}")
        tinybundle.write(folder, fmt, seed=200 + n, whole=True)
        bundle = enc.Bundle(folder)
        samples = signal(length, n)
        runs = {}
        for t in sorted({1, threads}):
            dump = os.path.join(tmp, f"d{n}_{t}")
            code, out, err = run(tool, folder, samples, tmp, t, dump)
            if code != 0:
                c.expect(False, f"{fmt}: pelko_run failed: {err}")
                break
            runs[t] = (json.loads(out), dump)
        if len(runs) != len({1, threads}):
            continue
        label = f"{fmt} ({length} samples)"
        result, dump = runs[1]
        if threads != 1:
            other, odump = runs[threads]
            c.expect(other["steps"] == result["steps"], f"{label}: steps of {threads} members")
            for name in ("features", "subsampled", "encoder", "joint_encoder", "logits"):
                a = np.fromfile(os.path.join(dump, name + ".f32"), dtype="<f4")
                b = np.fromfile(os.path.join(odump, name + ".f32"), dtype="<f4")
                c.expect(same_bits(a, b), f"{label}: {name} of {threads} members")
        feats = load(dump, "features", 128)
        want = rec.features(bundle, samples)
        c.expect(feats.shape == want.shape and np.allclose(feats, want, rtol=1e-4, atol=2e-3),
                 f"{label}: features off by {np.abs(feats - want).max():.3g}")
        sub = enc.Subsampling(bundle, g["sub_channels"], w)
        want_sub, total, valid = sub.forward(feats.reshape(-1))
        got_sub = load(dump, "subsampled", w)
        c.expect(same_bits(got_sub, want_sub), f"{label}: subsampled rows")
        model = enc.Encoder(bundle, w, g["layers"], g["heads"], g["ff"], g["kernel"])
        codes = load(dump, "encodings", w)
        c.expect(np.allclose(codes, enc.encodings(valid, w), rtol=0, atol=2e-6),
                 f"{label}: encodings")
        got_enc = load(dump, "encoder", w)
        c.expect(same_bits(got_enc, model.forward(got_sub[:valid], codes)),
                 f"{label}: encoder output")
        joint = load(dump, "joint_encoder", p)
        c.expect(same_bits(joint, enc.Linear(bundle, "joint.encoder")(got_enc)),
                 f"{label}: joint encoder rows")
        steps, logits = rec.Decoder(bundle, p, tokens).decode(joint)
        got_steps = [tuple(s) for s in result["steps"]]
        c.expect(got_steps == steps, f"{label}: steps {got_steps} != {steps}")
        got_logits = load(dump, "logits", tokens + 6)
        if got_logits.shape == logits.shape:
            c.expect(np.allclose(got_logits, logits, rtol=1e-4, atol=1e-4),
                     f"{label}: logits off by {np.abs(got_logits - logits).max():.3g}")
        vocab = rec.Vocabulary.load(folder)
        c.expect(result["text"] == vocab.decode([s[0] for s in got_steps]), f"{label}: text")
        words = [(x["text"], x["start"], x["end"]) for x in result["words"]]
        want_words = vocab.words(got_steps)
        c.expect(len(words) == len(want_words) and all(
            a[0] == b[0] and abs(a[1] - b[1]) < 1e-12 and abs(a[2] - b[2]) < 1e-12
            for a, b in zip(words, want_words)), f"{label}: words {words} != {want_words}")
        c.expect(len(steps) > 3 and any(s[0] != tokens for s in steps),
                 f"{label}: too few text steps to tell anything: {steps}")


def limits(tool, tmp, c):
    folder = os.path.join(tmp, "limits")
    tinybundle.write(folder, "q7b32", seed=7, whole=True)
    cases = [(0, "request: 0 samples is too short: at least 320"),
             (319, "request: 319 samples is too short: at least 320"),
             (480001, "request: 30.0000625 s is more than a segment's 30 s")]
    for n, want in cases:
        code, _, err = run(tool, folder, signal(n, 1), tmp)
        c.expect(code == 1 and err == "pelko_run: " + want, f"{n} samples: {code} {err!r}")
    for n in (320, 480000):
        code, out, err = run(tool, folder, signal(n, 2), tmp)
        c.expect(code == 0 and len(json.loads(out)["steps"]) >= 1, f"{n} samples: {err}")

    def drop(name):
        return lambda t: t.pop(name)

    refusals = [(dict(edit=drop("speech.out.bias")), "format: missing tensor speech.out.bias"),
                (dict(edit=drop("decoder.projector.weight")),
                 "format: missing tensor decoder.projector.weight")]
    for n, (kw, want) in enumerate(refusals):
        f = os.path.join(tmp, f"refuse{n}")
        tinybundle.write(f, whole=True, **kw)
        code, _, err = run(tool, f, signal(1000, 3), tmp)
        c.expect(code == 1 and err == "pelko_run: " + want, f"refusal {n}: {err!r}")
    # Without the joint head's bias the bundle builds.
    f = os.path.join(tmp, "nohead")
    tinybundle.write(f, whole=True, edit=drop("joint.head.bias"))
    code, _, err = run(tool, f, signal(1000, 3), tmp)
    c.expect(code == 0, f"no joint head bias: {err}")
    # An unreadable vocabulary.
    f = os.path.join(tmp, "badvocab")
    tinybundle.write(f, whole=True, vocabulary="{}")
    code, _, err = run(tool, f, signal(1000, 3), tmp)
    c.expect(code == 1 and err.startswith("pelko_run: format: vocabulary: "), f"vocabulary: {err!r}")


def main():
    tool = sys.argv[1]
    c = Checker()
    with tempfile.TemporaryDirectory() as tmp:
        stages(tool, tmp, c)
        limits(tool, tmp, c)
    print(f"{c.checked - c.failures} of {c.checked} recogniser checks pass")
    return 1 if c.failures else 0


if __name__ == "__main__":
    sys.exit(main())
