#!/usr/bin/python3
"""Checks modelgen's output with the engine's own readers (quant_probe) and with facts taken
independently from the tokenizer files.

usage: test_modelgen.py PROBE TOKENIZER_DIR
"""

import filecmp
import json
import os
import subprocess
import sys
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, HERE)

from writers import calibration, qwen3, safetensors  # noqa: E402

PROBE, TOKENIZER = sys.argv[1], sys.argv[2]
CLI = [sys.executable, os.path.join(HERE, "modelgen.py")]
FAILURES = []


def check(condition, what):
    if not condition:
        FAILURES.append(what)
        print("FAIL:", what)


def expected_names(layers):
    names = {"model.embed_tokens.weight", "model.norm.weight"}
    for i in range(layers):
        for suffix in ("input_layernorm", "post_attention_layernorm", "self_attn.q_proj",
                       "self_attn.k_proj", "self_attn.v_proj", "self_attn.o_proj",
                       "self_attn.q_norm", "self_attn.k_norm", "mlp.gate_proj", "mlp.up_proj",
                       "mlp.down_proj"):
            names.add(f"model.layers.{i}.{suffix}.weight")
    return names


def check_demo(tmp):
    out = os.path.join(tmp, "demo")
    run = subprocess.run(CLI + ["demo", "--out", out, "--tokenizer", TOKENIZER],
                         capture_output=True, text=True)
    check(run.returncode == 0, f"demo runs: {run.stderr}")
    for name in ("config.json", "generation_config.json", "model.safetensors", "README.md",
                 "tokenizer.json", "tokenizer_config.json"):
        check(os.path.isfile(os.path.join(out, name)), f"demo writes {name}")
    for name in ("tokenizer.json", "tokenizer_config.json"):
        check(filecmp.cmp(os.path.join(out, name), os.path.join(TOKENIZER, name), shallow=False),
              f"{name} copied unchanged")
    check(not [n for n in os.listdir(tmp) if ".partial-" in n], "no partial folder left")
    with open(os.path.join(out, "README.md")) as f:
        check("noise" in f.read(), "README says the output is noise")

    with open(os.path.join(TOKENIZER, "tokenizer.json"), encoding="utf-8") as f:
        tok = json.load(f)
    added = {t["content"]: t["id"] for t in tok["added_tokens"]}
    vocab = 1 + max(max(tok["model"]["vocab"].values()), max(added.values()))
    with open(os.path.join(out, "config.json")) as f:
        cfg = json.load(f)
    wanted = {"model_type": "qwen3", "vocab_size": vocab, "hidden_size": 256, "num_hidden_layers": 4,
              "num_attention_heads": 4, "num_key_value_heads": 2, "head_dim": 64,
              "hidden_act": "silu", "attention_bias": False, "tie_word_embeddings": False,
              "eos_token_id": added["<|im_end|>"], "rope_scaling": None, "use_sliding_window": False}
    for key, value in wanted.items():
        check(cfg.get(key) == value, f"config {key} = {cfg.get(key)!r}, expected {value!r}")
    for key in ("intermediate_size", "rms_norm_eps", "rope_theta", "max_position_embeddings"):
        check(key in cfg, f"config has {key}")
    with open(os.path.join(out, "generation_config.json")) as f:
        gen = json.load(f)
    check(added["<|im_end|>"] in gen["eos_token_id"], "generation config stops at <|im_end|>")

    # The engine's own header reader accepts the weights.
    got = json.loads(subprocess.run([PROBE, "header", os.path.join(out, "model.safetensors")],
                                    check=True, capture_output=True, text=True).stdout)
    check("error" not in got, f"engine accepts model.safetensors: {got.get('error')}")
    header = got.get("header", {})
    tensors = {k: v for k, v in header.items() if k != "__metadata__"}
    check(set(tensors) == expected_names(4) | {"lm_head.weight"}, "Qwen3 tensor names")
    check(all(v["dtype"] == "BF16" for v in tensors.values()), "every tensor is BF16")
    h, q, kv, inter = 256, 4 * 64, 2 * 64, cfg["intermediate_size"]
    shapes = {"model.embed_tokens.weight": [vocab, h], "model.layers.0.self_attn.q_proj.weight": [q, h],
              "model.layers.3.self_attn.k_proj.weight": [kv, h],
              "model.layers.1.self_attn.o_proj.weight": [h, q],
              "model.layers.2.mlp.down_proj.weight": [h, inter],
              "model.layers.0.self_attn.q_norm.weight": [64], "model.norm.weight": [h]}
    for name, shape in shapes.items():
        check(tensors.get(name, {}).get("shape") == shape, f"shape of {name}")

    again = subprocess.run(CLI + ["demo", "--out", out, "--tokenizer", TOKENIZER],
                           capture_output=True, text=True)
    check(again.returncode == 1 and "already exists" in again.stderr, "refuses to overwrite a model")
    return out


def check_determinism(tmp):
    small = dict(hidden=32, layers=1, heads=2, kv_heads=1, head_dim=16, intermediate=64)
    paths = []
    for run, seed in enumerate((7, 7, 8)):
        out = os.path.join(tmp, f"small-{run}")
        qwen3.write_demo(out, TOKENIZER, seed=seed, **small)
        paths.append(os.path.join(out, "model.safetensors"))
    check(filecmp.cmp(paths[0], paths[1], shallow=False), "same seed, same weights")
    check(not filecmp.cmp(paths[0], paths[2], shallow=False), "another seed, other weights")
    _, arrays = safetensors.read(paths[0])
    w = arrays["model.layers.0.mlp.up_proj.weight"]
    check(w.shape == (64, 32) and 0.5 < float(np.std(w)) * np.sqrt(32) < 1.5, "matrices scaled by fan-in")


def check_container(tmp, demo):
    out = os.path.join(tmp, "packed")
    run = subprocess.run(CLI + ["container", "--from", demo, "--out", out, "--format", "I8",
                                "--scale-dtype", "fp16", "--include", r"layers\.0\.mlp"],
                         capture_output=True, text=True)
    check(run.returncode == 0, f"container runs: {run.stderr}")
    dump = os.path.join(tmp, "dump")
    os.makedirs(dump)
    index = json.loads(subprocess.run([PROBE, "dequant", out, dump], check=True,
                                      capture_output=True, text=True).stdout)
    check(set(index) == {f"model.layers.0.mlp.{p}_proj.weight" for p in ("gate", "up", "down")},
          "container holds the selected matrices")
    _, arrays = safetensors.read(os.path.join(demo, "model.safetensors"))
    for name, n in index.items():
        original = arrays[name]
        got = np.fromfile(os.path.join(dump, f"{n}.f32"), dtype="<f4").reshape(original.shape)
        # I8 keeps about 7 bits per group: the error stays below 1% of each group's peak.
        peak = np.max(np.abs(original))
        check(np.max(np.abs(got - original)) <= peak / 127 * 0.51, f"I8 round trip of {name}")


def check_calibration(tmp):
    model = os.path.join(tmp, "tiny")
    subprocess.run([sys.executable, os.path.join(os.path.dirname(HERE), "reference", "tinymodel.py"),
                    model, "--arch", "qwen3", "--layers", "1"], check=True)
    out = os.path.join(tmp, "calibration")
    run = subprocess.run(CLI + ["calibration", "--from", model, "--out", out], capture_output=True, text=True)
    check(run.returncode == 0, f"calibration runs: {run.stderr}")
    _, arrays = safetensors.read(os.path.join(model, "model.safetensors"))

    # A rotated container decodes, through the engine's reader, to the rotation of the
    # weights: undoing it (the transposed Hadamard blocks, then the signs) gives them back.
    dump = os.path.join(tmp, "calibration-dump")
    os.makedirs(dump)
    index = json.loads(subprocess.run([PROBE, "dequant", os.path.join(out, "container", "sources", "i4"), dump],
                                      check=True, capture_output=True, text=True).stdout)
    name = "model.layers.0.mlp.down_proj.weight"
    original = arrays[name].astype(np.float32)
    rows, cols = original.shape
    got = np.fromfile(os.path.join(dump, f"{index[name]}.f32"), dtype="<f4").reshape(rows, cols)
    h = np.array([[1.0]])
    while h.shape[0] < 128:
        h = np.block([[h, h], [h, -h]])
    undone = (got.reshape(rows, cols // 128, 128) @ (h / np.sqrt(128)).T).reshape(rows, cols)
    bits = np.unpackbits(np.frombuffer(calibration.signs(cols)[1], np.uint8), bitorder="little")[:cols]
    undone *= np.where(bits == 1, -1.0, 1.0)[None, :]
    check(np.linalg.norm(undone - original) < 0.15 * np.linalg.norm(original), "I4 rotation undone")

    # Packed tensor files read back through the engine's header reader.
    folder = os.path.join(out, "vrq", "sources", "l3")
    with open(os.path.join(folder, "index.json"), encoding="utf-8") as f:
        files = json.load(f)["tensors"]
    check(set(files) == {n for n, a in arrays.items() if a.ndim == 2}, "every matrix has a packed file")
    path = os.path.join(folder, files[name])
    got = json.loads(subprocess.run([PROBE, "header", path], check=True, capture_output=True, text=True).stdout)
    header = got.get("header", {})
    check(header == calibration.read_packed_header(path), f"engine reads the packed header: {got}")
    check(header.get("bytes") == os.path.getsize(path) - 8 - got.get("header_size", 0), "bytes is the payload")
    check(header.get("scale_bytes") == rows * (cols // 128) * 2, "scale_bytes counts the fp16 scales")


def main():
    with tempfile.TemporaryDirectory() as tmp:
        demo = check_demo(tmp)
        check_determinism(tmp)
        check_container(tmp, demo)
        check_calibration(tmp)
    if FAILURES:
        print(f"{len(FAILURES)} checks failed")
        sys.exit(1)
    print("modelgen output checks passed")


if __name__ == "__main__":
    main()
