#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <variant>

#include "engine/spec/tests/fixture.hpp"

namespace vorn::spec {
namespace {

using testing::accepted;
using testing::expect_library_error;
using testing::expect_refusals;
using testing::fixture;
using testing::refusal_of;

const Gqa& gqa(const Layer& layer) {
  return std::get<Gqa>(layer.mixer);
}

TEST(Gemma4, Description) {
  const ModelSpec spec = from_config(fixture("gemma4.json"));
  EXPECT_EQ(spec.adapter, "gemma4");
  EXPECT_EQ(spec.hidden_size, 2560);
  EXPECT_EQ(spec.vocab_size, 262144);
  EXPECT_EQ(spec.norm_eps, 1e-6F);
  EXPECT_EQ(spec.norm_weight, NormWeight::plain);
  EXPECT_TRUE(spec.tie_word_embeddings);  // absent: tied
  EXPECT_FALSE(spec.pre_norm);
  // sqrt(2560) = 50.596..., whose nearest bfloat16 (steps of 0.25 there) is 50.5.
  EXPECT_EQ(spec.embed_scale, 50.5F);
  EXPECT_EQ(spec.final_logit_softcap, 30.0F);
  EXPECT_EQ(spec.max_position_embeddings, 131072);
  EXPECT_EQ(spec.eos_token_ids, (std::vector<std::int64_t>{1}));
  EXPECT_TRUE(spec.mtp_layers.empty());

  // Types s s f s f s f with the last 3 layers sharing (S = 4); layer 1 overrides head_dim.
  struct Expected {
    int head_dim;
    int window;
    int rope_dim;
    int frequency_dim;
    double theta;
    int kv_source;
    int intermediate;
  };
  const Expected expected[] = {
      {256, 512, 256, 0, 1e4, -1, 10240}, {128, 512, 128, 0, 1e4, -1, 10240},
      {512, 0, 128, 512, 1e6, -1, 10240}, {256, 512, 256, 0, 1e4, -1, 10240},
      {512, 0, 128, 512, 1e6, 2, 20480},  {256, 512, 256, 0, 1e4, 3, 20480},
      {512, 0, 128, 512, 1e6, 2, 20480},
  };
  ASSERT_EQ(spec.layers.size(), 7U);
  for (std::size_t i = 0; i < 7; ++i) {
    const Layer& layer = spec.layers[i];
    const Gqa& g = gqa(layer);
    const Expected& e = expected[i];
    EXPECT_EQ(g.heads, 8) << i;
    EXPECT_EQ(g.kv_heads, 2) << i;
    EXPECT_EQ(g.head_dim, e.head_dim) << i;
    EXPECT_EQ(g.sliding_window, e.window) << i;
    EXPECT_EQ(g.rope.dim, e.rope_dim) << i;
    EXPECT_EQ(g.rope.frequency_dim, e.frequency_dim) << i;
    EXPECT_EQ(g.rope.theta, e.theta) << i;
    EXPECT_FALSE(g.rope.interleave);
    EXPECT_FALSE(g.rope.yarn);
    EXPECT_EQ(g.kv_source, e.kv_source) << i;
    EXPECT_TRUE(g.qk_norm);
    EXPECT_TRUE(g.value_norm);
    EXPECT_FALSE(g.output_gate);
    EXPECT_FALSE(g.sink);
    EXPECT_EQ(g.value_dim, 0);
    EXPECT_EQ(g.value_scale, 1.0F);
    EXPECT_EQ(g.scale, 1.0F);
    const auto& mlp = std::get<DenseMlp>(layer.mlp);
    EXPECT_EQ(mlp.intermediate_size, e.intermediate) << i;
    EXPECT_EQ(mlp.activation, Activation::gelu_tanh);
    EXPECT_TRUE(layer.layer_scalar);
  }

  ASSERT_TRUE(spec.per_layer_input);
  const PerLayerInput& pli = *spec.per_layer_input;
  EXPECT_EQ(pli.dim, 256);
  EXPECT_EQ(pli.vocab, 262144);
  EXPECT_EQ(pli.embed_scale, 16.0F);
  EXPECT_EQ(pli.projection_scale, static_cast<float>(1.0 / std::sqrt(2560.0)));
  EXPECT_EQ(pli.combine_scale, static_cast<float>(1.0 / std::sqrt(2.0)));

  EXPECT_EQ(spec.names.layer_roles.size(), 17U);
  EXPECT_EQ(spec.names.globals.size(), 6U);
  EXPECT_EQ(spec.tensor("head", -1), "model.embed_tokens.weight");
  EXPECT_EQ(spec.tensor("layer.scalar", 3), "model.layers.3.layer_scalar");
  EXPECT_EQ(spec.tensor("norm.pre_mlp", 6), "model.layers.6.pre_feedforward_layernorm.weight");
  EXPECT_EQ(spec.tensor("pli.gate", 0), "model.layers.0.per_layer_input_gate.weight");
  EXPECT_EQ(spec.tensor("norm.post_pli", 2), "model.layers.2.post_per_layer_input_norm.weight");
  EXPECT_EQ(spec.tensor("pli.embed", -1), "model.embed_tokens_per_layer.weight");
  EXPECT_EQ(spec.tensor("pli.proj", -1), "model.per_layer_model_projection.weight");
  EXPECT_EQ(refusal_of([&] { spec.tensor("norm.post", 0); }),
            "tensor: the gemma4 adapter names no role norm.post");
}

TEST(Gemma4, AcceptedVariants) {
  EXPECT_EQ(accepted("gemma4.json", {{"/hidden_size", "1536"}}).embed_scale, 39.25F);
  EXPECT_NO_THROW(accepted("gemma4.json", {{"/use_bidirectional_attention", "null"}}));
  EXPECT_EQ(accepted("gemma4.json", {{"/final_logit_softcapping", "null"}}).final_logit_softcap,
            0.0F);
  EXPECT_EQ(accepted("gemma4.json", {{"/tie_word_embeddings", "false"}}).tensor("head", -1),
            "lm_head.weight");

  const auto no_pli = accepted("gemma4.json", {{"/hidden_size_per_layer_input", "0"}});
  EXPECT_FALSE(no_pli.per_layer_input);
  EXPECT_EQ(no_pli.names.layer_roles.size(), 14U);
  EXPECT_EQ(refusal_of([&] { no_pli.tensor("pli.gate", 0); }),
            "tensor: the gemma4 adapter names no role pli.gate");
  EXPECT_FALSE(accepted("gemma4.json", {{"/hidden_size_per_layer_input", "-"}}).per_layer_input);
  EXPECT_EQ(accepted("gemma4.json", {{"/vocab_size_per_layer_input", "-"}}).per_layer_input->vocab,
            262144);

  // Every layer of one type: all layers from 1 on read layer 0's K/V.
  const auto all_sliding =
      accepted("gemma4.json",
               {{"/layer_types", R"(["sliding_attention", "sliding_attention", "sliding_attention",
                        "sliding_attention", "sliding_attention", "sliding_attention", "sliding_attention"])"},
                {"/num_kv_shared_layers", "6"},
                {"/per_layer_config", "null"}});
  for (std::size_t i = 1; i < 7; ++i) EXPECT_EQ(gqa(all_sliding.layers[i]).kv_source, 0);
  EXPECT_EQ(gqa(all_sliding.layers[0]).kv_source, -1);

  const auto own_kv =
      accepted("gemma4.json", {{"/num_kv_shared_layers", "0"},
                               {"/use_double_wide_mlp", "false"},
                               {"/per_layer_config", R"({"2": {"head_dim": 256}})"}});
  EXPECT_EQ(gqa(own_kv.layers[2]).head_dim, 256);
  EXPECT_EQ(gqa(own_kv.layers[1]).head_dim, 256);
  EXPECT_EQ(gqa(own_kv.layers[4]).head_dim, 512);
  EXPECT_EQ(gqa(own_kv.layers[6]).kv_source, -1);
  EXPECT_EQ(std::get<DenseMlp>(own_kv.layers[6].mlp).intermediate_size, 10240);

  const auto listed =
      accepted("gemma4.json", {{"/per_layer_config", R"([{}, {"num_key_value_heads": 4}])"}});
  EXPECT_EQ(gqa(listed.layers[1]).kv_heads, 4);
  EXPECT_EQ(gqa(listed.layers[0]).kv_heads, 2);
  // The standard string-to-int reading takes leading blanks and a sign.
  EXPECT_EQ(gqa(accepted("gemma4.json", {{"/per_layer_config", R"({" +1": {"head_dim": 64}})"}})
                    .layers[1])
                .head_dim,
            64);
  const auto plain_rope =
      accepted("gemma4.json", {{"/rope_parameters/full_attention/rope_type", "-"}});
  EXPECT_EQ(gqa(plain_rope.layers[2]).rope.dim, 512);
  EXPECT_EQ(gqa(plain_rope.layers[2]).rope.frequency_dim, 0);
}

TEST(Gemma4, Refusals) {
  expect_refusals(
      "gemma4.json",
      {
          {"moe", {{"/enable_moe_block", "true"}}, "gemma4: enable_moe_block is not supported"},
          {"k eq v", {{"/attention_k_eq_v", "true"}}, "gemma4: attention_k_eq_v is not supported"},
          {"bidirectional",
           {{"/use_bidirectional_attention", "false"}},
           "gemma4: use_bidirectional_attention is not supported"},
          {"activation",
           {{"/hidden_activation", R"("gelu")"}},
           "gemma4: hidden_activation must be gelu_pytorch_tanh"},
          {"no activation",
           {{"/hidden_activation", "-"}},
           "gemma4: hidden_activation must be gelu_pytorch_tanh"},
          {"hidden zero",
           {{"/hidden_size", "0"}},
           "gemma4: hidden_size must be a positive integer"},
          {"hidden float",
           {{"/hidden_size", "2560.0"}},
           "gemma4: hidden_size must be a positive integer"},
          {"hidden missing",
           {{"/hidden_size", "-"}},
           "gemma4: hidden_size must be a positive integer"},
          {"types length",
           {{"/layer_types", R"(["full_attention"])"}},
           "gemma4: layer_types must list every layer"},
          {"types kind",
           {{"/layer_types/3", R"("chunked_attention")"}},
           "gemma4: layer_types has unknown type chunked_attention"},
          {"all shared",
           {{"/num_kv_shared_layers", "7"}},
           "gemma4: num_kv_shared_layers must leave at least one layer with its own K/V"},
          {"negative shared",
           {{"/num_kv_shared_layers", "-1"}},
           "gemma4: num_kv_shared_layers must leave at least one layer with its own K/V"},
          {"no earlier full",
           {{"/num_kv_shared_layers", "6"}},
           "gemma4: layer_types has no earlier full_attention layer to share K/V with layer 2"},
          {"key past layers",
           {{"/per_layer_config", R"({"7": {}})"}},
           "gemma4: per_layer_config has a key that is not a layer index: 7"},
          {"key word",
           {{"/per_layer_config", R"({"x": {}})"}},
           "gemma4: per_layer_config has a key that is not a layer index: x"},
          {"key suffix",
           {{"/per_layer_config", R"({"2abc": {}})"}},
           "gemma4: per_layer_config has a key that is not a layer index: 2abc"},
          {"key beyond int",
           {{"/per_layer_config", R"({"99999999999": {}})"}},
           "gemma4: per_layer_config has a key that is not a layer index: 99999999999"},
          {"not a table",
           {{"/per_layer_config", "5"}},
           "gemma4: per_layer_config has a key that is not a layer index: "},
          {"shared differs",
           {{"/per_layer_config", R"({"5": {"head_dim": 128}})"}},
           "gemma4: per_layer_config differs between layer 5 and its K/V layer 3"},
          {"shared kv differs",
           {{"/per_layer_config", R"({"6": {"num_key_value_heads": 1}})"}},
           "gemma4: per_layer_config differs between layer 6 and its K/V layer 2"},
          {"factor",
           {{"/rope_parameters/full_attention/factor", "8"}},
           "gemma4: rope_parameters.full_attention.factor must be 1"},
          {"rope type",
           {{"/rope_parameters/full_attention/rope_type", R"("yarn")"}},
           "gemma4: rope_parameters.full_attention.rope_type has unknown type yarn"},
          {"sliding rope type",
           {{"/rope_parameters/sliding_attention/rope_type", R"("linear")"}},
           "gemma4: rope_parameters.sliding_attention.rope_type has unknown type linear"},
          {"window",
           {{"/sliding_window", "0"}},
           "gemma4: sliding_window must be a positive integer"},
          // Sizes and numbers a plain reading would wrap, overflow or accept although nothing
          // could run them.
          {"wrapped hidden",
           {{"/hidden_size", "4294969856"}},
           "gemma4: hidden_size must be at most 16777216"},
          {"wide rotary",
           {{"/rope_parameters/full_attention/partial_rotary_factor", "2"}},
           "gemma4: rope_parameters.full_attention.partial_rotary_factor must be between 0 and 1"},
          {"negative rotary",
           {{"/rope_parameters/full_attention/partial_rotary_factor", "-0.5"}},
           "gemma4: rope_parameters.full_attention.partial_rotary_factor must be between 0 and 1"},
          {"zero override",
           {{"/per_layer_config", R"({"1": {"head_dim": 0}})"}},
           "gemma4: per_layer_config.1.head_dim must be a positive integer"},
          {"override entry",
           {{"/per_layer_config", R"({"1": 5})"}},
           "gemma4: per_layer_config has an entry that is not an object: 1"},
          {"global head",
           {{"/global_head_dim", "-5"}},
           "gemma4: global_head_dim must be a positive integer"},
          {"doubled",
           {{"/intermediate_size", "16777216"}},
           "gemma4: intermediate_size is too large when doubled"},
          {"pli width",
           {{"/hidden_size_per_layer_input", "4194304"}},
           "gemma4: hidden_size_per_layer_input × num_hidden_layers is too large"},
          {"pli vocab",
           {{"/vocab_size_per_layer_input", "0"}},
           "gemma4: vocab_size_per_layer_input must be a positive integer"},
          // With several faults, the first in reading order is the one reported.
          {"choices before sizes",
           {{"/hidden_size", "0"}, {"/hidden_activation", R"("gelu")"}},
           "gemma4: hidden_activation must be gelu_pytorch_tanh"},
          {"sizes before layer list",
           {{"/layer_types", R"(["full_attention"])"}, {"/hidden_size", "0"}},
           "gemma4: hidden_size must be a positive integer"},
          {"layer list before sharing",
           {{"/num_kv_shared_layers", "7"}, {"/layer_types", R"(["full_attention"])"}},
           "gemma4: layer_types must list every layer"},
          {"sharing before overrides",
           {{"/per_layer_config", R"({"x": {}})"}, {"/num_kv_shared_layers", "7"}},
           "gemma4: num_kv_shared_layers must leave at least one layer with its own K/V"},
          {"overrides before defaults",
           {{"/sliding_window", "0"}, {"/per_layer_config", R"({"x": {}})"}},
           "gemma4: per_layer_config has a key that is not a layer index: x"},
          {"defaults before layers",
           {{"/layer_types/3", R"("chunked_attention")"}, {"/sliding_window", "0"}},
           "gemma4: sliding_window must be a positive integer"},
          {"layer by layer",
           {{"/layer_types/3", R"("chunked_attention")"},
            {"/per_layer_config", R"({"1": {"head_dim": 0}})"}},
           "gemma4: per_layer_config.1.head_dim must be a positive integer"},
          {"rope before K/V source",
           {{"/num_kv_shared_layers", "6"}, {"/rope_parameters/full_attention/factor", "8"}},
           "gemma4: rope_parameters.full_attention.factor must be 1"},
          {"K/V source before doubled width",
           {{"/num_kv_shared_layers", "6"},
            {"/layer_types/1", R"("full_attention")"},
            {"/intermediate_size", "16777216"}},
           "gemma4: layer_types has no earlier full_attention layer to share K/V with layer 1"},
          {"layers before K/V shapes",
           {{"/per_layer_config", R"({"5": {"head_dim": 128}})"},
            {"/intermediate_size", "16777216"}},
           "gemma4: intermediate_size is too large when doubled"},
          {"K/V shapes before per-layer input",
           {{"/per_layer_config", R"({"5": {"head_dim": 128}})"},
            {"/vocab_size_per_layer_input", "0"}},
           "gemma4: per_layer_config differs between layer 5 and its K/V layer 3"},
      });
  expect_library_error<nlohmann::json::type_error>("gemma4.json", {{"/eos_token_id", "[1, 106]"}},
                                                   "eos list");
  expect_library_error<nlohmann::json::out_of_range>(
      "gemma4.json", {{"/rope_parameters/full_attention", "-"}}, "rope of a type absent");
  expect_library_error<nlohmann::json::out_of_range>("gemma4.json", {{"/rms_norm_eps", "-"}},
                                                     "eps absent");
  expect_library_error<nlohmann::json::type_error>("gemma4.json",
                                                   {{"/tie_word_embeddings", "null"}}, "tie null");
}

}  // namespace
}  // namespace vorn::spec
