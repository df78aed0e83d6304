#include <bit>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/spec/adapters.hpp"
#include "engine/spec/config_reader.hpp"

namespace vorn::spec {

using config::Json;

namespace {

// Counts are JSON integers; refusals read "gemma4: " + key + " " + reason.
const config::Numbers& numbers() {
  static const config::Numbers kNumbers(
      config::Voice{"gemma4: ", " ", config::Voice::Counts::Integers, "must be a positive integer",
                    "is out of range", "must be a positive integer", "must be a positive integer"});
  return kNumbers;
}

[[noreturn]] void fail(const std::string& key, const std::string& reason) {
  numbers().fail(key, reason);
}

// Rounds to the nearest bfloat16 value (ties to even) and keeps it as a float.
float to_bfloat16(float value) {
  auto bits = std::bit_cast<std::uint32_t>(value);
  bits += 0x7FFFU + ((bits >> 16) & 1U);
  bits &= 0xFFFF0000U;
  return std::bit_cast<float>(bits);
}

std::vector<Json> overrides(const Json& config, int layers) {
  std::vector<Json> result(static_cast<std::size_t>(layers), Json::object());
  if (!config.contains("per_layer_config")) return result;
  const Json& table = config.at("per_layer_config");
  if (table.is_null()) return result;
  const auto place = [&](const std::string& key, const Json& value) {
    const auto bad = [&key] {
      fail("per_layer_config", "has a key that is not a layer index: " + key);
    };
    int index = 0;
    try {
      std::size_t used = 0;
      index = std::stoi(key, &used);
      if (used != key.size()) bad();
    } catch (const std::logic_error&) {
      bad();
    }
    if (index < 0 || index >= layers) bad();
    // Only objects can hold overrides; anything else is a malformed table.
    if (!value.is_object()) fail("per_layer_config", "has an entry that is not an object: " + key);
    result[static_cast<std::size_t>(index)] = value;
  };
  if (table.is_object()) {
    for (const auto& [key, value] : table.items()) place(key, value);
  } else if (table.is_array()) {
    for (std::size_t i = 0; i < table.size(); ++i) place(std::to_string(i), table[i]);
  } else {
    place("", table);
  }
  return result;
}

Rope layer_rope(const Json& rope_parameters, const std::string& type, int head_dim) {
  const Json& r = rope_parameters.at(type);
  Rope rope;
  rope.theta = r.at("rope_theta").get<double>();
  const auto rope_type = r.value("rope_type", std::string("default"));
  if (rope_type == "default") {
    rope.dim = head_dim;
    rope.frequency_dim = 0;
    return rope;
  }
  if (rope_type != "proportional") {
    fail("rope_parameters." + type + ".rope_type", "has unknown type " + rope_type);
  }
  if (r.value("factor", 1.0) != 1.0) fail("rope_parameters." + type + ".factor", "must be 1");
  const double fraction = r.value("partial_rotary_factor", 1.0);
  // A fraction outside [0, 1] would rotate more than the head or a negative width.
  if (!(fraction >= 0 && fraction <= 1.0)) {
    fail("rope_parameters." + type + ".partial_rotary_factor", "must be between 0 and 1");
  }
  rope.dim = 2 * static_cast<std::int32_t>(std::trunc(fraction * head_dim * 0.5));
  rope.frequency_dim = head_dim;
  return rope;
}

Names gemma_names(bool tied, bool per_layer_input) {
  Names names;
  names.layer_prefix = "model.layers.{}.";
  names.mtp_prefix = "";
  names.mtp_offset = 0;
  names.globals = {
      {"embed", "model.embed_tokens.weight"},
      {"final_norm", "model.norm.weight"},
      {"head", tied ? "model.embed_tokens.weight" : "lm_head.weight"},
  };
  names.layer_roles = {
      {"norm.input", "input_layernorm.weight"},
      {"norm.post_attention", "post_attention_layernorm.weight"},
      {"norm.pre_mlp", "pre_feedforward_layernorm.weight"},
      {"norm.post_mlp", "post_feedforward_layernorm.weight"},
      {"gqa.q", "self_attn.q_proj.weight"},
      {"gqa.k", "self_attn.k_proj.weight"},
      {"gqa.v", "self_attn.v_proj.weight"},
      {"gqa.o", "self_attn.o_proj.weight"},
      {"gqa.q_norm", "self_attn.q_norm.weight"},
      {"gqa.k_norm", "self_attn.k_norm.weight"},
      {"mlp.gate", "mlp.gate_proj.weight"},
      {"mlp.up", "mlp.up_proj.weight"},
      {"mlp.down", "mlp.down_proj.weight"},
      {"layer.scalar", "layer_scalar"},
  };
  if (per_layer_input) {
    names.globals["pli.embed"] = "model.embed_tokens_per_layer.weight";
    names.globals["pli.proj"] = "model.per_layer_model_projection.weight";
    names.globals["pli.norm"] = "model.per_layer_projection_norm.weight";
    names.layer_roles["pli.gate"] = "per_layer_input_gate.weight";
    names.layer_roles["pli.out"] = "per_layer_projection.weight";
    names.layer_roles["norm.post_pli"] = "post_per_layer_input_norm.weight";
  }
  return names;
}

// The fixed choices of this family.
void check_choices(const Json& j) {
  if (j.value("enable_moe_block", false)) fail("enable_moe_block", "is not supported");
  if (j.value("attention_k_eq_v", false)) fail("attention_k_eq_v", "is not supported");
  if (j.contains("use_bidirectional_attention") && !j.at("use_bidirectional_attention").is_null()) {
    fail("use_bidirectional_attention", "is not supported");
  }
  if (j.value("hidden_activation", std::string()) != "gelu_pytorch_tanh") {
    fail("hidden_activation", "must be gelu_pytorch_tanh");
  }
}

// The model-wide sizes and numbers.
void read_model(const Json& j, ModelSpec& spec) {
  spec.adapter = "gemma4";
  spec.hidden_size = numbers().positive(j, "hidden_size");
  spec.vocab_size = numbers().positive(j, "vocab_size");
  spec.norm_eps = numbers().number<float>(j.at("rms_norm_eps"), "rms_norm_eps");
  spec.norm_weight = NormWeight::plain;
  spec.tie_word_embeddings = j.value("tie_word_embeddings", true);
  spec.pre_norm = false;
  spec.embed_scale = to_bfloat16(std::sqrt(static_cast<float>(spec.hidden_size)));
  spec.final_logit_softcap =
      j.contains("final_logit_softcapping") && !j.at("final_logit_softcapping").is_null()
          ? numbers().number<float>(j.at("final_logit_softcapping"), "final_logit_softcapping")
          : 0.0F;
  spec.max_position_embeddings =
      numbers().number<std::int64_t>(j.at("max_position_embeddings"), "max_position_embeddings");
  spec.eos_token_ids = {numbers().number<std::int64_t>(j.at("eos_token_id"), "eos_token_id")};
  if (!config::size_product({spec.vocab_size, spec.hidden_size}, config::kMaxTable)) {
    fail("vocab_size", "× hidden_size is too large");
  }
}

// The layer list: each layer's attention type, and from which layer on the layers reuse
// an earlier layer's K/V.
struct LayerPattern {
  int layers = 0;
  const Json* types = nullptr;
  int first_shared = 0;
};

LayerPattern read_layer_pattern(const Json& j) {
  LayerPattern pattern;
  pattern.layers = numbers().positive(j, "num_hidden_layers");
  pattern.types = &j.at("layer_types");
  if (!pattern.types->is_array() ||
      pattern.types->size() != static_cast<std::size_t>(pattern.layers)) {
    fail("layer_types", "must list every layer");
  }
  const auto shared =
      j.contains("num_kv_shared_layers")
          ? numbers().number<std::int64_t>(j.at("num_kv_shared_layers"), "num_kv_shared_layers")
          : 0;
  if (shared < 0 || shared >= pattern.layers) {
    fail("num_kv_shared_layers", "must leave at least one layer with its own K/V");
  }
  pattern.first_shared = pattern.layers - static_cast<int>(shared);
  return pattern;
}

// What every layer starts from before its own overrides.
struct LayerDefaults {
  const Json* rope_parameters = nullptr;
  int heads = 0;
  int kv_heads = 0;
  int head_dim = 0;
  int window = 0;
  int intermediate = 0;
  bool double_wide = false;
};

LayerDefaults read_layer_defaults(const Json& j) {
  LayerDefaults d;
  d.rope_parameters = &j.at("rope_parameters");
  d.heads = numbers().positive(j, "num_attention_heads");
  d.kv_heads = numbers().positive(j, "num_key_value_heads");
  d.head_dim = numbers().positive(j, "head_dim");
  d.window = numbers().positive(j, "sliding_window");
  d.intermediate = numbers().positive(j, "intermediate_size");
  d.double_wide = j.value("use_double_wide_mlp", false);
  return d;
}

// Layer i's attention: the defaults, the layer's overrides `p`, and for full attention the
// global head width.
Gqa layer_attention(const Json& j, const LayerDefaults& d, const Json& p, const std::string& type,
                    int i) {
  const bool sliding = type == "sliding_attention";
  const std::string where = "per_layer_config." + std::to_string(i) + ".";
  Gqa gqa;
  gqa.heads = d.heads;
  gqa.kv_heads = p.contains("num_key_value_heads")
                     ? numbers().positive(p, "num_key_value_heads", config::kMaxWidth,
                                          where + "num_key_value_heads")
                     : d.kv_heads;
  if (p.contains("head_dim")) {
    gqa.head_dim = numbers().positive(p, "head_dim", config::kMaxWidth, where + "head_dim");
  } else if (!sliding && j.contains("global_head_dim")) {
    gqa.head_dim = numbers().positive(j, "global_head_dim");
  } else {
    gqa.head_dim = d.head_dim;
  }
  if (!config::size_product({d.heads, gqa.head_dim}, config::kMaxWidth)) {
    fail("head_dim", "× num_attention_heads is too large in layer " + std::to_string(i));
  }
  gqa.output_gate = false;
  gqa.qk_norm = true;
  gqa.rope = layer_rope(*d.rope_parameters, type, gqa.head_dim);
  gqa.value_dim = 0;
  gqa.sliding_window = sliding ? d.window : 0;
  gqa.sink = false;
  gqa.value_scale = 1.0F;
  gqa.value_norm = true;
  gqa.kv_source = -1;
  gqa.scale = 1.0F;
  return gqa;
}

// A shared layer takes its K/V from the last own-K/V layer of the same type.
int kv_source(const std::vector<std::string>& kinds, int first_shared, const std::string& type,
              int i) {
  for (int s = first_shared - 1; s >= 0; --s) {
    if (kinds[static_cast<std::size_t>(s)] == type) return s;
  }
  fail("layer_types",
       "has no earlier " + type + " layer to share K/V with layer " + std::to_string(i));
}

// Layer i's MLP; the shared layers' MLP is twice as wide when asked for.
DenseMlp layer_mlp(const LayerDefaults& d, bool shared) {
  const std::int64_t width = std::int64_t{d.intermediate} * (shared && d.double_wide ? 2 : 1);
  if (width > config::kMaxWidth) fail("intermediate_size", "is too large when doubled");
  return DenseMlp{static_cast<std::int32_t>(width), Activation::gelu_tanh};
}

void add_layers(const Json& j, const LayerPattern& pattern, const std::vector<Json>& per_layer,
                const LayerDefaults& d, ModelSpec& spec) {
  spec.layers.reserve(static_cast<std::size_t>(pattern.layers));
  std::vector<std::string> kinds;
  for (int i = 0; i < pattern.layers; ++i) {
    const auto type = (*pattern.types)[static_cast<std::size_t>(i)].get<std::string>();
    if (type != "sliding_attention" && type != "full_attention") {
      fail("layer_types", "has unknown type " + type);
    }
    Gqa gqa = layer_attention(j, d, per_layer[static_cast<std::size_t>(i)], type, i);
    const bool shared = i >= pattern.first_shared;
    if (shared) gqa.kv_source = kv_source(kinds, pattern.first_shared, type, i);
    Layer layer;
    layer.mixer = gqa;
    layer.mlp = layer_mlp(d, shared);
    layer.layer_scalar = true;
    spec.layers.push_back(std::move(layer));
    kinds.push_back(type);
  }
}

// A layer that reuses another's K/V must have the same K/V shape.
void check_kv_sharing(const LayerPattern& pattern, const ModelSpec& spec) {
  for (int i = pattern.first_shared; i < pattern.layers; ++i) {
    const auto& own = std::get<Gqa>(spec.layers[static_cast<std::size_t>(i)].mixer);
    const auto& source = std::get<Gqa>(spec.layers[static_cast<std::size_t>(own.kv_source)].mixer);
    if (own.head_dim != source.head_dim || own.kv_heads != source.kv_heads) {
      fail("per_layer_config", "differs between layer " + std::to_string(i) +
                                   " and its K/V layer " + std::to_string(own.kv_source));
    }
  }
}

// The per-layer input embeddings, present when hidden_size_per_layer_input is at least 1.
void read_per_layer_input(const Json& j, int layers, ModelSpec& spec) {
  const auto pli_dim = j.contains("hidden_size_per_layer_input")
                           ? numbers().number<std::int64_t>(j.at("hidden_size_per_layer_input"),
                                                            "hidden_size_per_layer_input")
                           : 0;
  if (pli_dim < 1) return;
  PerLayerInput pli;
  // Every layer's slice sits side by side in one row of the per-layer table.
  const auto pli_width = config::size_product({layers, pli_dim}, config::kMaxWidth);
  if (!pli_width) fail("hidden_size_per_layer_input", "× num_hidden_layers is too large");
  pli.dim = static_cast<std::int32_t>(pli_dim);
  pli.vocab = j.contains("vocab_size_per_layer_input")
                  ? numbers().number<std::int64_t>(j.at("vocab_size_per_layer_input"),
                                                   "vocab_size_per_layer_input")
                  : spec.vocab_size;
  if (pli.vocab <= 0) fail("vocab_size_per_layer_input", "must be a positive integer");
  if (!config::size_product({pli.vocab, *pli_width}, config::kMaxTable)) {
    fail("vocab_size_per_layer_input", "× the per-layer input width is too large");
  }
  pli.embed_scale = to_bfloat16(std::sqrt(static_cast<float>(pli.dim)));
  pli.projection_scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(spec.hidden_size)));
  pli.combine_scale = 0.70710677F;
  spec.per_layer_input = pli;
}

}  // namespace

ModelSpec gemma4(const Json& j) {
  check_choices(j);
  ModelSpec spec;
  read_model(j, spec);
  const LayerPattern pattern = read_layer_pattern(j);
  const auto per_layer = overrides(j, pattern.layers);
  const LayerDefaults defaults = read_layer_defaults(j);
  add_layers(j, pattern, per_layer, defaults, spec);
  check_kv_sharing(pattern, spec);
  read_per_layer_input(j, pattern.layers, spec);
  spec.names = gemma_names(spec.tie_word_embeddings, spec.per_layer_input.has_value());
  return spec;
}

}  // namespace vorn::spec
