#!/usr/bin/python3
"""Checks the NumPy reference against facts that do not come from its own code: hand-computed
norms and rotations, a loop-by-loop attention, the invariants a causal, windowed, rotary model
must keep, and byte-level safetensors files. Then it generates tiny Qwen3 and Gemma 4 models in
every dtype and runs the reference on them.

Usage: selfcheck.py [WORK_DIR]
"""

import json
import math
import os
import shutil
import struct
import sys
import tempfile
import unittest

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import architecture  # noqa: E402
import ops  # noqa: E402
import reference  # noqa: E402
import safetensors_np  # noqa: E402
import tinymodel  # noqa: E402

WORK = None


def make_model(name, *args):
    folder = os.path.join(WORK, name)
    if not os.path.isdir(folder):
        tinymodel.main([folder, *args])
    return folder


class Norms(unittest.TestCase):
    def test_rms_norm_by_hand(self):
        out = reference.rms_norm(np.array([3.0, 4.0]), None, 0.0)
        np.testing.assert_allclose(out, [3 / math.sqrt(12.5), 4 / math.sqrt(12.5)])
        out = reference.rms_norm(np.array([3.0, 4.0]), np.array([2.0, -1.0]), 0.0)
        np.testing.assert_allclose(out, [6 / math.sqrt(12.5), -4 / math.sqrt(12.5)])
        # eps inside the root: [1, 1] with eps 3 gives 1/2 each.
        np.testing.assert_allclose(reference.rms_norm(np.ones(2), None, 3.0), [0.5, 0.5])

    def test_activations_by_hand(self):
        self.assertAlmostEqual(reference.silu(np.float64(1.0)), 1 / (1 + math.exp(-1)))
        self.assertEqual(reference.silu(np.float64(0.0)), 0.0)
        g = 1.5
        want = 0.5 * g * (1 + math.tanh(0.7978845608028654 * (g + 0.044715 * g ** 3)))
        self.assertAlmostEqual(reference.gelu_tanh(np.float64(g)), want)


class Rope(unittest.TestCase):
    def test_full_rotation_uses_old_values(self):
        # Head of 4, theta 10000, position 1: pairs (0, 2) turn by 1 rad, (1, 3) by 0.01 rad.
        x = np.array([[[1.0, 2.0, 3.0, 4.0]]])
        out = reference.apply_rope(x, [1], architecture.Rope(10000.0, 4, 4))[0, 0]
        # The angles are float32 products, as in the public rotary code: 0.01 is its float32.
        a1 = float(np.float32(0.01))
        c0, s0, c1, s1 = math.cos(1), math.sin(1), math.cos(a1), math.sin(a1)
        want = [1 * c0 - 3 * s0, 2 * c1 - 4 * s1, 3 * c0 + 1 * s0, 4 * c1 + 2 * s1]
        np.testing.assert_allclose(out, want, rtol=1e-14)

    def test_partial_rotation_spreads_frequencies_over_the_head(self):
        # Head of 8 with 4 rotated channels: pairs (0, 4) and (1, 5); the frequency of pair 1
        # is theta^(-2/8), not theta^(-2/4); channels 2, 3, 6, 7 stay.
        x = np.arange(1.0, 9.0).reshape(1, 1, 8)
        theta, p = 100.0, 3
        out = reference.apply_rope(x, [p], architecture.Rope(theta, 4, 8))[0, 0]
        f32 = np.float32
        a0, a1 = p * 1.0, float(f32(p) * (f32(1) / f32(theta ** (2 / 8))))
        want = x[0, 0].copy()
        want[0] = 1 * math.cos(a0) - 5 * math.sin(a0)
        want[4] = 5 * math.cos(a0) + 1 * math.sin(a0)
        want[1] = 2 * math.cos(a1) - 6 * math.sin(a1)
        want[5] = 6 * math.cos(a1) + 2 * math.sin(a1)
        np.testing.assert_allclose(out, want, rtol=1e-14)

    def test_scores_depend_on_relative_position_only(self):
        rng = np.random.default_rng(3)
        q, k = rng.normal(size=(1, 1, 64)), rng.normal(size=(1, 1, 64))
        rope = architecture.Rope(10000.0, 64, 64)
        dots = [float(np.sum(reference.apply_rope(q, [m + s], rope) *
                             reference.apply_rope(k, [n + s], rope)))
                for m, n, s in ((7, 3, 0), (7, 3, 100), (7, 3, 2000))]
        # Float32 angles keep the relation only up to the rounding of the angle (an ulp of
        # 2007 rad is about 1e-4 rad).
        np.testing.assert_allclose(dots[:2], dots[0], rtol=1e-6)
        np.testing.assert_allclose(dots, dots[0], rtol=2e-3)
        self.assertAlmostEqual(float(np.sum(reference.apply_rope(q, [5], rope) ** 2)),
                               float(np.sum(q ** 2)))

    def test_gemma_proportional_geometry(self):
        rope = architecture.gemma4_rope(
            {"rope_theta": 1000000, "rope_type": "proportional", "partial_rotary_factor": 0.25},
            512)
        self.assertEqual((rope.dim, rope.frequency_dim), (128, 512))
        with self.assertRaises(architecture.Unsupported):
            architecture.gemma4_rope({"rope_theta": 1, "rope_type": "proportional", "factor": 8},
                                     512)


def loop_attention(q, k, v, scale, window):
    t_count, heads, dim = q.shape
    group = heads // k.shape[1]
    out = np.zeros_like(q)
    for t in range(t_count):
        first = max(t - window + 1, 0) if window > 0 else 0
        for h in range(heads):
            g = h // group
            scores = [scale * float(np.dot(q[t, h], k[p, g])) for p in range(first, t + 1)]
            top = max(scores)
            e = [math.exp(s - top) for s in scores]
            total = sum(e)
            for i, p in enumerate(range(first, t + 1)):
                out[t, h] += e[i] / total * v[p, g]
    return out


class Attention(unittest.TestCase):
    def test_matches_a_loop_with_groups_and_windows(self):
        rng = np.random.default_rng(5)
        q = rng.normal(size=(9, 4, 8))
        k, v = rng.normal(size=(9, 2, 8)), rng.normal(size=(9, 2, 8))
        for window in (0, 1, 3, 20):
            np.testing.assert_allclose(reference.attention(q, k, v, 0.35, window),
                                       loop_attention(q, k, v, 0.35, window), atol=1e-12)

    def test_first_position_returns_its_value(self):
        rng = np.random.default_rng(6)
        q, k, v = (rng.normal(size=(1, 2, 4)) for _ in range(3))
        np.testing.assert_allclose(reference.attention(q, k, v, 1.0, 0), v, atol=1e-15)


class Safetensors(unittest.TestCase):
    def write_raw(self, path, header, data):
        text = json.dumps(header).encode()
        with open(path, "wb") as f:
            f.write(struct.pack("<Q", len(text)) + text + data)

    def test_hand_built_file_widens_every_dtype(self):
        path = os.path.join(WORK, "hand.safetensors")
        data = struct.pack("<HH", 0x3F80, 0xC000)  # bf16 1.0, -2.0
        data += struct.pack("<HH", 0x3C00, 0x3800)  # f16 1.0, 0.5
        data += struct.pack("<ff", 0.25, -8.0)
        self.write_raw(path, {
            "__metadata__": {"format": "pt"},
            "b": {"dtype": "BF16", "shape": [2], "data_offsets": [0, 4]},
            "h": {"dtype": "F16", "shape": [1, 2], "data_offsets": [4, 8]},
            "f": {"dtype": "F32", "shape": [2, 1], "data_offsets": [8, 16]},
        }, data)
        t = safetensors_np.read(path)
        np.testing.assert_array_equal(t["b"], [1.0, -2.0])
        np.testing.assert_array_equal(t["h"], [[1.0, 0.5]])
        np.testing.assert_array_equal(t["f"], [[0.25], [-8.0]])

    def test_bad_ranges_are_refused(self):
        path = os.path.join(WORK, "bad.safetensors")
        self.write_raw(path, {"x": {"dtype": "F32", "shape": [4], "data_offsets": [0, 16]}},
                       b"\0" * 8)
        with self.assertRaises(safetensors_np.SafetensorsError):
            safetensors_np.read(path)
        self.write_raw(path, {"x": {"dtype": "F32", "shape": [3], "data_offsets": [0, 8]}},
                       b"\0" * 8)
        with self.assertRaises(safetensors_np.SafetensorsError):
            safetensors_np.read(path)

    def test_bf16_rounding_ties_to_even(self):
        bits = np.array([0x3F808000, 0x3F818000, 0x3F808001], dtype=np.uint32).view(np.float32)
        np.testing.assert_array_equal(safetensors_np.f32_to_bf16(bits), [0x3F80, 0x3F82, 0x3F81])

    def test_round_trip_and_later_file_wins(self):
        folder = os.path.join(WORK, "two-files")
        os.makedirs(folder, exist_ok=True)
        a = np.arange(6, dtype=np.float32).reshape(2, 3)
        safetensors_np.write(os.path.join(folder, "a.safetensors"), {"x": ("F32", a)})
        safetensors_np.write(os.path.join(folder, "b.safetensors"), {"x": ("BF16", a + 1)})
        safetensors_np.write(os.path.join(folder, "c.safetensors.bak"), {"x": ("F32", a + 9)})
        np.testing.assert_array_equal(safetensors_np.read_folder(folder)["x"], a + 1)


class Description(unittest.TestCase):
    def test_gemma_kv_sources(self):
        s, f = "sliding", "full"
        self.assertEqual(architecture.gemma4_kv_sources([s, s, f, s, f, s, f], 3),
                         [-1, -1, -1, -1, 2, 3, 2])
        with self.assertRaises(architecture.Unsupported):
            architecture.gemma4_kv_sources([s, s, f], 1)

    def test_gemma_scales(self):
        for hidden, want in ((2560, 50.5), (1536, 39.25), (256, 16.0)):
            self.assertEqual(safetensors_np.round_bf16(np.float32(math.sqrt(hidden))), want)

    def test_tiny_gemma_uses_every_feature(self):
        arch = reference.Model(make_model("gemma4-f32", "--arch", "gemma4", "--dtype",
                                          "f32")).arch
        kinds = [l.kind for l in arch.layers]
        self.assertEqual(kinds, ["sliding", "sliding", "full", "sliding", "full"])
        self.assertEqual([l.kv_source for l in arch.layers], [-1, -1, -1, 1, 2])
        self.assertEqual([l.intermediate for l in arch.layers], [512, 512, 512, 1024, 1024])
        self.assertEqual([l.kv_heads for l in arch.layers], [2, 1, 2, 1, 2])
        self.assertEqual([l.head_dim for l in arch.layers], [64, 64, 128, 64, 128])
        self.assertEqual((arch.layers[2].rope.dim, arch.layers[2].rope.frequency_dim), (32, 128))
        self.assertTrue(arch.tied and arch.pli is not None and arch.softcap == 30.0)
        self.assertEqual(arch.embed_scale, 16.0)


class Generator(unittest.TestCase):
    def test_tokenizer_sets_vocabulary_and_end_token(self):
        tok = os.path.join(WORK, "tokenizer")
        os.makedirs(tok, exist_ok=True)
        with open(os.path.join(tok, "tokenizer.json"), "w") as f:
            json.dump({"model": {"vocab": {"a": 0, "b": 1}},
                       "added_tokens": [{"id": 600, "content": "<end>"}]}, f)
        with open(os.path.join(tok, "tokenizer_config.json"), "w") as f:
            json.dump({"eos_token": {"content": "<end>"}}, f)
        out = os.path.join(WORK, "with-tokenizer")
        tinymodel.main([out, "--arch", "qwen3", "--layers", "1", "--tokenizer", tok])
        with open(os.path.join(out, "config.json")) as f:
            cfg = json.load(f)
        self.assertEqual((cfg["vocab_size"], cfg["eos_token_id"]), (640, 600))
        self.assertTrue(os.path.isfile(os.path.join(out, "tokenizer.json")))
        self.assertEqual(reference.Model(out).forward([600]).shape, (1, 640))

    def test_unsupported_configs_are_refused(self):
        cases = [{"model_type": "llama"},
                 {"model_type": "qwen3", "hidden_act": "gelu"},
                 {"model_type": "gemma4_text", "hidden_activation": "gelu"},
                 {"model_type": "gemma4_text", "hidden_activation": "gelu_pytorch_tanh",
                  "use_bidirectional_attention": False}]
        for cfg in cases:
            with self.assertRaises(architecture.Unsupported, msg=str(cfg)):
                architecture.describe(cfg)


class Operations(unittest.TestCase):
    """The backend operations' oracle against the cases their definitions spell out."""

    def test_argmax(self):
        self.assertEqual(ops.argmax([1, 3, 3, 2]), 1.0)
        self.assertEqual(ops.argmax([float("nan"), 5]), 0.0)
        self.assertEqual(ops.argmax([2, float("nan"), 7]), 2.0)
        self.assertEqual(ops.argmax([]), 0.0)

    def test_gather_at_truncates_toward_zero(self):
        table = np.arange(12, dtype=np.float32).reshape(4, 3)
        out = np.zeros(6, dtype=np.float32)
        ops.gather_at(out, 0, 3, table, [2.9, -0.5], 2.0)
        np.testing.assert_array_equal(out, np.concatenate([table[2], table[0]]) * 2)

    def test_gather_bounds(self):
        table = np.zeros((2, 4), dtype=np.float32)
        out = np.zeros(8, dtype=np.float32)
        ops.gather(out, 0, 4, table, [1], 0, 4, 1.0)
        with self.assertRaises(IndexError):
            ops.gather(out, 0, 4, table, [1], 0, 5, 1.0)

    def test_rmsnorm_and_norm_add(self):
        np.testing.assert_allclose(ops.rmsnorm(np.array([3.0, 4.0]), None, 0.0),
                                   [3 / math.sqrt(12.5), 4 / math.sqrt(12.5)], rtol=1e-7)
        residual = np.array([1.0, 1.0], dtype=np.float32)
        x = np.array([3.0, 4.0], dtype=np.float32)
        added = ops.norm_add(residual, x, np.ones(2), 0.0, 1.0)
        halved = ops.norm_add(residual, x, np.ones(2), 0.0, 0.5)
        np.testing.assert_allclose(halved, added / 2, rtol=1e-7)

    def test_rope_layouts(self):
        rng = np.random.default_rng(8)
        x = rng.normal(size=128).astype(np.float32)
        y = x.copy()
        ops.rope(y, 1, 1, 128, [5], 10000.0, 64, 0)
        self.assertFalse(np.allclose(y[:64], x[:64]))
        np.testing.assert_array_equal(y[64:], x[64:])
        z = x.copy()
        ops.rope(z, 1, 1, 128, [5], 10000.0, 64, 128)
        np.testing.assert_array_equal(z[32:64], x[32:64])
        np.testing.assert_array_equal(z[96:], x[96:])
        self.assertFalse(np.allclose(z[:32], x[:32]))
        self.assertFalse(np.allclose(z[64:96], x[64:96]))
        w = x.copy()
        with self.assertRaises(ValueError):
            ops.rope(w, 1, 1, 64, [5], 10000.0, 64, 128)
        np.testing.assert_array_equal(w, x)

    def test_rope_agrees_with_the_model_rotation(self):
        # Two independent formulations: explicit pairs here, rotate-half with zero frequencies
        # in the model pass.
        rng = np.random.default_rng(9)
        x = rng.normal(size=(3, 2, 16)).astype(np.float32)
        positions = [0, 7, 300]
        for dim, f in ((16, 0), (8, 16)):
            flat = x.reshape(-1).copy()
            ops.rope(flat, 3, 2, 16, positions, 10000.0, dim, f)
            want = reference.apply_rope(x.astype(np.float64), positions,
                                        architecture.Rope(10000.0, dim, f or dim))
            np.testing.assert_allclose(flat.reshape(3, 2, 16), want, atol=1e-5)

    def test_gated(self):
        self.assertEqual(ops.gated(np.zeros(3), np.array([1.0, -7.0, 1e6]), 0).tolist(),
                         [0.0, 0.0, 0.0])
        self.assertAlmostEqual(float(ops.gated(np.array([1.5]), np.array([2.0]), 1)[0]),
                               2 * float(reference.gelu_tanh(1.5)), places=6)

    def test_attention_window_and_ring(self):
        rng = np.random.default_rng(10)
        heads, kvh, d, cap = 2, 1, 4, 16
        k = rng.normal(size=cap * kvh * d).astype(np.float32)
        v = rng.normal(size=cap * kvh * d).astype(np.float32)
        q = rng.normal(size=heads * d).astype(np.float32)
        # Window 4 at position 10 reads rows 7..10: poisoning other rows changes nothing.
        base = ops.attention(q, k, v, heads, kvh, d, 4, cap, 0.5, [10])
        poisoned = v.copy().reshape(cap, d)
        poisoned[[0, 1, 2, 3, 4, 5, 6, 11, 12]] = 1e6
        np.testing.assert_array_equal(
            ops.attention(q, k, poisoned.reshape(-1), heads, kvh, d, 4, cap, 0.5, [10]), base)
        with self.assertRaises(IndexError):
            ops.attention(q, k[:8 * d], v[:8 * d], heads, kvh, d, 0, 8, 0.5, [8])
        # A position below the window's first row gives zeros.
        self.assertEqual(ops.attention(q, k, v, heads, kvh, d, 0, cap, 0.5, [-1]).tolist(),
                         [0.0] * heads * d)

    def test_attention_agrees_with_the_model_attention(self):
        rng = np.random.default_rng(11)
        t, heads, kvh, d = 7, 4, 2, 8
        q = rng.normal(size=(t, heads, d)).astype(np.float32)
        k = rng.normal(size=(t, kvh, d)).astype(np.float32)
        v = rng.normal(size=(t, kvh, d)).astype(np.float32)
        for window, cap in ((0, 7), (3, 5)):
            cache_k = np.zeros((cap, kvh, d), dtype=np.float32)
            cache_v = np.zeros((cap, kvh, d), dtype=np.float32)
            got = []
            for p in range(t):  # one token at a time through the ring
                cache_k[p % cap], cache_v[p % cap] = k[p], v[p]
                got.append(ops.attention(q[p].reshape(-1), cache_k.reshape(-1),
                                         cache_v.reshape(-1), heads, kvh, d, window, cap, 0.3,
                                         [p]))
            want = reference.attention(q.astype(np.float64), k, v, np.float32(0.3), window)
            np.testing.assert_allclose(np.array(got).reshape(t, heads, d), want, atol=1e-6)


def prompt(n, vocab=512, seed=0):
    return [int(t) for t in np.random.default_rng(seed).integers(0, vocab, size=n)]


class Models(unittest.TestCase):
    def test_causal_prefix_logits_do_not_change(self):
        for name, args in (("qwen3-bf16", ["--arch", "qwen3"]),
                           ("gemma4-bf16", ["--arch", "gemma4"])):
            model = reference.Model(make_model(name, *args))
            ids = prompt(12)
            full = model.forward(ids)
            np.testing.assert_allclose(model.forward(ids[:7]), full[:7], atol=1e-10,
                                       err_msg=name)

    def test_sliding_window_limits_the_receptive_field(self):
        # Two sliding layers of window 4: position t sees token t-6 at most.
        model = reference.Model(make_model("gemma4-sliding", "--arch", "gemma4", "--layers", "2",
                                           "--no-pli", "--dtype", "f32"))
        self.assertEqual([l.window for l in model.arch.layers], [4, 4])
        ids = prompt(10)
        other = list(ids)
        other[0] = (ids[0] + 1) % 512
        a, b = model.forward(ids), model.forward(other)
        self.assertTrue(np.all(np.abs(a[:7] - b[:7]).max(axis=1) > 1e-9))
        np.testing.assert_allclose(a[7:], b[7:], atol=1e-12)

    def test_full_layers_see_the_whole_prompt(self):
        model = reference.Model(make_model("gemma4-bf16", "--arch", "gemma4"))
        ids = prompt(10)
        other = list(ids)
        other[0] = (ids[0] + 1) % 512
        self.assertGreater(np.abs(model.forward(ids)[-1] - model.forward(other)[-1]).max(), 1e-6)

    def test_head_selection(self):
        # An untied copy whose lm_head equals the embedding gives the tied logits; another
        # head gives other logits.
        tied = make_model("qwen3-f32", "--arch", "qwen3", "--dtype", "f32")
        untied = os.path.join(WORK, "qwen3-f32-untied-copy")
        shutil.rmtree(untied, ignore_errors=True)
        shutil.copytree(tied, untied)
        with open(os.path.join(untied, "config.json")) as f:
            cfg = json.load(f)
        cfg["tie_word_embeddings"] = False
        with open(os.path.join(untied, "config.json"), "w") as f:
            json.dump(cfg, f)
        embed = safetensors_np.read_folder(tied)["model.embed_tokens.weight"]
        head = os.path.join(untied, "z-head.safetensors")
        safetensors_np.write(head, {"lm_head.weight": ("F32", embed)})
        ids = prompt(6)
        want = reference.Model(tied).forward(ids)
        np.testing.assert_allclose(reference.Model(untied).forward(ids), want, atol=1e-12)
        safetensors_np.write(head, {"lm_head.weight": ("F32", embed[::-1].copy())})
        self.assertGreater(np.abs(reference.Model(untied).forward(ids) - want).max(), 1e-3)

    def test_trace_ends_where_the_head_begins(self):
        model = reference.Model(make_model("qwen3-f32", "--arch", "qwen3", "--dtype", "f32"))
        trace = []
        logits = model.forward(prompt(5), trace)
        self.assertEqual(len(trace), 1 + len(model.arch.layers))
        final = reference.rms_norm(trace[-1], model.w("model.norm.weight"), model.arch.eps)
        np.testing.assert_allclose(final @ model.w("model.embed_tokens.weight").T, logits,
                                   atol=1e-12)

    def test_shared_layers_need_no_key_value_weights(self):
        model = reference.Model(make_model("gemma4-f32", "--arch", "gemma4", "--dtype", "f32"))
        self.assertNotIn("model.layers.3.self_attn.k_proj.weight", model.tensors)
        self.assertIn("model.layers.1.self_attn.k_proj.weight", model.tensors)

    def test_single_precision_agrees(self):
        folder = make_model("gemma4-f32", "--arch", "gemma4", "--dtype", "f32")
        ids = prompt(9)
        wide = reference.Model(folder, 64).forward(ids)
        narrow = reference.Model(folder, 32).forward(ids)
        np.testing.assert_allclose(narrow, wide, atol=2e-3)

    def test_metal_int8_groups_by_hand(self):
        # Row 0: a group holding 127 and -127.4 has scale 127.4 / 127 = 1.00315 -> bf16 1.0, so
        # -127.4 is cut to -127; its second group is all zero. Row 1: a peak of 254 gives the
        # scale 2 exactly and 3 rounds to 1.5 -> 2 (ties to even), 5 to 2.5 -> 2.
        w = np.zeros((2, 256), dtype=np.float32)
        w[0, 0], w[0, 1], w[0, 2] = 127.0, -127.4, 0.5
        w[1, 0], w[1, 5], w[1, 6], w[1, 130] = 254.0, 3.0, 5.0, -1.0
        q = reference.metal_int8(w)
        self.assertEqual(q[0, 0], 127.0)
        self.assertEqual(q[0, 1], -127.0)
        self.assertEqual(q[0, 2], 0.0)  # 0.5 rounds to the even code 0
        self.assertTrue(np.all(q[0, 128:] == 0))
        self.assertEqual((q[1, 0], q[1, 5], q[1, 6]), (254.0, 4.0, 4.0))
        # The second group of row 1 has peak 1: scale 1/127 narrowed to bf16 (0x3C01 -> 0.0078125
        # + 2^-14 = 0.00787353515625), and -1 becomes -127 of those.
        self.assertEqual(q[1, 130], -127 * 0.00787353515625)
        with self.assertRaises(ValueError):
            reference.metal_int8(np.ones((1, 100), dtype=np.float32))

    def test_metal_int8_weights_leave_lookups_alone(self):
        folder = make_model("qwen3-bf16", "--arch", "qwen3")
        ids = prompt(6)
        stored = reference.Model(folder)
        int8 = reference.Model(folder, 64, "metal-int8")
        np.testing.assert_array_equal(int8.w("model.embed_tokens.weight"),
                                      stored.w("model.embed_tokens.weight"))
        a, b = stored.forward(ids), int8.forward(ids)
        # Int8 weights move the logits, but only by a little of their range.
        self.assertGreater(np.max(np.abs(a - b)), 0)
        self.assertLess(np.max(np.abs(a - b)), 0.05 * np.max(np.abs(a)))

    def test_every_variant_runs_from_the_command_line(self):
        variants = [
            ("qwen3-bf16", ["--arch", "qwen3"]),
            ("qwen3-untied-f16", ["--arch", "qwen3", "--untied", "--dtype", "f16"]),
            ("qwen3-f32", ["--arch", "qwen3", "--dtype", "f32"]),
            ("gemma4-bf16", ["--arch", "gemma4"]),
            ("gemma4-f32", ["--arch", "gemma4", "--dtype", "f32"]),
            ("gemma4-untied-4", ["--arch", "gemma4", "--untied", "--layers", "4", "--shards",
                                 "3"]),
        ]
        for name, args in variants:
            folder = make_model(name, *args)
            out_path = os.path.join(WORK, name + ".json")
            with open(out_path, "w") as out:
                saved, sys.stdout = sys.stdout, out
                try:
                    reference.main([folder, "--tokens", "3,1,4,1,5,9,2,6", "--generate", "4"])
                finally:
                    sys.stdout = saved
            with open(out_path) as f:
                result = json.load(f)
            self.assertEqual(len(result["logits"]), 1, name)
            self.assertEqual(len(result["logits"][0]), 512, name)
            self.assertTrue(np.all(np.isfinite(result["logits"][0])), name)
            self.assertEqual(len(result["generated"]), 4, name)
            self.assertNotIn("hidden", result)
            # The greedy choice is the first of the best logits of the same pass.
            model = reference.Model(folder)
            ids = [3, 1, 4, 1, 5, 9, 2, 6]
            self.assertEqual(result["generated"][0], int(np.argmax(model.forward(ids)[-1])))


def main():
    global WORK
    own = len(sys.argv) < 2
    WORK = tempfile.mkdtemp(prefix="vorn-reference-") if own else sys.argv[1]
    os.makedirs(WORK, exist_ok=True)
    try:
        suite = unittest.defaultTestLoader.loadTestsFromModule(sys.modules[__name__])
        ok = unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful()
    finally:
        if own:
            shutil.rmtree(WORK, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
