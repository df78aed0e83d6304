#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "engine/spec/tests/fixture.hpp"

namespace vorn::spec {
namespace {

using testing::accepted;
using testing::expect_refusals;
using testing::fixture;

const Mla& mla(const Layer& layer) {
  return std::get<Mla>(layer.mixer);
}

void expect_moe(const Layer& layer) {
  const auto& moe = std::get<Moe>(layer.mlp);
  EXPECT_EQ(moe.experts, 256);
  EXPECT_EQ(moe.experts_per_token, 8);
  EXPECT_EQ(moe.expert_intermediate_size, 2048);
  EXPECT_EQ(moe.shared_experts, 1);
  EXPECT_EQ(moe.routed_scaling_factor, 2.5F);
  EXPECT_TRUE(moe.norm_topk_prob);
  EXPECT_TRUE(moe.score_bias);
  EXPECT_EQ(moe.scoring, Scoring::sigmoid);
  EXPECT_EQ(moe.swiglu_limit, 0.0F);
  EXPECT_FALSE(moe.shared_gate);
  EXPECT_FALSE(moe.fused_gate_up);
}

TEST(GlmMoeDsa, Description) {
  const ModelSpec spec = from_config(fixture("glm-moe-dsa.json"));
  EXPECT_EQ(spec.adapter, "glm53");
  EXPECT_EQ(spec.hidden_size, 6144);
  EXPECT_EQ(spec.vocab_size, 154880);
  EXPECT_EQ(spec.norm_eps, 1e-5F);
  EXPECT_EQ(spec.norm_weight, NormWeight::plain);
  EXPECT_FALSE(spec.tie_word_embeddings);
  EXPECT_FALSE(spec.pre_norm);
  EXPECT_EQ(spec.max_position_embeddings, 202752);
  EXPECT_EQ(spec.eos_token_ids, (std::vector<std::int64_t>{154820, 154827, 154829}));
  ASSERT_EQ(spec.layers.size(), 6U);
  const bool own[] = {true, false, false, true, false, false};
  for (std::size_t i = 0; i < 6; ++i) {
    const Mla& m = mla(spec.layers[i]);
    EXPECT_EQ(m.heads, 64);
    EXPECT_EQ(m.q_lora_rank, 2048);
    EXPECT_EQ(m.kv_lora_rank, 512);
    EXPECT_EQ(m.qk_nope_head_dim, 192);
    EXPECT_EQ(m.qk_rope_head_dim, 64);
    EXPECT_EQ(m.v_head_dim, 256);
    // rope_parameters' theta wins over the top-level 10000.
    EXPECT_EQ(m.rope.theta, 1e6);
    EXPECT_EQ(m.rope.dim, 64);
    EXPECT_TRUE(m.rope.interleave);
    ASSERT_TRUE(m.indexer);
    EXPECT_EQ(m.indexer->heads, 32);
    EXPECT_EQ(m.indexer->head_dim, 128);
    EXPECT_EQ(m.indexer->topk, 2048);
    EXPECT_EQ(m.indexer->own, own[i]) << i;
    EXPECT_EQ(m.indexer->rope.theta, 1e6);
    EXPECT_EQ(m.indexer->rope.dim, 64);
    EXPECT_TRUE(m.indexer->rope.interleave);
    // first_k_dense_replace 3: dense, dense, dense, then experts.
    if (i < 3) {
      const auto& dense = std::get<DenseMlp>(spec.layers[i].mlp);
      EXPECT_EQ(dense.intermediate_size, 12288);
      EXPECT_EQ(dense.activation, Activation::silu);
    } else {
      expect_moe(spec.layers[i]);
    }
  }
  ASSERT_EQ(spec.mtp_layers.size(), 1U);
  EXPECT_TRUE(mla(spec.mtp_layers[0]).indexer->own);
  expect_moe(spec.mtp_layers[0]);

  EXPECT_EQ(spec.names.layer_roles.size(), 27U);
  EXPECT_EQ(spec.names.globals.size(), 3U);
  EXPECT_EQ(spec.names.expert_parts.at("up"), "up_proj.weight");
  EXPECT_EQ(spec.tensor("mla.q_a", 3), "model.layers.3.self_attn.q_a_proj.weight");
  EXPECT_EQ(spec.tensor("dsa.k_norm_bias", 0), "model.layers.0.self_attn.indexer.k_norm.bias");
  EXPECT_EQ(spec.tensor("moe.experts", 4), "model.layers.4.mlp.experts.");
  // The MTP layer continues the main numbering.
  EXPECT_EQ(spec.tensor("mtp.fc", 6), "model.layers.6.eh_proj.weight");
  EXPECT_EQ(spec.tensor("head", -1), "lm_head.weight");
}

TEST(GlmMoeDsa, AcceptedVariants) {
  const auto kinds = [](const ModelSpec& s) {
    std::string out;
    for (const auto& l : s.layers) out += l.mlp.index() == 0 ? 'd' : 's';
    return out;
  };
  EXPECT_EQ(kinds(accepted("glm-moe-dsa.json",
                           {{"/mlp_layer_types",
                             R"(["dense", "sparse", "dense", "sparse", "sparse", "sparse"])"}})),
            "dsdsss");
  EXPECT_EQ(kinds(accepted("glm-moe-dsa.json", {{"/first_k_dense_replace", "-1"}})), "ssssss");
  EXPECT_EQ(kinds(accepted("glm-moe-dsa.json", {{"/first_k_dense_replace", "6"}})), "dddddd");
  EXPECT_NO_THROW(accepted("glm-moe-dsa.json", {{"/index_head_dim", "64"}}));
  EXPECT_NO_THROW(accepted("glm-moe-dsa.json", {{"/num_experts_per_tok", "256"}}));
  EXPECT_NO_THROW(
      accepted("glm-moe-dsa.json", {{"/n_group", "1.0"}, {"/index_topk_pattern", "-"}}));
  const auto greedy =
      accepted("glm-moe-dsa.json", {{"/topk_method", R"("greedy")"}, {"/scoring_func", "-"}});
  EXPECT_FALSE(std::get<Moe>(greedy.layers[4].mlp).score_bias);
  EXPECT_EQ(std::get<Moe>(greedy.layers[4].mlp).scoring, Scoring::softmax);
  const auto top_theta = accepted("glm-moe-dsa.json", {{"/rope_parameters", "-"}});
  EXPECT_EQ(mla(top_theta.layers[0]).rope.theta, 10000.0);
  EXPECT_EQ(accepted("glm-moe-dsa.json", {{"/tie_word_embeddings", "true"}}).tensor("head", -1),
            "model.embed_tokens.weight");
  const auto no_mtp = accepted("glm-moe-dsa.json", {{"/num_nextn_predict_layers", "-"}});
  EXPECT_TRUE(no_mtp.mtp_layers.empty());
}

TEST(GlmMoeDsa, Refusals) {
  expect_refusals(
      "glm-moe-dsa.json",
      {
          {"act", {{"/hidden_act", R"("gelu")"}}, "config.json hidden_act: must be \"silu\""},
          {"bias", {{"/attention_bias", "true"}}, "config.json attention_bias: must be false"},
          {"group", {{"/n_group", "8"}}, "config.json n_group: must be 1"},
          {"topk group", {{"/topk_group", "4"}}, "config.json topk_group: must be 1"},
          {"pattern",
           {{"/index_topk_pattern", "[1, 2]"}},
           "config.json index_topk_pattern: must be null"},
          {"layers",
           {{"/num_hidden_layers", "0"}},
           "config.json num_hidden_layers: must be positive"},
          {"v dim", {{"/v_head_dim", "0"}}, "config.json v_head_dim: must be positive"},
          {"theta inside",
           {{"/rope_parameters/rope_theta", "-"}},
           "config.json rope_theta: missing"},
          {"index rotary",
           {{"/index_head_dim", "63"}},
           "config.json index_head_dim: smaller than the rotary width"},
          {"scoring", {{"/scoring_func", R"("sqrt")"}}, "config.json scoring_func: unknown sqrt"},
          {"experts",
           {{"/num_experts_per_tok", "257"}},
           "config.json num_experts_per_tok: more than n_routed_experts"},
          {"intermediate",
           {{"/intermediate_size", "0"}},
           "config.json intermediate_size: must be positive"},
          {"no mlp kinds",
           {{"/first_k_dense_replace", "-"}},
           "config.json first_k_dense_replace: missing"},
          {"mlp kinds null",
           {{"/mlp_layer_types", "null"}},
           "config.json mlp_layer_types: wrong type"},
          {"mlp kind word",
           {{"/mlp_layer_types", R"(["dense", "moe", "dense", "dense", "dense", "dense"])"}},
           "config.json mlp_layer_types: unknown kind moe"},
          {"indexer missing", {{"/indexer_types", "-"}}, "config.json indexer_types: missing"},
          {"indexer length",
           {{"/indexer_types", R"(["full"])"}},
           "config.json indexer_types: needs 6 entries"},
          {"first shared",
           {{"/indexer_types", R"(["shared", "full", "full", "full", "full", "full"])"}},
           "config.json indexer_types: the first layer must be full"},
          {"indexer word",
           {{"/indexer_types", R"(["full", "dense", "full", "full", "full", "full"])"}},
           "config.json indexer_types: unknown kind dense"},
          {"mtp",
           {{"/num_nextn_predict_layers", "-1"}},
           "config.json num_nextn_predict_layers: must not be negative"},
          // Sizes and numbers a plain reading would wrap, overflow or accept although nothing
          // could run them.
          {"shared experts",
           {{"/n_shared_experts", "-1"}},
           "config.json n_shared_experts: must not be negative"},
          {"mtp cap",
           {{"/num_nextn_predict_layers", "70000"}},
           "config.json num_nextn_predict_layers: must be at most 65536"},
          {"q width",
           {{"/num_attention_heads", "131072"}},
           "config.json qk_rope_head_dim: num_attention_heads × (qk_nope_head_dim + "
           "qk_rope_head_dim) is too large"},
          {"wrapped experts",
           {{"/n_routed_experts", "4294967552"}},
           "config.json n_routed_experts: out of range"},
          // With several faults, the first in reading order is the one reported.
          {"sizes before choices",
           {{"/hidden_act", R"("gelu")"}, {"/vocab_size", "0"}},
           "config.json vocab_size: must be positive"},
          {"choices before layers",
           {{"/num_hidden_layers", "0"}, {"/n_group", "8"}},
           "config.json n_group: must be 1"},
          {"attention before indexer",
           {{"/index_n_heads", "0"}, {"/v_head_dim", "0"}},
           "config.json v_head_dim: must be positive"},
          {"indexer before scoring",
           {{"/scoring_func", R"("sqrt")"}, {"/index_head_dim", "63"}},
           "config.json index_head_dim: smaller than the rotary width"},
          {"scoring before experts",
           {{"/n_routed_experts", "0"}, {"/scoring_func", R"("sqrt")"}},
           "config.json scoring_func: unknown sqrt"},
          {"experts before dense width",
           {{"/intermediate_size", "0"}, {"/num_experts_per_tok", "257"}},
           "config.json num_experts_per_tok: more than n_routed_experts"},
          {"dense width before kinds",
           {{"/indexer_types", "-"}, {"/intermediate_size", "0"}},
           "config.json intermediate_size: must be positive"},
          {"mlp kinds read before indexer kinds",
           {{"/indexer_types", "-"}, {"/first_k_dense_replace", "-"}},
           "config.json first_k_dense_replace: missing"},
          {"layer by layer",
           {{"/mlp_layer_types", R"(["moe", "dense", "dense", "dense", "dense", "dense"])"},
            {"/indexer_types", R"(["full", "dense", "full", "full", "full", "full"])"}},
           "config.json mlp_layer_types: unknown kind moe"},
          {"indexer kind before mlp kind",
           {{"/mlp_layer_types", R"(["moe", "dense", "dense", "dense", "dense", "dense"])"},
            {"/indexer_types", R"(["shared", "full", "full", "full", "full", "full"])"}},
           "config.json indexer_types: the first layer must be full"},
          {"layers before mtp",
           {{"/num_nextn_predict_layers", "-1"}, {"/indexer_types", R"(["full"])"}},
           "config.json indexer_types: needs 6 entries"},
          {"mtp before eos",
           {{"/eos_token_id", R"("x")"}, {"/num_nextn_predict_layers", "-1"}},
           "config.json num_nextn_predict_layers: must not be negative"},
      });
}

}  // namespace
}  // namespace vorn::spec
