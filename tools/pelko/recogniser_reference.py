"""Reference of the pelko recogniser's front end, decoder and vocabulary in NumPy and
plain Python, from a bundle folder read here.

The front end uses numpy.fft and float32 logarithms; the decoder runs float32 operation by
operation with NumPy's tanh (the engine uses the C library's tanhf, so logits agree within
a tolerance and the decisions exactly when their margins are clear).
"""

import json
import os
import unicodedata

import numpy as np

import encoder_reference as enc
import kernels_reference as ref

f32 = np.float32
MARK = "\u2581"


def bits(b):
    return np.array([b], dtype=np.uint32).view(f32)[0]


def features(bundle, samples):
    window = bundle.vector("features.window")
    fmt, shape, data = bundle.raw("features.mel")
    mel = ref.dequantize(fmt, data, 128, 257)
    x = np.asarray(samples, dtype=f32)
    n = len(x)
    frames = n // 160
    pre = np.empty(n, dtype=f32)
    pre[0] = x[0]
    pre[1:] = x[1:] - bits(0x3F7851EC) * x[:-1]
    padded = np.concatenate([np.zeros(256, f32), pre, np.zeros(256, f32)])
    out = np.zeros((frames, 128), dtype=f32)
    for f in range(frames):
        bins = np.fft.rfft(padded[f * 160:f * 160 + 512].astype(np.float64) * window)
        power = (bins.real ** 2 + bins.imag ** 2).astype(f32)
        for m in range(128):
            nz = np.nonzero(mel[m])[0]
            if len(nz) == 0:
                out[f, m] = bits(0xC1851592)
                continue
            s = f32(0.0)
            for k in range(nz[0], nz[-1] + 1):
                s = f32(s + f32(mel[m, k] * power[k]))
            out[f, m] = np.log(f32(s + bits(0x33800000)))
    mean = out.astype(np.float64).mean(axis=0)
    var = ((out.astype(np.float64) - mean) ** 2).sum(axis=0) / (frames - 1)
    dev = (np.sqrt(var).astype(f32) + bits(0x3727C5AC)).astype(f32)
    return ((out - mean.astype(f32)) / dev).astype(f32)


def sigmoid(x):
    with np.errstate(all="ignore"):
        y = -np.asarray(x, dtype=f32)
        y = np.where(y < f32(-87.0), f32(-87.0), y)
        y = np.where(y > f32(88.0), f32(88.0), y).astype(f32)
        return (f32(1.0) / (f32(1.0) + ref.clamped_exp(y))).astype(f32)


def first_max(v):
    best = 0
    for i in range(1, len(v)):
        if v[i] > v[best]:
            best = i
    return best


class Decoder:
    def __init__(self, bundle, predictor, tokens):
        self.p, self.tokens = predictor, tokens
        fmt, _, data = bundle.raw("decoder.embedding")
        self.embedding = ref.dequantize(fmt, data, tokens + 1, predictor)
        self.layers = [enc.Linear(bundle, f"decoder.layers.{i}") for i in (0, 1)]
        self.projector = enc.Linear(bundle, "decoder.projector")
        self.head = enc.Linear(bundle, "joint.head")

    def predict(self, token, hidden, cell):
        p = self.p
        x = self.embedding[token]
        for j in range(2):
            gates = self.layers[j](np.concatenate([x, hidden[j]]))[0].reshape(p, 4)
            i, f, g, o = sigmoid(gates[:, 0]), sigmoid(gates[:, 1]), np.tanh(gates[:, 2]), \
                sigmoid(gates[:, 3])
            cell[j] = (f * cell[j] + i * g).astype(f32)
            hidden[j] = (o * np.tanh(cell[j])).astype(f32)
            x = hidden[j]
        return self.projector(x)[0]

    def decode(self, joint_rows):
        """Steps (token, duration) and the logits of every step."""
        z = len(joint_rows)
        hidden = [np.zeros(self.p, f32), np.zeros(self.p, f32)]
        cell = [np.zeros(self.p, f32), np.zeros(self.p, f32)]
        blank = self.tokens
        prediction = self.predict(blank, hidden, cell)
        steps, logits = [], []
        t = k = 0
        while z > 0:
            v = (joint_rows[t] + prediction).astype(f32)
            x = np.where(v > 0, v, f32(0.0)).astype(f32)
            out = self.head(x)[0]
            logits.append(out)
            token = first_max(out[:blank + 1])
            index = first_max(out[blank + 1:])
            duration = 1 if token == blank and index == 0 else index
            steps.append((token, duration))
            if token != blank:
                prediction = self.predict(token, hidden, cell)
            t += duration
            k += 1
            if not (t < z and k < 10 * z):
                break
        return steps, np.array(logits, dtype=f32)


def punctuation_like(ch):
    if ch in "$<>|\u00a3\u20ac" or ch.isspace():
        return False
    cat = unicodedata.category(ch)
    return not (cat.startswith("L") or cat in ("Nd", "Nl", "No", "Mc"))


class Vocabulary:
    def __init__(self, pieces):
        self.pieces = pieces

    @staticmethod
    def load(folder):
        with open(os.path.join(folder, "vocabulary.json"), encoding="utf-8") as f:
            return Vocabulary(json.load(f))

    def piece(self, i):
        return self.pieces[i] if i < len(self.pieces) else None

    def decode(self, ids):
        kept = [self.piece(i) for i in ids if self.piece(i) is not None]
        return "".join(p.replace(MARK, "" if n == 0 else " ") for n, p in enumerate(kept))

    def words(self, steps):
        words, open_ids = [], []
        start = end = 0.0
        b = 0

        def close():
            text = self.decode(open_ids).strip()
            if text:
                words.append([text, start, end])
            open_ids.clear()

        for token, duration in steps:
            c = (b + duration) % 2**32
            p = self.piece(token)
            if p is not None:
                if len(p.encode()) > 2 and p.startswith(MARK):
                    close()
                alone = self.decode([token])
                t = alone.strip()
                if t and all(punctuation_like(ch) for ch in t):
                    if open_ids:
                        open_ids.append(token)
                        end = c * 0.08
                    elif words:
                        words[-1][0] += alone
                        words[-1][2] = c * 0.08
                else:
                    if not open_ids:
                        start = b * 0.08
                    open_ids.append(token)
                    end = c * 0.08
            b = c
        close()
        return [tuple(w) for w in words]
