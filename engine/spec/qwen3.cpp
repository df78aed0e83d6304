#include <string>

#include "engine/spec/adapters.hpp"
#include "engine/spec/config_reader.hpp"

namespace vorn::spec {

using namespace config;

namespace {

Names qwen3_names(bool tied) {
  Names names;
  names.layer_prefix = "model.layers.{}.";
  names.mtp_prefix = "mtp.layers.{}.";
  names.mtp_offset = 0;
  names.layer_roles = {
      {"norm.input", "input_layernorm.weight"},  {"norm.post", "post_attention_layernorm.weight"},
      {"gqa.q", "self_attn.q_proj.weight"},      {"gqa.k", "self_attn.k_proj.weight"},
      {"gqa.v", "self_attn.v_proj.weight"},      {"gqa.o", "self_attn.o_proj.weight"},
      {"gqa.q_norm", "self_attn.q_norm.weight"}, {"gqa.k_norm", "self_attn.k_norm.weight"},
      {"mlp.gate", "mlp.gate_proj.weight"},      {"mlp.up", "mlp.up_proj.weight"},
      {"mlp.down", "mlp.down_proj.weight"},
  };
  names.globals = {
      {"embed", "model.embed_tokens.weight"},
      {"final_norm", "model.norm.weight"},
      {"head", tied ? "model.embed_tokens.weight" : "lm_head.weight"},
      {"mtp.fc", "mtp.fc.weight"},
      {"mtp.norm_embedding", "mtp.pre_fc_norm_embedding.weight"},
      {"mtp.norm_hidden", "mtp.pre_fc_norm_hidden.weight"},
      {"mtp.norm", "mtp.norm.weight"},
  };
  return names;
}

}  // namespace

ModelSpec qwen3_text(const Json& text, const Json& outer) {
  expect(text, "model_type", "qwen3");
  expect(text, "hidden_act", "silu");
  expect(text, "attention_bias", false);

  const bool is_object = text.is_object();
  const Json& rope_source =
      is_object && text.contains("rope_parameters") ? text.at("rope_parameters") : text;
  if (is_object) {
    if (text.contains("use_sliding_window")) expect(text, "use_sliding_window", false);
    if (text.contains("rope_scaling")) expect(text, "rope_scaling", nullptr);
    if (rope_source.is_object() && rope_source.contains("rope_type") &&
        rope_source.at("rope_type") != "default") {
      fail("rope_parameters.rope_type", "only default RoPE is supported");
    }
  }

  ModelSpec spec;
  spec.adapter = "qwen3";
  spec.hidden_size = positive(text, "hidden_size");
  spec.vocab_size = positive(text, "vocab_size");
  checked_size("vocab_size", "vocab_size × hidden_size", {spec.vocab_size, spec.hidden_size},
               kMaxTable);
  spec.norm_eps = get<float>(text, "rms_norm_eps");
  spec.norm_weight = NormWeight::plain;
  spec.pre_norm = true;
  spec.tie_word_embeddings =
      get_or<bool>(text, "tie_word_embeddings", get_or<bool>(outer, "tie_word_embeddings", false));
  spec.max_position_embeddings = get<long long>(text, "max_position_embeddings");

  const int layers = positive(text, "num_hidden_layers", kMaxCount);
  const int heads = positive(text, "num_attention_heads");
  const int kv_heads = positive(text, "num_key_value_heads");
  const int head_dim = positive(text, "head_dim");
  if (heads % kv_heads != 0) fail("num_key_value_heads", "must divide num_attention_heads");
  const auto q_width =
      checked_size("head_dim", "num_attention_heads × head_dim", {heads, head_dim});
  checked_size("head_dim", "num_attention_heads × head_dim × hidden_size",
               {q_width, spec.hidden_size}, kMaxTable);

  const double theta = get<double>(rope_source, "rope_theta");
  const int intermediate = positive(text, "intermediate_size");
  checked_size("intermediate_size", "intermediate_size × hidden_size",
               {intermediate, spec.hidden_size}, kMaxTable);

  if (is_object && text.contains("layer_types")) {
    for (const auto& kind : layer_kinds(text, "layer_types", layers)) {
      if (kind != "full_attention") fail("layer_types", "unknown kind " + kind);
    }
  }

  Gqa attention;
  attention.heads = heads;
  attention.kv_heads = kv_heads;
  attention.head_dim = head_dim;
  attention.output_gate = false;
  attention.qk_norm = true;
  attention.rope.theta = theta;
  attention.rope.dim = head_dim;
  attention.kv_source = -1;
  attention.scale = 0;
  Layer layer;
  layer.mixer = attention;
  layer.mlp = DenseMlp{intermediate, Activation::silu};
  spec.layers.assign(static_cast<std::size_t>(layers), layer);

  spec.eos_token_ids = ids(text, "eos_token_id");
  spec.names = qwen3_names(spec.tie_word_embeddings);
  return spec;
}

}  // namespace vorn::spec
