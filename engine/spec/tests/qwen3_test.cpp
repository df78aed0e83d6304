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
using testing::Refusal;

void expect_qwen3_layer(const Layer& layer, int heads, int kv_heads, double theta,
                        int intermediate) {
  const auto& gqa = std::get<Gqa>(layer.mixer);
  EXPECT_EQ(gqa.heads, heads);
  EXPECT_EQ(gqa.kv_heads, kv_heads);
  EXPECT_EQ(gqa.head_dim, 128);
  EXPECT_FALSE(gqa.output_gate);
  EXPECT_TRUE(gqa.qk_norm);
  EXPECT_EQ(gqa.rope.theta, theta);
  EXPECT_EQ(gqa.rope.dim, 128);
  EXPECT_FALSE(gqa.rope.interleave);
  EXPECT_EQ(gqa.rope.sections, (std::array<std::int32_t, 3>{0, 0, 0}));
  EXPECT_FALSE(gqa.rope.yarn);
  EXPECT_EQ(gqa.rope.frequency_dim, 0);
  EXPECT_EQ(gqa.value_dim, 0);
  EXPECT_EQ(gqa.sliding_window, 0);
  EXPECT_FALSE(gqa.sink);
  EXPECT_FALSE(gqa.value_norm);
  EXPECT_EQ(gqa.value_scale, 1.0F);
  EXPECT_EQ(gqa.kv_source, -1);
  EXPECT_EQ(gqa.scale, 0.0F);
  const auto& mlp = std::get<DenseMlp>(layer.mlp);
  EXPECT_EQ(mlp.intermediate_size, intermediate);
  EXPECT_EQ(mlp.activation, Activation::silu);
  EXPECT_FALSE(layer.engram);
  EXPECT_FALSE(layer.hashed_ple);
  EXPECT_FALSE(layer.layer_scalar);
}

TEST(Qwen3, SmallModel) {
  const ModelSpec spec = from_config(fixture("qwen3-0.6b.json"));
  EXPECT_EQ(spec.adapter, "qwen3");
  EXPECT_EQ(spec.hidden_size, 1024);
  EXPECT_EQ(spec.vocab_size, 151936);
  EXPECT_EQ(spec.norm_eps, 1e-6F);
  EXPECT_EQ(spec.norm_weight, NormWeight::plain);
  EXPECT_TRUE(spec.tie_word_embeddings);
  EXPECT_TRUE(spec.pre_norm);
  EXPECT_EQ(spec.embed_scale, 1.0F);
  EXPECT_EQ(spec.final_logit_softcap, 0.0F);
  EXPECT_EQ(spec.max_position_embeddings, 40960);
  EXPECT_EQ(spec.eos_token_ids, (std::vector<std::int64_t>{151645}));
  ASSERT_EQ(spec.layers.size(), 28U);
  for (const auto& layer : spec.layers) expect_qwen3_layer(layer, 16, 8, 1e6, 3072);
  EXPECT_TRUE(spec.mtp_layers.empty());
  EXPECT_FALSE(spec.per_layer_input || spec.vision || spec.hyper_connections || spec.dspark ||
               spec.gated_residuals);

  EXPECT_EQ(spec.names.layer_roles.size(), 11U);
  EXPECT_EQ(spec.names.globals.size(), 7U);
  EXPECT_TRUE(spec.names.expert_parts.empty());
  EXPECT_TRUE(spec.names.mtp_roles.empty());
  EXPECT_EQ(spec.tensor("gqa.q", 0), "model.layers.0.self_attn.q_proj.weight");
  EXPECT_EQ(spec.tensor("gqa.q_norm", 5), "model.layers.5.self_attn.q_norm.weight");
  EXPECT_EQ(spec.tensor("mlp.down", 27), "model.layers.27.mlp.down_proj.weight");
  EXPECT_EQ(spec.tensor("norm.post", 1), "model.layers.1.post_attention_layernorm.weight");
  EXPECT_EQ(spec.tensor("head", -1), "model.embed_tokens.weight");
  EXPECT_EQ(spec.tensor("final_norm", -1), "model.norm.weight");
  EXPECT_EQ(spec.tensor("mtp.norm_hidden", -1), "mtp.pre_fc_norm_hidden.weight");
}

TEST(Qwen3, LargeModelWithRopeParameters) {
  const ModelSpec spec = from_config(fixture("qwen3-8b.json"));
  EXPECT_EQ(spec.hidden_size, 4096);
  EXPECT_FALSE(spec.tie_word_embeddings);
  EXPECT_EQ(spec.eos_token_ids, (std::vector<std::int64_t>{151645, 151643}));
  ASSERT_EQ(spec.layers.size(), 36U);
  // The nested rope_theta wins over the top-level one.
  for (const auto& layer : spec.layers) expect_qwen3_layer(layer, 32, 8, 1e6, 12288);
  EXPECT_EQ(spec.tensor("head", -1), "lm_head.weight");
}

TEST(Qwen3, AcceptedVariants) {
  const auto theta = [](const ModelSpec& s) { return std::get<Gqa>(s.layers[0].mixer).rope.theta; };
  EXPECT_EQ(
      theta(accepted("qwen3-0.6b.json",
                     {{"/rope_parameters", R"({"rope_type": "default", "rope_theta": 500})"}})),
      500.0);
  EXPECT_NO_THROW(accepted("qwen3-0.6b.json", {{"/use_sliding_window", "null"}}));
  EXPECT_NO_THROW(accepted("qwen3-0.6b.json", {{"/use_sliding_window", "-"}}));
  EXPECT_NO_THROW(accepted("qwen3-0.6b.json", {{"/sliding_window", "128"}}));
  EXPECT_NO_THROW(accepted("qwen3-0.6b.json", {{"/rope_type", R"("default")"}}));
  Json types = Json::array();
  for (int i = 0; i < 28; ++i) types.push_back("full_attention");
  EXPECT_EQ(accepted("qwen3-0.6b.json", {{"/layer_types", types.dump()}}).layers.size(), 28U);
  EXPECT_FALSE(accepted("qwen3-0.6b.json", {{"/tie_word_embeddings", "-"}}).tie_word_embeddings);
  EXPECT_TRUE(accepted("qwen3-0.6b.json", {{"/eos_token_id", "null"}}).eos_token_ids.empty());
  EXPECT_EQ(
      accepted("qwen3-0.6b.json", {{"/num_attention_heads", "16"}, {"/num_key_value_heads", "4"}})
          .layers[0]
          .mixer.index(),
      0U);
}

TEST(Qwen3, Refusals) {
  Json sliding = Json::array();
  for (int i = 0; i < 28; ++i) sliding.push_back(i == 9 ? "sliding_attention" : "full_attention");
  Json short_types = Json::array();
  for (int i = 0; i < 27; ++i) short_types.push_back("full_attention");
  expect_refusals(
      "qwen3-0.6b.json",
      {
          {"act", {{"/hidden_act", R"("gelu")"}}, "config.json hidden_act: must be \"silu\""},
          {"act first",
           {{"/hidden_act", R"("gelu")"}, {"/hidden_size", "0"}},
           "config.json hidden_act: must be \"silu\""},
          {"bias", {{"/attention_bias", "true"}}, "config.json attention_bias: must be false"},
          {"sliding",
           {{"/use_sliding_window", "true"}},
           "config.json use_sliding_window: must be false"},
          {"scaling",
           {{"/rope_scaling", R"({"type": "yarn", "factor": 4})"}},
           "config.json rope_scaling: must be null"},
          {"top rope_type",
           {{"/rope_type", R"("linear")"}},
           "config.json rope_parameters.rope_type: only default RoPE is supported"},
          {"nested rope_type",
           {{"/rope_parameters", R"({"rope_type": null, "rope_theta": 1})"}},
           "config.json rope_parameters.rope_type: only default RoPE is supported"},
          {"numeric rope_type",
           {{"/rope_parameters", R"({"rope_type": 1, "rope_theta": 1})"}},
           "config.json rope_parameters.rope_type: only default RoPE is supported"},
          {"hidden", {{"/hidden_size", "0"}}, "config.json hidden_size: must be positive"},
          {"vocab", {{"/vocab_size", "-1"}}, "config.json vocab_size: must be positive"},
          {"eps", {{"/rms_norm_eps", R"("1e-6")"}}, "config.json rms_norm_eps: wrong type"},
          {"max pos",
           {{"/max_position_embeddings", "-"}},
           "config.json max_position_embeddings: missing"},
          {"layers",
           {{"/num_hidden_layers", "0"}},
           "config.json num_hidden_layers: must be positive"},
          {"heads",
           {{"/num_attention_heads", "0"}},
           "config.json num_attention_heads: must be positive"},
          {"kv",
           {{"/num_key_value_heads", "-8"}},
           "config.json num_key_value_heads: must be positive"},
          {"head_dim", {{"/head_dim", "-"}}, "config.json head_dim: missing"},
          {"head_dim null", {{"/head_dim", "null"}}, "config.json head_dim: wrong type"},
          {"divide",
           {{"/num_key_value_heads", "3"}},
           "config.json num_key_value_heads: must divide num_attention_heads"},
          {"theta", {{"/rope_theta", "-"}}, "config.json rope_theta: missing"},
          {"theta in parameters",
           {{"/rope_parameters", R"({"rope_type": "default"})"}},
           "config.json rope_theta: missing"},
          {"parameters not object", {{"/rope_parameters", "5"}}, "config.json rope_theta: missing"},
          {"intermediate",
           {{"/intermediate_size", "0"}},
           "config.json intermediate_size: must be positive"},
          {"types length",
           {{"/layer_types", short_types.dump()}},
           "config.json layer_types: needs 28 entries"},
          {"types kind",
           {{"/layer_types", sliding.dump()}},
           "config.json layer_types: unknown kind sliding_attention"},
          {"types null", {{"/layer_types", "null"}}, "config.json layer_types: wrong type"},
          {"tie",
           {{"/tie_word_embeddings", R"("yes")"}},
           "config.json tie_word_embeddings: wrong type"},
      });
}

// Numbers a plain conversion would wrap, or sizes no backend could hold.
TEST(Qwen3, RefusesSizesOutOfRange) {
  expect_refusals(
      "qwen3-0.6b.json",
      {
          // 2^32 + 1024 would read as 1024.
          {"wrapped hidden",
           {{"/hidden_size", "4294968320"}},
           "config.json hidden_size: out of range"},
          {"float hidden", {{"/hidden_size", "1e12"}}, "config.json hidden_size: out of range"},
          {"hidden cap",
           {{"/hidden_size", "16777217"}},
           "config.json hidden_size: must be at most 16777216"},
          // Each value fits, the product of both (2^25 query elements per token) does not.
          {"q width",
           {{"/num_attention_heads", "4096"}, {"/num_key_value_heads", "8"}, {"/head_dim", "8192"}},
           "config.json head_dim: num_attention_heads × head_dim is too large"},
          {"q table",
           {{"/hidden_size", "16777216"},
            {"/vocab_size", "16"},
            {"/num_attention_heads", "2048"},
            {"/head_dim", "8192"}},
           "config.json head_dim: num_attention_heads × head_dim × hidden_size is too large"},
          {"embedding table",
           {{"/vocab_size", "16777216"}, {"/hidden_size", "1048576"}},
           "config.json vocab_size: vocab_size × hidden_size is too large"},
          {"mlp table",
           {{"/intermediate_size", "16777216"}, {"/hidden_size", "131072"}},
           "config.json intermediate_size: intermediate_size × hidden_size is too large"},
          // Would build a million layer records.
          {"layer count",
           {{"/num_hidden_layers", "1000000"}},
           "config.json num_hidden_layers: must be at most 65536"},
          {"eos", {{"/eos_token_id", "1e30"}}, "config.json eos_token_id: out of range"},
      });
}

TEST(Qwen3, WronglyTypedEosEndsInTheLibraryError) {
  testing::expect_library_error<nlohmann::json::type_error>(
      "qwen3-0.6b.json", {{"/eos_token_id", R"("151645")"}}, "eos string");
}

}  // namespace
}  // namespace vorn::spec
