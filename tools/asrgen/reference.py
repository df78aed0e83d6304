"""An independent NumPy model of the native recogniser, written from the architecture:
mel features, subsampling, conformer layers, the LSTM prediction network and the greedy
token-and-duration loop. Float32 wherever the recogniser computes in float32; the FFT is
NumPy's float64 rfft."""
import json
import os

import numpy as np

f32 = np.float32


class Bundle:
    def __init__(self, folder):
        with open(os.path.join(folder, "manifest.json")) as f:
            self.manifest = json.load(f)
        with open(os.path.join(folder, "geometry.json")) as f:
            self.g = json.load(f)
        self.parts = []
        for p in self.manifest["parts"]:
            with open(os.path.join(folder, p["file"]), "rb") as f:
                self.parts.append(f.read())

    def entry(self, name):
        return self.manifest["tensors"][name]

    def codes(self, name):
        """(values as float32 array, dtype, raw codes, scales) of a tensor."""
        e = self.entry(name)
        shape = e["shape"]
        n = int(np.prod(shape)) if shape else 1
        data = self.parts[e["part"]][e["offset"]:]
        if e["dtype"] == "f32":
            return np.frombuffer(data, dtype="<f4", count=n).reshape(shape).astype(f32)
        if e["dtype"] == "q7b32":
            codes = np.frombuffer(data, dtype=np.uint8, count=n).astype(np.int32)
            scales = np.frombuffer(data[n:], dtype="<f4", count=n // 32)
            vals = (codes - 64).astype(f32).reshape(-1, 32) * scales[:, None]
            return vals.reshape(shape).astype(f32)
        packed = np.frombuffer(data, dtype=np.uint8, count=n // 4).reshape(-1, 8)
        codes = np.zeros((packed.shape[0], 32), dtype=np.int32)
        for k in range(32):
            codes[:, k] = (packed[:, k % 8] >> (2 * (k // 8))) & 3
        scales = np.frombuffer(data[n // 4:], dtype="<f4", count=n // 128)
        vals = (codes - 1).astype(f32).reshape(-1, 128) * scales[:, None]
        return vals.reshape(shape).astype(f32)

    def dtype(self, name):
        return self.entry(name)["dtype"]


def quantize_rows(x, group):
    """Activation codes (int) and scales per group, rounding ties to even."""
    rows, cols = x.shape
    g = x.reshape(rows, cols // group, group)
    m = np.abs(g).max(axis=2)
    s = np.where(m == 0, f32(1.0), m / f32(127.0)).astype(f32)
    codes = np.clip(np.rint(g / s[..., None]), -127, 127)
    return codes, s


class Linear:
    def __init__(self, bundle, stem, bias=True, name=None):
        name = name or stem + ".weight"
        self.w = bundle.codes(name)
        self.dtype = bundle.dtype(name)
        self.b = bundle.codes(stem + ".bias") if bias else None
        if self.dtype != "f32":
            group = 32 if self.dtype == "q7b32" else 128
            e = bundle.entry(name)
            rows, cols = e["shape"]
            data = bundle.parts[e["part"]][e["offset"]:]
            n = rows * cols
            if self.dtype == "q7b32":
                scales = np.frombuffer(data[n:], dtype="<f4", count=n // 32)
            else:
                scales = np.frombuffer(data[n // 4:], dtype="<f4", count=n // 128)
            self.group = group
            self.scales = scales.reshape(rows, cols // group).astype(np.float64)
            # Integer weight values per group (value = code - zero).
            self.ints = (self.w.astype(np.float64).reshape(rows, cols // group, group) /
                         self.scales[..., None])
            self.ints = np.rint(self.ints)

    def __call__(self, x):
        x = np.asarray(x, dtype=f32)
        if self.dtype == "f32":
            y = (x.astype(np.float64) @ self.w.T.astype(np.float64))
        else:
            codes, s = quantize_rows(x, self.group)
            # sum over groups of wscale * ascale * (integer dot), in float64
            dots = np.einsum("rgk,ngk->rng", codes.astype(np.float64), self.ints)
            y = np.einsum("rng,ng,rg->rn", dots, self.scales, s.astype(np.float64))
        if self.b is not None:
            y = y + self.b.astype(np.float64)
        return y.astype(f32)


def sigmoid(x):
    x = np.asarray(x, dtype=np.float64)
    return (1.0 / (1.0 + np.exp(-x))).astype(f32)


def silu(x):
    return (np.asarray(x, dtype=np.float64) * sigmoid(x)).astype(f32)


def mel_features(bundle, samples):
    window = bundle.codes("features.window").astype(f32)
    filters = bundle.codes("features.mel").astype(f32)
    x = np.asarray(samples, dtype=f32)
    n = len(x)
    frames = n // 160
    buf = np.zeros(n + 512, dtype=f32)
    buf[256] = x[0]
    buf[257:256 + n] = x[1:] - f32(0.97) * x[:-1]
    idx = 160 * np.arange(frames)[:, None] + np.arange(512)[None, :]
    windowed = (buf[idx] * window[None, :]).astype(np.float64)
    spec = np.fft.rfft(windowed, axis=1)
    re = spec.real.astype(f32)
    im = spec.imag.astype(f32)
    power = (re * re + im * im).astype(f32)
    energy = (power.astype(np.float64) @ filters.T.astype(np.float64)).astype(f32)
    feats = np.log(energy + f32(2.0 ** -24)).astype(f32)
    mean = feats.astype(np.float64).mean(axis=0)
    var = ((feats.astype(np.float64) - mean) ** 2).sum(axis=0) / (frames - 1)
    dev = np.sqrt(var).astype(f32) + f32(1e-5)
    return ((feats - mean.astype(f32)) / dev).astype(f32)


def conv2d(x, weight, bias, out_rows, valid_rows, relu):
    """3x3 stride-2 convolution with one pixel of zero padding; x is height x width x ch
    (ch 1, or depthwise). Taps are summed in order 0..8 in float32, as the recogniser does."""
    height, width, ch = x.shape
    oc = weight.shape[1]
    ow = (width - 1) // 2 + 1
    pad = np.zeros((2 * out_rows + 2, 2 * ow + 2, ch), dtype=f32)
    pad[1:1 + height, 1:1 + width] = x
    out = np.broadcast_to(bias, (out_rows, ow, oc)).astype(f32).copy()
    for t in range(9):
        f, g = divmod(t, 3)
        patch = pad[f:f + 2 * out_rows:2, g:g + 2 * ow:2][:out_rows, :ow]
        out = (out + (weight[t][None, None, :] * patch).astype(f32)).astype(f32)
    if relu:
        out = np.maximum(out, f32(0))
    out[valid_rows:] = 0
    return out


def layer_norm(x, gamma, beta):
    x = x.astype(np.float64)
    mean = x.mean(axis=1, keepdims=True)
    var = ((x - mean) ** 2).mean(axis=1, keepdims=True)
    return (beta + gamma * ((x - mean) / np.sqrt(var + 1e-5))).astype(f32)


class Model:
    def __init__(self, bundle):
        self.b = bundle
        g = self.g = bundle.g
        s = "encoder.subsampling."
        self.conv_w = bundle.codes(s + "conv.weight").reshape(9, -1)
        self.conv_b = bundle.codes(s + "conv.bias")
        self.dw = [(bundle.codes(s + f"depthwise{i}.weight").reshape(9, -1),
                    bundle.codes(s + f"depthwise{i}.bias")) for i in (1, 2)]
        self.pw = [Linear(bundle, s + f"pointwise{i}") for i in (1, 2)]
        self.sub_out = Linear(bundle, s + "out")
        self.layers = []
        for layer in range(g["layers"]):
            p = f"encoder.layers.{layer}."
            L = {}
            for norm in ("ff1.norm", "attention.norm", "conv.norm", "ff2.norm", "norm"):
                L[norm] = (bundle.codes(p + norm + ".weight"), bundle.codes(p + norm + ".bias"))
            for lin in ("ff1.up", "ff1.down", "ff2.up", "ff2.down", "attention.qkv",
                        "attention.position", "attention.out", "conv.pointwise1",
                        "conv.pointwise2"):
                L[lin] = Linear(bundle, p + lin, bias=False)
            L["bias_u"] = bundle.codes(p + "attention.bias_u").reshape(-1)
            L["bias_v"] = bundle.codes(p + "attention.bias_v").reshape(-1)
            L["depthwise"] = bundle.codes(p + "conv.depthwise").reshape(g["kernel"], -1)
            L["depthwise_bias"] = bundle.codes(p + "conv.depthwise_bias")
            self.layers.append(L)
        self.joint_enc = Linear(bundle, "joint.encoder")
        self.joint_head = Linear(bundle, "joint.head")
        self.embedding = bundle.codes("decoder.embedding")
        self.lstm = [Linear(bundle, f"decoder.layers.{i}") for i in (0, 1)]
        self.projector = Linear(bundle, "decoder.projector")

    def subsample(self, feats):
        F = feats.shape[0]
        c = self.g["sub_channels"]
        x = conv2d(feats[:, :, None], self.conv_w, self.conv_b, F // 2 + 1, (F - 1) // 2 + 1, True)
        r2 = F // 4 + 1
        x = conv2d(x, *self.dw[0], r2, (F - 1) // 4 + 1, False)
        x = np.maximum(self.pw[0](x.reshape(-1, c)), f32(0)).reshape(r2, 32, c)
        r3, t = F // 8 + 1, (F - 1) // 8 + 1
        x = conv2d(x, *self.dw[1], r3, t, False)
        x = np.maximum(self.pw[1](x.reshape(-1, c)), f32(0)).reshape(r3, 16 * c)
        return self.sub_out(x)[:t], t

    def positions(self, t):
        w = self.g["width"]
        rel = np.arange(t - 1, -t, -1, dtype=np.float64)
        j = np.arange(w // 2)
        inv = 1.0 / np.power(10000.0, (2 * j) / w)
        angle = rel[:, None] * inv[None, :]
        table = np.zeros((2 * t - 1, w), dtype=f32)
        table[:, 0::2] = np.sin(angle)
        table[:, 1::2] = np.cos(angle)
        return table

    def attention(self, L, x, pos):
        t = x.shape[0]
        h, dh, w = self.g["heads"], self.g["head_width"], self.g["width"]
        qkv = L["attention.qkv"](x).astype(np.float64)
        q, k, v = qkv[:, :w], qkv[:, w:2 * w], qkv[:, 2 * w:]
        p = L["attention.position"](pos).astype(np.float64)
        out = np.zeros((t, w))
        idx = (t - 1) - np.arange(t)[:, None] + np.arange(t)[None, :]
        for head in range(h):
            sl = slice(head * dh, (head + 1) * dh)
            qu = q[:, sl] + L["bias_u"][sl]
            qv = q[:, sl] + L["bias_v"][sl]
            content = qu @ k[:, sl].T
            position = np.einsum("td,tjd->tj", qv, p[:, sl][idx])
            score = (content + position) / np.sqrt(dh)
            score -= score.max(axis=1, keepdims=True)
            e = np.exp(score)
            prob = e / e.sum(axis=1, keepdims=True)
            out[:, sl] = prob @ v[:, sl]
        return out.astype(f32)

    def conv_module(self, L, x):
        w, kernel = self.g["width"], self.g["kernel"]
        y = L["conv.pointwise1"](x).astype(np.float64)
        glu = y[:, :w] * sigmoid(y[:, w:])
        t = x.shape[0]
        pad = kernel // 2
        padded = np.zeros((t + 2 * pad, w))
        padded[pad:pad + t] = glu
        u = np.broadcast_to(L["depthwise_bias"].astype(np.float64), (t, w)).copy()
        for i in range(kernel):
            u += L["depthwise"][i] * padded[i:i + t]
        return L["conv.pointwise2"](silu(u))

    def encode(self, x):
        t = x.shape[0]
        pos = self.positions(t)
        for L in self.layers:
            h = layer_norm(x, *L["ff1.norm"])
            x = (x + L["ff1.down"](silu(L["ff1.up"](h)))).astype(f32)
            h = layer_norm(x, *L["attention.norm"])
            x = (x + L["attention.out"](self.attention(L, h, pos))).astype(f32)
            h = layer_norm(x, *L["conv.norm"])
            x = (x + self.conv_module(L, h)).astype(f32)
            h = layer_norm(x, *L["ff2.norm"])
            x = (x + L["ff2.down"](silu(L["ff2.up"](h)))).astype(f32)
            x = layer_norm(x, *L["norm"])
        return x

    def predict(self, token, state):
        p = self.g["predictor"]
        hidden, cell = state
        x = self.embedding[token]
        for i in (0, 1):
            gates = self.lstm[i](np.concatenate([x, hidden[i]])[None, :])[0].reshape(p, 4)
            gates = gates.astype(np.float64)
            c = sigmoid(gates[:, 0]) * np.tanh(gates[:, 2]) + cell[i] * sigmoid(gates[:, 1])
            cell[i] = c.astype(f32)
            hidden[i] = (sigmoid(gates[:, 3]) * np.tanh(cell[i])).astype(f32)
            x = hidden[i]
        return self.projector(hidden[1][None, :])[0]

    def decode(self, enc):
        """Steps and, per step, the smallest gap between the chosen logit and the runner-up
        (token and duration), so that a comparison can tell a rounding tie from a fault."""
        g = self.g
        blank = g["tokens"]
        t_count = enc.shape[0]
        joint = self.joint_enc(enc)
        p = g["predictor"]
        state = ([np.zeros(p, f32), np.zeros(p, f32)], [np.zeros(p, f32), np.zeros(p, f32)])
        pred = self.predict(blank, state)
        steps, margins = [], []
        t = i = 0
        while True:
            hid = np.maximum(joint[t] + pred, f32(0))
            logits = self.joint_head(hid[None, :])[0].astype(np.float64)
            tok_l, dur_l = logits[:blank + 1], logits[blank + 1:]
            token, d = int(np.argmax(tok_l)), int(np.argmax(dur_l))
            margins.append(min(gap(tok_l), gap(dur_l)))
            if d == 0 and token == blank:
                d = 1
            steps.append([token, d])
            if token != blank:
                pred = self.predict(token, state)
            t += d
            if t >= t_count:
                break
            i += 1
            if i >= 10 * t_count:
                break
        return steps, margins, joint


def gap(v):
    s = np.sort(v)
    return float(s[-1] - s[-2]) if len(s) > 1 else float("inf")
