#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "engine/spec/activation.hpp"
#include "engine/spec/rope.hpp"

namespace vorn::spec {

// Grouped-query softmax attention.
struct Gqa {
  std::int32_t heads = 0;
  std::int32_t kv_heads = 0;
  std::int32_t head_dim = 0;
  bool output_gate = false;
  // Every q and k head is RMS-normed before the rotation.
  bool qk_norm = false;
  Rope rope;
  // Width of a value head; 0 means `head_dim`.
  std::int32_t value_dim = 0;
  // 0 = full attention, else the window length in positions.
  std::int32_t sliding_window = 0;
  bool sink = false;
  float value_scale = 1.0F;
  // Values get a weightless RMS norm.
  bool value_norm = false;
  // -1: the layer computes its own keys and values; else the earlier layer whose keys and
  // values it reads. A fresh record owns its K/V, so that a forgotten field never aliases
  // layer 0's cache.
  std::int32_t kv_source = -1;
  // Factor on the attention scores; 0 or less means 1/sqrt(head_dim).
  float scale = 0;
};

// Gated delta-net linear attention.
struct Gdn {
  std::int32_t key_heads = 0;
  std::int32_t value_heads = 0;
  std::int32_t key_dim = 0;
  std::int32_t value_dim = 0;
  std::int32_t conv_kernel = 0;
  std::int32_t mode = 0;
};

// Scorer of a sparse-attention layer that picks which past positions a query reads.
struct Indexer {
  std::int32_t heads = 0;
  std::int32_t head_dim = 0;
  std::int32_t topk = 0;
  // True: the layer computes its own index keys; false: it reuses an earlier layer's.
  bool own = false;
  Rope rope;
};

// Multi-head latent attention.
struct Mla {
  std::int32_t heads = 0;
  std::int32_t q_lora_rank = 0;
  std::int32_t kv_lora_rank = 0;
  std::int32_t qk_nope_head_dim = 0;
  std::int32_t qk_rope_head_dim = 0;
  std::int32_t v_head_dim = 0;
  Rope rope;
  std::optional<Indexer> indexer;
};

// Compressed sparse attention.
struct Csa {
  std::int32_t heads = 0;
  std::int32_t head_dim = 0;
  std::int32_t rope_dim = 0;
  std::int32_t q_lora_rank = 0;
  std::int32_t o_lora_rank = 0;
  std::int32_t o_groups = 0;
  std::int32_t sliding_window = 0;
  // 0 = window-only layer.
  std::int32_t compress_ratio = 0;
  // The layer writes the compressed K/V cache that it and later layers read.
  bool own_kv = false;
  std::int32_t kv_source = -1;
  std::int32_t index_source = -1;
  std::optional<Indexer> indexer;
  bool is_candidate_source = false;
  bool uses_candidate = false;
  std::int32_t candidate_topk_blocks = 0;
  std::int32_t candidate_block_size = 0;
  Rope rope;
};

// Attention with a compressed sparse indexer.
struct Qsa {
  Gqa attention;
  std::int32_t indexer_heads = 0;
  std::int32_t indexer_head_dim = 0;
  std::int32_t indexer_compress_ratio = 0;
  std::int32_t indexer_budget = 0;
};

struct DenseMlp {
  std::int32_t intermediate_size = 0;
  Activation activation = Activation::silu;
};

// Score function of a mixture-of-experts router.
// NOLINTBEGIN(readability-identifier-naming): the documented names of the model description
enum class Scoring : std::int32_t { softmax = 0, sigmoid = 1, sqrtsoftplus = 2 };
// NOLINTEND(readability-identifier-naming)

// Routed mixture of experts.
struct Moe {
  std::int32_t experts = 0;
  std::int32_t experts_per_token = 0;
  std::int32_t expert_intermediate_size = 0;
  std::int32_t shared_experts = 0;
  float routed_scaling_factor = 1.0F;
  bool norm_topk_prob = false;
  // The router has a per-expert score-correction bias.
  bool score_bias = false;
  Scoring scoring = Scoring::softmax;
  // 0 = none.
  float swiglu_limit = 0;
  // The shared expert has a gate tensor.
  bool shared_gate = false;
  // Experts keep gate and up in one tensor.
  bool fused_gate_up = false;
};

// Engram lookup of one layer.
struct Engram {
  // Position of this layer in the config's engram layer list.
  std::int32_t slot = 0;
  std::int64_t num_embeddings = 0;
  std::int32_t heads = 0;
  std::int32_t head_dim = 0;
  std::int32_t max_ngram_size = 0;
  std::int64_t vocab_size = 0;
  std::int64_t compressed_vocab_size = 0;
  std::int64_t pad_token_id = 0;
};

// Hashed n-gram per-layer embedding of one layer.
struct HashedPle {
  std::int32_t heads = 0;
  std::int32_t head_dim = 0;
  std::int32_t ngram_size = 0;
  std::int32_t conv_kernel = 0;
  std::int32_t max_ngram_size = 0;
  std::int32_t split_parts = 0;
  std::int64_t eos_token_id = 0;
  std::int64_t seed = 0;
};

// One decoder layer: its token mixer, its feed-forward part and per-layer extras.
struct Layer {
  std::variant<Gqa, Gdn, Mla, Csa, Qsa> mixer;
  std::variant<DenseMlp, Moe> mlp;
  std::optional<Engram> engram;
  std::optional<HashedPle> hashed_ple;
  // The layer has a one-value scale tensor (role "layer.scalar").
  bool layer_scalar = false;
};

}  // namespace vorn::spec
