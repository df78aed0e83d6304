#!/usr/bin/python3
"""Writes speech bundles with random weights for the recognisers' tests and benchmarks.

    asrgen.py OUT_DIR [--geometry tiny|full] [--dtype f32|q7b32|q4b32|t2b128|mixed|mixed4]
              [--encoder-biases] [--seed N]

The folder gets manifest.json, one weight part, vocabulary.json and geometry.json (the
sizes the weights were made for). Quantized formats are used for every prepared weight
whose columns are whole groups; the rest stay f32. Convolution kernels are one-dimensional
(taps, then channels). Both recognisers open the f32, q7b32, t2b128 and mixed bundles;
q4b32, mixed4 (which also uses q4b32) and the encoder's optional biases are for the pelko
recogniser only. The full geometry is meant only for benchmarks (about 600 million
weights).
"""
import argparse
import json
import os
import subprocess
import sys

import numpy as np

TINY = dict(width=64, layers=2, ff=128, heads=2, head_width=32, kernel=9, sub_channels=16,
            joint=32, predictor=32, tokens=30, durations=5)
FULL = dict(width=1024, layers=24, ff=4096, heads=8, head_width=128, kernel=9, sub_channels=256,
            joint=640, predictor=640, tokens=8192, durations=5)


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


def quantize_q7(w):
    rows, cols = w.shape
    g = w.reshape(rows, cols // 32, 32)
    scale = np.abs(g).max(axis=2) / 63.0
    scale[scale == 0] = 1.0
    codes = np.clip(np.rint(g / scale[..., None]), -64, 63).astype(np.int32) + 64
    return codes.astype(np.uint8).tobytes() + scale.astype(np.float32).tobytes()


def quantize_q4(w):
    rows, cols = w.shape
    g = w.reshape(rows, cols // 32, 32)
    scale = np.abs(g).max(axis=2) / 7.0
    scale[scale == 0] = 1.0
    codes = (np.clip(np.rint(g / scale[..., None]), -8, 7).astype(np.int32) + 8).reshape(-1, 32)
    packed = (codes[:, :16] | (codes[:, 16:] << 4)).astype(np.uint8)
    return packed.tobytes() + scale.astype(np.float32).tobytes()


def quantize_t2(w):
    rows, cols = w.shape
    g = w.reshape(rows, cols // 128, 128)
    scale = np.abs(g).mean(axis=2).astype(np.float32)
    scale[scale == 0] = 1.0
    codes = (np.clip(np.rint(g / scale[..., None]), -1, 2).astype(np.int32) + 1).reshape(-1, 32)
    packed = np.zeros((codes.shape[0], 8), dtype=np.uint8)
    for k in range(32):
        packed[:, k % 8] |= (codes[:, k] << (2 * (k // 8))).astype(np.uint8)
    return packed.tobytes() + scale.astype(np.float32).tobytes()


class Writer:
    def __init__(self, dtype_mode):
        self.blob = bytearray()
        self.tensors = {}
        self.mode = dtype_mode

    def add(self, name, array, dtype="f32"):
        while len(self.blob) % 64:
            self.blob.append(0)
        offset = len(self.blob)
        if dtype == "f32":
            data = np.ascontiguousarray(array, dtype=np.float32).tobytes()
        elif dtype == "q7b32":
            data = quantize_q7(array)
        elif dtype == "q4b32":
            data = quantize_q4(array)
        else:
            data = quantize_t2(array)
        self.blob += data
        self.tensors[name] = {"dtype": dtype, "shape": list(array.shape), "part": 0,
                              "offset": offset}

    def weight(self, name, rows, cols, rng, scale=None, centred=False):
        w = rng.standard_normal((rows, cols)).astype(np.float32)
        if centred:
            w -= w.mean(axis=1, keepdims=True)
        w *= np.float32(scale if scale is not None else 1.0 / np.sqrt(cols))
        dtype = "f32"
        if self.mode in ("t2b128", "mixed", "mixed4") and cols % 128 == 0:
            dtype = "t2b128"
        elif self.mode == "q4b32" and cols % 32 == 0:
            dtype = "q4b32"
        elif self.mode == "mixed4" and cols % 32 == 0:
            dtype = "q4b32" if rows % 64 == 0 else "q7b32"
        elif self.mode in ("q7b32", "mixed", "t2b128") and cols % 32 == 0:
            dtype = "q7b32"
        self.add(name, w, dtype)


def build(geometry, mode, seed, encoder_biases=False):
    rng = np.random.default_rng(seed)
    g = geometry
    w, c, j, p = g["width"], g["sub_channels"], g["joint"], g["predictor"]
    out = Writer(mode)

    def vec(name, n, mean=0.0, scale=0.1):
        out.add(name, (mean + scale * rng.standard_normal(n)).astype(np.float32))

    n = np.arange(512)
    out.add("features.window", (0.5 - 0.5 * np.cos(2 * np.pi * n / 512)).astype(np.float32))
    out.add("features.mel", mel_filters())
    s = "encoder.subsampling."
    out.add(s + "conv.weight", (0.3 * rng.standard_normal(9 * c)).astype(np.float32))
    vec(s + "conv.bias", c)
    for i in (1, 2):
        out.add(s + f"depthwise{i}.weight", (0.3 * rng.standard_normal(9 * c)).astype(np.float32))
        vec(s + f"depthwise{i}.bias", c)
        out.weight(s + f"pointwise{i}.weight", c, c, rng)
        vec(s + f"pointwise{i}.bias", c)
    out.weight(s + "out.weight", w, 16 * c, rng)
    vec(s + "out.bias", w)
    for layer in range(g["layers"]):
        pre = f"encoder.layers.{layer}."
        for norm in ("ff1.norm", "attention.norm", "conv.norm", "ff2.norm", "norm"):
            vec(pre + norm + ".weight", w, 1.0, 0.1)
            vec(pre + norm + ".bias", w)
        out.weight(pre + "ff1.up.weight", g["ff"], w, rng)
        out.weight(pre + "ff1.down.weight", w, g["ff"], rng)
        out.weight(pre + "ff2.up.weight", g["ff"], w, rng)
        out.weight(pre + "ff2.down.weight", w, g["ff"], rng)
        out.weight(pre + "attention.qkv.weight", 3 * w, w, rng)
        out.weight(pre + "attention.position.weight", w, w, rng)
        out.weight(pre + "attention.out.weight", w, w, rng)
        out.weight(pre + "conv.pointwise1.weight", 2 * w, w, rng)
        out.weight(pre + "conv.pointwise2.weight", w, w, rng)
        vec(pre + "attention.bias_u", w)
        vec(pre + "attention.bias_v", w)
        out.add(pre + "conv.depthwise",
                (0.3 * rng.standard_normal(g["kernel"] * w)).astype(np.float32))
        vec(pre + "conv.depthwise_bias", w)
        if encoder_biases:
            for name, n in (("ff1.up", g["ff"]), ("ff1.down", w), ("ff2.up", g["ff"]),
                            ("ff2.down", w), ("attention.qkv", 3 * w),
                            ("attention.position", w), ("attention.out", w),
                            ("conv.pointwise1", 2 * w), ("conv.pointwise2", w)):
                vec(pre + name + ".bias", n)
    for name, rows, cols in (("speech.projection", 128, w), ("speech.context", 128, p),
                             ("speech.out", 1, 128)):
        out.weight(name + ".weight", rows, cols, rng)
        vec(name + ".bias", rows)
    logits = g["tokens"] + 1 + g["durations"]
    # A strong joint encoder lets the frames, not the constant parts, pick the tokens.
    out.weight("joint.encoder.weight", j, w, rng, scale=3.0 / np.sqrt(w))
    vec("joint.encoder.bias", j)
    out.weight("joint.head.weight", logits, j, rng, scale=0.3 / np.sqrt(j), centred=True)
    # The head's rows are centred, so the hidden units (never negative after the ReLU) add
    # no constant to any logit, and kept small beside these biases: blanks and tokens then
    # alternate and the durations vary with the frame, as in a trained model, so the
    # decoding loop moves through the frames instead of emitting tokens in place.
    head_bias = (0.1 * rng.standard_normal(logits)).astype(np.float32)
    head_bias[g["tokens"]] += 1.2
    head_bias[g["tokens"] + 1:] += np.array([0.5, 0.5, 0.5, 0.5, 0.4][:g["durations"]], np.float32)
    out.add("joint.head.bias", head_bias)
    out.weight("decoder.embedding", g["tokens"] + 1, p, rng, scale=1.0)
    for i in (0, 1):
        out.weight(f"decoder.layers.{i}.weight", 4 * p, 2 * p, rng)
        vec(f"decoder.layers.{i}.bias", 4 * p)
    out.weight("decoder.projector.weight", j, p, rng)
    vec("decoder.projector.bias", j)
    return out


def b3(path):
    return subprocess.run(["b3sum", "--no-names", path], check=True, capture_output=True,
                          text=True).stdout.strip()


def write_bundle(folder, geometry, mode, seed, encoder_biases=False):
    os.makedirs(folder, exist_ok=True)
    out = build(geometry, mode, seed, encoder_biases)
    with open(os.path.join(folder, "model.bin"), "wb") as f:
        f.write(out.blob)
    vocab = [f"\u2581w{i}" if i % 3 == 0 else f"p{i}" for i in range(geometry["tokens"])]
    with open(os.path.join(folder, "vocabulary.json"), "w") as f:
        json.dump(vocab, f)
    parts = []
    for name in ("model.bin", "vocabulary.json"):
        path = os.path.join(folder, name)
        parts.append({"file": name, "bytes": os.path.getsize(path), "blake3": b3(path)})
    manifest = {"format": 1,
                "model": {"repo": "vorn/asrgen", "revision": str(seed), "profile": mode},
                "parts": parts, "tensors": out.tensors}
    with open(os.path.join(folder, "manifest.json"), "w") as f:
        json.dump(manifest, f, indent=1)
    with open(os.path.join(folder, "geometry.json"), "w") as f:
        json.dump(geometry, f)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--geometry", choices=("tiny", "full"), default="tiny")
    ap.add_argument("--dtype", choices=("f32", "q7b32", "q4b32", "t2b128", "mixed", "mixed4"),
                    default="f32")
    ap.add_argument("--encoder-biases", action="store_true")
    ap.add_argument("--seed", type=int, default=1)
    a = ap.parse_args()
    write_bundle(a.out, TINY if a.geometry == "tiny" else FULL, a.dtype, a.seed,
                 a.encoder_biases)


if __name__ == "__main__":
    sys.exit(main())
