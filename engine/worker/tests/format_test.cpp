// Weight format resolution over model folders built in a temporary folder.
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "engine/worker/format.hpp"

namespace vorn::engine::worker {
namespace {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::string>;

class ResolveFormat : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("vorn-format-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string folder(const std::string& relative) {
    fs::create_directories(root_ / relative);
    return (root_ / relative).string();
  }
  std::string file(const std::string& relative) {
    fs::create_directories((root_ / relative).parent_path());
    std::ofstream(root_ / relative) << "x";
    return (root_ / relative).string();
  }
  std::string at(const std::string& relative) const { return (root_ / relative).string(); }
  fs::path root_;
};

std::string refusal(Env env) {
  try {
    resolve_format(env);
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "";
}

TEST_F(ResolveFormat, Refusals) {
  const std::string model = folder("m");
  folder("m/base");
  EXPECT_EQ(refusal({{"INFERENCE_FORMAT", "Standard"}}), "unknown INFERENCE_FORMAT");
  EXPECT_EQ(refusal({{"INFERENCE_FORMAT", "standard"}, {"INFERENCE_QUANTIZED", "q"}}),
            "INFERENCE_FORMAT and INFERENCE_QUANTIZED both set: keep one");
  EXPECT_EQ(refusal({{"INFERENCE_FORMAT", "large"}, {"INFERENCE_MODEL", model}}),
            "requested weight format is not installed");
  EXPECT_EQ(refusal({{"INFERENCE_FORMAT", "native"}, {"INFERENCE_MODEL", folder("flat")}}),
            "requested weight format is not installed");
  Env untouched{{"INFERENCE_FORMAT", ""}, {"INFERENCE_MODEL", "x"}};
  resolve_format(untouched);
  EXPECT_EQ(untouched, (Env{{"INFERENCE_FORMAT", ""}, {"INFERENCE_MODEL", "x"}}));
}

TEST_F(ResolveFormat, FormatFoldersWithABaseModel) {
  const std::string model = folder("m");
  folder("m/base");
  folder("m/compact/container");
  file("m/base/draft-vocab.i32");
  file("m/base/draft-mtp.safetensors");
  folder("m/dflash2");
  Env env{{"INFERENCE_FORMAT", "compact"}, {"INFERENCE_MODEL", model + "/./"}};
  resolve_format(env);
  EXPECT_EQ(env.at("INFERENCE_MODEL"), at("m/base"));
  EXPECT_EQ(env.at("INFERENCE_QUANTIZED"), at("m/compact/container"));
  EXPECT_EQ(env.at("INFERENCE_DRAFT_VOCAB"), at("m/base/draft-vocab.i32"));
  EXPECT_EQ(env.at("VORN_MTP_WEIGHTS"), at("m/base/draft-mtp.safetensors"));
  EXPECT_EQ(env.at("INFERENCE_DRAFTER_PATH"), at("m/dflash2"));

  // A draft vocabulary already chosen keeps its value, and the MTP weights are not looked for.
  Env chosen{{"INFERENCE_FORMAT", "compact"}, {"INFERENCE_MODEL", model},
             {"INFERENCE_DRAFT_VOCAB", "mine"}};
  resolve_format(chosen);
  EXPECT_EQ(chosen.at("INFERENCE_DRAFT_VOCAB"), "mine");
  EXPECT_EQ(chosen.count("VORN_MTP_WEIGHTS"), 0U);
}

TEST_F(ResolveFormat, ExactAndCheckpointFolders) {
  const std::string model = folder("m");
  folder("m/exact");
  folder("m/standard/checkpoint");
  Env exact{{"INFERENCE_FORMAT", "exact"}, {"INFERENCE_MODEL", model}};
  resolve_format(exact);
  EXPECT_EQ(exact.at("INFERENCE_MODEL"), at("m/exact"));
  EXPECT_EQ(exact.at("INFERENCE_QUANTIZED"), "");
  Env standard{{"INFERENCE_FORMAT", "standard"}, {"INFERENCE_MODEL", model}};
  resolve_format(standard);
  EXPECT_EQ(standard.at("INFERENCE_MODEL"), at("m/standard/checkpoint"));
  EXPECT_EQ(standard.at("INFERENCE_QUANTIZED"), at("m/standard"));
}

TEST_F(ResolveFormat, SharedQuantFolderBesideTheModel) {
  const std::string model = folder("models/qwen");
  folder("models/quant/mx");
  Env native{{"INFERENCE_FORMAT", "native"}, {"INFERENCE_MODEL", model}};
  resolve_format(native);
  EXPECT_EQ(native.at("INFERENCE_MODEL"), model);
  EXPECT_EQ(native.at("INFERENCE_QUANTIZED"), at("models/quant/mx"));
  EXPECT_EQ(native.count("INFERENCE_DRAFT_VOCAB"), 0U);
}

TEST(ResolveFormatDefault, ExactWithoutAModelFolderUsesTheDefaultFolder) {
  Env env{{"INFERENCE_FORMAT", "exact"}};
  resolve_format(env);
  EXPECT_EQ(env.at("INFERENCE_MODEL"), "artifacts/model");
  EXPECT_EQ(env.at("INFERENCE_QUANTIZED"), "");
}

}  // namespace
}  // namespace vorn::engine::worker
