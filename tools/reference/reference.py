#!/usr/bin/python3
"""NumPy reference forward pass for Qwen3 and Gemma 4 text models.

Usage:
  reference.py MODEL_DIR --tokens 1,2,3 [--generate N] [--precision 32|64] [--every-row]
               [--trace] [--weights stored|metal-int8]

Reads config.json and every *.safetensors file of the folder (F32, BF16 or F16 weights) and
prints one JSON object: the prompt tokens, the logits of the last prompt position (or of every
position with --every-row), and with --generate the N tokens of a greedy continuation together
with each step's margin between the best and the second-best logit (a margin below the
tolerance of a comparison means the two candidates cannot be told apart). --trace adds the
residual stream after the embedding and after every layer ("hidden", same rows as the logits),
to find the first layer where another implementation departs.

--weights metal-int8 multiplies by the weights the Metal backend holds on the GPU instead of the
stored ones: every matrix that enters a product is cut into groups of 128 columns per row, each
group gets the scale max|w| / 127 rounded to bf16 and codes round(w / scale) limited to
-127..127, and the product uses code x scale. Embedding look-ups keep the stored values, also
when the output head shares the embedding's matrix.

The pass is written for clarity, not speed: it recomputes the whole sequence for every step,
builds full attention matrices with explicit causal and window masks, and keeps no cache, so
that it shares nothing with the engine's chunked, ring-buffered executor.
"""

import argparse
import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from architecture import describe  # noqa: E402  (Unsupported is a ValueError)
from safetensors_np import read_folder  # noqa: E402


def rms_norm(x, weight, eps):
    """x / sqrt(mean(x^2) + eps), times the weight when one is given (used as stored)."""
    x = np.asarray(x)
    mean = np.mean(x * x, axis=-1, keepdims=True)
    out = x / np.sqrt(mean + eps)
    return out * weight if weight is not None else out


def silu(x):
    return x / (1.0 + np.exp(-x))


def gelu_tanh(x):
    return 0.5 * x * (1.0 + np.tanh(np.sqrt(2.0 / np.pi) * (x + 0.044715 * x ** 3)))


ACTIVATIONS = {"silu": silu, "gelu_tanh": gelu_tanh}


def float32_power(base, exponents):
    """base ** exponents rounded once to float32. NumPy's own float32 power is off by an ulp
    for some exponents, and at positions in the tens of thousands one ulp of a frequency turns
    the angle by milliradians; the power is therefore taken in float64 and rounded."""
    return (np.float64(base) ** np.asarray(exponents, dtype=np.float64)).astype(np.float32)


def float32_to_bf16(values):
    """float32 values narrowed to bf16 (to nearest, ties to even on the bit pattern), returned
    as float32."""
    bits = np.atleast_1d(np.asarray(values, dtype=np.float32)).view(np.uint32).astype(np.uint64)
    one, sixteen = np.uint64(1), np.uint64(16)
    bits = ((bits + np.uint64(0x7FFF) + ((bits >> sixteen) & one)) >> sixteen) << sixteen
    return bits.astype(np.uint32).view(np.float32).reshape(np.shape(values))


def metal_int8(matrix):
    """The matrix as the Metal backend multiplies it: 8-bit codes with one bf16 scale per row and
    128 columns, all arithmetic of the quantization in float32."""
    w = np.asarray(matrix, dtype=np.float32)
    rows, cols = w.shape
    if cols % 128:
        raise ValueError("metal-int8: %d columns are not whole groups of 128" % cols)
    groups = w.reshape(rows, cols // 128, 128)
    peak = np.max(np.where(np.isnan(groups), np.float32(0), np.abs(groups)), axis=-1)
    scale = float32_to_bf16(peak.astype(np.float32) / np.float32(127))
    with np.errstate(divide="ignore"):
        inv = np.where(scale > 0, np.float32(1) / scale, np.float32(0)).astype(np.float32)
    codes = np.clip(np.rint(groups * inv[..., None]), -127, 127)
    return (codes.astype(np.float64) * scale[..., None].astype(np.float64)).reshape(rows, cols)


def rope_tables(positions, rope, dtype):
    """cos and sin of every (position, channel) over the frequency width F: channel c and
    c + F/2 turn together by the angle of pair c mod F/2. Pairs at or beyond dim/2 have
    frequency 0 and stay as they are."""
    # The public model code builds its rotary tables in float32: inv_freq = 1 / base ** (2j / F)
    # as a float32 tensor, and the angle is the float32 product of the position with it. At
    # positions in the thousands the rounding of that product moves the angle by milliradians,
    # so a float64 table would describe a different model than the one the checkpoints were
    # trained and are run with. Only the sine and cosine of the float32 angle are taken in
    # float64 here.
    f = rope.frequency_dim
    pairs = rope.dim // 2
    exponents = np.arange(0, 2 * pairs, 2, dtype=np.float32) / np.float32(f)
    inv = np.zeros(f // 2, dtype=np.float32)
    inv[:pairs] = np.float32(1.0) / float32_power(np.float32(rope.theta), exponents)
    angles = np.outer(np.asarray(positions, dtype=np.float32), inv).astype(np.float64)  # [T, F/2]
    angles = np.concatenate([angles, angles], axis=-1)  # [T, F]
    return np.cos(angles).astype(dtype), np.sin(angles).astype(dtype)


def apply_rope(x, positions, rope):
    """x: [T, heads, head_dim]. Rotates the first F channels of every head: each output pair
    is computed from the old values of both its channels."""
    f = rope.frequency_dim
    if rope.dim < 2:
        return x
    cos, sin = rope_tables(positions, rope, x.dtype)
    cos, sin = cos[:, None, :], sin[:, None, :]
    head = x[..., :f]
    half = f // 2
    rotated = np.concatenate([-head[..., half:], head[..., :half]], axis=-1)
    out = x.copy()
    out[..., :f] = head * cos + rotated * sin
    return out


def attention(q, k, v, scale, window):
    """Causal attention. q: [T, H, D]; k, v: [T, KVH, D]; query head h reads kv head
    h // (H / KVH). With window W > 0 position t sees positions t-W+1 .. t only."""
    t_count, heads, _ = q.shape
    group = heads // k.shape[1]
    k = np.repeat(k, group, axis=1)
    v = np.repeat(v, group, axis=1)
    scores = np.einsum("thd,phd->htp", q, k) * scale
    t = np.arange(t_count)[:, None]
    p = np.arange(t_count)[None, :]
    allowed = p <= t
    if window > 0:
        allowed &= p > t - window
    scores = np.where(allowed[None, :, :], scores, -np.inf)
    scores = scores - scores.max(axis=-1, keepdims=True)
    weights = np.exp(scores)
    weights /= weights.sum(axis=-1, keepdims=True)
    return np.einsum("htp,phd->thd", weights, v)


class Model:
    def __init__(self, folder, precision=64, weights="stored"):
        with open(os.path.join(folder, "config.json"), encoding="utf-8") as f:
            self.config = json.load(f)
        self.arch = describe(self.config)
        self.dtype = np.float64 if precision == 64 else np.float32
        self.tensors = read_folder(folder)
        self.weights = weights
        self.multiplied = {}

    def w(self, name):
        if name not in self.tensors:
            raise KeyError("weights: no tensor " + name)
        return self.tensors[name].astype(self.dtype)

    def lw(self, i, suffix):
        return self.w(self.arch.layer_name(i, suffix))

    def mw(self, name):
        """A matrix as it enters a product (x @ mw(name).T)."""
        if self.weights == "stored":
            return self.w(name)
        if name not in self.multiplied:
            self.multiplied[name] = metal_int8(self.w(name)).astype(self.dtype)
        return self.multiplied[name]

    def lmw(self, i, suffix):
        return self.mw(self.arch.layer_name(i, suffix))

    def per_layer_inputs(self, ids, x):
        """[T, layers, dim]: (norm(projection of the scaled embeddings) + the token's own
        per-layer embedding) / sqrt(2)."""
        a, pli = self.arch, self.arch.pli
        n = len(a.layers)
        proj = (x @ self.mw("model.per_layer_model_projection.weight").T) * self.dtype(
            pli.projection_scale)
        proj = rms_norm(proj.reshape(len(ids), n, pli.dim),
                        self.w("model.per_layer_projection_norm.weight"), a.eps)
        table = self.w("model.embed_tokens_per_layer.weight")
        own = table[ids].reshape(len(ids), n, pli.dim) * self.dtype(pli.embed_scale)
        return (proj + own) * self.dtype(pli.combine_scale)

    def forward(self, ids, trace=None):
        """Logits [T, vocab] for every position of the token list. With a list as `trace`, the
        residual stream after the embedding and after each layer is appended to it."""
        a = self.arch
        ids = np.asarray(ids, dtype=np.int64)
        if ids.size == 0:
            raise ValueError("no tokens")
        embed = self.w(a.embed_name)
        if ids.min() < 0 or ids.max() >= embed.shape[0]:
            raise ValueError("token id out of the vocabulary")
        positions = np.arange(len(ids))
        x = embed[ids] * self.dtype(a.embed_scale)
        pli = self.per_layer_inputs(ids, x) if a.pli else None
        if trace is not None:
            trace.append(x.copy())
        kv = {}
        for i, layer in enumerate(a.layers):
            x = self.layer(i, layer, x, positions, kv, pli)
            if trace is not None:
                trace.append(x.copy())
        x = rms_norm(x, self.w("model.norm.weight"), a.eps)
        logits = x @ self.mw(a.head_name).T
        if a.softcap > 0:
            logits = a.softcap * np.tanh(logits / a.softcap)
        return logits

    def layer(self, i, layer, x, positions, kv, pli):
        a, t = self.arch, len(positions)
        act = ACTIVATIONS[layer.activation]

        # Attention branch.
        h = rms_norm(x, self.lw(i, "input_layernorm.weight"), a.eps)
        q = (h @ self.lmw(i, "self_attn.q_proj.weight").T).reshape(t, layer.heads, layer.head_dim)
        if layer.qk_norm:
            q = rms_norm(q, self.lw(i, "self_attn.q_norm.weight"), a.eps)
        q = apply_rope(q, positions, layer.rope)
        if layer.kv_source < 0:
            shape = (t, layer.kv_heads, layer.head_dim)
            k = (h @ self.lmw(i, "self_attn.k_proj.weight").T).reshape(shape)
            v = (h @ self.lmw(i, "self_attn.v_proj.weight").T).reshape(shape)
            if layer.qk_norm:
                k = rms_norm(k, self.lw(i, "self_attn.k_norm.weight"), a.eps)
            if layer.value_norm:
                v = rms_norm(v, None, a.eps)
            k = apply_rope(k, positions, layer.rope)
            kv[i] = (k, v)
        else:
            k, v = kv[layer.kv_source]
        o = attention(q, k, v, layer.scale, layer.window).reshape(t, -1)
        o = o @ self.lmw(i, "self_attn.o_proj.weight").T
        if a.pre_norm:
            x = x + o
        else:
            x = x + rms_norm(o, self.lw(i, "post_attention_layernorm.weight"), a.eps)

        # MLP branch.
        norm = "post_attention_layernorm.weight" if a.pre_norm else "pre_feedforward_layernorm.weight"
        h = rms_norm(x, self.lw(i, norm), a.eps)
        gate = h @ self.lmw(i, "mlp.gate_proj.weight").T
        up = h @ self.lmw(i, "mlp.up_proj.weight").T
        m = (act(gate) * up) @ self.lmw(i, "mlp.down_proj.weight").T
        if a.pre_norm:
            x = x + m
        else:
            x = x + rms_norm(m, self.lw(i, "post_feedforward_layernorm.weight"), a.eps)

        # Per-layer input, then the layer's scale on the whole residual stream.
        if pli is not None:
            g = act(x @ self.lmw(i, "per_layer_input_gate.weight").T) * pli[:, i, :]
            o = g @ self.lmw(i, "per_layer_projection.weight").T
            x = x + rms_norm(o, self.lw(i, "post_per_layer_input_norm.weight"), a.eps)
        if layer.layer_scalar:
            scalar = self.lw(i, "layer_scalar").reshape(-1)
            if scalar.size != 1:
                raise ValueError("layer %d: layer scalar must hold one value" % i)
            x = x * scalar[0]
        return x.astype(self.dtype)

    def greedy(self, ids, count):
        """Greedy continuation: (tokens, margins between the best and second-best logit)."""
        ids = list(ids)
        tokens, margins = [], []
        for _ in range(count):
            row = self.forward(ids)[-1]
            best = int(np.argmax(row))  # first of equal maxima
            rest = np.delete(row, best)
            margins.append(float(row[best] - rest.max()) if rest.size else float("inf"))
            tokens.append(best)
            ids.append(best)
        return tokens, margins


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("model")
    parser.add_argument("--tokens", required=True, help="comma-separated token ids")
    parser.add_argument("--generate", type=int, default=0)
    parser.add_argument("--precision", type=int, choices=(32, 64), default=64)
    parser.add_argument("--every-row", action="store_true")
    parser.add_argument("--trace", action="store_true")
    parser.add_argument("--weights", choices=("stored", "metal-int8"), default="stored")
    args = parser.parse_args(argv)

    try:
        ids = [int(t) for t in args.tokens.split(",") if t.strip()]
        model = Model(args.model, args.precision, args.weights)
        trace = [] if args.trace else None
        logits = model.forward(ids, trace)
    except (OSError, ValueError, KeyError) as e:
        print("reference: %s" % e, file=sys.stderr)
        return 2
    rows = slice(None) if args.every_row else slice(-1, None)
    out = {"tokens": ids, "logits": logits[rows].astype(float).tolist()}
    if trace is not None:
        out["hidden"] = [h[rows].astype(float).tolist() for h in trace]
    if args.generate:
        out["generated"], out["margins"] = model.greedy(ids, args.generate)
    json.dump(out, sys.stdout)
    sys.stdout.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
