#!/usr/bin/python3
"""Writes a small random-weight model folder (config.json and safetensors) for tests.

Usage:
  tinymodel.py OUT --arch qwen3|gemma4 [--dtype bf16|f32|f16] [--untied] [--seed N]
               [--layers N] [--hidden N] [--heads N] [--kv-heads N] [--head-dim N]
               [--vocab N] [--intermediate N] [--shards N] [--no-pli] [--window N]
               [--tokenizer DIR]

Qwen3 models are plain (every layer alike). Gemma 4 models use every feature of the family by
default: sliding and full layers (full layers with their own, wider head and a proportional
rope), K/V sharing in the last two layers with a double-wide MLP there, a per-layer override of
the K/V head count, per-layer input embeddings, layer scalars and a final logit soft cap. With
more than one shard the tensors are spread over several files and an index is written beside
them, as checkpoints are published.

With --tokenizer the folder's tokenizer files (tokenizer.json, tokenizer_config.json and
chat_template.jinja when present) are copied in, the vocabulary grows to cover every token id
they use (rounded up to a multiple of 128, as checkpoints pad it), and the end-of-sequence id
becomes the tokenizer's "eos_token".

The weights are random but scaled so that activations keep a unit-like size through the layers
and the logits spread over a few units, which keeps greedy choices well separated.
"""

import argparse
import json
import os
import shutil
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from safetensors_np import write  # noqa: E402

DTYPES = {"bf16": ("BF16", "bfloat16"), "f32": ("F32", "float32"), "f16": ("F16", "float16")}


class Weights:
    def __init__(self, seed, dtype):
        self.rng = np.random.default_rng(seed)
        self.dtype = dtype
        self.tensors = {}

    def add(self, name, values):
        self.tensors[name] = (self.dtype, np.asarray(values, dtype=np.float32))

    def linear(self, name, rows, cols):
        self.add(name, self.rng.normal(0.0, 1.0 / np.sqrt(cols), size=(rows, cols)))

    def norm(self, name, width, gain=1.0):
        self.add(name, gain * (1.0 + 0.1 * self.rng.normal(size=width)))

    def table(self, name, rows, cols, std):
        self.add(name, self.rng.normal(0.0, std, size=(rows, cols)))


def qwen3(args, w):
    config = {
        "architectures": ["Qwen3ForCausalLM"],
        "model_type": "qwen3",
        "hidden_act": "silu",
        "attention_bias": False,
        "attention_dropout": 0.0,
        "hidden_size": args.hidden,
        "intermediate_size": args.intermediate,
        "num_hidden_layers": args.layers,
        "num_attention_heads": args.heads,
        "num_key_value_heads": args.kv_heads,
        "head_dim": args.head_dim,
        "vocab_size": args.vocab,
        "max_position_embeddings": 4096,
        "rms_norm_eps": 1e-6,
        "rope_theta": 1000000.0,
        "rope_scaling": None,
        "use_sliding_window": False,
        "sliding_window": None,
        "tie_word_embeddings": not args.untied,
        "bos_token_id": 1,
        "eos_token_id": 2,
        "torch_dtype": DTYPES[args.dtype][1],
    }
    h, q, kv = args.hidden, args.heads * args.head_dim, args.kv_heads * args.head_dim
    w.table("model.embed_tokens.weight", args.vocab, h, 0.1)
    for i in range(args.layers):
        p = "model.layers.%d." % i
        w.norm(p + "input_layernorm.weight", h)
        w.norm(p + "post_attention_layernorm.weight", h)
        w.linear(p + "self_attn.q_proj.weight", q, h)
        w.linear(p + "self_attn.k_proj.weight", kv, h)
        w.linear(p + "self_attn.v_proj.weight", kv, h)
        w.linear(p + "self_attn.o_proj.weight", h, q)
        w.norm(p + "self_attn.q_norm.weight", args.head_dim)
        w.norm(p + "self_attn.k_norm.weight", args.head_dim)
        w.linear(p + "mlp.gate_proj.weight", args.intermediate, h)
        w.linear(p + "mlp.up_proj.weight", args.intermediate, h)
        w.linear(p + "mlp.down_proj.weight", h, args.intermediate)
    w.norm("model.norm.weight", h)
    if args.untied:
        w.table("lm_head.weight", args.vocab, h, 0.1)
    return config


def gemma4_layout(layers):
    """Layer types and the number of layers that share K/V: the pattern sliding, sliding, full
    repeated, with the last two layers sharing when there are at least four."""
    types = ["full_attention" if i % 3 == 2 else "sliding_attention" for i in range(layers)]
    if layers >= 4:
        types[-1] = "full_attention"
        types[-2] = "sliding_attention"
        # Every shared layer needs an earlier layer of its type among the unshared ones.
        if "full_attention" not in types[:-2]:
            types[-3] = "full_attention"
    shared = 2 if layers >= 4 else 0
    return types, shared


def gemma4(args, w):
    types, shared = gemma4_layout(args.layers)
    first_shared = args.layers - shared
    global_head_dim = 2 * args.head_dim
    # The last unshared sliding layer (and the layer that shares with it) gets fewer K/V heads.
    overrides = {}
    if args.kv_heads > 1:
        narrow = max(i for i, t in enumerate(types[:first_shared]) if t == "sliding_attention")
        overrides[str(narrow)] = {"num_key_value_heads": 1}
    config = {
        "architectures": ["Gemma4ForCausalLM"],
        "model_type": "gemma4_text",
        "hidden_activation": "gelu_pytorch_tanh",
        "hidden_size": args.hidden,
        "intermediate_size": args.intermediate,
        "num_hidden_layers": args.layers,
        "num_attention_heads": args.heads,
        "num_key_value_heads": args.kv_heads,
        "head_dim": args.head_dim,
        "global_head_dim": global_head_dim,
        "vocab_size": args.vocab,
        "max_position_embeddings": 4096,
        "rms_norm_eps": 1e-6,
        "layer_types": types,
        "sliding_window": args.window,
        "num_kv_shared_layers": shared,
        "use_double_wide_mlp": shared > 0,
        "rope_parameters": {
            "sliding_attention": {"rope_type": "default", "rope_theta": 10000.0},
            "full_attention": {"rope_type": "proportional", "rope_theta": 1000000.0,
                               "partial_rotary_factor": 0.25},
        },
        "final_logit_softcapping": 30.0,
        "tie_word_embeddings": not args.untied,
        "bos_token_id": 2,
        "eos_token_id": 1,
        "torch_dtype": DTYPES[args.dtype][1],
    }
    if overrides:
        config["per_layer_config"] = overrides
    sources = []
    for i, t in enumerate(types):
        if i < first_shared:
            sources.append(-1)
        else:
            sources.append(next(j for j in range(first_shared - 1, -1, -1) if types[j] == t))
    # A shared layer must have its source's K/V geometry.
    for i, src in enumerate(sources):
        if src >= 0 and str(src) in overrides:
            overrides[str(i)] = dict(overrides[str(src)])

    pli_dim = 0 if args.no_pli else 16
    if pli_dim:
        config["hidden_size_per_layer_input"] = pli_dim
        config["vocab_size_per_layer_input"] = args.vocab

    h = args.hidden
    # The embedding rows are multiplied by sqrt(hidden) when gathered; the stream they start is
    # normed before every use, and the tied head needs rows of this size for spread logits.
    w.table("model.embed_tokens.weight", args.vocab, h, 0.1)
    if pli_dim:
        w.table("model.embed_tokens_per_layer.weight", args.vocab, args.layers * pli_dim,
                1.0 / np.sqrt(pli_dim))
        w.linear("model.per_layer_model_projection.weight", args.layers * pli_dim, h)
        w.norm("model.per_layer_projection_norm.weight", pli_dim)
    for i, t in enumerate(types):
        p = "model.layers.%d." % i
        over = overrides.get(str(i), {})
        head_dim = over.get("head_dim", args.head_dim if t == "sliding_attention" else global_head_dim)
        kv_heads = over.get("num_key_value_heads", args.kv_heads)
        width = args.intermediate * (2 if i >= first_shared and shared else 1)
        # The branches' output norms outweigh the scaled embedding that starts the residual
        # stream, so that a tied head does not simply echo the last token.
        w.norm(p + "input_layernorm.weight", h)
        w.norm(p + "post_attention_layernorm.weight", h, 3.0)
        w.norm(p + "pre_feedforward_layernorm.weight", h)
        w.norm(p + "post_feedforward_layernorm.weight", h, 3.0)
        w.linear(p + "self_attn.q_proj.weight", args.heads * head_dim, h)
        w.linear(p + "self_attn.o_proj.weight", h, args.heads * head_dim)
        w.norm(p + "self_attn.q_norm.weight", head_dim)
        if sources[i] < 0:
            w.linear(p + "self_attn.k_proj.weight", kv_heads * head_dim, h)
            w.linear(p + "self_attn.v_proj.weight", kv_heads * head_dim, h)
            w.norm(p + "self_attn.k_norm.weight", head_dim)
        w.linear(p + "mlp.gate_proj.weight", width, h)
        w.linear(p + "mlp.up_proj.weight", width, h)
        w.linear(p + "mlp.down_proj.weight", h, width)
        w.add(p + "layer_scalar", w.rng.uniform(0.5, 1.5, size=(1,)))
        if pli_dim:
            w.linear(p + "per_layer_input_gate.weight", pli_dim, h)
            w.linear(p + "per_layer_projection.weight", h, pli_dim)
            w.norm(p + "post_per_layer_input_norm.weight", h)
    w.norm("model.norm.weight", h)
    if args.untied:
        w.table("lm_head.weight", args.vocab, h, 0.1)
    return config


TOKENIZER_FILES = ("tokenizer.json", "tokenizer_config.json", "chat_template.jinja")


def tokenizer_facts(folder):
    """(largest token id + 1, id of the end-of-sequence token or None) of a tokenizer folder."""
    with open(os.path.join(folder, "tokenizer.json"), encoding="utf-8") as f:
        tok = json.load(f)
    ids = {}
    vocab = tok.get("model", {}).get("vocab", {})
    if isinstance(vocab, dict):
        ids.update(vocab)
    elif isinstance(vocab, list):  # unigram models list [piece, score] pairs
        ids.update({entry[0]: i for i, entry in enumerate(vocab)})
    ids.update({t["content"]: t["id"] for t in tok.get("added_tokens", [])})
    size = max(ids.values()) + 1 if ids else 0
    eos = None
    config_path = os.path.join(folder, "tokenizer_config.json")
    if os.path.isfile(config_path):
        with open(config_path, encoding="utf-8") as f:
            eos_token = json.load(f).get("eos_token")
        if isinstance(eos_token, dict):
            eos_token = eos_token.get("content")
        eos = ids.get(eos_token)
    return size, eos


def copy_tokenizer(folder, out):
    os.makedirs(out, exist_ok=True)
    for name in TOKENIZER_FILES:
        path = os.path.join(folder, name)
        if os.path.isfile(path):
            shutil.copyfile(path, os.path.join(out, name))


def save(out, config, tensors, shards):
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "config.json"), "w", encoding="utf-8") as f:
        json.dump(config, f, indent=2)
        f.write("\n")
    names = list(tensors)
    if shards <= 1:
        write(os.path.join(out, "model.safetensors"), tensors, {"format": "pt"})
        return
    weight_map = {}
    for s in range(shards):
        file = "model-%05d-of-%05d.safetensors" % (s + 1, shards)
        part = {n: tensors[n] for n in names[s::shards]}
        write(os.path.join(out, file), part, {"format": "pt"})
        weight_map.update({n: file for n in part})
    with open(os.path.join(out, "model.safetensors.index.json"), "w", encoding="utf-8") as f:
        json.dump({"metadata": {}, "weight_map": weight_map}, f, indent=2)
        f.write("\n")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out")
    parser.add_argument("--arch", choices=("qwen3", "gemma4"), required=True)
    parser.add_argument("--dtype", choices=sorted(DTYPES), default="bf16")
    parser.add_argument("--untied", action="store_true")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--layers", type=int, default=None)
    parser.add_argument("--hidden", type=int, default=256)
    parser.add_argument("--heads", type=int, default=4)
    parser.add_argument("--kv-heads", type=int, default=2)
    parser.add_argument("--head-dim", type=int, default=64)
    parser.add_argument("--vocab", type=int, default=512)
    parser.add_argument("--intermediate", type=int, default=512)
    parser.add_argument("--window", type=int, default=4)
    parser.add_argument("--shards", type=int, default=1)
    parser.add_argument("--no-pli", action="store_true")
    parser.add_argument("--tokenizer", help="folder whose tokenizer files the model gets")
    args = parser.parse_args(argv)
    if args.layers is None:
        args.layers = 3 if args.arch == "qwen3" else 5
    if args.heads % args.kv_heads:
        parser.error("--heads must be a multiple of --kv-heads")

    eos = None
    if args.tokenizer:
        size, eos = tokenizer_facts(args.tokenizer)
        args.vocab = max(args.vocab, -(-size // 128) * 128)

    weights = Weights(args.seed, DTYPES[args.dtype][0])
    config = (qwen3 if args.arch == "qwen3" else gemma4)(args, weights)
    if eos is not None:
        config["eos_token_id"] = eos
    save(args.out, config, weights.tensors, args.shards)
    if args.tokenizer:
        copy_tokenizer(args.tokenizer, args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
