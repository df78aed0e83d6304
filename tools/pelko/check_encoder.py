"""Runs the engine's encoder stage (subsampling and conformer layers) on small random
bundles of every weight format and compares the subsampled rows and the encoder output with
the NumPy reference bit for bit, for teams of 1, 2, 3 and 8 members. The relative-position
encodings come from the C library in the engine and from NumPy here; they are compared
within a tolerance, and the reference then runs on the engine's own encodings.

usage: check_encoder.py [EMULATOR] PROBE ISA
"""

import os
import struct
import subprocess
import sys
import tempfile

import numpy as np

import encoder_reference as enc
import tinybundle

f32 = np.float32


def same_bits(a, b):
    a = np.asarray(a, dtype=f32)
    b = np.asarray(b, dtype=f32)
    return a.shape == b.shape and bool(np.all((a.view(np.uint32) == b.view(np.uint32)) |
                                              (np.isnan(a) & np.isnan(b))))


def run_probe(probe, folder, isa, members, features, width):
    r = subprocess.run([*probe, folder, isa, str(members)], input=features.astype("<f4").tobytes(),
                       capture_output=True, check=False)
    if r.returncode == 77:
        return None
    if r.returncode != 0:
        raise AssertionError(f"probe failed ({r.returncode}): {r.stderr.decode()}")
    total, valid = struct.unpack("<2Q", r.stdout[:16])
    body = np.frombuffer(r.stdout[16:], dtype="<f4")
    sub = body[:total * width].reshape(total, width)
    out = body[total * width:(total + valid) * width].reshape(valid, width)
    codes = body[(total + valid) * width:].reshape(2 * valid - 1, width)
    return total, valid, sub, out, codes


def loading_errors(probe):
    """The encoder's and the subsampling's refusals, as the probe reports them."""
    g = tinybundle.GEOMETRY

    def drop(name):
        return lambda t: t.pop(name)

    def flat_to_square(name):
        def edit(t):
            t[name]["shape"] = [9, t[name]["shape"][0] // 9]
        return edit

    cases = [
        (dict(geometry=dict(g, heads=3)), "format: encoder: a width of 128 in 3 heads"),
        (dict(mode="f32", positions=["f32", "q7b32"]),
         "format: encoder: relative-position projections of different formats"),
        (dict(mode="q7b32", positions=["q7b32", "q4b32"]),
         "format: encoder: relative-position projections of different formats"),
        (dict(edit=drop("encoder.layers.1.conv.depthwise")),
         "format: missing tensor encoder.layers.1.conv.depthwise"),
        (dict(edit=flat_to_square("encoder.subsampling.conv.weight")),
         "format: a F32 tensor of shape [9, 32]: an f32 vector expected"),
    ]
    failures = 0
    with tempfile.TemporaryDirectory() as tmp:
        for n, (kw, want) in enumerate(cases):
            folder = os.path.join(tmp, f"e{n}")
            tinybundle.write(folder, **kw)
            r = subprocess.run([*probe, folder, "portable", "1"], input=b"\0" * 512,
                               capture_output=True, check=False)
            got = r.stderr.decode().strip()
            if r.returncode != 1 or got != "encoder_probe: " + want:
                print(f"FAIL loading case {n}: {r.returncode} {got!r}, want {want!r}")
                failures += 1
    return failures


def main():
    probe, isa = sys.argv[1:-1], sys.argv[-1]
    rng = np.random.default_rng(31)
    g = tinybundle.GEOMETRY
    w = g["width"]
    failures = loading_errors(probe) if isa == "portable" else 0
    checked = 0
    # (weight format, biases, feature frames): 1 frame gives one encoder frame, 12 reads the
    # padding frame of a stage, 100 gives 13 frames (blocks of four and one).
    cases = [("f32", True, 100), ("f32", False, 12), ("f32", True, 1), ("q7b32", True, 100),
             ("q4b32", True, 100), ("t2b128", True, 100), ("mixed", True, 37),
             ("q7b32", False, 5)]
    with tempfile.TemporaryDirectory() as tmp:
        for n, (fmt, biases, frames) in enumerate(cases):
            folder = os.path.join(tmp, f"b{n}")
            tinybundle.write(folder, fmt, biases, seed=100 + n)
            features = (rng.standard_normal(frames * 128) * 2.0).astype(f32)
            bundle = enc.Bundle(folder)
            sub = enc.Subsampling(bundle, g["sub_channels"], w)
            want_sub, total, valid = sub.forward(features)
            first = None
            for members in (1, 2, 3, 8):
                got = run_probe(probe, folder, isa, members, features, w)
                if got is None:
                    print(f"SKIP: no {isa} here")
                    return 0
                label = f"{fmt} biases={biases} frames={frames} members={members}"
                checked += 1
                if (got[0], got[1]) != (total, valid):
                    print(f"FAIL {label}: frames {got[:2]} != {(total, valid)}")
                    failures += 1
                    continue
                if not same_bits(got[2], want_sub):
                    bad = np.argwhere(got[2].view(np.uint32) != want_sub.view(np.uint32))
                    print(f"FAIL {label}: subsampled rows differ at {bad[:3].tolist()}")
                    failures += 1
                    continue
                if first is None:
                    codes = got[4]
                    want_codes = enc.encodings(valid, w)
                    if not np.allclose(codes, want_codes, rtol=0, atol=2e-6):
                        print(f"FAIL {label}: encodings off by {np.abs(codes - want_codes).max()}")
                        failures += 1
                    model = enc.Encoder(bundle, w, g["layers"], g["heads"], g["ff"], g["kernel"])
                    want = model.forward(want_sub[:valid], codes)
                    first = got[3]
                    if not same_bits(got[3], want):
                        bad = np.argwhere(got[3].view(np.uint32) != want.view(np.uint32))
                        err = np.abs(got[3] - want).max()
                        print(f"FAIL {label}: encoder output differs at {len(bad)} values "
                              f"(first {bad[:3].tolist()}, largest {err:.3g})")
                        failures += 1
                elif not same_bits(got[3], first):
                    print(f"FAIL {label}: encoder output differs from one member's")
                    failures += 1
    print(f"{checked - failures} of {checked} encoder-stage runs exact on {isa}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
