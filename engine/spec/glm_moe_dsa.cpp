#include <string>
#include <vector>

#include "engine/spec/adapters.hpp"
#include "engine/spec/config_reader.hpp"

namespace vorn::spec {

using namespace config;

namespace {

Names glm_names(int main_layers, bool tied) {
  Names names;
  names.layer_prefix = "model.layers.{}.";
  // MTP layers continue the main numbering.
  names.mtp_prefix = "model.layers.{}.";
  names.mtp_offset = main_layers;
  names.expert_parts = {
      {"gate", "gate_proj.weight"}, {"up", "up_proj.weight"}, {"down", "down_proj.weight"}};
  names.globals = {
      {"embed", "model.embed_tokens.weight"},
      {"final_norm", "model.norm.weight"},
      {"head", tied ? "model.embed_tokens.weight" : "lm_head.weight"},
  };
  names.layer_roles = {
      {"norm.input", "input_layernorm.weight"},
      {"norm.post", "post_attention_layernorm.weight"},
      {"mla.q_a", "self_attn.q_a_proj.weight"},
      {"mla.q_a_norm", "self_attn.q_a_layernorm.weight"},
      {"mla.q_b", "self_attn.q_b_proj.weight"},
      {"mla.kv_a", "self_attn.kv_a_proj_with_mqa.weight"},
      {"mla.kv_a_norm", "self_attn.kv_a_layernorm.weight"},
      {"mla.kv_b", "self_attn.kv_b_proj.weight"},
      {"mla.o", "self_attn.o_proj.weight"},
      {"dsa.q_b", "self_attn.indexer.wq_b.weight"},
      {"dsa.k", "self_attn.indexer.wk.weight"},
      {"dsa.k_norm", "self_attn.indexer.k_norm.weight"},
      {"dsa.k_norm_bias", "self_attn.indexer.k_norm.bias"},
      {"dsa.weights", "self_attn.indexer.weights_proj.weight"},
      {"mlp.gate", "mlp.gate_proj.weight"},
      {"mlp.up", "mlp.up_proj.weight"},
      {"mlp.down", "mlp.down_proj.weight"},
      {"moe.router", "mlp.gate.weight"},
      {"moe.bias", "mlp.gate.e_score_correction_bias"},
      {"moe.experts", "mlp.experts."},
      {"moe.shared.gate", "mlp.shared_experts.gate_proj.weight"},
      {"moe.shared.up", "mlp.shared_experts.up_proj.weight"},
      {"moe.shared.down", "mlp.shared_experts.down_proj.weight"},
      {"mtp.fc", "eh_proj.weight"},
      {"mtp.norm_embedding", "enorm.weight"},
      {"mtp.norm_hidden", "hnorm.weight"},
      {"mtp.norm", "shared_head.norm.weight"},
  };
  return names;
}

// The model-wide sizes and numbers.
void read_model(const Json& config, ModelSpec& spec) {
  spec.adapter = "glm53";
  spec.embed_scale = 1.0F;
  spec.hidden_size = positive(config, "hidden_size");
  spec.vocab_size = positive(config, "vocab_size");
  checked_size("vocab_size", "vocab_size × hidden_size", {spec.vocab_size, spec.hidden_size},
               kMaxTable);
  spec.norm_eps = get<float>(config, "rms_norm_eps");
  spec.tie_word_embeddings = get_or<bool>(config, "tie_word_embeddings", false);
  spec.max_position_embeddings = get<long long>(config, "max_position_embeddings");
}

// The fixed choices of this family.
void check_choices(const Json& config) {
  expect(config, "hidden_act", "silu");
  expect(config, "attention_bias", false);
  expect(config, "n_group", 1);
  expect(config, "topk_group", 1);
  expect(config, "index_topk_pattern", nullptr);
}

// The latent attention's geometry and its rope; theta comes from rope_parameters when given.
Mla read_mla(const Json& config, int hidden_size) {
  const Json& rope_source = config.is_object() && config.contains("rope_parameters")
                                ? config.at("rope_parameters")
                                : config;
  Mla mla;
  mla.heads = positive(config, "num_attention_heads");
  mla.q_lora_rank = positive(config, "q_lora_rank");
  mla.kv_lora_rank = positive(config, "kv_lora_rank");
  mla.qk_nope_head_dim = positive(config, "qk_nope_head_dim");
  mla.qk_rope_head_dim = positive(config, "qk_rope_head_dim");
  mla.v_head_dim = positive(config, "v_head_dim");
  // Widths of the latent projections: q_b gives every head its nope and rope parts, kv_a
  // the latent and the shared rope key, kv_b every head's nope key and value.
  checked_size("qk_rope_head_dim", "num_attention_heads × (qk_nope_head_dim + qk_rope_head_dim)",
               {mla.heads, std::int64_t{mla.qk_nope_head_dim} + mla.qk_rope_head_dim});
  checked_size("qk_rope_head_dim", "kv_lora_rank + qk_rope_head_dim",
               {std::int64_t{mla.kv_lora_rank} + mla.qk_rope_head_dim});
  checked_size("v_head_dim", "num_attention_heads × (qk_nope_head_dim + v_head_dim)",
               {mla.heads, std::int64_t{mla.qk_nope_head_dim} + mla.v_head_dim});
  checked_size("v_head_dim", "num_attention_heads × v_head_dim × hidden_size",
               {mla.heads, mla.v_head_dim, hidden_size}, kMaxTable);

  mla.rope.theta = get<double>(rope_source, "rope_theta");
  mla.rope.dim = mla.qk_rope_head_dim;
  mla.rope.interleave = get_or<bool>(config, "rope_interleave", false);
  return mla;
}

// The sparse-attention indexer; it shares the attention's rope theta and width.
Indexer read_indexer(const Json& config, const Mla& mla) {
  Indexer indexer;
  indexer.heads = positive(config, "index_n_heads");
  indexer.head_dim = positive(config, "index_head_dim");
  indexer.topk = positive(config, "index_topk");
  indexer.rope.theta = mla.rope.theta;
  indexer.rope.dim = mla.qk_rope_head_dim;
  indexer.rope.interleave = get_or<bool>(config, "indexer_rope_interleave", false);
  checked_size("index_head_dim", "index_n_heads × index_head_dim",
               {indexer.heads, indexer.head_dim});
  if (mla.qk_rope_head_dim > indexer.head_dim) {
    fail("index_head_dim", "smaller than the rotary width");
  }
  return indexer;
}

// The expert block of the sparse layers.
Moe read_moe(const Json& config, int hidden_size) {
  const auto scoring = get_or<std::string>(config, "scoring_func", "softmax");
  if (scoring != "sigmoid" && scoring != "softmax") fail("scoring_func", "unknown " + scoring);

  Moe moe;
  moe.experts = positive(config, "n_routed_experts");
  moe.experts_per_token = positive(config, "num_experts_per_tok");
  moe.expert_intermediate_size = positive(config, "moe_intermediate_size");
  moe.shared_experts = get_or<int>(config, "n_shared_experts", 0);
  if (moe.shared_experts < 0) fail("n_shared_experts", "must not be negative");
  checked_size("moe_intermediate_size", "moe_intermediate_size × hidden_size",
               {moe.expert_intermediate_size, hidden_size}, kMaxTable);
  if (moe.shared_experts > 0) {
    checked_size("n_shared_experts", "n_shared_experts × moe_intermediate_size",
                 {moe.shared_experts, moe.expert_intermediate_size});
  }
  moe.routed_scaling_factor = get_or<float>(config, "routed_scaling_factor", 1.0F);
  moe.norm_topk_prob = get_or<bool>(config, "norm_topk_prob", false);
  moe.score_bias = get_or<std::string>(config, "topk_method", "") == "noaux_tc";
  moe.scoring = scoring == "sigmoid" ? Scoring::sigmoid : Scoring::softmax;
  moe.swiglu_limit = 0;
  if (moe.experts_per_token > moe.experts) {
    fail("num_experts_per_tok", "more than n_routed_experts");
  }
  return moe;
}

// The width of the dense layers' MLP.
int read_dense_width(const Json& config, int hidden_size) {
  const int intermediate = positive(config, "intermediate_size");
  checked_size("intermediate_size", "intermediate_size × hidden_size", {intermediate, hidden_size},
               kMaxTable);
  return intermediate;
}

// Each layer's MLP kind: the explicit list, or dense before first_k_dense_replace.
std::vector<std::string> mlp_layer_kinds(const Json& config, int layers) {
  std::vector<std::string> mlp_kinds;
  if (config.is_object() && config.contains("mlp_layer_types")) {
    mlp_kinds = layer_kinds(config, "mlp_layer_types", layers);
  } else {
    const int first_dense = get<int>(config, "first_k_dense_replace");
    for (int i = 0; i < layers; ++i) mlp_kinds.push_back(i < first_dense ? "dense" : "sparse");
  }
  return mlp_kinds;
}

// The main layers, checking each layer's indexer kind before its MLP kind.
void add_layers(const Json& config, int layers, const Layer& base, const Indexer& indexer,
                const Moe& moe, int intermediate, ModelSpec& spec) {
  const auto mlp_kinds = mlp_layer_kinds(config, layers);
  const auto indexer_kinds = layer_kinds(config, "indexer_types", layers);

  spec.layers.reserve(static_cast<std::size_t>(layers));
  for (int i = 0; i < layers; ++i) {
    const auto& index_kind = indexer_kinds[static_cast<std::size_t>(i)];
    if (index_kind != "full" && index_kind != "shared") {
      fail("indexer_types", "unknown kind " + index_kind);
    }
    if (i == 0 && index_kind == "shared") fail("indexer_types", "the first layer must be full");
    const auto& mlp_kind = mlp_kinds[static_cast<std::size_t>(i)];
    if (mlp_kind != "dense" && mlp_kind != "sparse") {
      fail("mlp_layer_types", "unknown kind " + mlp_kind);
    }
    Layer layer = base;
    Mla& mixer = std::get<Mla>(layer.mixer);
    mixer.indexer = indexer;
    mixer.indexer->own = index_kind == "full";
    if (mlp_kind == "dense") {
      layer.mlp = DenseMlp{intermediate, Activation::silu};
    } else {
      layer.mlp = moe;
    }
    spec.layers.push_back(std::move(layer));
  }
}

// The MTP layers: each with its own indexer and the expert block.
void add_mtp_layers(const Json& config, const Layer& base, const Indexer& indexer, const Moe& moe,
                    ModelSpec& spec) {
  const int mtp = get_or<int>(config, "num_nextn_predict_layers", 0);
  if (mtp < 0) fail("num_nextn_predict_layers", "must not be negative");
  at_most("num_nextn_predict_layers", mtp, kMaxCount);
  Layer mtp_layer = base;
  std::get<Mla>(mtp_layer.mixer).indexer = indexer;
  std::get<Mla>(mtp_layer.mixer).indexer->own = true;
  mtp_layer.mlp = moe;
  spec.mtp_layers.assign(static_cast<std::size_t>(mtp), mtp_layer);
}

}  // namespace

ModelSpec glm_moe_dsa(const Json& config) {
  ModelSpec spec;
  read_model(config, spec);
  check_choices(config);
  const int layers = positive(config, "num_hidden_layers", kMaxCount);

  Layer base;
  base.mixer = read_mla(config, spec.hidden_size);
  const Indexer indexer = read_indexer(config, std::get<Mla>(base.mixer));
  const Moe moe = read_moe(config, spec.hidden_size);
  const int intermediate = read_dense_width(config, spec.hidden_size);
  add_layers(config, layers, base, indexer, moe, intermediate, spec);
  add_mtp_layers(config, base, indexer, moe, spec);

  spec.eos_token_ids = ids(config, "eos_token_id");
  spec.names = glm_names(layers, spec.tie_word_embeddings);
  return spec;
}

}  // namespace vorn::spec
