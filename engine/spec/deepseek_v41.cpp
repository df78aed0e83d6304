#include <algorithm>
#include <string>
#include <vector>

#include "engine/spec/adapters.hpp"
#include "engine/spec/config_reader.hpp"

namespace vorn::spec {

using namespace config;

namespace {

Names deepseek_names(bool tied) {
  Names names;
  names.layer_prefix = "layers.{}.";
  names.mtp_prefix = "mtp.{}.";
  names.mtp_offset = 0;
  names.expert_parts = {{"gate", "w1.weight"}, {"up", "w3.weight"}, {"down", "w2.weight"}};
  names.globals = {
      {"embed", "embed.weight"},
      {"final_norm", "norm.weight"},
      {"head", tied ? "embed.weight" : "head.weight"},
  };
  names.layer_roles = {
      {"norm.input", "attn_norm.weight"},
      {"norm.post", "ffn_norm.weight"},
      {"hc.attn_fn", "hc_attn_fn"},
      {"hc.attn_scale", "hc_attn_scale"},
      {"hc.attn_base", "hc_attn_base"},
      {"hc.ffn_fn", "hc_ffn_fn"},
      {"hc.ffn_scale", "hc_ffn_scale"},
      {"hc.ffn_base", "hc_ffn_base"},
      {"csa.q_a", "attn.wq_a.weight"},
      {"csa.q_a_norm", "attn.q_norm.weight"},
      {"csa.q_b", "attn.wq_b.weight"},
      {"csa.kv", "attn.wkv.weight"},
      {"csa.kv_norm", "attn.kv_norm.weight"},
      {"csa.o_a", "attn.wo_a.weight"},
      {"csa.o_b", "attn.wo_b.weight"},
      {"csa.sink", "attn.attn_sink"},
      {"csa.compressor.kv", "attn.compressor.wkv.weight"},
      {"csa.compressor.gate", "attn.compressor.wgate.weight"},
      {"csa.compressor.norm", "attn.compressor.norm.weight"},
      {"dsa.q_b", "attn.indexer.wq_b.weight"},
      {"dsa.k", "attn.indexer.wk.weight"},
      {"dsa.k_norm", "attn.indexer.k_norm.weight"},
      {"dsa.weights", "attn.indexer.weights_proj.weight"},
      {"moe.router", "ffn.gate.weight"},
      {"moe.bias", "ffn.gate.bias"},
      {"moe.bias_image", "ffn.gate.bias_vl"},
      {"moe.experts", "ffn.experts."},
      {"moe.shared.gate", "ffn.shared_experts.w1.weight"},
      {"moe.shared.up", "ffn.shared_experts.w3.weight"},
      {"moe.shared.down", "ffn.shared_experts.w2.weight"},
      {"engram.embed", "engram.embed.weight"},
      {"engram.q", "engram.q_weight"},
      {"engram.k", "engram.k_weight"},
      {"engram.kv", "engram.wkv.weight"},
      {"mtp.main_proj", "main_proj.weight"},
      {"mtp.main_norm", "main_norm.weight"},
      {"mtp.norm", "norm.weight"},
      {"mtp.markov_embed", "markov_head.embed.weight"},
      {"mtp.markov_head", "markov_head.head.weight"},
      {"mtp.confidence", "confidence_head.proj.weight"},
  };
  return names;
}

// The last entry of an increasing layer list that is not above n, or -1.
int last_at_or_before(const std::vector<int>& list, int n) {
  int found = -1;
  for (const int entry : list) {
    if (entry > n) break;
    found = entry;
  }
  return found;
}

// What every layer's mixer step needs.
struct MixerPlan {
  const Json* config = nullptr;
  int main_layers = 0;
  std::vector<int> ratios;
  std::vector<int> kv_sources;
  std::vector<int> index_sources;
  int candidate = -1;
  Csa shared;
  Rope window_rope;
  Rope compressed_rope;
  Indexer indexer;
};

Csa mixer_step(const MixerPlan& plan, int n) {
  const int ratio = plan.ratios[static_cast<std::size_t>(n)];
  Csa csa = plan.shared;
  csa.compress_ratio = ratio;
  csa.rope = ratio == 0 ? plan.window_rope : plan.compressed_rope;
  if (n >= plan.main_layers) {
    if (ratio != 0) {
      fail("compress_ratios",
           "MTP layer " + std::to_string(n - plan.main_layers) + " must be window only");
    }
    return csa;
  }
  const std::string layer = "layer " + std::to_string(n);
  const int kv = last_at_or_before(plan.kv_sources, n);
  csa.own_kv = kv == n;
  if (ratio == 0 && kv == n) fail("kv_source_layer_ids", layer + " has compress ratio 0");
  const int index = last_at_or_before(plan.index_sources, n);
  if (ratio == 0 && index == n) fail("index_source_layer_ids", layer + " has compress ratio 0");
  if (ratio == 0) return csa;

  csa.kv_source = kv;
  csa.index_source = index;
  if (kv < 0) {
    fail("kv_source_layer_ids", "no KV source at or before compressed layer " + std::to_string(n));
  }
  if (plan.ratios[static_cast<std::size_t>(kv)] != ratio) {
    fail("kv_source_layer_ids", layer + " reads caches of another compress ratio");
  }
  if (index < 0) {
    fail("index_source_layer_ids",
         "no index source at or before compressed layer " + std::to_string(n));
  }
  if (index != n) return csa;

  csa.indexer = plan.indexer;
  csa.indexer->own = csa.own_kv;
  csa.uses_candidate = plan.candidate >= 0 && plan.candidate < n;
  csa.is_candidate_source = plan.candidate == n;
  if (csa.uses_candidate || csa.is_candidate_source) {
    csa.candidate_topk_blocks = positive(*plan.config, "candidate_topk_blocks");
    csa.candidate_block_size = positive(*plan.config, "candidate_block_size");
  }
  return csa;
}

// The model-wide values and the fixed choices of this family.
void read_model(const Json& config, ModelSpec& spec) {
  spec.adapter = "ro41";
  spec.embed_scale = 1.0F;
  spec.hidden_size = positive(config, "hidden_size");
  spec.vocab_size = positive(config, "vocab_size");
  checked_size("vocab_size", "vocab_size × hidden_size", {spec.vocab_size, spec.hidden_size},
               kMaxTable);
  spec.norm_eps = get<float>(config, "rms_norm_eps");
  spec.tie_word_embeddings = get_or<bool>(config, "tie_word_embeddings", false);
  spec.max_position_embeddings = get<long long>(config, "max_position_embeddings");

  expect(config, "hidden_act", "silu");
  expect(config, "attention_bias", false);
  expect(config, "num_key_value_heads", 1);
  expect(config, "topk_method", "noaux_tc");
  if (get<std::string>(config, "scoring_func") != "sqrtsoftplus") {
    fail("scoring_func", "must be sqrtsoftplus");
  }
}

// The layer counts and the per-layer lists of the mixer plan. Returns the MTP layer count.
int plan_layers(const Json& config, MixerPlan& plan) {
  plan.config = &config;
  const int layers = positive(config, "num_hidden_layers", kMaxCount);
  plan.main_layers = layers;
  const int mtp = get_or<int>(config, "num_nextn_predict_layers", 0);
  if (mtp < 0) fail("num_nextn_predict_layers", "must not be negative");
  at_most("num_nextn_predict_layers", mtp, kMaxCount);

  plan.ratios = get<std::vector<int>>(config, "compress_ratios");
  const std::int64_t all_layers = std::int64_t{layers} + mtp;
  if (static_cast<std::int64_t>(plan.ratios.size()) != all_layers) {
    fail("compress_ratios",
         "needs " + std::to_string(all_layers) + " entries (layers and MTP layers)");
  }
  if (std::any_of(plan.ratios.begin(), plan.ratios.end(), [](int r) { return r < 0; })) {
    fail("compress_ratios", "must not be negative");
  }
  plan.kv_sources = layer_ids(config, "kv_source_layer_ids", layers);
  plan.index_sources = layer_ids(config, "index_source_layer_ids", layers);
  plan.candidate = get_or<int>(config, "candidate_source_layer_id", -1);
  if (plan.candidate >= 0 && std::find(plan.index_sources.begin(), plan.index_sources.end(),
                                       plan.candidate) == plan.index_sources.end()) {
    fail("candidate_source_layer_id", "must be an index source");
  }
  return mtp;
}

// The attention every layer shares, its two rotations and the indexer.
void plan_attention(const Json& config, MixerPlan& plan) {
  if (!config.is_object() || !config.contains("rope_scaling")) fail("rope_scaling", "missing");
  const Json& scaling = config.at("rope_scaling");
  if (get<std::string>(scaling, "rope_type") != "yarn") {
    fail("rope_scaling.rope_type", "must be yarn");
  }

  Csa& shared = plan.shared;
  shared.heads = positive(config, "num_attention_heads");
  shared.head_dim = positive(config, "head_dim");
  shared.rope_dim = positive(config, "qk_rope_head_dim");
  shared.q_lora_rank = positive(config, "q_lora_rank");
  shared.o_lora_rank = positive(config, "o_lora_rank");
  shared.o_groups = positive(config, "o_groups");
  shared.sliding_window = positive(config, "sliding_window");
  if (shared.rope_dim % 2 != 0 || shared.rope_dim > shared.head_dim) {
    fail("qk_rope_head_dim", "must be even and at most head_dim");
  }
  if (shared.heads % shared.o_groups != 0) fail("o_groups", "must divide num_attention_heads");
  const auto q_width =
      checked_size("head_dim", "num_attention_heads × head_dim", {shared.heads, shared.head_dim});
  checked_size("q_lora_rank", "num_attention_heads × head_dim × q_lora_rank",
               {q_width, shared.q_lora_rank}, kMaxTable);
  checked_size("o_lora_rank", "o_groups × o_lora_rank", {shared.o_groups, shared.o_lora_rank});

  plan.window_rope.theta = get<double>(config, "rope_theta");
  plan.window_rope.dim = shared.rope_dim;
  plan.window_rope.interleave = true;
  plan.compressed_rope.theta = get<double>(config, "compress_rope_theta");
  plan.compressed_rope.dim = shared.rope_dim;
  plan.compressed_rope.interleave = true;
  Yarn yarn;
  yarn.factor = get<double>(scaling, "factor");
  yarn.beta_fast = get<double>(scaling, "beta_fast");
  yarn.beta_slow = get<double>(scaling, "beta_slow");
  yarn.original_max_position_embeddings =
      get<long long>(scaling, "original_max_position_embeddings");
  plan.compressed_rope.yarn = yarn;

  plan.indexer.heads = positive(config, "index_n_heads");
  plan.indexer.head_dim = positive(config, "index_head_dim");
  plan.indexer.topk = positive(config, "index_topk");
  plan.indexer.rope = plan.compressed_rope;
  checked_size("index_head_dim", "index_n_heads × index_head_dim",
               {plan.indexer.heads, plan.indexer.head_dim});
}

// The routed experts of every main layer.
Moe read_moe(const Json& config, int hidden_size) {
  Moe moe;
  moe.experts = positive(config, "n_routed_experts");
  moe.experts_per_token = positive(config, "num_experts_per_tok");
  moe.expert_intermediate_size = positive(config, "moe_intermediate_size");
  moe.shared_experts = get_or<int>(config, "n_shared_experts", 0);
  if (moe.shared_experts < 0) fail("n_shared_experts", "must not be negative");
  moe.routed_scaling_factor = get_or<float>(config, "routed_scaling_factor", 1.0F);
  moe.norm_topk_prob = get_or<bool>(config, "norm_topk_prob", false);
  moe.swiglu_limit = get_or<float>(config, "swiglu_limit", 0.0F);
  moe.score_bias = true;
  moe.scoring = Scoring::sqrtsoftplus;
  if (moe.experts_per_token > moe.experts) {
    fail("num_experts_per_tok", "more than n_routed_experts");
  }
  checked_size("moe_intermediate_size", "moe_intermediate_size × hidden_size",
               {moe.expert_intermediate_size, hidden_size}, kMaxTable);
  if (moe.shared_experts > 0) {
    checked_size("n_shared_experts", "n_shared_experts × moe_intermediate_size",
                 {moe.shared_experts, moe.expert_intermediate_size});
  }
  return moe;
}

// The layers with an engram and the row count of each one's table.
struct EngramTables {
  std::vector<int> layers;
  std::vector<long long> rows;
};

EngramTables read_engram_tables(const Json& config, int layers) {
  EngramTables tables;
  tables.layers = layer_ids(config, "engram_layer_ids", layers);
  if (!config.contains("engram_num_embeddings")) fail("engram_num_embeddings", "missing");
  const Json& rows_value = config.at("engram_num_embeddings");
  if (!rows_value.is_array() ||
      !std::all_of(rows_value.begin(), rows_value.end(),
                   [](const Json& row) { return row.is_number_integer(); })) {
    fail("engram_num_embeddings", "wrong type");
  }
  tables.rows = get<std::vector<long long>>(config, "engram_num_embeddings");
  if (tables.rows.size() != tables.layers.size()) {
    fail("engram_num_embeddings", "needs one entry per engram layer");
  }
  // A table of no rows has nothing to look up.
  if (std::any_of(tables.rows.begin(), tables.rows.end(), [](long long r) { return r <= 0; })) {
    fail("engram_num_embeddings", "must be positive");
  }
  return tables;
}

// The engram of the layer that holds table `slot`.
Engram read_engram(const Json& config, const EngramTables& tables, std::size_t slot) {
  Engram engram;
  engram.slot = static_cast<std::int32_t>(slot);
  engram.num_embeddings = tables.rows[slot];
  engram.heads = positive(config, "engram_n_heads");
  engram.head_dim = positive(config, "engram_head_dim");
  engram.max_ngram_size = positive(config, "engram_max_ngram_size");
  engram.vocab_size = get<long long>(config, "engram_vocab_size");
  engram.compressed_vocab_size = get<long long>(config, "engram_compressed_vocab_size");
  engram.pad_token_id = get<long long>(config, "engram_pad_token_id");
  checked_size("engram_head_dim", "engram_n_heads × engram_head_dim",
               {engram.heads, engram.head_dim});
  if (engram.vocab_size <= 0) fail("engram_vocab_size", "must be positive");
  if (engram.compressed_vocab_size <= 0) {
    fail("engram_compressed_vocab_size", "must be positive");
  }
  return engram;
}

void add_main_layers(const Json& config, const MixerPlan& plan, const Moe& moe,
                     ModelSpec& spec) {
  const EngramTables tables = read_engram_tables(config, plan.main_layers);
  spec.layers.reserve(static_cast<std::size_t>(plan.main_layers));
  for (int i = 0; i < plan.main_layers; ++i) {
    Layer layer;
    layer.mixer = mixer_step(plan, i);
    layer.mlp = moe;
    const auto slot = std::find(tables.layers.begin(), tables.layers.end(), i);
    if (slot != tables.layers.end()) {
      layer.engram =
          read_engram(config, tables, static_cast<std::size_t>(slot - tables.layers.begin()));
    }
    spec.layers.push_back(std::move(layer));
  }
}

HyperConnections read_hyper_connections(const Json& config, int hidden_size) {
  HyperConnections hc;
  hc.mult = positive(config, "hc_mult");
  hc.sinkhorn_iters = positive(config, "hc_sinkhorn_iters");
  hc.eps = get<float>(config, "hc_eps");
  checked_size("hc_mult", "hc_mult × hidden_size", {hc.mult, hidden_size});
  return hc;
}

// The MTP layers (window-only mixers with the draft's experts) and the drafting setup.
void add_mtp_layers(const Json& config, const MixerPlan& plan, const Moe& moe, int mtp,
                    ModelSpec& spec) {
  Moe draft = moe;
  draft.experts = get_or<int>(config, "dspark_n_routed_experts", moe.experts);
  draft.experts_per_token =
      get_or<int>(config, "dspark_num_experts_per_tok", moe.experts_per_token);
  if (draft.experts <= 0) fail("dspark_n_routed_experts", "must be positive");
  if (draft.experts_per_token <= 0) fail("dspark_num_experts_per_tok", "must be positive");
  if (draft.experts_per_token > draft.experts) {
    fail("dspark_num_experts_per_tok", "more than dspark_n_routed_experts");
  }
  spec.mtp_layers.reserve(static_cast<std::size_t>(mtp));
  for (int j = 0; j < mtp; ++j) {
    Layer layer;
    layer.mixer = mixer_step(plan, plan.main_layers + j);
    layer.mlp = draft;
    spec.mtp_layers.push_back(std::move(layer));
  }
  DSpark dspark;
  dspark.block_size = positive(config, "dspark_block_size");
  dspark.noise_token_id = get<long long>(config, "dspark_noise_token_id");
  for (const int id : layer_ids(config, "dspark_target_layer_ids", plan.main_layers)) {
    dspark.target_layer_ids.push_back(id);
  }
  dspark.markov_rank = positive(config, "dspark_markov_rank");
  spec.dspark = dspark;
}

}  // namespace

ModelSpec deepseek_v41(const Json& top) {
  const Json& config = top.is_object() && top.contains("text_config") ? top.at("text_config") : top;
  ModelSpec spec;
  read_model(config, spec);
  MixerPlan plan;
  const int mtp = plan_layers(config, plan);
  plan_attention(config, plan);
  const Moe moe = read_moe(config, spec.hidden_size);
  add_main_layers(config, plan, moe, spec);
  spec.hyper_connections = read_hyper_connections(config, spec.hidden_size);
  if (mtp > 0) add_mtp_layers(config, plan, moe, mtp, spec);
  spec.eos_token_ids = ids(config, "eos_token_id");
  if (spec.eos_token_ids.empty()) spec.eos_token_ids = ids(top, "eos_token_id");
  spec.names = deepseek_names(spec.tie_word_embeddings);
  return spec;
}

}  // namespace vorn::spec
