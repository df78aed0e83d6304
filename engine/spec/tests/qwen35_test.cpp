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

void expect_attention(const Layer& layer, int rotary, std::array<std::int32_t, 3> sections,
                      bool interleaved) {
  const auto& gqa = std::get<Gqa>(layer.mixer);
  EXPECT_EQ(gqa.heads, 16);
  EXPECT_EQ(gqa.kv_heads, 2);
  EXPECT_EQ(gqa.head_dim, 256);
  EXPECT_TRUE(gqa.output_gate);
  EXPECT_TRUE(gqa.qk_norm);
  EXPECT_EQ(gqa.rope.theta, 1e7);
  EXPECT_EQ(gqa.rope.dim, rotary);
  EXPECT_EQ(gqa.rope.sections, sections);
  EXPECT_EQ(gqa.rope.sections_interleaved, interleaved);
  EXPECT_FALSE(gqa.rope.interleave);
  EXPECT_FALSE(gqa.rope.yarn);
  EXPECT_EQ(gqa.kv_source, -1);
  EXPECT_EQ(gqa.value_scale, 1.0F);
  EXPECT_EQ(std::get<DenseMlp>(layer.mlp).intermediate_size, 6144);
}

void expect_linear(const Layer& layer) {
  const auto& gdn = std::get<Gdn>(layer.mixer);
  EXPECT_EQ(gdn.key_heads, 16);
  EXPECT_EQ(gdn.value_heads, 32);
  EXPECT_EQ(gdn.key_dim, 128);
  EXPECT_EQ(gdn.value_dim, 128);
  EXPECT_EQ(gdn.conv_kernel, 4);
  EXPECT_EQ(gdn.mode, 0);
  const auto& mlp = std::get<DenseMlp>(layer.mlp);
  EXPECT_EQ(mlp.intermediate_size, 6144);
  EXPECT_EQ(mlp.activation, Activation::silu);
}

TEST(Qwen35, TextOnlyConfigWithAttentionInterval) {
  const ModelSpec spec = from_config(fixture("qwen3.5-text.json"));
  EXPECT_EQ(spec.adapter, "qwen38");
  EXPECT_EQ(spec.hidden_size, 2048);
  EXPECT_EQ(spec.vocab_size, 248320);
  EXPECT_EQ(spec.norm_eps, 1e-6F);
  EXPECT_EQ(spec.norm_weight, NormWeight::plus_one);
  EXPECT_FALSE(spec.pre_norm);
  EXPECT_FALSE(spec.tie_word_embeddings);
  EXPECT_EQ(spec.max_position_embeddings, 262144);
  EXPECT_EQ(spec.eos_token_ids, (std::vector<std::int64_t>{248044}));
  ASSERT_EQ(spec.layers.size(), 8U);
  // Interval 4: layers 3 and 7 attend, the others are linear.
  for (int i = 0; i < 8; ++i) {
    if (i == 3 || i == 7) {
      expect_attention(spec.layers[static_cast<std::size_t>(i)], 64, {0, 0, 0}, false);
    } else {
      expect_linear(spec.layers[static_cast<std::size_t>(i)]);
    }
  }
  ASSERT_EQ(spec.mtp_layers.size(), 2U);
  for (const auto& layer : spec.mtp_layers) expect_attention(layer, 64, {0, 0, 0}, false);
  EXPECT_FALSE(spec.vision);

  EXPECT_EQ(spec.names.layer_roles.size(), 20U);
  EXPECT_EQ(spec.names.globals.size(), 7U);
  EXPECT_EQ(spec.tensor("embed", -1), "model.embed_tokens.weight");
  EXPECT_EQ(spec.tensor("head", -1), "lm_head.weight");
  EXPECT_EQ(spec.tensor("gdn.a_log", 0), "model.layers.0.linear_attn.A_log");
  EXPECT_EQ(spec.tensor("gdn.qkv", 2), "model.layers.2.linear_attn.in_proj_qkv.weight");
  EXPECT_EQ(spec.tensor("gqa.q", 8), "mtp.layers.0.self_attn.q_proj.weight");
  EXPECT_EQ(spec.tensor("gqa.q", 9), "mtp.layers.1.self_attn.q_proj.weight");
  EXPECT_EQ(spec.tensor("mtp.fc", -1), "mtp.fc.weight");
  EXPECT_EQ(testing::refusal_of([&] { spec.tensor("gqa.q", 10); }), "tensor gqa.q: layer 10 of 10");
}

TEST(Qwen35, MultimodalConfig) {
  const ModelSpec spec = from_config(fixture("qwen3.5-vl.json"));
  // The text part has no tie flag; the top level's true applies.
  EXPECT_TRUE(spec.tie_word_embeddings);
  EXPECT_EQ(spec.eos_token_ids, (std::vector<std::int64_t>{248046, 248044}));
  ASSERT_EQ(spec.layers.size(), 8U);
  // Sections come from rope_parameters only; the text's own [1, 1, 1] is ignored.
  expect_attention(spec.layers[3], 64, {11, 11, 10}, true);
  expect_linear(spec.layers[0]);
  ASSERT_EQ(spec.mtp_layers.size(), 1U);
  expect_attention(spec.mtp_layers[0], 64, {11, 11, 10}, true);

  ASSERT_TRUE(spec.vision);
  const Vision& v = *spec.vision;
  EXPECT_EQ(v.depth, 27);
  EXPECT_EQ(v.hidden_size, 1152);
  EXPECT_EQ(v.num_heads, 16);
  EXPECT_EQ(v.intermediate_size, 4304);
  EXPECT_EQ(v.out_hidden_size, 2048);
  EXPECT_EQ(v.patch_size, 16);
  EXPECT_EQ(v.spatial_merge_size, 2);
  EXPECT_EQ(v.temporal_patch_size, 2);
  EXPECT_EQ(v.image_token_id, 248056);
  EXPECT_EQ(v.video_token_id, 248057);
  EXPECT_TRUE(v.active);
  EXPECT_EQ(v.kind, "qwen");
  EXPECT_EQ(v.rope_theta, 0.0);

  EXPECT_EQ(spec.tensor("embed", -1), "model.language_model.embed_tokens.weight");
  EXPECT_EQ(spec.tensor("head", -1), "model.language_model.embed_tokens.weight");
  EXPECT_EQ(spec.tensor("final_norm", -1), "model.language_model.norm.weight");
  EXPECT_EQ(spec.tensor("gqa.k_norm", 3), "model.language_model.layers.3.self_attn.k_norm.weight");
  EXPECT_EQ(spec.tensor("gqa.k_norm", 8), "mtp.layers.0.self_attn.k_norm.weight");
}

TEST(Qwen35, AcceptedVariants) {
  const auto rotary = [](const ModelSpec& s) { return std::get<Gqa>(s.layers[3].mixer).rope.dim; };
  EXPECT_EQ(rotary(accepted("qwen3.5-text.json", {{"/partial_rotary_factor", "-"}})), 256);
  EXPECT_FALSE(accepted("qwen3.5-vl.json", {{"/language_model_only", "true"}}).vision);
  EXPECT_TRUE(accepted("qwen3.5-vl.json", {{"/language_model_only", "false"}}).vision);
  const auto no_image =
      accepted("qwen3.5-vl.json", {{"/image_token_id", "-"}, {"/video_token_id", "null"}});
  EXPECT_EQ(no_image.vision->image_token_id, -1);
  EXPECT_EQ(no_image.vision->video_token_id, -1);
  EXPECT_TRUE(accepted("qwen3.5-text.json", {{"/mtp_num_hidden_layers", "-"}}).mtp_layers.empty());
  // Interval 8 with 8 layers: only the last one attends.
  const auto sparse = accepted("qwen3.5-text.json", {{"/full_attention_interval", "8"}});
  EXPECT_EQ(sparse.layers[7].mixer.index(), 0U);
  EXPECT_EQ(sparse.layers[3].mixer.index(), 1U);
}

TEST(Qwen35, Refusals) {
  const std::string rope =
      R"({"rope_theta": 1e7, "partial_rotary_factor": 0.25, "mrope_section": )";
  Json sliding = Json::array();
  for (int i = 0; i < 8; ++i) sliding.push_back(i == 5 ? "sliding_attention" : "linear_attention");
  expect_refusals(
      "qwen3.5-text.json",
      {
          {"hidden", {{"/hidden_size", "0"}}, "config.json hidden_size: must be positive"},
          {"act", {{"/hidden_act", R"("gelu")"}}, "config.json hidden_act: must be \"silu\""},
          {"bias", {{"/attention_bias", "true"}}, "config.json attention_bias: must be false"},
          {"layers",
           {{"/num_hidden_layers", "-1"}},
           "config.json num_hidden_layers: must be positive"},
          {"kv",
           {{"/num_key_value_heads", "3"}},
           "config.json num_key_value_heads: must divide num_attention_heads"},
          {"odd rotary",
           {{"/head_dim", "10"}, {"/partial_rotary_factor", "0.3"}},
           "config.json partial_rotary_factor: gives no even rotary width"},
          {"too wide",
           {{"/partial_rotary_factor", "2"}},
           "config.json partial_rotary_factor: gives no even rotary width"},
          {"negative",
           {{"/partial_rotary_factor", "-0.5"}},
           "config.json partial_rotary_factor: gives no even rotary width"},
          // Far beyond any int: refused, not converted with undefined behaviour.
          {"huge",
           {{"/partial_rotary_factor", "1e300"}},
           "config.json partial_rotary_factor: gives no even rotary width"},
          {"theta", {{"/rope_theta", "-"}}, "config.json rope_theta: missing"},
          {"two sections",
           {{"/rope_parameters", rope + "[16, 16]}"}},
           "config.json mrope_section: needs 3 entries"},
          {"section sum",
           {{"/rope_parameters", rope + "[16, 16, 16]}"}},
           "config.json mrope_section: must sum to the rotary pairs"},
          {"section type",
           {{"/rope_parameters", rope + "[11, 11, \"10\"]}"}},
           "config.json mrope_section: wrong type"},
          // A 32-bit sum would wrap around to 32.
          {"section wrap",
           {{"/rope_parameters", rope + "[2147483647, 2147483647, 34]}"}},
           "config.json mrope_section: must sum to the rotary pairs"},
          {"negative section",
           {{"/rope_parameters", rope + "[40, -4, -4]}"}},
           "config.json mrope_section: must not be negative"},
          {"linear heads",
           {{"/linear_num_key_heads", "12"}},
           "config.json linear_num_key_heads: must divide linear_num_value_heads"},
          {"conv",
           {{"/linear_conv_kernel_dim", "0"}},
           "config.json linear_conv_kernel_dim: must be positive"},
          {"intermediate",
           {{"/intermediate_size", "0"}},
           "config.json intermediate_size: must be positive"},
          {"interval",
           {{"/full_attention_interval", "0"}},
           "config.json full_attention_interval: must be positive"},
          {"no interval",
           {{"/full_attention_interval", "-"}},
           "config.json full_attention_interval: missing"},
          {"types",
           {{"/layer_types", sliding.dump()}},
           "config.json layer_types: unknown kind sliding_attention"},
          {"types length",
           {{"/layer_types", R"(["full_attention"])"}},
           "config.json layer_types: needs 8 entries"},
          {"mtp",
           {{"/mtp_num_hidden_layers", "-1"}},
           "config.json mtp_num_hidden_layers: must not be negative"},
          {"mtp cap",
           {{"/mtp_num_hidden_layers", "100000"}},
           "config.json mtp_num_hidden_layers: must be at most 65536"},
          {"value width",
           {{"/linear_num_value_heads", "4096"}, {"/linear_value_head_dim", "8192"}},
           "config.json linear_value_head_dim: linear_num_value_heads × linear_value_head_dim is "
           "too large"},
          // Each width fits alone; the fused q, k, v projection (2 × 2^23 + 2^23) does not.
          {"qkv width",
           {{"/linear_num_key_heads", "1024"},
            {"/linear_key_head_dim", "8192"},
            {"/linear_num_value_heads", "1024"},
            {"/linear_value_head_dim", "8192"}},
           "config.json linear_value_head_dim: the linear attention qkv width is too large"},
          // With several faults, the first in reading order is the one reported.
          {"sizes before choices",
           {{"/hidden_act", R"("gelu")"}, {"/vocab_size", "0"}},
           "config.json vocab_size: must be positive"},
          {"choices before layers",
           {{"/num_hidden_layers", "-1"}, {"/attention_bias", "true"}},
           "config.json attention_bias: must be false"},
          {"layers before attention",
           {{"/num_key_value_heads", "3"}, {"/num_hidden_layers", "-1"}},
           "config.json num_hidden_layers: must be positive"},
          {"attention before rope",
           {{"/partial_rotary_factor", "2"}, {"/num_key_value_heads", "3"}},
           "config.json num_key_value_heads: must divide num_attention_heads"},
          {"theta before rotary width",
           {{"/partial_rotary_factor", "2"}, {"/rope_theta", "-"}},
           "config.json rope_theta: missing"},
          {"rope before linear attention",
           {{"/linear_conv_kernel_dim", "0"}, {"/partial_rotary_factor", "2"}},
           "config.json partial_rotary_factor: gives no even rotary width"},
          {"linear attention before mlp",
           {{"/intermediate_size", "0"}, {"/linear_num_key_heads", "12"}},
           "config.json linear_num_key_heads: must divide linear_num_value_heads"},
          {"mlp before layer pattern",
           {{"/full_attention_interval", "-"}, {"/intermediate_size", "0"}},
           "config.json intermediate_size: must be positive"},
          {"layer pattern before mtp",
           {{"/mtp_num_hidden_layers", "-1"}, {"/layer_types", sliding.dump()}},
           "config.json layer_types: unknown kind sliding_attention"},
      });
  expect_refusals(
      "qwen3.5-vl.json",
      {
          {"out width",
           {{"/vision_config/out_hidden_size", "1024"}},
           "config.json vision_config.out_hidden_size: must equal hidden_size"},
          {"depth", {{"/vision_config/depth", "0"}}, "config.json depth: must be positive"},
          {"vision hidden",
           {{"/vision_config/hidden_size", "-"}},
           "config.json hidden_size: missing"},
          {"text hidden",
           {{"/text_config/hidden_size", "0"}},
           "config.json hidden_size: must be positive"},
          {"patch",
           {{"/vision_config/patch_size", "4096"}, {"/vision_config/temporal_patch_size", "4096"}},
           "config.json patch_size: 3 × temporal_patch_size × patch_size² is too large"},
      });
}

}  // namespace
}  // namespace vorn::spec
