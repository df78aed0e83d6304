#pragma once

// One adapter per model family: each turns a parsed config.json into a finished ModelSpec
// and keeps no state. `from_config` chooses among them by "model_type".

#include <nlohmann/json_fwd.hpp>

#include "engine/spec/model_spec.hpp"

namespace vorn::spec {

// Dense Qwen3 text model. `text` is read; `outer` only supplies the fallback for
// "tie_word_embeddings".
ModelSpec qwen3_text(const nlohmann::json& text, const nlohmann::json& outer);
// Qwen3.5 hybrid of gated delta-net and attention layers.
ModelSpec qwen35(const nlohmann::json& config);
// LLaVA-OneVision-2: a Qwen3 text model under "text_config" plus its vision tower.
ModelSpec llava_onevision2(const nlohmann::json& config);
// GLM mixture of experts with latent attention and a sparse-attention indexer.
ModelSpec glm_moe_dsa(const nlohmann::json& config);
// DeepSeek V4.1: compressed sparse attention, experts, engrams, hyper-connections.
ModelSpec deepseek_v41(const nlohmann::json& config);
// MiMo V2: hybrid full/sliding attention with fused QKV and attention sinks.
ModelSpec mimo_v2(const nlohmann::json& config);
// Gemma 4 text model: sandwich norms, sliding/full layers, K/V sharing, per-layer inputs.
ModelSpec gemma4(const nlohmann::json& config);
// Experimental Qwen4: gated delta-net and sparse indexed attention, experts, gated
// residuals and hashed per-layer embeddings.
ModelSpec qwen4_exp(const nlohmann::json& config);

}  // namespace vorn::spec
