#include <cmath>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/spec/adapters.hpp"
#include "engine/spec/config_reader.hpp"

namespace vorn::spec {

using config::Json;

namespace {

void check(bool ok, const std::string& reason) {
  if (!ok) throw std::invalid_argument("qwen4_exp: " + reason);
}

// The text part's keys; required ones use the library's checked access.
class TextReader {
 public:
  explicit TextReader(const Json& text) : text_(text) {}

  // A required 32-bit integer above 0 (and within the width cap).
  int positive(const std::string& key, std::int64_t cap = config::kMaxWidth) const {
    return numbers().positive(text_, key, cap);
  }

  template <class T>
  T required(const std::string& key) const {
    return number<T>(text_.at(key), key);
  }

  template <class T>
  T optional(const std::string& key, T fallback) const {
    if (!text_.is_object() || !text_.contains(key)) return text_.value(key, fallback);
    return number<T>(text_.at(key), key);
  }

  template <class T>
  static T number(const Json& value, const std::string& key) {
    return numbers().number<T>(value, key);
  }

  // The library's conversions and errors; refusals read key + ": " + reason.
  static const config::Numbers& numbers() {
    static const config::Numbers kNumbers(
        config::Voice{"", ": ", config::Voice::Counts::Library, "must be positive",
                      "out of range", "", ""});
    return kNumbers;
  }

  const Json& json() const { return text_; }

 private:
  const Json& text_;
};

Names qwen4_names(const std::string& prefix, bool tied, int split_parts) {
  Names names;
  names.layer_prefix = prefix + "layers.{}.";
  names.mtp_prefix = "mtp.layers.{}.";
  names.mtp_offset = 0;
  names.expert_parts = {{"gate", "gate_up_proj"}, {"up", "gate_up_proj"}, {"down", "down_proj"}};
  names.layer_roles = {
      {"qsa.q", "self_attn.q_proj.weight"},
      {"qsa.k", "self_attn.k_proj.weight"},
      {"qsa.v", "self_attn.v_proj.weight"},
      {"qsa.o", "self_attn.o_proj.weight"},
      {"qsa.q_norm", "self_attn.q_norm.weight"},
      {"qsa.k_norm", "self_attn.k_norm.weight"},
      {"qsa.index_qk", "self_attn.indexer.index_qk_proj.weight"},
      {"qsa.index_q_norm", "self_attn.indexer.q_layernorm.weight"},
      {"qsa.index_k_norm", "self_attn.indexer.k_layernorm.weight"},
      {"gdn.qkv", "linear_attn.in_proj_qkv.weight"},
      {"gdn.z", "linear_attn.in_proj_z.weight"},
      {"gdn.a", "linear_attn.in_proj_a.weight"},
      {"gdn.b", "linear_attn.in_proj_b.weight"},
      {"gdn.out", "linear_attn.out_proj.weight"},
      {"gdn.conv", "linear_attn.conv1d.weight"},
      {"gdn.a_log", "linear_attn.A_log"},
      {"gdn.dt_bias", "linear_attn.dt_bias"},
      {"gdn.norm", "linear_attn.norm.weight"},
      {"moe.experts", "mlp.experts."},
      {"moe.router", "mlp.gate.weight"},
      {"moe.shared_gate", "mlp.shared_expert_gate.weight"},
      {"moe.shared.gate", "mlp.shared_expert.gate_proj.weight"},
      {"moe.shared.up", "mlp.shared_expert.up_proj.weight"},
      {"moe.shared.down", "mlp.shared_expert.down_proj.weight"},
  };
  const std::pair<const char*, const char*> parts[] = {
      {"norm", "hc_norm.weight"},
      {"down", "input_mix_weight_down.weight"},
      {"up", "input_mix_weight_up.weight"},
      {"inject", "block_inject_weight.weight"},
  };
  for (const auto& [word, suffix] : parts) {
    names.layer_roles[std::string("gr.attn.") + word] =
        std::string("attn_hyper_connection.") + suffix;
    names.layer_roles[std::string("gr.mlp.") + word] =
        std::string("mlp_hyper_connection.") + suffix;
  }
  for (const char* word :
       {"key_proj", "value_proj", "norm_key", "norm_query", "norm_conv", "conv1d"}) {
    names.layer_roles[std::string("ple.") + word] = std::string("ple.") + word + ".weight";
  }
  for (const char* word : {"layer_multipliers", "ngram_heads_vocab_sizes", "ngram_heads_offsets"}) {
    names.layer_roles[std::string("ple.") + word] = std::string("ple.ple_embedding.") + word;
  }
  for (int i = 0; i < split_parts; ++i) {
    const auto n = std::to_string(i);
    names.layer_roles["ple.embed." + n] =
        "ple.ple_embedding.ngram_embedding.shard_" + n + ".weight";
  }
  names.globals = {
      {"embed", prefix + "embed_tokens.weight"},
      {"head", tied ? prefix + "embed_tokens.weight" : "lm_head.weight"},
      {"gr.final.norm", prefix + "hyper_connection_mixer.hc_norm.weight"},
      {"gr.final.down", prefix + "hyper_connection_mixer.input_mix_weight_down.weight"},
      {"gr.final.up", prefix + "hyper_connection_mixer.input_mix_weight_up.weight"},
      {"mtp.fc_embedding", "mtp.fc_embedding.weight"},
      {"mtp.fc_hidden", "mtp.fc_hidden.weight"},
      {"mtp.norm_embedding", "mtp.pre_fc_norm_embedding.weight"},
      {"mtp.norm_hidden", "mtp.pre_fc_norm_hidden.weight"},
      {"mtp.gr.norm", "mtp.hyper_connection_mixer.hc_norm.weight"},
      {"mtp.gr.down", "mtp.hyper_connection_mixer.input_mix_weight_down.weight"},
      {"mtp.gr.up", "mtp.hyper_connection_mixer.input_mix_weight_up.weight"},
  };
  return names;
}

// factor × head_dim cut toward zero, or -1 when the product is no width at all (the
// geometry check then refuses it without an undefined conversion).
int rotary_width(double factor, int head_dim) {
  const double width = std::trunc(factor * head_dim);
  if (!(width >= 0 && width <= head_dim)) return -1;
  return static_cast<int>(width);
}

// The fixed choices of this family.
void check_choices(const Json& text) {
  const auto hidden_act = text.value("hidden_act", std::string("silu"));
  bool attention_bias = false;
  if (hidden_act == "silu") attention_bias = text.value("attention_bias", false);
  check(hidden_act == "silu" && !attention_bias, "requires SiLU and no attention bias");
  check(text.value("output_gate_type", std::string("sigmoid")) == "sigmoid",
        "unsupported output gate");
}

void read_model(const TextReader& read, const Json& text, ModelSpec& spec) {
  spec.adapter = "qwen4_exp";
  spec.hidden_size = read.positive("hidden_size");
  spec.vocab_size = read.positive("vocab_size");
  check(config::size_product({spec.vocab_size, spec.hidden_size}, config::kMaxTable).has_value(),
        "vocab_size × hidden_size is too large");
  spec.norm_eps = read.required<float>("rms_norm_eps");
  spec.norm_weight = NormWeight::plus_one;
  spec.max_position_embeddings = read.required<std::int64_t>("max_position_embeddings");
  spec.tie_word_embeddings = text.value("tie_word_embeddings", false);
  spec.gated_residuals = GatedResiduals{read.positive("hc_count"), read.positive("hc_lowrank")};
}

// The full-attention mixer: gated attention with MRoPE, and its indexer.
Qsa read_qsa(const TextReader& read, const Json& text) {
  const Json& rope = text.at("rope_parameters");
  const int heads = read.positive("num_attention_heads");
  const int kv_heads = read.positive("num_key_value_heads");
  const int head_dim = read.positive("head_dim");
  const double theta = rope.at("rope_theta").get<double>();
  const double factor = rope.value("partial_rotary_factor", 0.25);
  const Json& section_list = rope.at("mrope_section");
  std::array<std::int32_t, 3> sections{};
  for (std::size_t i = 0; i < 3; ++i) {
    sections[i] = TextReader::number<std::int32_t>(section_list.at(i), "mrope_section");
  }
  const bool interleaved = rope.value("mrope_interleaved", false);

  const int rotary = rotary_width(factor, head_dim);
  check(heads % kv_heads == 0 && rotary % 2 == 0 && rotary > 0 && rotary <= head_dim &&
            config::size_product({heads, head_dim}, config::kMaxWidth).has_value(),
        "invalid attention geometry");
  // Summed in 64 bits so that large entries cannot wrap around to the right total.
  const std::int64_t pairs = std::int64_t{sections[0]} + sections[1] + sections[2];
  check(pairs == rotary / 2 && sections[0] >= 0 && sections[1] >= 0 && sections[2] >= 0,
        "invalid MRoPE sections");

  Qsa qsa;
  qsa.indexer_heads = read.positive("indexer_n_heads");
  qsa.indexer_head_dim = read.positive("indexer_head_dim");
  qsa.indexer_compress_ratio = read.positive("indexer_compress_ratio");
  qsa.indexer_budget = read.positive("indexer_budget");
  const int indexer_kv = read.optional<int>("indexer_kv_heads", 1);
  check(indexer_kv == 1 && qsa.indexer_budget % qsa.indexer_compress_ratio == 0 &&
            config::size_product({qsa.indexer_heads, qsa.indexer_head_dim}, config::kMaxWidth)
                .has_value(),
        "invalid indexer geometry");

  Gqa& gqa = qsa.attention;
  gqa.heads = heads;
  gqa.kv_heads = kv_heads;
  gqa.head_dim = head_dim;
  gqa.output_gate = true;
  gqa.qk_norm = true;
  gqa.rope.theta = theta;
  gqa.rope.dim = rotary;
  gqa.rope.sections = sections;
  gqa.rope.sections_interleaved = interleaved;
  gqa.kv_source = -1;
  return qsa;
}

// The linear-attention mixer.
Gdn read_gdn(const TextReader& read) {
  Gdn gdn;
  gdn.key_heads = read.positive("linear_num_key_heads");
  gdn.value_heads = read.positive("linear_num_value_heads");
  gdn.key_dim = read.positive("linear_key_head_dim");
  gdn.value_dim = read.positive("linear_value_head_dim");
  gdn.conv_kernel = read.positive("linear_conv_kernel_dim");
  gdn.mode = 1;
  check(gdn.value_heads % gdn.key_heads == 0, "invalid GDN heads");
  const auto key_width = config::size_product({gdn.key_heads, gdn.key_dim}, config::kMaxWidth);
  const auto value_width =
      config::size_product({gdn.value_heads, gdn.value_dim}, config::kMaxWidth);
  check(key_width && value_width &&
            config::size_product({2 * *key_width + *value_width}, config::kMaxWidth),
        "GDN widths are too large");
  return gdn;
}

Moe read_moe(const TextReader& read, const Json& text, int hidden_size) {
  Moe moe;
  moe.experts = read.positive("num_experts");
  moe.experts_per_token = read.positive("num_experts_per_tok");
  moe.expert_intermediate_size = read.positive("moe_intermediate_size");
  moe.norm_topk_prob = text.value("norm_topk_prob", true);
  check(
      moe.experts_per_token <= moe.experts &&
          read.positive("shared_expert_intermediate_size") == moe.expert_intermediate_size &&
          config::size_product({moe.expert_intermediate_size, hidden_size}, config::kMaxTable)
              .has_value(),
      "invalid expert geometry");
  moe.shared_experts = 1;
  moe.routed_scaling_factor = 1.0F;
  moe.score_bias = false;
  moe.scoring = Scoring::softmax;
  moe.swiglu_limit = 0;
  moe.shared_gate = true;
  moe.fused_gate_up = true;
  return moe;
}

// The main layers, one per layer type. Returns their count.
int add_layers(const TextReader& read, const Json& text, const Layer& attention_layer,
               const Layer& linear_layer, ModelSpec& spec) {
  const int layers = read.positive("num_hidden_layers", config::kMaxCount);
  const auto kinds = text.at("layer_types").get<std::vector<std::string>>();
  check(kinds.size() == static_cast<std::size_t>(layers), "layer_types length");
  spec.layers.reserve(kinds.size());
  for (const auto& kind : kinds) {
    check(kind == "linear_attention" || kind == "full_attention", "unknown layer type");
    spec.layers.push_back(kind == "linear_attention" ? linear_layer : attention_layer);
  }
  return layers;
}

void read_eos(const Json& text, ModelSpec& spec) {
  const Json& eos = text.at("eos_token_id");
  if (eos.is_array()) {
    for (const auto& id : eos) {
      spec.eos_token_ids.push_back(TextReader::number<std::int64_t>(id, "eos_token_id"));
    }
  } else {
    spec.eos_token_ids.push_back(TextReader::number<std::int64_t>(eos, "eos_token_id"));
  }
  check(!spec.eos_token_ids.empty(), "missing PLE EOS");
}

// The hashed n-gram embeddings of the layers that ple_layer_ids names (one-based).
void add_hashed_ple(const TextReader& read, const Json& text, int layers, ModelSpec& spec) {
  const std::int64_t ngram = read.positive("ngram_size");
  const std::int64_t per_ngram = read.positive("heads_per_ngram");
  const std::int64_t ple_width = read.positive("ple_embed_dim");
  const std::int64_t ple_heads = (ngram - 1) * per_ngram;
  const std::int64_t ple_head_dim = ple_heads > 0 ? ple_width / ple_heads : 0;
  check(ngram != 1 && ple_width == ple_heads * ple_head_dim, "invalid PLE embedding width");

  const Json& ple_ids = text.at("ple_layer_ids");
  std::vector<Json> id_list;
  if (ple_ids.is_array()) {
    id_list.assign(ple_ids.begin(), ple_ids.end());
  } else if (!ple_ids.is_null()) {
    id_list.push_back(ple_ids);
  }
  std::set<int> seen;
  for (const auto& entry : id_list) {
    int id = 0;
    // An id beyond 32 bits cannot name a layer.
    if (entry.is_number() && config::convert(entry, id) != config::Conversion::Ok) id = 0;
    if (!entry.is_number()) id = entry.get<int>();
    check(id >= 1 && id <= layers && seen.insert(id).second, "invalid one-based ple_layer_ids");
    HashedPle ple;
    ple.heads = static_cast<std::int32_t>(ple_heads);
    ple.head_dim = static_cast<std::int32_t>(ple_head_dim);
    ple.ngram_size = read.positive("ngram_size");
    ple.conv_kernel = read.positive("ple_conv_kernel_size");
    ple.max_ngram_size = read.positive("ngram_size");
    ple.split_parts = read.positive("split_ngram_parts", config::kMaxCount);
    ple.eos_token_id = spec.eos_token_ids.front();
    ple.seed = read.optional<std::int64_t>("seed", 1234);
    spec.layers[static_cast<std::size_t>(id - 1)].hashed_ple = ple;
  }
}

void add_mtp_layers(const TextReader& read, const Json& text, const Layer& attention_layer,
                    ModelSpec& spec) {
  const int mtp = read.optional<int>("mtp_num_hidden_layers", 0);
  check(mtp >= 0, "negative MTP layers");
  check(mtp <= config::kMaxCount, "too many MTP layers");
  if (mtp > 0 && text.contains("mtp")) {
    for (const auto& kind : text.at("mtp").at("layer_types")) {
      check(kind == "full_attention", "MTP requires QSA");
    }
  }
  spec.mtp_layers.assign(static_cast<std::size_t>(mtp), attention_layer);
}

Vision read_vision(const Json& outer) {
  const Json& v = outer.at("vision_config");
  const auto integer = [&v](const char* key) {
    return TextReader::number<std::int32_t>(v.at(key), std::string("vision_config.") + key);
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
  vision.image_token_id =
      TextReader::number<std::int64_t>(outer.at("image_token_id"), "image_token_id");
  vision.video_token_id =
      TextReader::number<std::int64_t>(outer.at("video_token_id"), "video_token_id");
  vision.active = true;
  vision.kind = "qwen";
  vision.rope_theta = 0;
  return vision;
}

}  // namespace

ModelSpec qwen4_exp(const Json& outer) {
  const bool multimodal = outer.is_object() && outer.contains("text_config");
  const Json& text = multimodal ? outer.at("text_config") : outer;
  const TextReader read(text);
  check_choices(text);

  ModelSpec spec;
  read_model(read, text, spec);
  Layer attention_layer;
  attention_layer.mixer = read_qsa(read, text);
  Layer linear_layer;
  linear_layer.mixer = read_gdn(read);
  const Moe moe = read_moe(read, text, spec.hidden_size);
  attention_layer.mlp = moe;
  linear_layer.mlp = moe;
  const int layers = add_layers(read, text, attention_layer, linear_layer, spec);
  read_eos(text, spec);
  add_hashed_ple(read, text, layers, spec);
  add_mtp_layers(read, text, attention_layer, spec);

  const int split_parts = read.positive("split_ngram_parts", config::kMaxCount);
  spec.names = qwen4_names(multimodal ? "model.language_model." : "model.",
                           spec.tie_word_embeddings, split_parts);
  if (outer.is_object() && outer.contains("vision_config") &&
      !outer.value("language_model_only", false)) {
    spec.vision = read_vision(outer);
    check(spec.hidden_size == spec.vision->out_hidden_size, "vision output width");
  }
  return spec;
}

}  // namespace vorn::spec
