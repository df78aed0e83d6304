"""Tiny random-weight models of the Qwen3 architecture (dense, pre-norm, grouped-query
attention with q/k norms, SiLU MLP), in the Hugging Face folder layout."""

import json
import os
import shutil

import numpy as np

from . import safetensors

TOKENIZER_FILES = ("tokenizer.json", "tokenizer_config.json")


def tokenizer_facts(tokenizer_dir):
    """(vocab size, {special token text: id}) of a tokenizer.json: the size is one past the
    largest id of the model's vocabulary and its added tokens."""
    with open(os.path.join(tokenizer_dir, "tokenizer.json"), encoding="utf-8") as f:
        tok = json.load(f)
    ids = list(tok["model"]["vocab"].values())
    added = {t["content"]: t["id"] for t in tok.get("added_tokens", [])}
    return max(ids + list(added.values())) + 1, added


def config(vocab_size, bos_id, eos_id, hidden=256, layers=4, heads=4, kv_heads=2, head_dim=64,
           intermediate=768, max_positions=4096, tie=True):
    return {
        "architectures": ["Qwen3ForCausalLM"],
        "model_type": "qwen3",
        "vocab_size": vocab_size,
        "hidden_size": hidden,
        "intermediate_size": intermediate,
        "num_hidden_layers": layers,
        "num_attention_heads": heads,
        "num_key_value_heads": kv_heads,
        "head_dim": head_dim,
        "hidden_act": "silu",
        "attention_bias": False,
        "attention_dropout": 0.0,
        "rms_norm_eps": 1e-06,
        "rope_theta": 1000000.0,
        "rope_scaling": None,
        "max_position_embeddings": max_positions,
        "max_window_layers": layers,
        "use_sliding_window": False,
        "sliding_window": None,
        "tie_word_embeddings": tie,
        "initializer_range": 0.02,
        "use_cache": True,
        "torch_dtype": "bfloat16",
        "bos_token_id": bos_id,
        "eos_token_id": eos_id,
    }


def weights(cfg, rng):
    """[(name, float32 array)] for a config, in checkpoint order. Matrices are N(0, 1/fan_in)
    so activations keep their size through the layers; norm weights are near 1."""
    h, hd = cfg["hidden_size"], cfg["head_dim"]
    q, kv, inter = cfg["num_attention_heads"] * hd, cfg["num_key_value_heads"] * hd, cfg["intermediate_size"]

    def matrix(rows, cols):
        return (rng.standard_normal((rows, cols), dtype=np.float32) / np.sqrt(cols)).astype(np.float32)

    def norm(n):
        return (1.0 + 0.1 * rng.standard_normal(n, dtype=np.float32)).astype(np.float32)

    out = [("model.embed_tokens.weight", rng.standard_normal((cfg["vocab_size"], h), dtype=np.float32))]
    for i in range(cfg["num_hidden_layers"]):
        p = f"model.layers.{i}."
        out += [
            (p + "input_layernorm.weight", norm(h)),
            (p + "self_attn.q_proj.weight", matrix(q, h)),
            (p + "self_attn.k_proj.weight", matrix(kv, h)),
            (p + "self_attn.v_proj.weight", matrix(kv, h)),
            (p + "self_attn.o_proj.weight", matrix(h, q)),
            (p + "self_attn.q_norm.weight", norm(hd)),
            (p + "self_attn.k_norm.weight", norm(hd)),
            (p + "post_attention_layernorm.weight", norm(h)),
            (p + "mlp.gate_proj.weight", matrix(inter, h)),
            (p + "mlp.up_proj.weight", matrix(inter, h)),
            (p + "mlp.down_proj.weight", matrix(h, inter)),
        ]
    out.append(("model.norm.weight", norm(h)))
    if not cfg["tie_word_embeddings"]:
        out.append(("lm_head.weight", matrix(cfg["vocab_size"], h)))
    return out


README = """# Demo model (random weights)

This folder was written by tools/modelgen/modelgen.py. It has the Qwen3 architecture and the
real Qwen3 tokenizer, but its weights are seeded random numbers: the model runs, and its
output is noise. Use it to try the engine end to end; use a real model folder for text.
"""


def write_demo(out, tokenizer_dir, seed=0, dtype="BF16", **shape):
    """Writes a demo model folder at `out` (which must not exist yet or be empty)."""
    vocab, added = tokenizer_facts(tokenizer_dir)
    bos = added.get("<|endoftext|>")
    eos = added.get("<|im_end|>", bos)
    # A random tied head mostly echoes the last input token back, so the demo would print one
    # token over and over; its own head makes the noise at least varied.
    shape.setdefault("tie", False)
    cfg = config(vocab, bos, eos, **shape)
    rng = np.random.default_rng(seed)
    tensors = weights(cfg, rng)

    os.makedirs(out, exist_ok=True)
    for name in TOKENIZER_FILES:
        shutil.copyfile(os.path.join(tokenizer_dir, name), os.path.join(out, name))
    safetensors.write(os.path.join(out, "model.safetensors"),
                      [(name, array, dtype) for name, array in tensors], metadata={"format": "pt"})
    generation = {"bos_token_id": bos, "eos_token_id": [eos, bos] if eos != bos else [eos],
                  "pad_token_id": bos, "do_sample": True, "temperature": 0.6, "top_p": 0.95,
                  "top_k": 20}
    _write_json(os.path.join(out, "generation_config.json"), generation)
    with open(os.path.join(out, "README.md"), "w", encoding="utf-8") as f:
        f.write(README)
    _write_json(os.path.join(out, "config.json"), cfg)  # last: its presence marks a whole folder
    return cfg


def _write_json(path, value):
    with open(path, "w", encoding="utf-8") as f:
        json.dump(value, f, indent=2)
        f.write("\n")
