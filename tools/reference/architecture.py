"""What a model folder's config.json says about the computation, for the NumPy reference.

Two families are understood: Qwen3 ("model_type" "qwen3": pre-norm decoder layers of grouped-query
attention with per-head q/k RMS norms and full rotary embedding, then a SiLU-gated MLP) and
Gemma 4 text ("gemma4_text": sandwich norms, sliding-window and full layers with their own head
widths and rotary settings, q/k norms and a weightless value norm, a GELU-gated MLP that may be
twice as wide in the layers that share keys and values with an earlier layer, per-layer input
embeddings, a scale per layer and a soft cap on the logits).
"""

import math
from dataclasses import dataclass, field
from typing import List, Optional

import numpy as np

from safetensors_np import round_bf16


class Unsupported(ValueError):
    pass


@dataclass
class Rope:
    theta: float
    dim: int  # rotated channels of a head
    frequency_dim: int  # width the frequencies are spread over (pairs are j and F/2 + j)


@dataclass
class Layer:
    kind: str  # "full" or "sliding"
    heads: int
    kv_heads: int
    head_dim: int
    window: int  # 0 = attend to every earlier position
    rope: Rope
    qk_norm: bool
    value_norm: bool
    kv_source: int  # -1 = own keys and values
    scale: float  # score factor
    intermediate: int
    activation: str  # "silu" or "gelu_tanh"
    layer_scalar: bool


@dataclass
class PerLayerInput:
    dim: int
    vocab: int
    embed_scale: np.float32
    projection_scale: np.float32
    combine_scale: np.float32


@dataclass
class Architecture:
    family: str
    hidden: int
    vocab: int
    eps: float
    tied: bool
    pre_norm: bool  # True: Qwen3 layout; False: Gemma 4 sandwich layout
    embed_scale: np.float32
    softcap: float
    layers: List[Layer] = field(default_factory=list)
    pli: Optional[PerLayerInput] = None
    eos: List[int] = field(default_factory=list)

    # Checkpoint tensor names.
    def layer_name(self, i, suffix):
        return "model.layers.%d.%s" % (i, suffix)

    @property
    def embed_name(self):
        return "model.embed_tokens.weight"

    @property
    def head_name(self):
        return self.embed_name if self.tied else "lm_head.weight"


def _positive(cfg, key):
    value = cfg.get(key)
    if not isinstance(value, int) or isinstance(value, bool) or value <= 0:
        raise Unsupported("config.json %s must be a positive integer" % key)
    return value


def _eos(value):
    if value is None:
        return []
    return [int(v) for v in value] if isinstance(value, list) else [int(value)]


def qwen3(cfg):
    if cfg.get("hidden_act", "silu") != "silu":
        raise Unsupported("qwen3: only silu MLPs")
    if cfg.get("attention_bias"):
        raise Unsupported("qwen3: attention biases are not modelled")
    if cfg.get("use_sliding_window"):
        raise Unsupported("qwen3: sliding windows are not modelled")
    if cfg.get("rope_scaling") is not None:
        raise Unsupported("qwen3: rope scaling is not modelled")
    rope_src = cfg.get("rope_parameters", cfg)
    if rope_src.get("rope_type", "default") != "default":
        raise Unsupported("qwen3: only default rope")
    hidden = _positive(cfg, "hidden_size")
    heads = _positive(cfg, "num_attention_heads")
    kv_heads = _positive(cfg, "num_key_value_heads")
    head_dim = _positive(cfg, "head_dim")
    if heads % kv_heads:
        raise Unsupported("qwen3: heads must be a multiple of kv heads")
    theta = float(rope_src["rope_theta"])
    arch = Architecture(
        family="qwen3", hidden=hidden, vocab=_positive(cfg, "vocab_size"),
        eps=float(cfg["rms_norm_eps"]), tied=bool(cfg.get("tie_word_embeddings", False)),
        pre_norm=True, embed_scale=np.float32(1.0), softcap=0.0, eos=_eos(cfg.get("eos_token_id")))
    for _ in range(_positive(cfg, "num_hidden_layers")):
        arch.layers.append(Layer(
            kind="full", heads=heads, kv_heads=kv_heads, head_dim=head_dim, window=0,
            rope=Rope(theta, head_dim, head_dim), qk_norm=True, value_norm=False, kv_source=-1,
            scale=1.0 / math.sqrt(head_dim), intermediate=_positive(cfg, "intermediate_size"),
            activation="silu", layer_scalar=False))
    return arch


def gemma4_kv_sources(types, shared):
    """Layer i at or after S = len(types) - shared reads the keys and values of the nearest layer
    below S of the same type."""
    first_shared = len(types) - shared
    sources = []
    for i, kind in enumerate(types):
        if i < first_shared:
            sources.append(-1)
            continue
        below = [j for j in range(first_shared - 1, -1, -1) if types[j] == kind]
        if not below:
            raise Unsupported("gemma4: layer %d has no earlier %s layer to share with" % (i, kind))
        sources.append(below[0])
    return sources


def gemma4_rope(params, head_dim):
    kind = params.get("rope_type", "default")
    theta = float(params["rope_theta"])
    if kind == "default":
        return Rope(theta, head_dim, head_dim)
    if kind == "proportional":
        if float(params.get("factor", 1.0)) != 1.0:
            raise Unsupported("gemma4: proportional rope with a factor")
        partial = float(params.get("partial_rotary_factor", 1.0))
        # Only the first channels of each half rotate, but the frequencies are those of the
        # whole head width.
        return Rope(theta, 2 * int(partial * head_dim * 0.5), head_dim)
    raise Unsupported("gemma4: rope type %s" % kind)


def gemma4(cfg):
    for key in ("enable_moe_block", "attention_k_eq_v"):
        if cfg.get(key):
            raise Unsupported("gemma4: %s is not modelled" % key)
    if cfg.get("use_bidirectional_attention") is not None:
        raise Unsupported("gemma4: bidirectional attention is not modelled")
    if cfg.get("hidden_activation") != "gelu_pytorch_tanh":
        raise Unsupported("gemma4: hidden_activation must be gelu_pytorch_tanh")
    hidden = _positive(cfg, "hidden_size")
    vocab = _positive(cfg, "vocab_size")
    layers = _positive(cfg, "num_hidden_layers")
    types = cfg["layer_types"]
    if len(types) != layers:
        raise Unsupported("gemma4: layer_types must list every layer")
    shared = int(cfg.get("num_kv_shared_layers", 0))
    if not 0 <= shared < layers:
        raise Unsupported("gemma4: num_kv_shared_layers out of range")
    overrides = [{} for _ in range(layers)]
    per_layer = cfg.get("per_layer_config")
    if per_layer is not None:
        items = per_layer.items() if isinstance(per_layer, dict) else enumerate(per_layer)
        for key, value in items:
            overrides[int(key)] = value
    softcap = cfg.get("final_logit_softcapping")
    arch = Architecture(
        family="gemma4", hidden=hidden, vocab=vocab, eps=float(cfg["rms_norm_eps"]),
        tied=bool(cfg.get("tie_word_embeddings", True)), pre_norm=False,
        embed_scale=round_bf16(np.float32(math.sqrt(hidden))),
        softcap=float(softcap) if softcap is not None else 0.0, eos=_eos(cfg.get("eos_token_id")))
    heads = _positive(cfg, "num_attention_heads")
    kinds = []
    for t in types:
        if t not in ("sliding_attention", "full_attention"):
            raise Unsupported("gemma4: unknown layer type %s" % t)
        kinds.append("sliding" if t == "sliding_attention" else "full")
    sources = gemma4_kv_sources(kinds, shared)
    first_shared = layers - shared
    intermediate = _positive(cfg, "intermediate_size")
    for i, kind in enumerate(kinds):
        o = overrides[i]
        if kind == "sliding":
            head_dim = o.get("head_dim", cfg["head_dim"])
        else:
            head_dim = o.get("head_dim", cfg.get("global_head_dim", cfg["head_dim"]))
        kv_heads = o.get("num_key_value_heads", cfg["num_key_value_heads"])
        width = intermediate * (2 if i >= first_shared and cfg.get("use_double_wide_mlp") else 1)
        rope = gemma4_rope(cfg["rope_parameters"][types[i]], head_dim)
        arch.layers.append(Layer(
            kind=kind, heads=heads, kv_heads=kv_heads, head_dim=head_dim,
            window=int(cfg["sliding_window"]) if kind == "sliding" else 0, rope=rope,
            qk_norm=True, value_norm=True, kv_source=sources[i], scale=1.0,
            intermediate=width, activation="gelu_tanh", layer_scalar=True))
    for i, layer in enumerate(arch.layers):
        src = layer.kv_source
        if src >= 0 and (arch.layers[src].head_dim != layer.head_dim or
                         arch.layers[src].kv_heads != layer.kv_heads):
            raise Unsupported("gemma4: layer %d differs from its K/V layer %d" % (i, src))
    pli_dim = int(cfg.get("hidden_size_per_layer_input", 0) or 0)
    if pli_dim >= 1:
        arch.pli = PerLayerInput(
            dim=pli_dim, vocab=int(cfg.get("vocab_size_per_layer_input", vocab)),
            embed_scale=round_bf16(np.float32(math.sqrt(pli_dim))),
            projection_scale=np.float32(1.0 / math.sqrt(hidden)),
            combine_scale=np.float32(1.0 / math.sqrt(2.0)))
    return arch


def describe(cfg):
    kind = cfg.get("model_type")
    if kind == "qwen3":
        return qwen3(cfg)
    if kind == "gemma4_text":
        return gemma4(cfg)
    raise Unsupported("config.json model_type %r is not modelled" % kind)
