#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "engine/spec/tests/fixture.hpp"

namespace vorn::spec {
namespace {

using testing::accepted;
using testing::expect_refusals;
using testing::fixture;
using testing::Json;

const Csa& csa(const Layer& layer) {
  return std::get<Csa>(layer.mixer);
}

void expect_window_rope(const Rope& rope) {
  EXPECT_EQ(rope.theta, 10000.0);
  EXPECT_EQ(rope.dim, 64);
  EXPECT_TRUE(rope.interleave);
  EXPECT_FALSE(rope.yarn);
}

void expect_compressed_rope(const Rope& rope) {
  EXPECT_EQ(rope.theta, 160000.0);
  EXPECT_EQ(rope.dim, 64);
  EXPECT_TRUE(rope.interleave);
  ASSERT_TRUE(rope.yarn);
  EXPECT_EQ(rope.yarn->factor, 16.0);
  EXPECT_EQ(rope.yarn->beta_fast, 32.0);
  EXPECT_EQ(rope.yarn->beta_slow, 1.0);
  EXPECT_EQ(rope.yarn->original_max_position_embeddings, 65536);
}

struct Expected {
  int ratio;
  bool own_kv;
  int kv_source;
  int index_source;
  bool indexer;
  bool candidate_source;
  bool uses_candidate;
};

TEST(DeepseekV41, Description) {
  const ModelSpec spec = from_config(fixture("deepseek-v4.1.json"));
  EXPECT_EQ(spec.adapter, "ro41");
  EXPECT_EQ(spec.hidden_size, 4096);
  EXPECT_EQ(spec.vocab_size, 129280);
  EXPECT_EQ(spec.norm_eps, 1e-6F);
  EXPECT_FALSE(spec.tie_word_embeddings);
  EXPECT_EQ(spec.max_position_embeddings, 1048576);
  EXPECT_EQ(spec.eos_token_ids, (std::vector<std::int64_t>{1}));

  // Ratios [0, 4, 4, 16, 16, 0 | 0], K/V and index sources [1, 3], candidate source 1.
  const Expected expected[] = {
      {0, false, -1, -1, false, false, false}, {4, true, 1, 1, true, true, false},
      {4, false, 1, 1, false, false, false},   {16, true, 3, 3, true, false, true},
      {16, false, 3, 3, false, false, false},  {0, false, -1, -1, false, false, false},
  };
  ASSERT_EQ(spec.layers.size(), 6U);
  for (std::size_t i = 0; i < 6; ++i) {
    const Csa& c = csa(spec.layers[i]);
    const Expected& e = expected[i];
    EXPECT_EQ(c.heads, 64);
    EXPECT_EQ(c.head_dim, 512);
    EXPECT_EQ(c.rope_dim, 64);
    EXPECT_EQ(c.q_lora_rank, 1024);
    EXPECT_EQ(c.o_lora_rank, 1024);
    EXPECT_EQ(c.o_groups, 8);
    EXPECT_EQ(c.sliding_window, 128);
    EXPECT_EQ(c.compress_ratio, e.ratio) << i;
    EXPECT_EQ(c.own_kv, e.own_kv) << i;
    EXPECT_EQ(c.kv_source, e.kv_source) << i;
    EXPECT_EQ(c.index_source, e.index_source) << i;
    EXPECT_EQ(c.indexer.has_value(), e.indexer) << i;
    EXPECT_EQ(c.is_candidate_source, e.candidate_source) << i;
    EXPECT_EQ(c.uses_candidate, e.uses_candidate) << i;
    const bool candidate = e.candidate_source || e.uses_candidate;
    EXPECT_EQ(c.candidate_topk_blocks, candidate ? 32 : 0) << i;
    EXPECT_EQ(c.candidate_block_size, candidate ? 64 : 0) << i;
    if (e.ratio == 0) {
      expect_window_rope(c.rope);
    } else {
      expect_compressed_rope(c.rope);
    }
    if (c.indexer) {
      EXPECT_EQ(c.indexer->heads, 64);
      EXPECT_EQ(c.indexer->head_dim, 128);
      EXPECT_EQ(c.indexer->topk, 512);
      EXPECT_TRUE(c.indexer->own);
      expect_compressed_rope(c.indexer->rope);
    }
    const auto& moe = std::get<Moe>(spec.layers[i].mlp);
    EXPECT_EQ(moe.experts, 256);
    EXPECT_EQ(moe.experts_per_token, 6);
    EXPECT_EQ(moe.expert_intermediate_size, 2048);
    EXPECT_EQ(moe.shared_experts, 1);
    EXPECT_EQ(moe.routed_scaling_factor, 1.5F);
    EXPECT_TRUE(moe.norm_topk_prob);
    EXPECT_TRUE(moe.score_bias);
    EXPECT_EQ(moe.scoring, Scoring::sqrtsoftplus);
    EXPECT_EQ(moe.swiglu_limit, 10.0F);
  }
  // Engrams on layers 1 and 4 (slots 0 and 1).
  for (std::size_t i : {0U, 2U, 3U, 5U}) EXPECT_FALSE(spec.layers[i].engram) << i;
  ASSERT_TRUE(spec.layers[1].engram);
  ASSERT_TRUE(spec.layers[4].engram);
  const Engram& e1 = *spec.layers[1].engram;
  EXPECT_EQ(e1.slot, 0);
  EXPECT_EQ(e1.num_embeddings, 1000003);
  EXPECT_EQ(e1.heads, 8);
  EXPECT_EQ(e1.head_dim, 64);
  EXPECT_EQ(e1.max_ngram_size, 3);
  EXPECT_EQ(e1.vocab_size, 129280);
  EXPECT_EQ(e1.compressed_vocab_size, 65536);
  EXPECT_EQ(e1.pad_token_id, 1);
  EXPECT_EQ(spec.layers[4].engram->slot, 1);
  EXPECT_EQ(spec.layers[4].engram->num_embeddings, 2000003);

  ASSERT_EQ(spec.mtp_layers.size(), 1U);
  const Csa& draft = csa(spec.mtp_layers[0]);
  EXPECT_EQ(draft.compress_ratio, 0);
  EXPECT_EQ(draft.kv_source, -1);
  EXPECT_FALSE(draft.indexer);
  expect_window_rope(draft.rope);
  EXPECT_EQ(std::get<Moe>(spec.mtp_layers[0].mlp).experts, 64);
  EXPECT_EQ(std::get<Moe>(spec.mtp_layers[0].mlp).experts_per_token, 6);
  EXPECT_FALSE(spec.mtp_layers[0].engram);

  ASSERT_TRUE(spec.hyper_connections);
  EXPECT_EQ(spec.hyper_connections->mult, 4);
  EXPECT_EQ(spec.hyper_connections->sinkhorn_iters, 20);
  EXPECT_EQ(spec.hyper_connections->eps, 1e-6F);
  ASSERT_TRUE(spec.dspark);
  EXPECT_EQ(spec.dspark->block_size, 16);
  EXPECT_EQ(spec.dspark->noise_token_id, 128815);
  EXPECT_EQ(spec.dspark->target_layer_ids, (std::vector<std::int32_t>{1, 3, 5}));
  EXPECT_EQ(spec.dspark->markov_rank, 64);

  EXPECT_EQ(spec.names.layer_roles.size(), 40U);
  EXPECT_EQ(spec.names.expert_parts.at("up"), "w3.weight");
  EXPECT_EQ(spec.tensor("csa.sink", 2), "layers.2.attn.attn_sink");
  EXPECT_EQ(spec.tensor("mtp.norm", 6), "mtp.0.norm.weight");
  EXPECT_EQ(spec.tensor("head", -1), "head.weight");
  EXPECT_EQ(spec.tensor("final_norm", -1), "norm.weight");
}

TEST(DeepseekV41, TextConfigWithTopLevelEos) {
  Json text = fixture("deepseek-v4.1.json");
  text.erase("eos_token_id");
  const Json config = {
      {"model_type", "deepseek_v41"}, {"eos_token_id", {7, 8}}, {"text_config", text}};
  const ModelSpec spec = from_config(config);
  EXPECT_EQ(spec.hidden_size, 4096);
  EXPECT_EQ(spec.eos_token_ids, (std::vector<std::int64_t>{7, 8}));
}

TEST(DeepseekV41, AcceptedVariants) {
  // K/V sources [1, 3] with index source [1]: layer 3 owns its K/V but uses layer 1's picks.
  const auto shared_index = accepted("deepseek-v4.1.json", {{"/index_source_layer_ids", "[1]"}});
  EXPECT_EQ(csa(shared_index.layers[2]).kv_source, 1);
  EXPECT_EQ(csa(shared_index.layers[2]).index_source, 1);
  EXPECT_FALSE(csa(shared_index.layers[2]).indexer);
  EXPECT_TRUE(csa(shared_index.layers[3]).own_kv);
  EXPECT_EQ(csa(shared_index.layers[3]).kv_source, 3);
  EXPECT_EQ(csa(shared_index.layers[3]).index_source, 1);
  EXPECT_FALSE(csa(shared_index.layers[3]).indexer);

  const auto no_candidate = accepted("deepseek-v4.1.json", {{"/candidate_source_layer_id", "-"},
                                                            {"/candidate_topk_blocks", "-"},
                                                            {"/candidate_block_size", "-"}});
  EXPECT_FALSE(csa(no_candidate.layers[1]).is_candidate_source);
  EXPECT_FALSE(csa(no_candidate.layers[3]).uses_candidate);

  const auto no_mtp = accepted("deepseek-v4.1.json", {{"/num_nextn_predict_layers", "0"},
                                                      {"/compress_ratios", "[0, 4, 4, 16, 16, 0]"},
                                                      {"/dspark_block_size", "-"},
                                                      {"/dspark_markov_rank", "-"}});
  EXPECT_FALSE(no_mtp.dspark);
  EXPECT_TRUE(no_mtp.mtp_layers.empty());

  const auto no_engram = accepted(
      "deepseek-v4.1.json",
      {{"/engram_layer_ids", "[]"}, {"/engram_num_embeddings", "[]"}, {"/engram_n_heads", "-"}});
  for (const auto& layer : no_engram.layers) EXPECT_FALSE(layer.engram);

  const auto even_head = accepted("deepseek-v4.1.json", {{"/qk_rope_head_dim", "512"}});
  EXPECT_EQ(csa(even_head.layers[0]).rope.dim, 512);
  const auto default_draft = accepted("deepseek-v4.1.json", {{"/dspark_n_routed_experts", "-"}});
  EXPECT_EQ(std::get<Moe>(default_draft.mtp_layers[0].mlp).experts, 256);
  EXPECT_EQ(accepted("deepseek-v4.1.json", {{"/tie_word_embeddings", "true"}}).tensor("head", -1),
            "embed.weight");
}

TEST(DeepseekV41, Refusals) {
  expect_refusals(
      "deepseek-v4.1.json",
      {
          {"act", {{"/hidden_act", R"("gelu")"}}, "config.json hidden_act: must be \"silu\""},
          {"kv heads",
           {{"/num_key_value_heads", "8"}},
           "config.json num_key_value_heads: must be 1"},
          {"topk",
           {{"/topk_method", R"("greedy")"}},
           "config.json topk_method: must be \"noaux_tc\""},
          {"scoring",
           {{"/scoring_func", R"("softmax")"}},
           "config.json scoring_func: must be sqrtsoftplus"},
          {"scoring missing", {{"/scoring_func", "-"}}, "config.json scoring_func: missing"},
          {"mtp",
           {{"/num_nextn_predict_layers", "-1"}},
           "config.json num_nextn_predict_layers: must not be negative"},
          {"ratios count",
           {{"/compress_ratios", "[0, 4, 4, 16, 16, 0]"}},
           "config.json compress_ratios: needs 7 entries (layers and MTP layers)"},
          {"ratio negative",
           {{"/compress_ratios", "[0, 4, 4, 16, 16, -1, 0]"}},
           "config.json compress_ratios: must not be negative"},
          {"kv ids",
           {{"/kv_source_layer_ids", "[1, 6]"}},
           "config.json kv_source_layer_ids: layer 6 outside the 6 layers"},
          {"candidate",
           {{"/candidate_source_layer_id", "5"}},
           "config.json candidate_source_layer_id: must be an index source"},
          {"no scaling", {{"/rope_scaling", "-"}}, "config.json rope_scaling: missing"},
          {"scaling type",
           {{"/rope_scaling/rope_type", R"("linear")"}},
           "config.json rope_scaling.rope_type: must be yarn"},
          {"scaling type missing",
           {{"/rope_scaling/rope_type", "-"}},
           "config.json rope_type: missing"},
          {"window", {{"/sliding_window", "0"}}, "config.json sliding_window: must be positive"},
          {"odd rope",
           {{"/qk_rope_head_dim", "63"}},
           "config.json qk_rope_head_dim: must be even and at most head_dim"},
          {"wide rope",
           {{"/qk_rope_head_dim", "514"}},
           "config.json qk_rope_head_dim: must be even and at most head_dim"},
          {"groups", {{"/o_groups", "7"}}, "config.json o_groups: must divide num_attention_heads"},
          {"yarn beta", {{"/rope_scaling/beta_fast", "-"}}, "config.json beta_fast: missing"},
          {"index heads", {{"/index_n_heads", "0"}}, "config.json index_n_heads: must be positive"},
          {"experts",
           {{"/num_experts_per_tok", "257"}},
           "config.json num_experts_per_tok: more than n_routed_experts"},
          {"engram rows missing",
           {{"/engram_num_embeddings", "-"}},
           "config.json engram_num_embeddings: missing"},
          {"engram rows type",
           {{"/engram_num_embeddings", R"(["x", 1])"}},
           "config.json engram_num_embeddings: wrong type"},
          {"engram rows fraction",
           {{"/engram_num_embeddings", "[1000003, 2.5]"}},
           "config.json engram_num_embeddings: wrong type"},
          {"engram rows count",
           {{"/engram_num_embeddings", "[5]"}},
           "config.json engram_num_embeddings: needs one entry per engram layer"},
          {"engram heads",
           {{"/engram_n_heads", "0"}},
           "config.json engram_n_heads: must be positive"},
          {"hc", {{"/hc_mult", "0"}}, "config.json hc_mult: must be positive"},
          {"draft experts",
           {{"/dspark_num_experts_per_tok", "65"}},
           "config.json dspark_num_experts_per_tok: more than dspark_n_routed_experts"},
          {"draft targets",
           {{"/dspark_target_layer_ids", "[3, 1]"}},
           "config.json dspark_target_layer_ids: must be increasing"},
          {"markov", {{"/dspark_markov_rank", "-"}}, "config.json dspark_markov_rank: missing"},
          // Sizes and numbers a plain reading would wrap, overflow or accept although nothing
          // could run them.
          {"shared experts",
           {{"/n_shared_experts", "-2"}},
           "config.json n_shared_experts: must not be negative"},
          {"no draft experts",
           {{"/dspark_n_routed_experts", "0"}, {"/dspark_num_experts_per_tok", "0"}},
           "config.json dspark_n_routed_experts: must be positive"},
          {"empty engram",
           {{"/engram_num_embeddings", "[0, 5]"}},
           "config.json engram_num_embeddings: must be positive"},
          {"engram vocab",
           {{"/engram_vocab_size", "0"}},
           "config.json engram_vocab_size: must be positive"},
          {"mtp cap",
           {{"/num_nextn_predict_layers", "70000"}},
           "config.json num_nextn_predict_layers: must be at most 65536"},
          {"hc width",
           {{"/hc_mult", "8192"}},
           "config.json hc_mult: hc_mult × hidden_size is too large"},
      });
}

// The mixer step's checks of which layers read which caches.
TEST(DeepseekV41, CacheSourceRefusals) {
  expect_refusals(
      "deepseek-v4.1.json",
      {
          {"mtp compressed",
           {{"/compress_ratios", "[0, 4, 4, 16, 16, 0, 4]"}},
           "config.json compress_ratios: MTP layer 0 must be window only"},
          {"window kv source",
           {{"/kv_source_layer_ids", "[0, 1, 3]"}},
           "config.json kv_source_layer_ids: layer 0 has compress ratio 0"},
          {"window index source",
           {{"/index_source_layer_ids", "[0, 1, 3]"}},
           "config.json index_source_layer_ids: layer 0 has compress ratio 0"},
          {"other ratio",
           {{"/compress_ratios", "[0, 4, 4, 8, 8, 0, 0]"}, {"/kv_source_layer_ids", "[1]"}},
           "config.json kv_source_layer_ids: layer 3 reads caches of another compress ratio"},
          {"no kv source",
           {{"/kv_source_layer_ids", "[3]"}},
           "config.json kv_source_layer_ids: no KV source at or before compressed layer 1"},
          {"no index source",
           {{"/index_source_layer_ids", "[3]"}, {"/candidate_source_layer_id", "3"}},
           "config.json index_source_layer_ids: no index source at or before compressed layer 1"},
          {"candidate sizes",
           {{"/candidate_topk_blocks", "-"}},
           "config.json candidate_topk_blocks: missing"},
      });
}

}  // namespace
}  // namespace vorn::spec
