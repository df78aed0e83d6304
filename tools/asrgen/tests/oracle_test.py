#!/usr/bin/python3
"""Compares the native recogniser (through asr_run) with the NumPy reference on tiny
random bundles: f32 bundles must give the reference's steps exactly and its features and
encoder output within float rounding; quantized bundles within a tolerance."""
import json
import os
import subprocess
import sys
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, HERE)
import asrgen  # noqa: E402
import reference  # noqa: E402


def speech(folder, text, name):
    wav = os.path.join(folder, name + ".wav")
    raw = os.path.join(folder, name + ".f32")
    subprocess.run(["espeak-ng", "-w", wav, text], check=True, capture_output=True)
    subprocess.run(["sox", wav, "-r", "16000", "-c", "1", "-e", "floating-point", "-b", "32",
                    "-t", "raw", raw], check=True, capture_output=True)
    return np.fromfile(raw, dtype="<f4")


def load(path):
    return np.fromfile(path, dtype="<f4")


def close(name, got, want, rtol, atol):
    got = got.reshape(want.shape)
    err = np.abs(got.astype(np.float64) - want.astype(np.float64))
    limit = atol + rtol * np.abs(want.astype(np.float64))
    worst = float((err - limit).max()) if err.size else 0.0
    if worst > 0:
        raise AssertionError(f"{name}: max error {err.max():.3g} (limit rtol {rtol}, atol {atol})")


def run_case(tmp, asr_run, mode, seed, samples, sample_name, backend, exact):
    folder = os.path.join(tmp, f"{mode}-{seed}")
    if not os.path.exists(os.path.join(folder, "manifest.json")):
        asrgen.write_bundle(folder, asrgen.TINY, mode, seed)
    raw = os.path.join(tmp, sample_name + ".in.f32")
    samples.astype("<f4").tofile(raw)
    dump = os.path.join(tmp, f"dump-{mode}-{seed}-{backend}-{sample_name}")
    os.makedirs(dump, exist_ok=True)
    out = subprocess.run([*asr_run, folder, raw, "--backend", backend, "--threads", "3",
                          "--dump", dump], check=True, capture_output=True, text=True)
    got = json.loads(out.stdout)

    model = reference.Model(reference.Bundle(folder))
    feats = reference.mel_features(model.b, samples)
    close("features", load(os.path.join(dump, "features.f32")), feats, 1e-3, 2e-3)
    # The rest of the reference starts from the recogniser's own features, so that the
    # comparison of each stage is not blurred by the previous one.
    own = load(os.path.join(dump, "features.f32")).reshape(feats.shape)
    sub, t = model.subsample(own)
    tol = (1e-3, 1e-3) if exact else (0.05, 0.05)
    close("subsampling", load(os.path.join(dump, "subsampled.f32")), sub, *tol)
    enc = model.encode(load(os.path.join(dump, "subsampled.f32")).reshape(sub.shape))
    close("encoder", load(os.path.join(dump, "encoder.f32")), enc, *tol)
    steps, margins, joint = model.decode(load(os.path.join(dump, "encoder.f32")).reshape(enc.shape))
    close("joint", load(os.path.join(dump, "joint.f32")), joint, *tol)
    if got["steps"] != steps:
        diff = [i for i, (a, b) in enumerate(zip(got["steps"], steps)) if a != b]
        first = diff[0] if diff else min(len(steps), len(got["steps"]))
        margin = margins[min(first, len(margins) - 1)]
        # Quantized products round differently from the reference's float64 sums; a step
        # may only flip where the reference's two best logits are that close.
        if exact or margin > 0.05:
            raise AssertionError(f"steps differ from step {first} (reference margin there "
                                 f"{margin:.3g}): {got['steps'][:first + 3]} vs {steps[:first + 3]}")
        print(f"     steps agree up to step {first}, where the reference margin is {margin:.3g}")
    if exact:
        # End to end: the reference's own pipeline from the samples, no stage seeded with
        # the recogniser's output, must give the same steps.
        sub_ref, _ = model.subsample(feats)
        steps_ref, _, _ = model.decode(model.encode(sub_ref))
        if got["steps"] != steps_ref:
            diff = [i for i, (a, b) in enumerate(zip(got["steps"], steps_ref)) if a != b]
            first = diff[0] if diff else min(len(steps_ref), len(got["steps"]))
            raise AssertionError(f"end to end, steps differ from step {first}: "
                                 f"{got['steps'][:first + 3]} vs {steps_ref[:first + 3]}")
    return got, steps


def main():
    # The program, possibly behind an emulator: everything after the script's name.
    asr_run = sys.argv[1:]
    failures = 0
    decoded = []  # (is blank, duration) of every step of the exact cases
    with tempfile.TemporaryDirectory() as tmp:
        hello = speech(tmp, "Hello world, this is a test of the speech recogniser.", "hello")
        short = hello[:320]
        rng = np.random.default_rng(5)
        noise = (0.1 * rng.standard_normal(16000 * 3)).astype(np.float32)
        cases = [
            ("f32", 1, hello, "hello", "portable", True),
            ("f32", 1, hello, "hello", "neon", True),
            ("f32", 2, noise, "noise", "portable", True),
            ("f32", 2, short, "short", "neon", True),
            ("q7b32", 3, hello, "hello", "portable", False),
            ("q7b32", 3, hello, "hello", "neon", False),
            ("mixed", 4, hello, "hello", "portable", False),
            ("mixed", 4, noise, "noise", "neon", False),
        ]
        for mode, seed, samples, name, backend, exact in cases:
            label = f"{mode} seed {seed} {name} on {backend}"
            try:
                got, steps = run_case(tmp, asr_run, mode, seed, samples, name, backend, exact)
                blank = model_blank(tmp, mode, seed)
                durations = sorted({s[1] for s in steps})
                print(f"ok   {label}: {len(steps)} steps, "
                      f"{sum(s[0] != blank for s in steps)} tokens, durations {durations}")
                if exact:
                    decoded.extend((s[0] == blank, s[1]) for s in steps)
            except Exception as e:  # report every case, then fail
                failures += 1
                print(f"FAIL {label}: {e}")
        # The exact cases only check the decoding rules if the decoding takes its branches:
        # blanks and tokens, and more than one duration.
        kinds = {b for b, _ in decoded}
        lengths = {d for _, d in decoded}
        if kinds != {True, False} or len(lengths) < 2:
            failures += 1
            print(f"FAIL the f32 bundles decode degenerately: blank/token {sorted(kinds)}, "
                  f"durations {sorted(lengths)}")
    return 1 if failures else 0


def model_blank(tmp, mode, seed):
    with open(os.path.join(tmp, f"{mode}-{seed}", "geometry.json")) as f:
        return json.load(f)["tokens"]


if __name__ == "__main__":
    sys.exit(main())
