#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/spec/layer.hpp"
#include "engine/spec/names.hpp"

namespace vorn::spec {

// How norm weight vectors are stored.
// NOLINTBEGIN(readability-identifier-naming): the documented names of the model description
enum class NormWeight : std::int32_t {
  plain = 0,     // used as stored
  plus_one = 1,  // 1.0 is added to every element when loaded
};
// NOLINTEND(readability-identifier-naming)

// Per-layer input embeddings (Gemma 4).
struct PerLayerInput {
  std::int32_t dim = 0;
  std::int64_t vocab = 0;
  float embed_scale = 0;
  float projection_scale = 0;
  float combine_scale = 0;
};

// A vision tower.
struct Vision {
  std::int32_t depth = 0;
  std::int32_t hidden_size = 0;
  std::int32_t num_heads = 0;
  std::int32_t intermediate_size = 0;
  // Width handed to the text model; equal to the text hidden size.
  std::int32_t out_hidden_size = 0;
  std::int32_t patch_size = 0;
  std::int32_t spatial_merge_size = 0;
  std::int32_t temporal_patch_size = 0;
  std::int64_t image_token_id = -1;  // -1 = none
  std::int64_t video_token_id = -1;  // -1 = none
  bool active = false;
  // Vision family word: "qwen" or "mage".
  std::string kind;
  // Rotary base of the tower; 0 when not read.
  double rope_theta = 0;
};

struct HyperConnections {
  std::int32_t mult = 0;
  std::int32_t sinkhorn_iters = 0;
  float eps = 0;
};

// Draft settings of DeepSeek V4.1's multi-token-prediction layers.
struct DSpark {
  std::int32_t block_size = 0;
  std::int64_t noise_token_id = 0;
  std::vector<std::int32_t> target_layer_ids;
  std::int32_t markov_rank = 0;
};

struct GatedResiduals {
  std::int32_t count = 0;
  std::int32_t lowrank = 0;
};

// Everything the engine needs to know about a model's architecture, built from its
// config.json. A plain value: copies share nothing.
struct ModelSpec {
  // Short name of the adapter that built the description.
  std::string adapter;
  std::int32_t hidden_size = 0;
  std::int32_t vocab_size = 0;
  float norm_eps = 0;
  NormWeight norm_weight = NormWeight::plain;
  bool tie_word_embeddings = false;
  // True: pre-norm layout; false: sandwich layout.
  bool pre_norm = false;
  float embed_scale = 1.0F;
  // 0 = none.
  float final_logit_softcap = 0;
  std::optional<PerLayerInput> per_layer_input;
  std::int64_t max_position_embeddings = 0;
  std::vector<Layer> layers;
  // Multi-token-prediction layers; numbered after the main layers.
  std::vector<Layer> mtp_layers;
  std::vector<std::int64_t> eos_token_ids;
  std::optional<Vision> vision;
  std::optional<HyperConnections> hyper_connections;
  std::optional<DSpark> dspark;
  std::optional<GatedResiduals> gated_residuals;
  Names names;

  // Checkpoint name of `role` in global layer `layer` (main layers first, then MTP layers),
  // or of a global role when `layer` is negative. Throws std::invalid_argument when the
  // layer is out of range or the adapter names no such role.
  std::string tensor(const std::string& role, int layer) const;
};

// Reads a model's config.json and builds its description.
ModelSpec load(const std::filesystem::path& path);

// Builds the description of a parsed config.json, choosing the adapter by "model_type".
ModelSpec from_config(const nlohmann::json& config);

}  // namespace vorn::spec
