#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "engine/spec/tests/fixture.hpp"

namespace vorn::spec {
namespace {

using testing::accepted;
using testing::edited;
using testing::expect_library_error;
using testing::expect_refusals;
using testing::fixture;
using testing::Json;
using testing::refusal_of;

void expect_moe(const Layer& layer) {
  const auto& moe = std::get<Moe>(layer.mlp);
  EXPECT_EQ(moe.experts, 128);
  EXPECT_EQ(moe.experts_per_token, 8);
  EXPECT_EQ(moe.expert_intermediate_size, 512);
  EXPECT_EQ(moe.shared_experts, 1);
  EXPECT_EQ(moe.routed_scaling_factor, 1.0F);
  EXPECT_TRUE(moe.norm_topk_prob);
  EXPECT_FALSE(moe.score_bias);
  EXPECT_EQ(moe.scoring, Scoring::softmax);
  EXPECT_EQ(moe.swiglu_limit, 0.0F);
  EXPECT_TRUE(moe.shared_gate);
  EXPECT_TRUE(moe.fused_gate_up);
}

void expect_attention(const Layer& layer) {
  const auto& qsa = std::get<Qsa>(layer.mixer);
  const Gqa& a = qsa.attention;
  EXPECT_EQ(a.heads, 16);
  EXPECT_EQ(a.kv_heads, 2);
  EXPECT_EQ(a.head_dim, 256);
  EXPECT_TRUE(a.output_gate);
  EXPECT_TRUE(a.qk_norm);
  EXPECT_EQ(a.rope.theta, 1e7);
  // Default factor 0.25 × 256 = 64 rotated channels, 32 pairs = 8 + 12 + 12.
  EXPECT_EQ(a.rope.dim, 64);
  EXPECT_EQ(a.rope.sections, (std::array<std::int32_t, 3>{8, 12, 12}));
  EXPECT_TRUE(a.rope.sections_interleaved);
  EXPECT_EQ(a.kv_source, -1);
  EXPECT_EQ(a.value_scale, 1.0F);
  EXPECT_EQ(qsa.indexer_heads, 16);
  EXPECT_EQ(qsa.indexer_head_dim, 128);
  EXPECT_EQ(qsa.indexer_compress_ratio, 4);
  EXPECT_EQ(qsa.indexer_budget, 2048);
  expect_moe(layer);
}

void expect_linear(const Layer& layer) {
  const auto& gdn = std::get<Gdn>(layer.mixer);
  EXPECT_EQ(gdn.key_heads, 16);
  EXPECT_EQ(gdn.value_heads, 32);
  EXPECT_EQ(gdn.key_dim, 128);
  EXPECT_EQ(gdn.value_dim, 128);
  EXPECT_EQ(gdn.conv_kernel, 4);
  EXPECT_EQ(gdn.mode, 1);
  expect_moe(layer);
}

TEST(Qwen4Exp, Description) {
  const ModelSpec spec = from_config(fixture("qwen4-exp.json"));
  EXPECT_EQ(spec.adapter, "qwen4_exp");
  EXPECT_EQ(spec.hidden_size, 2048);
  EXPECT_EQ(spec.vocab_size, 151936);
  EXPECT_EQ(spec.norm_eps, 1e-6F);
  EXPECT_EQ(spec.norm_weight, NormWeight::plus_one);
  EXPECT_EQ(spec.max_position_embeddings, 262144);
  EXPECT_FALSE(spec.tie_word_embeddings);
  ASSERT_TRUE(spec.gated_residuals);
  EXPECT_EQ(spec.gated_residuals->count, 4);
  EXPECT_EQ(spec.gated_residuals->lowrank, 32);
  EXPECT_EQ(spec.eos_token_ids, (std::vector<std::int64_t>{151645, 151643}));

  ASSERT_EQ(spec.layers.size(), 8U);
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == 3 || i == 7) {
      expect_attention(spec.layers[i]);
    } else {
      expect_linear(spec.layers[i]);
    }
  }
  // ple_layer_ids [1, 4] are one-based: layers 0 and 3. n = 3, 4 heads per n-gram, width 256:
  // (3 - 1) × 4 = 8 heads of 256 / 8 = 32.
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(spec.layers[i].hashed_ple.has_value(), i == 0 || i == 3) << i;
  }
  const HashedPle& ple = *spec.layers[3].hashed_ple;
  EXPECT_EQ(ple.heads, 8);
  EXPECT_EQ(ple.head_dim, 32);
  EXPECT_EQ(ple.ngram_size, 3);
  EXPECT_EQ(ple.conv_kernel, 4);
  EXPECT_EQ(ple.max_ngram_size, 3);
  EXPECT_EQ(ple.split_parts, 2);
  EXPECT_EQ(ple.eos_token_id, 151645);
  EXPECT_EQ(ple.seed, 1234);

  ASSERT_EQ(spec.mtp_layers.size(), 1U);
  expect_attention(spec.mtp_layers[0]);
  EXPECT_FALSE(spec.mtp_layers[0].hashed_ple);

  ASSERT_TRUE(spec.vision);
  EXPECT_EQ(spec.vision->depth, 27);
  EXPECT_EQ(spec.vision->hidden_size, 1152);
  EXPECT_EQ(spec.vision->out_hidden_size, 2048);
  EXPECT_EQ(spec.vision->temporal_patch_size, 2);
  EXPECT_EQ(spec.vision->image_token_id, 151655);
  EXPECT_EQ(spec.vision->video_token_id, 151656);
  EXPECT_TRUE(spec.vision->active);
  EXPECT_EQ(spec.vision->kind, "qwen");

  // 24 fixed roles, 8 gated-residual roles, 9 + 2 hashed-embedding roles.
  EXPECT_EQ(spec.names.layer_roles.size(), 43U);
  EXPECT_EQ(spec.names.globals.size(), 12U);
  EXPECT_EQ(spec.names.expert_parts.at("up"), "gate_up_proj");
  EXPECT_EQ(spec.tensor("embed", -1), "model.language_model.embed_tokens.weight");
  EXPECT_EQ(spec.tensor("head", -1), "lm_head.weight");
  EXPECT_EQ(spec.tensor("gr.final.up", -1),
            "model.language_model.hyper_connection_mixer.input_mix_weight_up.weight");
  EXPECT_EQ(spec.tensor("mtp.gr.down", -1),
            "mtp.hyper_connection_mixer.input_mix_weight_down.weight");
  EXPECT_EQ(spec.tensor("gr.attn.inject", 2),
            "model.language_model.layers.2.attn_hyper_connection.block_inject_weight.weight");
  EXPECT_EQ(spec.tensor("gr.mlp.norm", 2),
            "model.language_model.layers.2.mlp_hyper_connection.hc_norm.weight");
  EXPECT_EQ(spec.tensor("ple.embed.1", 0),
            "model.language_model.layers.0.ple.ple_embedding.ngram_embedding.shard_1.weight");
  EXPECT_EQ(spec.tensor("ple.norm_conv", 3), "model.language_model.layers.3.ple.norm_conv.weight");
  EXPECT_EQ(spec.tensor("ple.ngram_heads_offsets", 3),
            "model.language_model.layers.3.ple.ple_embedding.ngram_heads_offsets");
  EXPECT_EQ(spec.tensor("moe.shared_gate", 1),
            "model.language_model.layers.1.mlp.shared_expert_gate.weight");
  EXPECT_EQ(spec.tensor("qsa.q", 8), "mtp.layers.0.self_attn.q_proj.weight");
  EXPECT_EQ(refusal_of([&] { spec.tensor("final_norm", -1); }),
            "tensor: the qwen4_exp adapter names no role final_norm");
  EXPECT_EQ(refusal_of([&] { spec.tensor("ple.embed.2", 0); }),
            "tensor: the qwen4_exp adapter names no role ple.embed.2");
}

TEST(Qwen4Exp, TextOnlyConfig) {
  Json text = fixture("qwen4-exp.json").at("text_config");
  text["tie_word_embeddings"] = true;
  const ModelSpec spec = from_config(text);
  EXPECT_FALSE(spec.vision);
  EXPECT_EQ(spec.tensor("embed", -1), "model.embed_tokens.weight");
  EXPECT_EQ(spec.tensor("head", -1), "model.embed_tokens.weight");
  EXPECT_EQ(spec.tensor("gdn.a_log", 0), "model.layers.0.linear_attn.A_log");
}

TEST(Qwen4Exp, AcceptedVariants) {
  const auto narrow =
      accepted("qwen4-exp.json", {{"/text_config/head_dim", "128"},
                                  {"/text_config/rope_parameters/mrope_section", "[8, 4, 4, 9]"}});
  EXPECT_EQ(std::get<Qsa>(narrow.layers[3].mixer).attention.rope.dim, 32);
  EXPECT_EQ(std::get<Qsa>(narrow.layers[3].mixer).attention.rope.sections,
            (std::array<std::int32_t, 3>{8, 4, 4}));
  EXPECT_EQ(accepted("qwen4-exp.json", {{"/text_config/eos_token_id", "7"}}).eos_token_ids,
            (std::vector<std::int64_t>{7}));
  const auto single = accepted("qwen4-exp.json",
                               {{"/text_config/ple_layer_ids", "4"}, {"/text_config/seed", "99"}});
  EXPECT_FALSE(single.layers[0].hashed_ple);
  EXPECT_EQ(single.layers[3].hashed_ple->seed, 99);
  const auto none = accepted("qwen4-exp.json", {{"/text_config/ple_layer_ids", "[]"},
                                                {"/text_config/ple_conv_kernel_size", "-"}});
  for (const auto& layer : none.layers) EXPECT_FALSE(layer.hashed_ple);
  EXPECT_NO_THROW(accepted("qwen4-exp.json", {{"/text_config/ple_layer_ids", "null"}}));
  EXPECT_NO_THROW(
      accepted("qwen4-exp.json", {{"/text_config/mtp_num_hidden_layers", "0"},
                                  {"/text_config/mtp/layer_types", R"(["linear_attention"])"}}));
  EXPECT_FALSE(accepted("qwen4-exp.json", {{"/language_model_only", "true"}}).vision);
  EXPECT_NO_THROW(accepted(
      "qwen4-exp.json", {{"/text_config/mtp", "-"}, {"/text_config/mtp_num_hidden_layers", "2"}}));
}

TEST(Qwen4Exp, Refusals) {
  const std::string t = "/text_config/";
  expect_refusals(
      "qwen4-exp.json",
      {
          {"act",
           {{t + "hidden_act", R"("gelu")"}, {t + "attention_bias", R"("x")"}},
           "qwen4_exp: requires SiLU and no attention bias"},
          {"bias",
           {{t + "attention_bias", "true"}},
           "qwen4_exp: requires SiLU and no attention bias"},
          {"gate", {{t + "output_gate_type", R"("swish")"}}, "qwen4_exp: unsupported output gate"},
          {"hidden", {{t + "hidden_size", "0"}}, "hidden_size: must be positive"},
          {"hc", {{t + "hc_lowrank", "-3"}}, "hc_lowrank: must be positive"},
          {"kv heads", {{t + "num_key_value_heads", "3"}}, "qwen4_exp: invalid attention geometry"},
          {"factor",
           {{t + "rope_parameters/partial_rotary_factor", "1.5"}},
           "qwen4_exp: invalid attention geometry"},
          {"sections",
           {{t + "rope_parameters/mrope_section", "[8, 12, 13]"}},
           "qwen4_exp: invalid MRoPE sections"},
          {"indexer kv", {{t + "indexer_kv_heads", "2"}}, "qwen4_exp: invalid indexer geometry"},
          {"budget", {{t + "indexer_budget", "2050"}}, "qwen4_exp: invalid indexer geometry"},
          {"gdn heads", {{t + "linear_num_key_heads", "12"}}, "qwen4_exp: invalid GDN heads"},
          {"experts first",
           {{t + "num_experts_per_tok", "129"}, {t + "shared_expert_intermediate_size", "-"}},
           "qwen4_exp: invalid expert geometry"},
          {"shared width",
           {{t + "shared_expert_intermediate_size", "1024"}},
           "qwen4_exp: invalid expert geometry"},
          {"types length",
           {{t + "layer_types", R"(["full_attention"])"}},
           "qwen4_exp: layer_types length"},
          {"types word",
           {{t + "layer_types/2", R"("sliding_attention")"}},
           "qwen4_exp: unknown layer type"},
          {"eos", {{t + "eos_token_id", "[]"}}, "qwen4_exp: missing PLE EOS"},
          {"unigram", {{t + "ngram_size", "1"}}, "qwen4_exp: invalid PLE embedding width"},
          {"ple width", {{t + "ple_embed_dim", "100"}}, "qwen4_exp: invalid PLE embedding width"},
          {"ple zero",
           {{t + "ple_layer_ids", "[0]"}},
           "qwen4_exp: invalid one-based ple_layer_ids"},
          {"ple past",
           {{t + "ple_layer_ids", "[9]"}},
           "qwen4_exp: invalid one-based ple_layer_ids"},
          {"ple twice",
           {{t + "ple_layer_ids", "[2, 2]"}},
           "qwen4_exp: invalid one-based ple_layer_ids"},
          {"split zero",
           {{t + "ple_layer_ids", "[]"}, {t + "split_ngram_parts", "0"}},
           "split_ngram_parts: must be positive"},
          {"mtp", {{t + "mtp_num_hidden_layers", "-1"}}, "qwen4_exp: negative MTP layers"},
          {"mtp kinds",
           {{t + "mtp_num_hidden_layers", "2"}, {t + "mtp/layer_types", R"(["linear_attention"])"}},
           "qwen4_exp: MTP requires QSA"},
          {"vision width",
           {{"/vision_config/out_hidden_size", "1024"}},
           "qwen4_exp: vision output width"},
          // Sizes and numbers a plain reading would wrap, overflow or accept although nothing
          // could run them.
          {"negative section",
           {{t + "rope_parameters/mrope_section", "[40, -4, -4]"}},
           "qwen4_exp: invalid MRoPE sections"},
          {"wrapping sections",
           {{t + "rope_parameters/mrope_section", "[2147483647, 2147483647, 34]"}},
           "qwen4_exp: invalid MRoPE sections"},
          {"huge factor",
           {{t + "rope_parameters/partial_rotary_factor", "1e300"}},
           "qwen4_exp: invalid attention geometry"},
          {"wide heads",
           {{t + "num_attention_heads", "65536"}, {t + "head_dim", "512"}},
           "qwen4_exp: invalid attention geometry"},
          {"gdn widths",
           {{t + "linear_num_value_heads", "4096"}, {t + "linear_value_head_dim", "8192"}},
           "qwen4_exp: GDN widths are too large"},
          {"ple overflow",
           {{t + "ngram_size", "16777216"}, {t + "heads_per_ngram", "16777216"}},
           "qwen4_exp: invalid PLE embedding width"},
          {"wrapped ple id",
           {{t + "ple_layer_ids", "[4294967297]"}},
           "qwen4_exp: invalid one-based ple_layer_ids"},
          {"shards",
           {{t + "split_ngram_parts", "100000"}},
           "split_ngram_parts: must be at most 65536"},
          {"mtp cap",
           {{t + "mtp_num_hidden_layers", "70000"}, {t + "mtp", "-"}},
           "qwen4_exp: too many MTP layers"},
          {"wrapped hidden", {{t + "hidden_size", "4294969344"}}, "hidden_size: out of range"},
      });
  expect_library_error<nlohmann::json::out_of_range>(
      "qwen4-exp.json", {{"/text_config/rope_parameters", "-"}}, "rope absent");
  expect_library_error<nlohmann::json::out_of_range>(
      "qwen4-exp.json",
      {{"/text_config/ple_layer_ids", "[]"}, {"/text_config/split_ngram_parts", "-"}},
      "split absent");
  expect_library_error<nlohmann::json::out_of_range>("qwen4-exp.json", {{"/image_token_id", "-"}},
                                                     "image token absent");
  expect_library_error<nlohmann::json::out_of_range>(
      "qwen4-exp.json", {{"/text_config/rope_parameters/mrope_section", "[16, 16]"}},
      "two sections");
}

}  // namespace
}  // namespace vorn::spec
