// Whole models on the emulated Metal device against the NumPy reference pass run with the
// weights the GPU multiplies (8-bit codes with bf16 scales per 128 columns): every prompt row,
// every decoding step and the greedy tokens. Also with the emulator running dispatches between
// barriers last first, poisoning pure outputs and shuffling threadgroups, which a missing
// barrier or a kernel reading what it did not write would turn into wrong logits.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "engine/dense/model.hpp"
#include "engine/dense/options.hpp"
#include "engine/dense/tests/tiny_models.hpp"

namespace {

namespace fs = std::filesystem;
using vorn::engine::dense::Model;

constexpr double kTolerance = 1e-3;
constexpr std::int64_t kPrompt = 40;
constexpr int kGenerate = 16;

struct ModelCase {
  const char* name;
  const char* args;
  std::int64_t prompt = kPrompt;
  bool hostile = true;  // also run under the reordering emulator
};

// Shapes the GPU layouts take (widths of whole 128-column groups, heads of 64).
const ModelCase kModels[] = {
    {"qwen3-tied-bf16", "--arch qwen3 --dtype bf16"},
    {"qwen3-untied-f32", "--arch qwen3 --dtype f32 --untied --seed 2"},
    {"gemma4-nopli-bf16", "--arch gemma4 --dtype bf16 --seed 3 --no-pli"},
    // The demo model's shape: an output head of 151,669 rows, a last tile row half padding.
    {"qwen3-demo-shape", "--arch qwen3 --dtype bf16 --untied --seed 4 --layers 4 --hidden 256 "
                         "--heads 4 --kv-heads 2 --head-dim 64 --intermediate 768 --vocab 151669",
     12, false},
};

struct Run {
  ModelCase model;
  const char* emulator;  // VORN_GPU_EMULATOR for the Metal model; "" plain
};

std::vector<Run> runs() {
  std::vector<Run> all;
  for (const auto& m : kModels) {
    all.push_back({m, ""});
    if (m.hostile) all.push_back({m, "reverse,poison,shuffle=29"});
  }
  return all;
}

fs::path kernels() {
  const fs::path folder = fs::path(vorn::test::work_dir()) / "metal-kernels";
  fs::create_directories(folder);
  fs::copy_file(fs::path(VORN_METAL_EXECUTOR_DIR) / "executor.metal", folder / "executor.metal",
                fs::copy_options::overwrite_existing);
  fs::copy_file(fs::path(VORN_METAL_MATVEC_DIR) / "matvec.metal", folder / "matvec.metal",
                fs::copy_options::overwrite_existing);
  return folder;
}

vorn::engine::dense::Options options_for(const fs::path& model, const std::string& backend) {
  return vorn::engine::dense::options({{"INFERENCE_MODEL", model.string()},
                                       {"INFERENCE_BACKEND", backend},
                                       {"INFERENCE_THREADS", "2"},
                                       {"INFERENCE_CHUNK", "16"},
                                       {"INFERENCE_CAPACITY", "128"},
                                       {"INFERENCE_METAL_KERNELS", kernels().string()}});
}

std::vector<std::int64_t> prompt(std::int64_t count, std::int64_t vocab, std::uint32_t seed) {
  std::vector<std::int64_t> ids;
  std::uint32_t state = seed;
  for (std::int64_t i = 0; i < count; ++i) {
    state = state * 1664525U + 1013904223U;
    ids.push_back(static_cast<std::int64_t>((state >> 8) % static_cast<std::uint32_t>(vocab)));
  }
  return ids;
}

// Every row of the reference with the GPU's weights for these tokens.
nlohmann::json int8_reference(const fs::path& model, const std::vector<std::int64_t>& ids) {
  const std::string command =
      vorn::test::python() + " " +
      (vorn::test::source_dir() / "tools/reference/reference.py").string() + " " +
      model.string() + " --weights metal-int8 --every-row --tokens " + vorn::test::join(ids);
  return nlohmann::json::parse(vorn::test::run(command));
}

double worst_difference(const float* ours, const nlohmann::json& theirs) {
  double worst = 0;
  for (std::size_t i = 0; i < theirs.size(); ++i) {
    const double d = std::abs(double{ours[i]} - theirs[i].get<double>());
    if (!(d <= worst)) worst = d;  // a NaN makes it infinite
  }
  return worst;
}

std::size_t argmax(const float* row, std::size_t n) {
  return static_cast<std::size_t>(std::max_element(row, row + n) - row);
}

// The best and the runner-up's distance from it.
double margin(const std::vector<double>& row) {
  const auto best = static_cast<std::size_t>(std::max_element(row.begin(), row.end()) - row.begin());
  double second = -std::numeric_limits<double>::infinity();
  for (std::size_t v = 0; v < row.size(); ++v) {
    if (v != best) second = std::max(second, row[v]);
  }
  return row[best] - second;
}

// Prompt logits of every row, then kGenerate greedy steps of one token each (the decoding path:
// split attention, single-row products). Returns the tokens and fills the logits of each step.
std::vector<std::int64_t> greedy(Model& model, const std::vector<std::int64_t>& ids,
                                 std::vector<float>& prompt_rows,
                                 std::vector<std::vector<float>>& steps) {
  auto& ex = model.executor();
  const auto vocab = static_cast<std::size_t>(ex.model().vocab_size);
  ex.set_position(0);
  const std::vector<std::int32_t> narrow(ids.begin(), ids.end());
  prompt_rows = ex.forward(narrow, true);
  std::vector<std::int64_t> tokens;
  std::vector<float> last(prompt_rows.end() - static_cast<std::ptrdiff_t>(vocab), prompt_rows.end());
  for (int k = 0; k < kGenerate; ++k) {
    tokens.push_back(static_cast<std::int64_t>(argmax(last.data(), vocab)));
    if (k + 1 == kGenerate) break;
    const std::int32_t next = static_cast<std::int32_t>(tokens.back());
    last = ex.forward(std::span<const std::int32_t>(&next, 1), false);
    steps.push_back(last);
  }
  return tokens;
}

class MetalModelOracle : public ::testing::TestWithParam<Run> {
 protected:
  void SetUp() override {
    if (*GetParam().emulator != '\0') ::setenv("VORN_GPU_EMULATOR", GetParam().emulator, 1);
  }
  void TearDown() override { ::unsetenv("VORN_GPU_EMULATOR"); }
};

TEST_P(MetalModelOracle, PromptRowsDecodingStepsAndTokensMatchTheInt8Reference) {
  const auto folder = vorn::test::tiny_model(GetParam().model.name, GetParam().model.args);
  Model metal(options_for(folder, "metal"));
  ASSERT_EQ(metal.description().rfind("metal ", 0), 0U);
  const auto vocab = static_cast<std::size_t>(metal.executor().model().vocab_size);
  const auto ids = prompt(GetParam().model.prompt, static_cast<std::int64_t>(vocab), 5);

  std::vector<float> rows;
  std::vector<std::vector<float>> steps;
  const auto tokens = greedy(metal, ids, rows, steps);
  ASSERT_EQ(rows.size(), ids.size() * vocab);

  // Teacher forcing: one reference pass scores the prompt and each generated token after the
  // tokens before it.
  std::vector<std::int64_t> forced = ids;
  forced.insert(forced.end(), tokens.begin(), tokens.end() - 1);
  const auto want = int8_reference(folder, forced);
  const auto& ref = want["logits"];
  ASSERT_EQ(ref.size(), forced.size());
  for (std::size_t r = 0; r < ids.size(); ++r) {
    ASSERT_LT(worst_difference(rows.data() + r * vocab, ref[r]), kTolerance) << "prompt row " << r;
  }
  for (std::size_t k = 0; k < steps.size(); ++k) {
    ASSERT_LT(worst_difference(steps[k].data(), ref[ids.size() + k]), kTolerance)
        << "decoding step " << k + 1;
  }
  // Greedy tokens: each must be the reference's best wherever its margin is clear of the
  // tolerance; after a near tie the two may part for rounding alone.
  std::size_t compared = 0;
  for (std::size_t k = 0; k < tokens.size(); ++k) {
    const std::vector<double> row = ref[ids.size() - 1 + k].get<std::vector<double>>();
    if (margin(row) <= 2 * kTolerance) break;
    const auto best = static_cast<std::int64_t>(std::max_element(row.begin(), row.end()) - row.begin());
    ASSERT_EQ(tokens[k], best) << "greedy step " << k;
    ++compared;
  }
  EXPECT_GE(compared, 8U);
  std::printf("%s [%s]: %zu of %d greedy tokens compared\n", GetParam().model.name,
              GetParam().emulator, compared, kGenerate);
}

// The portable backend multiplies the stored weights: the logits differ by the int8 rounding, and
// the best token agrees wherever the portable choice is clear by more than that difference: at
// every prompt row, and along the greedy continuation until the first step too close to call.
TEST(MetalModelPortable, BestTokensEqualPortableWhereMarginsAllow) {
  const ModelCase& c = kModels[0];
  const auto folder = vorn::test::tiny_model(c.name, c.args);
  Model metal(options_for(folder, "metal"));
  Model portable(options_for(folder, "portable"));
  const auto vocab = static_cast<std::size_t>(metal.executor().model().vocab_size);
  const auto ids = prompt(kPrompt, static_cast<std::int64_t>(vocab), 9);
  std::vector<float> metal_rows;
  std::vector<float> portable_rows;
  std::vector<std::vector<float>> metal_steps;
  std::vector<std::vector<float>> portable_steps;
  const auto a = greedy(metal, ids, metal_rows, metal_steps);
  const auto b = greedy(portable, ids, portable_rows, portable_steps);
  // Whether the two rows pick the same token; false when the portable margin does not allow
  // the comparison.
  auto clear = [&](const float* pa, const float* pb) {
    double diff = 0;
    for (std::size_t v = 0; v < vocab; ++v) diff = std::max(diff, double{std::fabs(pa[v] - pb[v])});
    return margin(std::vector<double>(pb, pb + vocab)) > 2 * diff;
  };
  std::size_t rows_compared = 0;
  for (std::size_t r = 0; r < ids.size(); ++r) {
    const float* pa = metal_rows.data() + r * vocab;
    const float* pb = portable_rows.data() + r * vocab;
    if (!clear(pa, pb)) continue;
    EXPECT_EQ(argmax(pa, vocab), argmax(pb, vocab)) << "prompt row " << r;
    ++rows_compared;
  }
  EXPECT_GE(rows_compared, ids.size() / 2);
  std::size_t steps_compared = 0;
  for (std::size_t k = 1; k < a.size(); ++k) {
    if (!clear(metal_steps[k - 1].data(), portable_steps[k - 1].data())) break;
    ASSERT_EQ(a[k], b[k]) << "greedy step " << k;
    ++steps_compared;
  }
  std::printf("%zu of %zu prompt rows and %zu greedy steps compared\n", rows_compared,
              ids.size(), steps_compared);
}

INSTANTIATE_TEST_SUITE_P(Tiny, MetalModelOracle, ::testing::ValuesIn(runs()), [](const auto& info) {
  std::string name = info.param.model.name;
  name += *info.param.emulator != '\0' ? "_hostile" : "_plain";
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
});

}  // namespace
