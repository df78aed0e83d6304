"""Writes small pelko bundle folders with random weights for the recogniser's tests: the
whole recogniser, or only the subsampling and the conformer layers, in any weight format,
with or without the optional biases. Convolution kernels are one-dimensional f32 vectors (taps, then channels).

    tinybundle.py OUT_DIR [--dtype f32|q7b32|q4b32|t2b128|mixed] [--no-biases] [--seed N]
                  [--encoder-only]

A table takes the chosen format when its columns are whole blocks of it, else f32; `mixed`
cycles through the four formats table by table (every relative-position projection keeps
one format, as the encoder requires).
"""

import argparse
import json
import os
import subprocess
import sys

import numpy as np

import kernels_reference as ref

GEOMETRY = dict(width=128, layers=2, ff=256, heads=2, kernel=9, sub_channels=32, predictor=64,
                tokens=40)
FORMATS = ["f32", "q7b32", "q4b32", "t2b128"]
CODES = {"q7b32": 128, "q4b32": 16, "t2b128": 3}
SPREAD = {"q7b32": 37.0, "q4b32": 4.6, "t2b128": 0.8}  # code standard deviation, about


class Writer:
    def __init__(self, mode, biases, rng):
        self.blob = bytearray()
        self.tensors = {}
        self.mode = mode
        self.biases = biases
        self.rng = rng
        self.turn = 0

    def put(self, name, dtype, shape, data):
        while len(self.blob) % 64:
            self.blob.append(0)
        self.tensors[name] = {"dtype": dtype, "shape": list(shape), "part": 0,
                              "offset": len(self.blob)}
        self.blob += data

    def vector(self, name, n, mean=0.0, scale=0.1):
        v = (mean + scale * self.rng.standard_normal(n)).astype("<f4")
        self.put(name, "f32", [n], v.tobytes())

    def pick(self, cols, fixed=None):
        if fixed is not None:
            fmt = fixed
        elif self.mode == "mixed":
            fmt = FORMATS[self.turn % 4]
            self.turn += 1
        else:
            fmt = self.mode
        fid = ref.__dict__[fmt.upper()] if fmt != "f32" else ref.F32
        if fmt != "f32" and cols % ref.BLOCK[fid] != 0:
            return "f32", ref.F32
        return fmt, fid

    def table(self, name, rows, cols, bias=True, fixed=None, suffix=".weight"):
        fmt, fid = self.pick(cols, fixed)
        target = 1.0 / np.sqrt(cols)
        if fmt == "f32":
            w = (self.rng.standard_normal((rows, cols)) * target).astype("<f4")
            data = w.tobytes()
        else:
            n = rows * cols
            codes = self.rng.integers(0, CODES[fmt], size=n)
            scales = self.rng.uniform(0.5, 1.5, size=n // ref.BLOCK[fid]) * target / SPREAD[fmt]
            data = ref.pack(fid, codes, scales.astype(np.float32))
        self.put(name + suffix, fmt, [rows, cols], data)
        if bias and self.biases:
            self.vector(name + ".bias", rows)
        return fmt


def build(mode, biases, seed, g=GEOMETRY, positions=None, whole=False):
    rng = np.random.default_rng(seed)
    out = Writer(mode, biases, rng)
    w, c, k = g["width"], g["sub_channels"], g["kernel"]
    s = "encoder.subsampling."
    for i in (1, 2):
        out.vector(s + f"depthwise{i}.weight", 9 * c, 0.0, 0.3)
        out.vector(s + f"depthwise{i}.bias", c)
        out.table(s + f"pointwise{i}", c, c)
    out.vector(s + "conv.weight", 9 * c, 0.0, 0.3)
    out.vector(s + "conv.bias", c)
    out.table(s + "out", w, 16 * c)
    position = None
    for layer in range(g["layers"]):
        p = f"encoder.layers.{layer}."
        for ff in ("ff1", "attention", "conv", "ff2"):
            if ff in ("ff1", "ff2"):
                out.vector(p + ff + ".norm.weight", w, 1.0, 0.1)
                out.vector(p + ff + ".norm.bias", w)
                out.table(p + ff + ".up", g["ff"], w)
                out.table(p + ff + ".down", w, g["ff"])
            elif ff == "attention":
                out.vector(p + "attention.norm.weight", w, 1.0, 0.1)
                out.vector(p + "attention.norm.bias", w)
                out.table(p + "attention.qkv", 3 * w, w)
                if positions is not None:
                    position = positions[layer]
                position = out.table(p + "attention.position", w, w, fixed=position)
                out.vector(p + "attention.bias_u", w)
                out.vector(p + "attention.bias_v", w)
                out.table(p + "attention.out", w, w)
            else:
                out.vector(p + "conv.norm.weight", w, 1.0, 0.1)
                out.vector(p + "conv.norm.bias", w)
                out.table(p + "conv.pointwise1", 2 * w, w)
                out.vector(p + "conv.depthwise", k * w, 0.0, 0.3)
                out.vector(p + "conv.depthwise_bias", w)
                out.table(p + "conv.pointwise2", w, w)
        out.vector(p + "norm.weight", w, 1.0, 0.1)
        out.vector(p + "norm.bias", w)
    if whole:
        recogniser_tail(out, g)
    return out


def mel_filters():
    """A triangular mel filter bank, 128 x 257, with a few empty filters at the bottom."""
    def hz_to_mel(f):
        return 2595.0 * np.log10(1.0 + f / 700.0)

    def mel_to_hz(m):
        return 700.0 * (10 ** (m / 2595.0) - 1.0)

    freqs = np.arange(257) * 16000.0 / 512
    points = mel_to_hz(np.linspace(hz_to_mel(0.0), hz_to_mel(8000.0), 130))
    bank = np.zeros((128, 257))
    for j in range(128):
        lo, mid, hi = points[j], points[j + 1], points[j + 2]
        up = (freqs - lo) / max(mid - lo, 1e-9)
        down = (hi - freqs) / max(hi - mid, 1e-9)
        bank[j] = np.maximum(0.0, np.minimum(up, down)) * 2.0 / (hi - lo)
    return bank.astype(np.float32)


def recogniser_tail(out, g):
    """The front end, speech head, prediction and joint networks."""
    w, p, tokens = g["width"], g["predictor"], g["tokens"]
    n = np.arange(512)
    window = (0.5 - 0.5 * np.cos(2 * np.pi * n / 512)).astype("<f4")
    out.put("features.window", "f32", [512], window.tobytes())
    out.put("features.mel", "f32", [128, 257], mel_filters().astype("<f4").tobytes())
    for name, rows, cols in (("speech.projection", 128, w), ("speech.context", 128, p),
                             ("speech.out", 1, 128)):
        out.table(name, rows, cols, bias=False)
        out.vector(name + ".bias", rows)
    out.table("decoder.embedding", tokens + 1, p, bias=False, suffix="")
    for i in (0, 1):
        out.table(f"decoder.layers.{i}", 4 * p, 2 * p)
    out.table("decoder.projector", p, p)
    out.table("joint.encoder", p, w)
    logits = tokens + 6
    out.table("joint.head", logits, p, bias=False)
    # Biases that make blanks and tokens alternate and the durations vary with the frame.
    bias = (0.1 * out.rng.standard_normal(logits)).astype(np.float32)
    bias[tokens] += 0.5
    bias[tokens + 1:] += np.array([0.5, 0.5, 0.5, 0.5, 0.4], np.float32)
    out.put("joint.head.bias", "f32", [logits], bias.astype("<f4").tobytes())


def b3(path):
    return subprocess.run(["b3sum", "--no-names", path], check=True, capture_output=True,
                          text=True).stdout.strip()


def write(folder, mode="f32", biases=True, seed=1, geometry=GEOMETRY, positions=None,
          edit=None, whole=False, vocabulary=None):
    """positions: the format of each layer's relative-position projection; edit: a function
    given the tensor table before the manifest is written; whole: the whole recogniser, not
    only its encoder; vocabulary: the text of vocabulary.json instead of the generated one."""
    os.makedirs(folder, exist_ok=True)
    out = build(mode, biases, seed, geometry, positions, whole)
    if edit:
        edit(out.tensors)
    with open(os.path.join(folder, "model.bin"), "wb") as f:
        f.write(out.blob)
    files = ["model.bin"]
    if whole:
        vocab = [f"\u2581w{i}" if i % 3 == 0 else (f"p{i}" if i % 7 else ",")
                 for i in range(geometry["tokens"])]
        with open(os.path.join(folder, "vocabulary.json"), "w") as f:
            if vocabulary is None:
                json.dump(vocab, f)
            else:
                f.write(vocabulary)
        files.append("vocabulary.json")
    parts = []
    for name in files:
        path = os.path.join(folder, name)
        parts.append({"file": name, "bytes": os.path.getsize(path), "blake3": b3(path)})
    manifest = {"format": 1,
                "model": {"repo": "vorn/pelko-tiny", "revision": str(seed), "profile": mode},
                "parts": parts, "tensors": out.tensors}
    with open(os.path.join(folder, "manifest.json"), "w") as f:
        json.dump(manifest, f, indent=1)
    with open(os.path.join(folder, "geometry.json"), "w") as f:
        json.dump(geometry, f)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--dtype", choices=FORMATS + ["mixed"], default="f32")
    ap.add_argument("--no-biases", action="store_true")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--encoder-only", action="store_true")
    a = ap.parse_args()
    write(a.out, a.dtype, not a.no_biases, a.seed, whole=not a.encoder_only)


if __name__ == "__main__":
    sys.exit(main())
