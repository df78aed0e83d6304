#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "engine/spec/tests/fixture.hpp"

namespace vorn::spec {
namespace {

using testing::accepted;
using testing::edited;
using testing::expect_refusals;
using testing::fixture;
using testing::Json;

TEST(LlavaOneVision2, TextModelAndVisionTower) {
  const ModelSpec spec = from_config(fixture("llava-onevision2.json"));
  EXPECT_EQ(spec.adapter, "qwen3");
  EXPECT_EQ(spec.hidden_size, 4096);
  EXPECT_TRUE(spec.pre_norm);
  ASSERT_EQ(spec.layers.size(), 36U);
  const auto& gqa = std::get<Gqa>(spec.layers[35].mixer);
  EXPECT_EQ(gqa.heads, 32);
  EXPECT_EQ(gqa.kv_heads, 8);
  EXPECT_EQ(std::get<DenseMlp>(spec.layers[0].mlp).intermediate_size, 12288);
  // The text part has no tie flag; the top level's true applies.
  EXPECT_TRUE(spec.tie_word_embeddings);
  EXPECT_EQ(spec.tensor("head", -1), "model.embed_tokens.weight");
  EXPECT_EQ(spec.tensor("gqa.v", 2), "model.layers.2.self_attn.v_proj.weight");

  ASSERT_TRUE(spec.vision);
  const Vision& v = *spec.vision;
  EXPECT_EQ(v.depth, 24);
  EXPECT_EQ(v.hidden_size, 1024);
  EXPECT_EQ(v.num_heads, 16);
  EXPECT_EQ(v.intermediate_size, 4096);
  EXPECT_EQ(v.out_hidden_size, 4096);
  EXPECT_EQ(v.patch_size, 14);
  EXPECT_EQ(v.spatial_merge_size, 2);
  EXPECT_EQ(v.temporal_patch_size, 2);
  EXPECT_EQ(v.image_token_id, 151655);
  EXPECT_EQ(v.video_token_id, 151656);
  EXPECT_TRUE(v.active);
  EXPECT_EQ(v.kind, "mage");
  EXPECT_EQ(v.rope_theta, 10000.0);
}

TEST(LlavaOneVision2, WithoutVisionIsTheQwen3Description) {
  const Json config = edited(fixture("llava-onevision2.json"), {{"/vision_config", "-"}});
  const ModelSpec spec = from_config(config);
  Json text = config.at("text_config");
  text["tie_word_embeddings"] = true;
  const ModelSpec plain = from_config(text);
  EXPECT_FALSE(spec.vision);
  EXPECT_EQ(spec.adapter, plain.adapter);
  EXPECT_EQ(spec.layers.size(), plain.layers.size());
  EXPECT_EQ(spec.names.layer_roles, plain.names.layer_roles);
  EXPECT_EQ(spec.names.globals, plain.names.globals);
  EXPECT_EQ(spec.eos_token_ids, plain.eos_token_ids);
  EXPECT_EQ(spec.max_position_embeddings, plain.max_position_embeddings);
}

TEST(LlavaOneVision2, AcceptedVariants) {
  EXPECT_NO_THROW(accepted("llava-onevision2.json", {{"/vision_config/hidden_act", "null"}}));
  EXPECT_NO_THROW(accepted("llava-onevision2.json", {{"/vision_config/hidden_act", "-"}}));
  // 512 / 8 heads = 64, a multiple of 32.
  EXPECT_NO_THROW(accepted("llava-onevision2.json", {{"/vision_config/hidden_size", "512"},
                                                     {"/vision_config/num_attention_heads", "8"}}));
  const auto inner = accepted("llava-onevision2.json",
                              {{"/image_token_id", "-"}, {"/vision_config/image_token_id", "5"}});
  EXPECT_EQ(inner.vision->image_token_id, -1);
}

TEST(LlavaOneVision2, Refusals) {
  expect_refusals(
      "llava-onevision2.json",
      {
          {"text type",
           {{"/text_config/model_type", R"("qwen3_5")"}},
           "config.json model_type: must be \"qwen3\""},
          {"text first",
           {{"/text_config/hidden_act", R"("gelu")"}, {"/vision_config/num_hidden_layers", "0"}},
           "config.json hidden_act: must be \"silu\""},
          {"act",
           {{"/vision_config/hidden_act", R"("gelu_pytorch_tanh")"}},
           "config.json hidden_act: must be \"gelu\""},
          {"norm",
           {{"/vision_config/layer_norm_type", R"("rms_norm")"}},
           "config.json layer_norm_type: must be \"layer_norm\""},
          {"head", {{"/vision_config/use_head", "true"}}, "config.json use_head: must be false"},
          {"depth",
           {{"/vision_config/num_hidden_layers", "0"}},
           "config.json num_hidden_layers: must be positive"},
          {"heads",
           {{"/vision_config/num_attention_heads", "-"}},
           "config.json num_attention_heads: missing"},
          {"72 wide heads",
           {{"/vision_config/hidden_size", "576"}, {"/vision_config/num_attention_heads", "8"}},
           "config.json vision_config.num_attention_heads: gives no 4:6:6 rotary split"},
          {"uneven heads",
           {{"/vision_config/hidden_size", "500"}, {"/vision_config/num_attention_heads", "8"}},
           "config.json vision_config.num_attention_heads: gives no 4:6:6 rotary split"},
          {"out width",
           {{"/vision_config/out_hidden_size", "256"}},
           "config.json vision_config.out_hidden_size: must equal hidden_size"},
          {"theta", {{"/vision_config/rope_theta", "-"}}, "config.json rope_theta: missing"},
          {"merge",
           {{"/vision_config/spatial_merge_size", "8192"}},
           "config.json spatial_merge_size: hidden_size × spatial_merge_size² is too large"},
      });
  testing::expect_library_error<nlohmann::json::out_of_range>(
      "llava-onevision2.json", {{"/text_config", "-"}}, "no text_config");
}

}  // namespace
}  // namespace vorn::spec
