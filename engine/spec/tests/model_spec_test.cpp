#include "engine/spec/model_spec.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "engine/spec/tests/fixture.hpp"

namespace vorn::spec {
namespace {

using testing::edited;
using testing::fixture;
using testing::fixture_path;
using testing::Json;
using testing::refusal_of;

TEST(FromConfig, ChoosesTheAdapterByModelType) {
  const struct {
    const char* fixture;
    const char* model_type;
    const char* adapter;
  } cases[] = {
      {"qwen3.5-text.json", "qwen3_5", "qwen38"},
      {"qwen3.5-text.json", "qwen3_5_text", "qwen38"},
      {"qwen4-exp.json", "qwen4_exp", "qwen4_exp"},
      {"qwen4-exp.json", "qwen4_exp_text", "qwen4_exp"},
      {"gemma4.json", "gemma4_text", "gemma4"},
      {"mimo-v2.json", "mimo_v2", "mimo_v2"},
      {"llava-onevision2.json", "llava_onevision2", "qwen3"},
      {"qwen3-0.6b.json", "qwen3", "qwen3"},
      {"glm-moe-dsa.json", "glm_moe_dsa", "glm53"},
      {"deepseek-v4.1.json", "deepseek_v41", "ro41"},
      {"deepseek-v4.1.json", "deepseek_v41_text", "ro41"},
  };
  for (const auto& c : cases) {
    const auto config = edited(fixture(c.fixture), {{"/model_type", Json(c.model_type).dump()}});
    EXPECT_EQ(from_config(config).adapter, c.adapter) << c.model_type;
  }
}

TEST(FromConfig, RefusesUnknownAndMissingTypes) {
  const Json base = fixture("gemma4.json");
  const struct {
    Json config;
    const char* message;
  } cases[] = {
      {edited(base, {{"/model_type", "\"gemma4\""}}),
       "config.json model_type: no adapter for gemma4"},
      {edited(base, {{"/model_type", "\"Qwen3\""}}),
       "config.json model_type: no adapter for Qwen3"},
      {edited(base, {{"/model_type", "\"glm\""}}), "config.json model_type: no adapter for glm"},
      {edited(base, {{"/model_type", "\"mimo\""}}), "config.json model_type: no adapter for mimo"},
      {edited(base, {{"/model_type", "3"}}), "config.json model_type: wrong type"},
      {edited(base, {{"/model_type", "-"}}), "config.json model_type: missing"},
      {Json::parse(R"([{"model_type": "qwen3"}])"), "config.json model_type: missing"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal_of([&] { from_config(c.config); }), c.message);
}

ModelSpec named_spec(int main_layers, int mtp_layers) {
  ModelSpec spec;
  spec.adapter = "qwen3";
  spec.layers.resize(static_cast<std::size_t>(main_layers));
  spec.mtp_layers.resize(static_cast<std::size_t>(mtp_layers));
  spec.names.layer_prefix = "model.layers.{}.";
  spec.names.mtp_prefix = "mtp.layers.{}.";
  spec.names.layer_roles = {{"gqa.q", "self_attn.q_proj.weight"},
                            {"norm.post", "post_attention_layernorm.weight"}};
  spec.names.mtp_roles = {{"norm.post", "pre_mlp_layernorm.weight"}};
  spec.names.globals = {{"embed", "model.embed_tokens.weight"}};
  return spec;
}

TEST(Tensor, ExpandsLayerAndMtpPrefixes) {
  const ModelSpec spec = named_spec(48, 1);
  EXPECT_EQ(spec.tensor("gqa.q", 0), "model.layers.0.self_attn.q_proj.weight");
  EXPECT_EQ(spec.tensor("gqa.q", 47), "model.layers.47.self_attn.q_proj.weight");
  EXPECT_EQ(spec.tensor("gqa.q", 48), "mtp.layers.0.self_attn.q_proj.weight");
  // MTP layers take their own suffix where one is registered, main layers never do.
  EXPECT_EQ(spec.tensor("norm.post", 48), "mtp.layers.0.pre_mlp_layernorm.weight");
  EXPECT_EQ(spec.tensor("norm.post", 3), "model.layers.3.post_attention_layernorm.weight");
  // Global roles ignore the layer number.
  EXPECT_EQ(spec.tensor("embed", -1), "model.embed_tokens.weight");
  EXPECT_EQ(spec.tensor("embed", 3), "model.embed_tokens.weight");
  EXPECT_EQ(refusal_of([&] { spec.tensor("gqa.q", 49); }), "tensor gqa.q: layer 49 of 49");
  EXPECT_EQ(refusal_of([&] { spec.tensor("embed", 49); }), "tensor embed: layer 49 of 49");
  EXPECT_EQ(refusal_of([&] { spec.tensor("gqa.q", -1); }),
            "tensor: the qwen3 adapter names no role gqa.q");
  EXPECT_EQ(refusal_of([&] { spec.tensor("final_norm", 0); }),
            "tensor: the qwen3 adapter names no role final_norm");
}

TEST(Tensor, MtpOffsetAndPrefixWithoutBraces) {
  ModelSpec spec = named_spec(78, 2);
  spec.names.mtp_prefix = "model.layers.{}.";
  spec.names.mtp_offset = 78;
  EXPECT_EQ(spec.tensor("gqa.q", 79), "model.layers.79.self_attn.q_proj.weight");
  spec.names.layer_prefix = "layers.";
  EXPECT_EQ(spec.tensor("gqa.q", 5), "layers.self_attn.q_proj.weight");
  // Only the first "{}" is replaced.
  spec.names.layer_prefix = "a.{}.b.{}.";
  EXPECT_EQ(spec.tensor("gqa.q", 5), "a.5.b.{}.self_attn.q_proj.weight");
}

TEST(ModelSpecValue, CopiesShareNothing) {
  ModelSpec a = from_config(fixture("gemma4.json"));
  ModelSpec b = a;
  std::get<Gqa>(b.layers[0].mixer).heads = 99;
  b.names.globals["embed"] = "other";
  b.per_layer_input->dim = 1;
  EXPECT_EQ(std::get<Gqa>(a.layers[0].mixer).heads, 8);
  EXPECT_EQ(a.names.globals["embed"], "model.embed_tokens.weight");
  EXPECT_EQ(a.per_layer_input->dim, 256);
}

class Load : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("vorn-spec-load-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path write(const std::string& name, const std::string& text) {
    const auto path = dir_ / name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  std::filesystem::path dir_;
};

TEST_F(Load, ReadsAConfigFile) {
  const ModelSpec spec = load(fixture_path("qwen3-0.6b.json"));
  EXPECT_EQ(spec.adapter, "qwen3");
  EXPECT_EQ(spec.layers.size(), 28U);
}

TEST_F(Load, ReportsUnreadableFilesAndSyntax) {
  const auto missing = dir_ / "absent.json";
  EXPECT_EQ(refusal_of([&] { load(missing); }), "cannot read " + missing.string());
  EXPECT_EQ(refusal_of([&] { load(dir_); }), "cannot read " + dir_.string());

  const auto broken = write("broken.json", R"({"model_type": "qwen3",})");
  const std::string message = refusal_of([&] { load(broken); });
  EXPECT_EQ(message.rfind(broken.string() + ": [json.exception.parse_error.101]", 0), 0U)
      << message;
  const auto empty = write("empty.json", "");
  EXPECT_EQ(
      refusal_of([&] { load(empty); }).rfind(empty.string() + ": [json.exception.parse_error", 0),
      0U);
  // Comments are not JSON.
  const auto commented = write("commented.json", "// qwen\n{}");
  EXPECT_EQ(refusal_of([&] { load(commented); }).rfind(commented.string() + ": ", 0), 0U);
}

// A config.json that is not a plain file answers at once instead of hanging or reading
// without end.
TEST_F(Load, RefusesFilesThatAreNotPlainFiles) {
  const auto fifo = dir_ / "fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(refusal_of([&] { load(fifo); }), "cannot read " + fifo.string());
  const auto zero = dir_ / "zero.json";
  std::filesystem::create_symlink("/dev/zero", zero);
  EXPECT_EQ(refusal_of([&] { load(zero); }), "cannot read " + zero.string());
}

TEST_F(Load, ABooleanIsNoRopeTheta) {
  Json config = fixture("qwen3-0.6b.json");
  config["rope_theta"] = true;
  const auto path = write("bool.json", config.dump());
  EXPECT_EQ(refusal_of([&] { load(path); }), "config.json rope_theta: wrong type");
}

TEST_F(Load, ReadsOnlyTheFirstValue) {
  const auto path = write("trailing.json", fixture("qwen3-0.6b.json").dump() + "\n}{ garbage");
  EXPECT_EQ(load(path).adapter, "qwen3");
}

TEST_F(Load, AdapterErrorsPassThrough) {
  const auto path = write("gemma.json", R"({"model_type": "gemma4"})");
  EXPECT_EQ(refusal_of([&] { load(path); }), "config.json model_type: no adapter for gemma4");
}

TEST_F(Load, RefusesNestingDeeperThan512) {
  const auto nested = [](int depth) {
    Json config = fixture("qwen3-0.6b.json");
    // The config object is one level; the brackets inside a string do not count.
    config["note"] = "[[[[{{{{";
    return config.dump().insert(1,
                                "\"deep\": " + std::string(static_cast<std::size_t>(depth), '[') +
                                    std::string(static_cast<std::size_t>(depth), ']') + ", ");
  };
  EXPECT_EQ(load(write("ok.json", nested(511))).adapter, "qwen3");
  const auto deep = write("deep.json", nested(512));
  EXPECT_EQ(refusal_of([&] { load(deep); }), deep.string() + ": JSON nests deeper than 512 levels");
}

}  // namespace
}  // namespace vorn::spec
