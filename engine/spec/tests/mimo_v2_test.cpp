#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "engine/spec/tests/fixture.hpp"

namespace vorn::spec {
namespace {

using testing::accepted;
using testing::expect_library_error;
using testing::expect_refusals;
using testing::fixture;

const Gqa& gqa(const Layer& layer) {
  return std::get<Gqa>(layer.mixer);
}

void expect_full(const Gqa& g) {
  EXPECT_EQ(g.heads, 64);
  EXPECT_EQ(g.kv_heads, 4);
  EXPECT_EQ(g.head_dim, 192);
  EXPECT_EQ(g.value_dim, 128);
  EXPECT_EQ(g.sliding_window, 0);
  EXPECT_FALSE(g.sink);
  EXPECT_FLOAT_EQ(g.value_scale, 0.707F);
  EXPECT_EQ(g.rope.theta, 5e6);
  // 0.334 × 192 = 64.128, cut to 64.
  EXPECT_EQ(g.rope.dim, 64);
  EXPECT_FALSE(g.output_gate);
  EXPECT_FALSE(g.qk_norm);
  EXPECT_FALSE(g.value_norm);
  EXPECT_EQ(g.kv_source, -1);
  EXPECT_EQ(g.scale, 0.0F);
}

void expect_sliding(const Gqa& g) {
  EXPECT_EQ(g.heads, 64);
  EXPECT_EQ(g.kv_heads, 8);
  EXPECT_EQ(g.head_dim, 192);
  EXPECT_EQ(g.value_dim, 128);
  EXPECT_EQ(g.sliding_window, 128);
  EXPECT_TRUE(g.sink);
  EXPECT_FLOAT_EQ(g.value_scale, 0.707F);
  EXPECT_EQ(g.rope.theta, 10000.0);
  EXPECT_EQ(g.rope.dim, 64);
}

TEST(MimoV2, Description) {
  const ModelSpec spec = from_config(fixture("mimo-v2.json"));
  EXPECT_EQ(spec.adapter, "mimo_v2");
  EXPECT_EQ(spec.hidden_size, 4096);
  EXPECT_EQ(spec.vocab_size, 152576);
  EXPECT_EQ(spec.norm_eps, 1e-5F);
  EXPECT_EQ(spec.max_position_embeddings, 262144);
  EXPECT_FALSE(spec.tie_word_embeddings);
  EXPECT_EQ(spec.eos_token_ids, (std::vector<std::int64_t>{151645, 151643}));
  ASSERT_EQ(spec.layers.size(), 8U);
  // Pattern [0, 1, 1, 1, 1, 0, 1, 1]: layers 0 and 5 attend fully.
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == 0 || i == 5) {
      expect_full(gqa(spec.layers[i]));
    } else {
      expect_sliding(gqa(spec.layers[i]));
    }
  }
  const auto& dense = std::get<DenseMlp>(spec.layers[0].mlp);
  EXPECT_EQ(dense.intermediate_size, 16384);
  EXPECT_EQ(dense.activation, Activation::silu);
  for (std::size_t i = 1; i < 8; ++i) {
    const auto& moe = std::get<Moe>(spec.layers[i].mlp);
    EXPECT_EQ(moe.experts, 256);
    EXPECT_EQ(moe.experts_per_token, 8);
    EXPECT_EQ(moe.expert_intermediate_size, 2048);
    EXPECT_EQ(moe.shared_experts, 0);
    EXPECT_EQ(moe.routed_scaling_factor, 1.0F);  // null
    EXPECT_TRUE(moe.norm_topk_prob);
    EXPECT_TRUE(moe.score_bias);
    EXPECT_EQ(moe.scoring, Scoring::sigmoid);
  }
  ASSERT_EQ(spec.mtp_layers.size(), 1U);
  expect_sliding(gqa(spec.mtp_layers[0]));
  EXPECT_EQ(std::get<DenseMlp>(spec.mtp_layers[0].mlp).intermediate_size, 16384);
  EXPECT_FALSE(spec.vision);

  EXPECT_EQ(spec.names.layer_roles.size(), 15U);
  EXPECT_EQ(spec.names.globals.size(), 3U);
  EXPECT_EQ(spec.tensor("gqa.qkv", 1), "model.layers.1.self_attn.qkv_proj.weight");
  EXPECT_EQ(spec.tensor("norm.post", 8), "model.mtp.layers.0.pre_mlp_layernorm.weight");
  EXPECT_EQ(spec.tensor("norm.post", 7), "model.layers.7.post_attention_layernorm.weight");
  EXPECT_EQ(spec.tensor("norm.input", 8), "model.mtp.layers.0.input_layernorm.weight");
  EXPECT_EQ(spec.tensor("head", -1), "lm_head.weight");
}

TEST(MimoV2, AcceptedVariants) {
  EXPECT_NO_THROW(accepted("mimo-v2.json", {{"/n_shared_experts", "0"}, {"/n_group", "1.0"}}));
  EXPECT_EQ(gqa(accepted("mimo-v2.json", {{"/partial_rotary_factor", "1.0"}}).layers[0]).rope.dim,
            192);
  const auto floats =
      accepted("mimo-v2.json", {{"/hybrid_layer_pattern", "[0, 1.0, 1, 1, 1, 0, 1, 1]"}});
  EXPECT_EQ(gqa(floats.layers[1]).sliding_window, 128);
  EXPECT_EQ(accepted("mimo-v2.json", {{"/eos_token_id", "152575"}}).eos_token_ids,
            (std::vector<std::int64_t>{152575}));
  EXPECT_TRUE(accepted("mimo-v2.json", {{"/eos_token_id", "[]"}}).eos_token_ids.empty());
  EXPECT_EQ(
      std::get<Moe>(accepted("mimo-v2.json", {{"/routed_scaling_factor", "2.5"}}).layers[1].mlp)
          .routed_scaling_factor,
      2.5F);
  // Switched off, the tower's keys are not even read.
  EXPECT_FALSE(
      accepted("mimo-v2.json", {{"/vision_config", "{}"}, {"/language_model_only", "true"}})
          .vision);
  const auto tower =
      accepted("mimo-v2.json",
               {{"/vision_config",
                 R"({"depth": 32, "hidden_size": 1280, "num_heads": 16, "intermediate_size": 5120,
                            "out_hidden_size": 4096, "patch_size": 14, "spatial_merge_size": 2,
                            "temporal_patch_size": 2})"},
                {"/image_token_id", "151655"}});
  ASSERT_TRUE(tower.vision);
  EXPECT_EQ(tower.vision->depth, 32);
  EXPECT_EQ(tower.vision->image_token_id, 151655);
  EXPECT_EQ(tower.vision->video_token_id, -1);
  EXPECT_FALSE(tower.vision->active);
  EXPECT_EQ(tower.vision->kind, "qwen");
  EXPECT_TRUE(accepted("mimo-v2.json", {{"/num_nextn_predict_layers", "-"}}).mtp_layers.empty());
}

TEST(MimoV2, Refusals) {
  const std::string vision = R"({"depth": 32, "hidden_size": 1280, "num_heads": 16,
      "intermediate_size": 5120, "out_hidden_size": 4096, "patch_size": 14,
      "spatial_merge_size": 2, "temporal_patch_size": 2})";
  expect_refusals(
      "mimo-v2.json",
      {
          {"layout",
           {{"/attention_projection_layout", R"("split")"}},
           "mimo_v2: requires fused_qkv projection layout"},
          {"act", {{"/hidden_act", R"("gelu")"}}, "mimo_v2: requires SiLU without attention bias"},
          {"bias", {{"/attention_bias", "true"}}, "mimo_v2: requires SiLU without attention bias"},
          {"scoring",
           {{"/scoring_func", R"("softmax")"}},
           "mimo_v2: requires sigmoid/noaux_tc routing"},
          {"topk", {{"/topk_method", R"("greedy")"}}, "mimo_v2: requires sigmoid/noaux_tc routing"},
          {"group", {{"/n_group", "2"}}, "mimo_v2: grouped routing is unsupported"},
          {"shared", {{"/n_shared_experts", "1"}}, "mimo_v2: shared experts are unsupported"},
          {"tie",
           {{"/tie_word_embeddings", "true"}},
           "mimo_v2: requires separate embedding and head"},
          {"float hidden", {{"/hidden_size", "64.0"}}, "mimo_v2: hidden_size must be an integer"},
          {"zero hidden", {{"/hidden_size", "0"}}, "mimo_v2: hidden_size must be positive"},
          {"eps",
           {{"/layernorm_epsilon", "0"}},
           "mimo_v2: invalid norm epsilon or maximum positions"},
          {"positions",
           {{"/max_position_embeddings", "0"}},
           "mimo_v2: invalid norm epsilon or maximum positions"},
          {"factor high",
           {{"/partial_rotary_factor", "1.01"}},
           "mimo_v2: invalid partial_rotary_factor"},
          {"factor zero",
           {{"/partial_rotary_factor", "0"}},
           "mimo_v2: invalid partial_rotary_factor"},
          {"odd rotary",
           {{"/head_dim", "10"}, {"/partial_rotary_factor", "0.3"}},
           "mimo_v2: invalid attention geometry"},
          {"kv heads",
           {{"/num_attention_heads", "32"}, {"/num_key_value_heads", "6"}},
           "mimo_v2: invalid attention geometry"},
          {"sliding heads",
           {{"/swa_num_key_value_heads", "0"}},
           "mimo_v2: swa_num_key_value_heads must be positive"},
          {"theta", {{"/swa_rope_theta", "0"}}, "mimo_v2: invalid RoPE theta or V-scale"},
          {"scale overflow",
           {{"/routed_scaling_factor", "1e300"}},
           "mimo_v2: invalid expert geometry or routing scale"},
          {"experts",
           {{"/num_experts_per_tok", "257"}},
           "mimo_v2: invalid expert geometry or routing scale"},
          {"pattern length",
           {{"/hybrid_layer_pattern", "[0, 1, 1, 1, 1, 0, 1]"}},
           "mimo_v2: layer pattern length"},
          {"pattern bool",
           {{"/hybrid_layer_pattern", "[0, true, 1, 1, 1, 0, 1, 1]"}},
           "mimo_v2: layer patterns must contain 0 or 1"},
          {"moe freq two",
           {{"/moe_layer_freq", "[0, 2, 1, 1, 1, 1, 1, 1]"}},
           "mimo_v2: layer patterns must contain 0 or 1"},
          {"mtp", {{"/num_nextn_predict_layers", "-1"}}, "mimo_v2: negative MTP layer count"},
          {"eos at vocab", {{"/eos_token_id", "152576"}}, "mimo_v2: EOS outside vocabulary"},
          {"eos negative", {{"/eos_token_id", "[1, -1]"}}, "mimo_v2: EOS outside vocabulary"},
          {"image token",
           {{"/vision_config", vision}, {"/image_token_id", "152576"}},
           "mimo_v2: vision output width or image token"},
          {"vision width",
           {{"/vision_config", vision},
            {"/vision_config/out_hidden_size", "1280"},
            {"/image_token_id", "5"}},
           "mimo_v2: vision output width or image token"},
          // Sizes and numbers a plain reading would wrap, overflow or accept although nothing
          // could run them.
          {"wrapped hidden",
           {{"/hidden_size", "4294971392"}},
           "mimo_v2: hidden_size must be at most 16777216"},
          {"wide heads",
           {{"/num_attention_heads", "65536"}, {"/head_dim", "384"}},
           "mimo_v2: invalid attention geometry"},
          {"mtp cap",
           {{"/num_nextn_predict_layers", "70000"}},
           "mimo_v2: num_nextn_predict_layers must be at most 65536"},
          {"huge positions",
           {{"/max_position_embeddings", "1e30"}},
           "mimo_v2: max_position_embeddings is out of range"},
          // With several faults, the first in reading order is the one reported.
          {"choices before sizes",
           {{"/hidden_size", "0"}, {"/n_group", "2"}},
           "mimo_v2: grouped routing is unsupported"},
          {"sizes before rotary share",
           {{"/partial_rotary_factor", "0"}, {"/vocab_size", "0"}},
           "mimo_v2: vocab_size must be positive"},
          {"rotary share before attention",
           {{"/num_key_value_heads", "0"}, {"/partial_rotary_factor", "0"}},
           "mimo_v2: invalid partial_rotary_factor"},
          {"full before sliding attention",
           {{"/swa_rope_theta", "0"}, {"/num_key_value_heads", "0"}},
           "mimo_v2: num_key_value_heads must be positive"},
          {"attention before experts",
           {{"/num_experts_per_tok", "257"}, {"/swa_rope_theta", "0"}},
           "mimo_v2: invalid RoPE theta or V-scale"},
          {"experts before layers",
           {{"/hybrid_layer_pattern", "[0, 1, 1, 1, 1, 0, 1]"}, {"/num_experts_per_tok", "257"}},
           "mimo_v2: invalid expert geometry or routing scale"},
          {"layers before mtp",
           {{"/num_nextn_predict_layers", "-1"}, {"/moe_layer_freq", "[0, 2, 1, 1, 1, 1, 1, 1]"}},
           "mimo_v2: layer patterns must contain 0 or 1"},
          {"mtp before eos",
           {{"/eos_token_id", "152576"}, {"/num_nextn_predict_layers", "-1"}},
           "mimo_v2: negative MTP layer count"},
          {"eos before vision",
           {{"/vision_config", vision}, {"/image_token_id", "152576"}, {"/eos_token_id", "-1"}},
           "mimo_v2: EOS outside vocabulary"},
      });
  expect_library_error<nlohmann::json::out_of_range>(
      "mimo-v2.json", {{"/attention_projection_layout", "-"}}, "layout absent");
  expect_library_error<nlohmann::json::out_of_range>("mimo-v2.json", {{"/n_shared_experts", "-"}},
                                                     "shared absent");
  expect_library_error<nlohmann::json::type_error>(
      "mimo-v2.json", {{"/add_swa_attention_sink_bias", "\"yes\""}}, "sink type");
  expect_library_error<nlohmann::json::out_of_range>("mimo-v2.json", {{"/vision_config", "{}"}},
                                                     "vision keys absent");
}

}  // namespace
}  // namespace vorn::spec
