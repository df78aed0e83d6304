"""Reference of the pelko encoder stage in NumPy: the convolutional subsampling and the
conformer layers, float32 operation by operation in the stated order, on a bundle folder
read here from its manifest.

Every value is computed over the whole segment at once; the members' shares, chunks and
tiles of the engine change who computes a value, never how, so they do not appear here.
"""

import json
import os

import numpy as np

import kernels_reference as ref

f32 = np.float32
DTYPES = {"f32": ref.F32, "q7b32": ref.Q7B32, "q4b32": ref.Q4B32, "t2b128": ref.T2B128}


class Bundle:
    def __init__(self, folder):
        with open(os.path.join(folder, "manifest.json")) as f:
            self.manifest = json.load(f)
        self.parts = []
        for p in self.manifest["parts"]:
            with open(os.path.join(folder, p["file"]), "rb") as f:
                self.parts.append(f.read())

    def has(self, name):
        return name in self.manifest["tensors"]

    def raw(self, name):
        e = self.manifest["tensors"][name]
        fmt = DTYPES[e["dtype"]]
        n = int(np.prod(e["shape"]))
        data = self.parts[e["part"]][e["offset"]:e["offset"] + ref.byte_size(fmt, n)]
        return fmt, e["shape"], data

    def vector(self, name):
        fmt, shape, data = self.raw(name)
        assert fmt == ref.F32 and len(shape) == 1, name
        return np.frombuffer(data, dtype="<f4").astype(f32)


class Linear:
    def __init__(self, bundle, name):
        self.fmt, shape, self.data = bundle.raw(name + ".weight")
        self.outputs, self.inputs = shape
        self.bias = bundle.vector(name + ".bias") if bundle.has(name + ".bias") else None

    def __call__(self, x):
        """(rows, inputs) -> (rows, outputs): the product plus the bias (plus 0.0 without)."""
        x = np.asarray(x, dtype=f32).reshape(-1, self.inputs)
        v, _ = ref.product(self.fmt, self.data, self.outputs, self.inputs, x.reshape(-1),
                           x.shape[0], 0, self.outputs)
        b = self.bias if self.bias is not None else np.zeros(self.outputs, dtype=f32)
        return (v + b[None, :]).astype(f32)


def relu(x):
    return np.where(x > 0, x, f32(0.0)).astype(f32)


def out_length(n, kernel, stride):
    return (n - kernel % 2) // stride + 1


class Subsampling:
    MEL, KERNEL, STRIDE, STAGES = 128, 3, 2, 3

    def __init__(self, bundle, channels, width, prefix="encoder.subsampling"):
        self.c = channels
        self.width = width
        k = self.KERNEL
        self.conv = (bundle.vector(prefix + ".conv.weight").reshape(k * k, channels),
                     bundle.vector(prefix + ".conv.bias"))
        self.stages = []
        for i in range(1, self.STAGES):
            dw = (bundle.vector(f"{prefix}.depthwise{i}.weight").reshape(k * k, channels),
                  bundle.vector(f"{prefix}.depthwise{i}.bias"))
            self.stages.append((dw, Linear(bundle, f"{prefix}.pointwise{i}")))
        self.out = Linear(bundle, prefix + ".out")

    def frames(self, n):
        total, valid = [], []
        a, b = n + 1, n
        for _ in range(self.STAGES):
            a, b = out_length(a, self.KERNEL, self.STRIDE), out_length(b, self.KERNEL, self.STRIDE)
            total.append(a)
            valid.append(b)
        return total, valid

    def convolve(self, kernel, x, frames, valid):
        """x: (input frames, Fin, Cin); returns (frames, Fout, C): bias, then the taps in
        order, each product rounded then added; taps outside the input are skipped and the
        frames from `valid` on stay zero."""
        w, bias = kernel
        k, s, p = self.KERNEL, self.STRIDE, self.KERNEL // 2
        n_in, fin, cin = x.shape
        fout = out_length(fin, k, s)
        out = np.broadcast_to(bias, (frames, fout, self.c)).astype(f32).copy()
        t = np.arange(frames)[:, None]
        d = np.arange(fout)[None, :]
        with np.errstate(all="ignore"):
            for dt in range(k):
                for df in range(k):
                    ti = t * s + dt - p
                    fi = d * s + df - p
                    ok = (ti >= 0) & (ti < n_in) & (fi >= 0) & (fi < fin)
                    xv = x[np.clip(ti, 0, n_in - 1), np.clip(fi, 0, fin - 1)]
                    prod = (w[dt * k + df] * xv).astype(f32)  # Cin 1 broadcasts over C
                    out = np.where(ok[..., None], out + prod, out).astype(f32)
        out[valid:] = 0
        return out

    def forward(self, features):
        """The subsampled rows (total, width) and the frame counts."""
        n = len(features) // self.MEL
        x = np.asarray(features[:n * self.MEL], dtype=f32).reshape(n, self.MEL, 1)
        total, valid = self.frames(n)
        x = relu(self.convolve(self.conv, x, total[0], valid[0]))
        for j, (dw, pw) in enumerate(self.stages, start=1):
            y = self.convolve(dw, x, total[j], valid[j])
            shape = y.shape
            x = relu(pw(y.reshape(-1, self.c)).reshape(shape))
        rows = x.reshape(total[-1], -1)  # frequency-major, channels innermost
        return self.out(rows), total[-1], valid[-1]


def layer_norm(x, weight, bias, eps):
    t, w = x.shape
    s = np.full(t, -0.0, dtype=f32)
    for k in range(w):
        s = s + x[:, k]
    mean = s / f32(w)
    sq = np.full(t, -0.0, dtype=f32)
    for k in range(w):
        d = x[:, k] - mean
        sq = sq + d * d
    var = sq / f32(w)
    rstd = f32(1.0) / np.sqrt(f32(eps) + var)
    return (bias[None, :] + weight[None, :] * ((x - mean[:, None]) * rstd[:, None])).astype(f32)


def softmax_rows(s):
    t = s.shape[-1]
    m = np.full(s.shape[:-1], -np.inf, dtype=f32)
    for j in range(t):
        m = np.where(s[..., j] > m, s[..., j], m)  # NaN never wins
    with np.errstate(all="ignore"):
        u = s - m[..., None]
        u = np.where(u < f32(-87.0), f32(-87.0), u)
        u = np.where(u > f32(88.0), f32(88.0), u).astype(f32)
        e = ref.clamped_exp(u)
        total = np.zeros(s.shape[:-1], dtype=f32)
        for j in range(t):
            total = total + e[..., j]
        return (e / total[..., None]).astype(f32)


class Encoder:
    def __init__(self, bundle, width, layers, heads, ff, kernel, eps=1e-5, prefix="encoder"):
        self.w, self.heads, self.kernel, self.eps = width, heads, kernel, f32(eps)
        self.layers = []
        for i in range(layers):
            p = f"{prefix}.layers.{i}."
            L = {}
            for norm in ("ff1.norm", "attention.norm", "conv.norm", "ff2.norm", "norm"):
                L[norm] = (bundle.vector(p + norm + ".weight"), bundle.vector(p + norm + ".bias"))
            for lin in ("ff1.up", "ff1.down", "ff2.up", "ff2.down", "attention.qkv",
                        "attention.position", "attention.out", "conv.pointwise1",
                        "conv.pointwise2"):
                L[lin] = Linear(bundle, p + lin)
            for vec in ("attention.bias_u", "attention.bias_v", "conv.depthwise",
                        "conv.depthwise_bias"):
                L[vec] = bundle.vector(p + vec)
            self.layers.append(L)

    def norm(self, L, name, x):
        return layer_norm(x, L[name][0], L[name][1], self.eps)

    def feed_forward(self, L, name, x):
        h = ref.silu(L[name + ".up"](self.norm(L, name + ".norm", x)))
        return (L[name + ".down"](h) + x).astype(f32)

    def attention(self, L, x, positions):
        t, w = x.shape
        dh = w // self.heads
        qkv = L["attention.qkv"](self.norm(L, "attention.norm", x))
        pos = L["attention.position"](positions)  # row p: relative position t - 1 - p
        scale = f32(1.0) / np.sqrt(f32(dh))
        context = np.zeros((t, w), dtype=f32)
        r = np.arange(t)[:, None]
        j = np.arange(t)[None, :]
        for h in range(self.heads):
            cols = slice(h * dh, (h + 1) * dh)
            q = qkv[:, cols]
            k = qkv[:, w:][:, cols]
            v = qkv[:, 2 * w:][:, cols]
            qu = (q + L["attention.bias_u"][cols]).astype(f32)
            qv = (q + L["attention.bias_v"][cols]).astype(f32)
            content = ref.dot_f32(k[None, :, :], qu[:, None, :])
            e = pos[:, cols][j + t - 1 - r]  # (t, t, dh): the term of relative position r - j
            position = ref.dot_f32(e, qv[:, None, :])
            s = ((position + content) * scale).astype(f32)
            p = softmax_rows(s)
            c = np.zeros((t, dh), dtype=f32)
            for jj in range(t):
                c = c + v[jj][None, :] * p[:, jj][:, None]
            context[:, cols] = c
        return (L["attention.out"](context) + x).astype(f32)

    def convolution(self, L, x):
        t, w = x.shape
        hidden = L["conv.pointwise1"](self.norm(L, "conv.norm", x))
        a, g = hidden[:, :w], hidden[:, w:]
        z = np.where(g > f32(87.0), f32(-87.0), -g)
        z = np.where(z > f32(88.0), f32(88.0), z).astype(f32)
        gated = (a / (ref.clamped_exp(z) + f32(1.0))).astype(f32)
        dw = L["conv.depthwise"].reshape(self.kernel, w)
        pad = self.kernel // 2
        out = np.zeros((t, w), dtype=f32)
        for r in range(t):
            sums = L["conv.depthwise_bias"].copy()
            for s in range(max(0, r - pad), min(r + pad, t - 1) + 1):
                sums = sums + dw[s - r + pad] * gated[s]
            out[r] = ref.silu(sums)
        return (L["conv.pointwise2"](out) + x).astype(f32)

    def forward(self, x, encodings):
        """x: (t, w) input rows; encodings: the 2t - 1 rows of relative positions t - 1 down
        to -(t - 1)."""
        x = np.asarray(x, dtype=f32)
        for L in self.layers:
            x = self.feed_forward(L, "ff1", x)
            x = self.attention(L, x, encodings)
            x = self.convolution(L, x)
            x = self.feed_forward(L, "ff2", x)
            x = self.norm(L, "norm", x)
        return x


def encodings(frames, width):
    """Rows for relative positions frames - 1 down to -(frames - 1), in float32 with NumPy's
    own sine, cosine and power (which may differ from the C library's in the last bit)."""
    i = np.arange(width // 2)
    inv = (f32(1.0) / np.power(f32(10000.0), (2 * i).astype(f32) / f32(width))).astype(f32)
    pos = (f32(frames - 1) - np.arange(2 * frames - 1).astype(f32)).astype(f32)
    a = (pos[:, None] * inv[None, :]).astype(f32)
    out = np.zeros((2 * frames - 1, width), dtype=f32)
    out[:, 0::2] = np.sin(a)
    out[:, 1::2] = np.cos(a)
    return out
