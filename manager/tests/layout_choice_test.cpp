// The GPU layout an install settles for a chosen format, on the Ubuntu fixture machine with two
// H100 cards and on the same machine with one of them.

#include "manager/layout_choice.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

namespace vorn::ai::commands {
namespace {

namespace fs = std::filesystem;
const fs::path kMachines = fs::path(VORN_MANAGER_FIXTURES) / "machines";

hardware::Machine ubuntu_h100() {
  hardware::System s;
  s.root = kMachines / "ubuntu-h100";
  s.path = (kMachines / "ubuntu-h100" / "bin").string();
  s.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  s.uname = []() -> std::optional<hardware::KernelNames> {
    return hardware::KernelNames{"x86_64", "5.15.0-105-generic"};
  };
  return hardware::detect(fs::temp_directory_path(), s);
}

constexpr const char* kCatalog = R"({
  "engines": {
    "cu": {"backend": "cuda", "file": "f", "sha256": "s", "match": {"os": "linux", "cc": [90]}},
    "cu-worker": {"backend": "cuda", "file": "f", "sha256": "s", "worker": "vorn_llm.embed_worker"},
    "metal": {"backend": "metal", "file": "f", "sha256": "s"}},
  "models": [
    {"id": "qwen3.8-27b", "backends": {"cuda": {"engines": ["cu"], "formats": {
      "standard": {"gpu_gb": 40},
      "dual": {"gpus": 2, "gpu_gb": 40},
      "du\u001b]0;x\u0007al": {"gpus": 2, "gpu_gb": 40},
      "embed": {"worker": "vorn_llm.embed_worker"},
      "chat": {"worker": "vorn_llm.chat_worker"}}}}},
    {"id": "other", "backends": {"cuda": {"engines": ["cu"], "formats": {"standard": {}}}}}]})";

struct Case {
  const char* name;
  int gpus;  // 2: the fixture's two cards, 1: only the first
  const char* model;
  const char* format;
  const char* engine;
  std::optional<std::string> parallel;
  const char* kept;  // the "parallel" kept in the state, or nullptr
  std::optional<std::string> visible;
  // expected
  std::optional<std::string> layout;  // when the choice succeeds
  int code;                           // 0: success
  std::string message;
  std::string out;
};

const std::string kOnlyQwen =
    "a GPU layout (--parallel) is supported only for Qwen3.8 27B on the CUDA engine";
const std::string kTp2 = "GPUs: TP2: split one model across two GPUs\n";
const std::string kDp2 = "GPUs: DP2: recommended from 16 concurrent streams\n";

TEST(ChooseLayout, Cases) {
  auto parsed = catalog::parse(kCatalog);
  ASSERT_TRUE(parsed.ok()) << parsed.failure().message;
  const auto& cat = *parsed;
  const auto two = ubuntu_h100();
  ASSERT_EQ(two.gpus.size(), 2u);
  auto one = two;
  one.gpus.resize(1);
  const std::string uuid0 = two.gpus[0].uuid;

  const Case cases[] = {
      {"other model, --parallel single", 2, "other", "standard", "cu", "single", nullptr, {},
       {}, 1, kOnlyQwen, ""},
      {"other model, kept tp2 ignored", 2, "other", "standard", "cu", {}, "tp2", {},
       std::nullopt, 0, "", ""},
      {"two usable GPUs: tp2", 2, "qwen3.8-27b", "standard", "cu", {}, nullptr, {}, "tp2", 0, "",
       kTp2},
      {"one usable GPU: single", 1, "qwen3.8-27b", "standard", "cu", {}, nullptr, {}, "single", 0,
       "", ""},
      {"one device visible: single", 2, "qwen3.8-27b", "standard", "cu", {}, nullptr, "0",
       "single", 0, "", ""},
      {"one uuid visible: single", 2, "qwen3.8-27b", "standard", "cu", {}, nullptr, uuid0,
       "single", 0, "", ""},
      {"a blank entry names no GPU", 2, "qwen3.8-27b", "standard", "cu", "tp2", nullptr,
       uuid0 + ",", {}, 1, "CUDA_VISIBLE_DEVICES names an unknown or repeated GPU: ", ""},
      {"kept dp2 used", 2, "qwen3.8-27b", "standard", "cu", {}, "dp2", {}, "dp2", 0, "", kDp2},
      {"--parallel wins over kept", 2, "qwen3.8-27b", "standard", "cu", "single", "dp2", {},
       "single", 0, "", ""},
      {"kept name unknown", 2, "qwen3.8-27b", "standard", "cu", {}, "tp3", {}, {}, 2,
       "unknown GPU layout \"tp3\": single, tp2 or dp2", ""},
      {"two-GPU format, --parallel dp2", 2, "qwen3.8-27b", "dual", "cu", "dp2", nullptr, {}, {},
       2, "the dual format needs two GPUs in tp2, not dp2 (--parallel tp2)", ""},
      {"two-GPU format, kept dp2 not used", 2, "qwen3.8-27b", "dual", "cu", {}, "dp2", {}, "tp2",
       0, "", kTp2},
      {"two-GPU format, one GPU", 1, "qwen3.8-27b", "dual", "cu", {}, nullptr, {}, {}, 2,
       "the dual format needs two GPUs in tp2, not single (--parallel tp2)", ""},
      {"the site's format name loses its control characters", 2, "qwen3.8-27b",
       "du\x1b]0;x\x07" "al", "cu", "dp2", nullptr, {}, {}, 2,
       "the du\xEF\xBF\xBD]0;x\xEF\xBF\xBD" "al format needs two GPUs in tp2, not dp2 (--parallel tp2)", ""},
      {"format's own worker", 2, "qwen3.8-27b", "embed", "cu", "tp2", nullptr, {}, {}, 1,
       kOnlyQwen, ""},
      {"format names the chat worker over the engine's", 2, "qwen3.8-27b", "chat", "cu-worker",
       "dp2", nullptr, {}, "dp2", 0, "", kDp2},
      {"engine's worker", 2, "qwen3.8-27b", "standard", "cu-worker", {}, "tp2", {}, std::nullopt,
       0, "", ""},
      {"another backend", 2, "qwen3.8-27b", "standard", "metal", "tp2", nullptr, {}, {}, 1,
       kOnlyQwen, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const catalog::CatalogModel* model = nullptr;
    for (const auto& m : cat.models) {
      if (m.id == c.model) model = &m;
    }
    ASSERT_NE(model, nullptr);
    const catalog::Format* format = nullptr;
    for (const auto& [name, f] : model->backends[0].formats) {
      if (name == c.format) format = &f;
    }
    ASSERT_NE(format, nullptr);
    const catalog::EngineEntry* engine = nullptr;
    for (const auto& e : cat.engines) {
      if (e.first == c.engine) engine = &e;
    }
    ASSERT_NE(engine, nullptr);
    catalog::RatedFormat rated;
    rated.model = model;
    rated.format_name = c.format;
    rated.format = format;
    rated.backend = &model->backends[0];
    auto state = home::HomeState::object();
    if (c.kept) state["models"][c.model]["parallel"] = c.kept;
    testing::internal::CaptureStdout();
    auto r = choose_layout(c.gpus == 2 ? two : one, state, rated, *engine, c.parallel, c.visible);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
    if (c.code == 0) {
      ASSERT_TRUE(r.ok()) << r.failure().message;
      EXPECT_EQ(*r, c.layout);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.failure().code, c.code);
      EXPECT_EQ(r.failure().message, c.message);
    }
  }
}

TEST(ChooseLayout, PlacementFailureComesBack) {
  auto parsed = catalog::parse(kCatalog);
  ASSERT_TRUE(parsed.ok());
  const auto& model = parsed->models[0];
  catalog::RatedFormat rated;
  rated.model = &model;
  rated.format_name = "standard";
  rated.format = &model.backends[0].formats[0].second;
  rated.backend = &model.backends[0];
  // The same card named twice: tp2 cannot be placed, nothing is printed.
  testing::internal::CaptureStdout();
  auto r = choose_layout(ubuntu_h100(), home::HomeState::object(), rated, parsed->engines[0],
                         "tp2", std::string("0,0"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(r.ok());
}

}  // namespace
}  // namespace vorn::ai::commands
