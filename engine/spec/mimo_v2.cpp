#include <cmath>
#include <stdexcept>
#include <string>

#include "engine/spec/adapters.hpp"
#include "engine/spec/config_reader.hpp"

namespace vorn::spec {

using config::Json;

namespace {

[[noreturn]] void refuse(const std::string& reason) {
  throw std::invalid_argument("mimo_v2: " + reason);
}

void check(bool ok, const char* reason) {
  if (!ok) refuse(reason);
}

// Counts are JSON integers (the library's error when absent); refusals read
// "mimo_v2: " + key + " " + reason.
const config::Numbers& numbers() {
  static const config::Numbers kNumbers(
      config::Voice{"mimo_v2: ", " ", config::Voice::Counts::Integers, "must be positive",
                    "is out of range", "must be an integer", ""});
  return kNumbers;
}

// Floats keep the library's conversion, with values beyond the float range turned into
// infinities explicitly so that the finiteness checks below see them.
float float_of(const Json& object, const std::string& key) {
  return config::saturate_float(object.at(key).get<double>());
}

Gqa attention(const Json& j, bool sliding, double rotary_factor) {
  const std::string p = sliding ? "swa_" : "";
  Gqa gqa;
  gqa.heads = numbers().positive(j, p + "num_attention_heads");
  gqa.kv_heads = numbers().positive(j, p + "num_key_value_heads");
  gqa.head_dim = numbers().positive(j, p + "head_dim");
  gqa.value_dim = numbers().positive(j, p + "v_head_dim");
  if (sliding) gqa.sliding_window = numbers().positive(j, "sliding_window");
  gqa.sink =
      j.at(sliding ? "add_swa_attention_sink_bias" : "add_full_attention_sink_bias").get<bool>();
  gqa.value_scale = float_of(j, "attention_value_scale");
  gqa.rope.theta = j.at(p + "rope_theta").get<double>();
  gqa.rope.dim = static_cast<std::int32_t>(std::trunc(rotary_factor * gqa.head_dim));
  gqa.output_gate = false;
  gqa.qk_norm = false;
  gqa.value_norm = false;
  gqa.kv_source = -1;
  gqa.scale = 0;
  check(gqa.heads % gqa.kv_heads == 0 && gqa.rope.dim >= 1 && gqa.rope.dim % 2 == 0,
        "invalid attention geometry");
  // The fused projection holds every query head, then the key and value heads.
  const auto qkv = std::int64_t{gqa.heads} * gqa.head_dim +
                   std::int64_t{gqa.kv_heads} * (std::int64_t{gqa.head_dim} + gqa.value_dim);
  check(config::size_product({qkv}, config::kMaxWidth) &&
            config::size_product({gqa.heads, gqa.value_dim}, config::kMaxWidth),
        "invalid attention geometry");
  check(std::isfinite(gqa.rope.theta) && gqa.rope.theta > 0 && std::isfinite(gqa.value_scale),
        "invalid RoPE theta or V-scale");
  return gqa;
}

Names mimo_names() {
  Names names;
  names.layer_prefix = "model.layers.{}.";
  names.mtp_prefix = "model.mtp.layers.{}.";
  names.mtp_offset = 0;
  names.expert_parts = {
      {"gate", "gate_proj.weight"}, {"up", "up_proj.weight"}, {"down", "down_proj.weight"}};
  names.mtp_roles = {{"norm.post", "pre_mlp_layernorm.weight"}};
  names.globals = {
      {"embed", "model.embed_tokens.weight"},
      {"final_norm", "model.norm.weight"},
      {"head", "lm_head.weight"},
  };
  names.layer_roles = {
      {"norm.input", "input_layernorm.weight"},
      {"norm.post", "post_attention_layernorm.weight"},
      {"gqa.qkv", "self_attn.qkv_proj.weight"},
      {"gqa.o", "self_attn.o_proj.weight"},
      {"gqa.sink", "self_attn.attention_sink_bias"},
      {"mlp.gate", "mlp.gate_proj.weight"},
      {"mlp.up", "mlp.up_proj.weight"},
      {"mlp.down", "mlp.down_proj.weight"},
      {"moe.router", "mlp.gate.weight"},
      {"moe.bias", "mlp.gate.e_score_correction_bias"},
      {"moe.experts", "mlp.experts."},
      {"mtp.fc", "eh_proj.weight"},
      {"mtp.norm_embedding", "enorm.weight"},
      {"mtp.norm_hidden", "hnorm.weight"},
      {"mtp.norm", "final_layernorm.weight"},
  };
  return names;
}

bool is_zero_or_one(const Json& v) {
  return v == 0 || v == 1;
}

// The fixed choices of this family.
void check_choices(const Json& j) {
  check(j.at("attention_projection_layout") == "fused_qkv", "requires fused_qkv projection layout");
  check(j.at("hidden_act") == "silu" &&
            (!j.contains("attention_bias") || j.at("attention_bias") == false),
        "requires SiLU without attention bias");
  check(j.at("scoring_func") == "sigmoid" && j.at("topk_method") == "noaux_tc",
        "requires sigmoid/noaux_tc routing");
  check(j.at("n_group") == 1 && j.at("topk_group") == 1, "grouped routing is unsupported");
  const Json& shared = j.at("n_shared_experts");
  check(shared.is_null() || shared == 0, "shared experts are unsupported");
  check(!j.contains("tie_word_embeddings") || j.at("tie_word_embeddings") == false,
        "requires separate embedding and head");
}

// The model-wide sizes and numbers.
void read_model(const Json& j, ModelSpec& spec) {
  spec.adapter = "mimo_v2";
  spec.hidden_size = numbers().positive(j, "hidden_size");
  spec.vocab_size = numbers().positive(j, "vocab_size");
  spec.norm_eps = float_of(j, "layernorm_epsilon");
  spec.max_position_embeddings =
      numbers().number<std::int64_t>(j.at("max_position_embeddings"), "max_position_embeddings");
  check(std::isfinite(spec.norm_eps) && spec.norm_eps > 0 && spec.max_position_embeddings > 0,
        "invalid norm epsilon or maximum positions");
  spec.norm_weight = NormWeight::plain;
  spec.tie_word_embeddings = false;
  spec.pre_norm = false;
  spec.embed_scale = 1.0F;
  check(static_cast<bool>(
            config::size_product({spec.vocab_size, spec.hidden_size}, config::kMaxTable)),
        "vocab_size × hidden_size is too large");
}

// The share of each head that rotates, shared by both attention kinds.
double read_rotary_factor(const Json& j) {
  const double factor = j.at("partial_rotary_factor").get<double>();
  check(std::isfinite(factor) && factor > 0 && factor <= 1.0, "invalid partial_rotary_factor");
  return factor;
}

// The two MLP kinds: the dense one and the expert block.
struct Mlps {
  DenseMlp dense;
  Moe moe;
};

Mlps read_mlps(const Json& j, int hidden_size) {
  const int intermediate = numbers().positive(j, "intermediate_size");
  const Json& scaling = j.at("routed_scaling_factor");
  Moe moe;
  moe.routed_scaling_factor =
      scaling.is_null() ? 1.0F : config::saturate_float(scaling.get<double>());
  moe.experts = numbers().positive(j, "n_routed_experts");
  moe.experts_per_token = numbers().positive(j, "num_experts_per_tok");
  moe.expert_intermediate_size = numbers().positive(j, "moe_intermediate_size");
  moe.norm_topk_prob = j.at("norm_topk_prob").get<bool>();
  moe.shared_experts = 0;
  moe.score_bias = true;
  moe.scoring = Scoring::sigmoid;
  moe.swiglu_limit = 0;
  check(moe.experts_per_token <= moe.experts && std::isfinite(moe.routed_scaling_factor),
        "invalid expert geometry or routing scale");
  check(config::size_product({intermediate, hidden_size}, config::kMaxTable) &&
            config::size_product({moe.expert_intermediate_size, hidden_size}, config::kMaxTable),
        "invalid expert geometry or routing scale");
  return Mlps{DenseMlp{intermediate, Activation::silu}, moe};
}

// The main layers: the hybrid pattern picks the attention (1 sliding), the MoE frequency
// the MLP (1 experts).
void add_layers(const Json& j, const Gqa& full, const Gqa& sliding, const Mlps& mlps,
                ModelSpec& spec) {
  const int layers = numbers().positive(j, "num_hidden_layers");
  const Json& pattern = j.at("hybrid_layer_pattern");
  const Json& moe_freq = j.at("moe_layer_freq");
  const auto count = static_cast<std::size_t>(layers);
  check(pattern.is_array() && pattern.size() == count && moe_freq.is_array() &&
            moe_freq.size() == count,
        "layer pattern length");

  spec.layers.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    check(is_zero_or_one(pattern[i]) && is_zero_or_one(moe_freq[i]),
          "layer patterns must contain 0 or 1");
    Layer layer;
    layer.mixer = pattern[i] == 1 ? sliding : full;
    if (moe_freq[i] == 1) {
      layer.mlp = mlps.moe;
    } else {
      layer.mlp = mlps.dense;
    }
    spec.layers.push_back(std::move(layer));
  }
}

// The MTP layers: sliding attention with the dense MLP.
void add_mtp_layers(const Json& j, const Gqa& sliding, const DenseMlp& dense, ModelSpec& spec) {
  const auto mtp = j.contains("num_nextn_predict_layers")
                       ? numbers().number<std::int64_t>(j.at("num_nextn_predict_layers"),
                                                        "num_nextn_predict_layers")
                       : 0;
  check(mtp >= 0, "negative MTP layer count");
  if (mtp > config::kMaxCount) {
    refuse("num_nextn_predict_layers must be at most " + std::to_string(config::kMaxCount));
  }
  Layer mtp_layer;
  mtp_layer.mixer = sliding;
  mtp_layer.mlp = dense;
  spec.mtp_layers.assign(static_cast<std::size_t>(mtp), mtp_layer);
}

void read_eos(const Json& j, ModelSpec& spec) {
  const Json& eos = j.at("eos_token_id");
  if (eos.is_array()) {
    for (const auto& id : eos)
      spec.eos_token_ids.push_back(numbers().number<std::int64_t>(id, "eos_token_id"));
  } else {
    spec.eos_token_ids.push_back(numbers().number<std::int64_t>(eos, "eos_token_id"));
  }
  for (const auto id : spec.eos_token_ids) {
    check(id >= 0 && id < spec.vocab_size, "EOS outside vocabulary");
  }
}

Vision read_vision(const Json& j, const ModelSpec& spec) {
  const Json& v = j.at("vision_config");
  const auto integer = [&v](const char* key) {
    return numbers().number<std::int32_t>(v.at(key), key);
  };
  Vision vision;
  vision.depth = integer("depth");
  vision.hidden_size = integer("hidden_size");
  vision.num_heads = integer("num_heads");
  vision.intermediate_size = integer("intermediate_size");
  vision.out_hidden_size = integer("out_hidden_size");
  vision.patch_size = integer("patch_size");
  vision.spatial_merge_size = integer("spatial_merge_size");
  vision.temporal_patch_size = integer("temporal_patch_size");
  vision.image_token_id = numbers().number<std::int64_t>(j.at("image_token_id"), "image_token_id");
  vision.video_token_id =
      j.contains("video_token_id")
          ? numbers().number<std::int64_t>(j.at("video_token_id"), "video_token_id")
          : -1;
  vision.active = false;
  vision.kind = "qwen";
  vision.rope_theta = 0;
  check(vision.out_hidden_size == spec.hidden_size && vision.spatial_merge_size >= 1 &&
            vision.image_token_id >= 0 && vision.image_token_id < spec.vocab_size,
        "vision output width or image token");
  return vision;
}

}  // namespace

ModelSpec mimo_v2(const Json& j) {
  check_choices(j);
  ModelSpec spec;
  read_model(j, spec);
  const double factor = read_rotary_factor(j);
  const Gqa full = attention(j, false, factor);
  const Gqa sliding = attention(j, true, factor);
  const Mlps mlps = read_mlps(j, spec.hidden_size);
  add_layers(j, full, sliding, mlps, spec);
  add_mtp_layers(j, sliding, mlps.dense, spec);
  read_eos(j, spec);
  spec.names = mimo_names();
  if (j.contains("vision_config") && !j.value("language_model_only", false)) {
    spec.vision = read_vision(j, spec);
  }
  return spec;
}

}  // namespace vorn::spec
