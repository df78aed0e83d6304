#include <cmath>
#include <string>

#include "engine/spec/adapters.hpp"
#include "engine/spec/config_reader.hpp"
#include "engine/spec/vision_sizes.hpp"

namespace vorn::spec {

using namespace config;

namespace {

Names qwen35_names(const std::string& prefix, bool tied) {
  Names names;
  names.layer_prefix = prefix + "layers.{}.";
  names.mtp_prefix = "mtp.layers.{}.";
  names.mtp_offset = 0;
  names.layer_roles = {
      {"norm.input", "input_layernorm.weight"},
      {"norm.post", "post_attention_layernorm.weight"},
      {"gqa.q", "self_attn.q_proj.weight"},
      {"gqa.k", "self_attn.k_proj.weight"},
      {"gqa.v", "self_attn.v_proj.weight"},
      {"gqa.o", "self_attn.o_proj.weight"},
      {"gqa.q_norm", "self_attn.q_norm.weight"},
      {"gqa.k_norm", "self_attn.k_norm.weight"},
      {"gdn.qkv", "linear_attn.in_proj_qkv.weight"},
      {"gdn.z", "linear_attn.in_proj_z.weight"},
      {"gdn.a", "linear_attn.in_proj_a.weight"},
      {"gdn.b", "linear_attn.in_proj_b.weight"},
      {"gdn.out", "linear_attn.out_proj.weight"},
      {"gdn.conv", "linear_attn.conv1d.weight"},
      {"gdn.a_log", "linear_attn.A_log"},
      {"gdn.dt_bias", "linear_attn.dt_bias"},
      {"gdn.norm", "linear_attn.norm.weight"},
      {"mlp.gate", "mlp.gate_proj.weight"},
      {"mlp.up", "mlp.up_proj.weight"},
      {"mlp.down", "mlp.down_proj.weight"},
  };
  names.globals = {
      {"embed", prefix + "embed_tokens.weight"},
      {"final_norm", prefix + "norm.weight"},
      {"head", tied ? prefix + "embed_tokens.weight" : "lm_head.weight"},
      {"mtp.fc", "mtp.fc.weight"},
      {"mtp.norm_embedding", "mtp.pre_fc_norm_embedding.weight"},
      {"mtp.norm_hidden", "mtp.pre_fc_norm_hidden.weight"},
      {"mtp.norm", "mtp.norm.weight"},
  };
  return names;
}

// factor × head_dim cut toward zero; 0 when the product is not a width at all, so the
// caller's "no even rotary width" check refuses it without an undefined conversion.
int rotary_width(double factor, int head_dim) {
  const double width = std::trunc(factor * head_dim);
  if (!(width >= 0 && width <= head_dim)) return 0;
  return static_cast<int>(width);
}

Vision qwen_vision(const Json& outer, const Json& v, int text_hidden) {
  Vision vision;
  vision.depth = positive(v, "depth");
  vision.hidden_size = positive(v, "hidden_size");
  vision.num_heads = positive(v, "num_heads");
  vision.intermediate_size = positive(v, "intermediate_size");
  vision.out_hidden_size = positive(v, "out_hidden_size");
  vision.patch_size = positive(v, "patch_size");
  vision.spatial_merge_size = positive(v, "spatial_merge_size");
  vision.temporal_patch_size = positive(v, "temporal_patch_size");
  vision.image_token_id = get_or<long long>(outer, "image_token_id", -1);
  vision.video_token_id = get_or<long long>(outer, "video_token_id", -1);
  vision.active = true;
  vision.kind = "qwen";
  vision.rope_theta = 0;
  if (vision.out_hidden_size != text_hidden) {
    fail("vision_config.out_hidden_size", "must equal hidden_size");
  }
  check_vision_sizes(vision);
  return vision;
}

// The model-wide sizes and numbers; a multimodal config may give the tying outside.
void read_model(const Json& outer, const Json& text, ModelSpec& spec) {
  spec.adapter = "qwen38";
  spec.hidden_size = positive(text, "hidden_size");
  spec.vocab_size = positive(text, "vocab_size");
  checked_size("vocab_size", "vocab_size × hidden_size", {spec.vocab_size, spec.hidden_size},
               kMaxTable);
  spec.norm_eps = get<float>(text, "rms_norm_eps");
  spec.norm_weight = NormWeight::plus_one;
  spec.tie_word_embeddings =
      get_or<bool>(text, "tie_word_embeddings", get_or<bool>(outer, "tie_word_embeddings", false));
  spec.max_position_embeddings = get<long long>(text, "max_position_embeddings");
}

// The fixed choices of this family.
void check_choices(const Json& text) {
  expect(text, "hidden_act", "silu");
  expect(text, "attention_bias", false);
}

// The full-attention geometry: heads, head width and the optional output gate.
Gqa read_attention(const Json& text, int hidden_size) {
  Gqa gqa;
  gqa.heads = positive(text, "num_attention_heads");
  gqa.kv_heads = positive(text, "num_key_value_heads");
  gqa.head_dim = positive(text, "head_dim");
  gqa.output_gate = get_or<bool>(text, "attn_output_gate", false);
  gqa.qk_norm = true;
  if (gqa.heads % gqa.kv_heads != 0) {
    fail("num_key_value_heads", "must divide num_attention_heads");
  }
  const auto q_width =
      checked_size("head_dim", "num_attention_heads × head_dim", {gqa.heads, gqa.head_dim});
  // A gated output doubles the query projection.
  checked_size("head_dim", "num_attention_heads × head_dim × hidden_size",
               {q_width, gqa.output_gate ? 2 : 1, hidden_size}, kMaxTable);
  return gqa;
}

// The rotary embedding of the full-attention layers, read from rope_parameters when given:
// the rotated share of each head and, for multimodal models, the MRoPE sections.
Rope read_rope(const Json& text, int head_dim) {
  const Json& rope_source =
      text.is_object() && text.contains("rope_parameters") ? text.at("rope_parameters") : text;
  const double factor = get_or<double>(rope_source, "partial_rotary_factor",
                                       get_or<double>(text, "partial_rotary_factor", 1.0));
  Rope rope;
  rope.theta = get<double>(rope_source, "rope_theta");
  rope.dim = rotary_width(factor, head_dim);
  if (rope.dim < 2 || rope.dim % 2 != 0 || rope.dim > head_dim) {
    fail("partial_rotary_factor", "gives no even rotary width");
  }

  if (rope_source.is_object() && rope_source.contains("mrope_section")) {
    const auto list = get<std::vector<int>>(rope_source, "mrope_section");
    if (list.size() != 3) fail("mrope_section", "needs 3 entries");
    // Summed in 64 bits: three 32-bit entries cannot wrap around to the right total.
    const std::int64_t sum = std::int64_t{list[0]} + list[1] + list[2];
    if (sum != rope.dim / 2) fail("mrope_section", "must sum to the rotary pairs");
    if (list[0] < 0 || list[1] < 0 || list[2] < 0) fail("mrope_section", "must not be negative");
    rope.sections = {list[0], list[1], list[2]};
    rope.sections_interleaved = get_or<bool>(rope_source, "mrope_interleaved", false);
  }
  return rope;
}

// The linear-attention mixer and the widths of its projections.
Gdn read_gdn(const Json& text, int hidden_size) {
  Gdn linear;
  linear.key_heads = positive(text, "linear_num_key_heads");
  linear.value_heads = positive(text, "linear_num_value_heads");
  linear.key_dim = positive(text, "linear_key_head_dim");
  linear.value_dim = positive(text, "linear_value_head_dim");
  linear.conv_kernel = positive(text, "linear_conv_kernel_dim");
  linear.mode = 0;
  if (linear.value_heads % linear.key_heads != 0) {
    fail("linear_num_key_heads", "must divide linear_num_value_heads");
  }
  const auto key_width =
      checked_size("linear_key_head_dim", "linear_num_key_heads × linear_key_head_dim",
                   {linear.key_heads, linear.key_dim});
  const auto value_width =
      checked_size("linear_value_head_dim", "linear_num_value_heads × linear_value_head_dim",
                   {linear.value_heads, linear.value_dim});
  // The fused q, k, v projection of the linear layers.
  const auto qkv_width = checked_size("linear_value_head_dim", "the linear attention qkv width",
                                      {2 * key_width + value_width});
  checked_size("linear_value_head_dim", "the linear attention qkv width × hidden_size",
               {qkv_width, hidden_size}, kMaxTable);
  return linear;
}

// The MLP every layer shares.
DenseMlp read_mlp(const Json& text, int hidden_size) {
  const int intermediate = positive(text, "intermediate_size");
  checked_size("intermediate_size", "intermediate_size × hidden_size", {intermediate, hidden_size},
               kMaxTable);
  return DenseMlp{intermediate, Activation::silu};
}

// Each layer's kind: the explicit list, or full attention every full_attention_interval
// layers.
std::vector<std::string> layer_pattern(const Json& text, int layers) {
  std::vector<std::string> kinds;
  if (text.is_object() && text.contains("layer_types")) {
    kinds = layer_kinds(text, "layer_types", layers);
  } else {
    const int interval = positive(text, "full_attention_interval");
    kinds.reserve(static_cast<std::size_t>(layers));
    for (int i = 0; i < layers; ++i) {
      kinds.push_back((i + 1) % interval == 0 ? "full_attention" : "linear_attention");
    }
  }
  return kinds;
}

void add_layers(const std::vector<std::string>& kinds, const Layer& attention_layer,
                const Layer& linear_layer, ModelSpec& spec) {
  spec.layers.reserve(kinds.size());
  for (const auto& kind : kinds) {
    if (kind == "full_attention") {
      spec.layers.push_back(attention_layer);
    } else if (kind == "linear_attention") {
      spec.layers.push_back(linear_layer);
    } else {
      fail("layer_types", "unknown kind " + kind);
    }
  }
}

void add_mtp_layers(const Json& text, const Layer& attention_layer, ModelSpec& spec) {
  const int mtp = get_or<int>(text, "mtp_num_hidden_layers", 0);
  if (mtp < 0) fail("mtp_num_hidden_layers", "must not be negative");
  at_most("mtp_num_hidden_layers", mtp, kMaxCount);
  spec.mtp_layers.assign(static_cast<std::size_t>(mtp), attention_layer);
}

}  // namespace

ModelSpec qwen35(const Json& outer) {
  const bool multimodal = outer.is_object() && outer.contains("text_config");
  const Json& text = multimodal ? outer.at("text_config") : outer;

  ModelSpec spec;
  read_model(outer, text, spec);
  check_choices(text);
  const int layers = positive(text, "num_hidden_layers", kMaxCount);

  Gqa gqa = read_attention(text, spec.hidden_size);
  gqa.rope = read_rope(text, gqa.head_dim);
  const Gdn linear = read_gdn(text, spec.hidden_size);
  const DenseMlp mlp = read_mlp(text, spec.hidden_size);
  const auto kinds = layer_pattern(text, layers);

  Layer attention_layer;
  attention_layer.mixer = gqa;
  attention_layer.mlp = mlp;
  Layer linear_layer;
  linear_layer.mixer = linear;
  linear_layer.mlp = mlp;
  add_layers(kinds, attention_layer, linear_layer, spec);
  add_mtp_layers(text, attention_layer, spec);

  spec.eos_token_ids = ids(text, "eos_token_id");
  spec.names =
      qwen35_names(multimodal ? "model.language_model." : "model.", spec.tie_word_embeddings);

  if (outer.is_object() && outer.contains("vision_config") &&
      !get_or<bool>(outer, "language_model_only", false)) {
    spec.vision = qwen_vision(outer, outer.at("vision_config"), spec.hidden_size);
  }
  return spec;
}

}  // namespace vorn::spec
