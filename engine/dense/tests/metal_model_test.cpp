// The dense model on the Metal backend: where it finds the kernel sources (never on the build
// machine's source tree in a normal build), its description, and a whole model's logits and
// greedy tokens against the portable backend.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "engine/dense/model.hpp"
#include "engine/dense/options.hpp"
#include "engine/dense/tests/fixture_model.hpp"
#include "engine/runtime/executor.hpp"
#include "engine/worker/executable.hpp"

namespace {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::string>;

// Hidden width and heads the GPU layouts take: whole 8-row tiles and 128-column groups.
vorn::test::FixtureShape gpu_shape() {
  vorn::test::FixtureShape s;
  s.hidden = 128;
  s.heads = 2;
  s.kv_heads = 1;
  s.head_dim = 64;
  s.intermediate = 256;
  s.vocab = 45;
  s.layers = 2;
  return s;
}

fs::path model_folder() {
  static const fs::path kFolder =
      vorn::test::qwen3_fixture(vorn::test::scratch_folder("metal-model"), gpu_shape());
  return kFolder;
}

Env env(const std::string& backend, Env extra = {}) {
  extra.emplace("INFERENCE_MODEL", model_folder().string());
  extra.emplace("INFERENCE_BACKEND", backend);
  extra.emplace("INFERENCE_THREADS", "2");
  extra.emplace("INFERENCE_CAPACITY", "64");
  extra.emplace("INFERENCE_CHUNK", "8");
  return extra;
}

std::string error_of(const Env& e) {
  try {
    vorn::engine::dense::Model model(vorn::engine::dense::options(e));
  } catch (const std::exception& ex) {
    return ex.what();
  }
  return "";
}

fs::path kernel_copy(bool with_matvec) {
  const fs::path folder =
      vorn::test::scratch_folder(with_matvec ? "kernels-both" : "kernels-executor");
  fs::create_directories(folder);
  fs::copy_file(fs::path(VORN_METAL_EXECUTOR_DIR) / "executor.metal", folder / "executor.metal",
                fs::copy_options::overwrite_existing);
  if (with_matvec) {
    fs::copy_file(fs::path(VORN_METAL_MATVEC_DIR) / "matvec.metal", folder / "matvec.metal",
                  fs::copy_options::overwrite_existing);
  }
  return folder;
}

// Without kernels beside the program a normal build names that folder, and does not look on
// the build machine's source tree, which another user could plant on the target.
TEST(MetalModel, KernelsComeFromBesideTheProgramOrTheNamedFolder) {
  const fs::path beside = vorn::engine::worker_executable().parent_path() / "kernels";
  ASSERT_FALSE(fs::exists(beside));
  EXPECT_EQ(error_of(env("metal")), "cannot read " + beside.string() + "/executor.metal");
  EXPECT_EQ(error_of(env("metal", {{"INFERENCE_METAL_KERNELS", ""}})),
            "cannot read " + beside.string() + "/executor.metal");
  const fs::path half = kernel_copy(false);
  EXPECT_EQ(error_of(env("metal", {{"INFERENCE_METAL_KERNELS", half.string()}})),
            "cannot read " + half.string() + "/matvec.metal");
  const fs::path both = kernel_copy(true);
  vorn::engine::dense::Model model(
      vorn::engine::dense::options(env("metal", {{"INFERENCE_METAL_KERNELS", both.string()}})));
  EXPECT_EQ(model.description().rfind("metal Apple M2 (emulated) (applegpu_g14g, Apple8, 10 GPU "
                                      "cores, ",
                                      0),
            0U)
      << model.description();
}

// The same prompt on both backends: logits close (the GPU multiplies int8 weights), and the
// same greedy tokens wherever the portable backend's choice is clear by more than that.
TEST(MetalModel, GreedyTokensMatchThePortableBackend) {
  const fs::path kernels = kernel_copy(true);
  vorn::engine::dense::Model metal(
      vorn::engine::dense::options(env("metal", {{"INFERENCE_METAL_KERNELS", kernels.string()}})));
  vorn::engine::dense::Model portable(vorn::engine::dense::options(env("portable")));
  std::vector<std::int32_t> ids = {3, 17, 9, 22, 5, 41, 8, 13, 30, 2, 7};
  double worst = 0;
  int compared = 0;
  for (int step = 0; step < 8; ++step) {
    metal.executor().set_position(0);
    portable.executor().set_position(0);
    const auto a = metal.executor().forward(ids, false);
    const auto b = portable.executor().forward(ids, false);
    ASSERT_EQ(a.size(), b.size());
    double diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff = std::max(diff, double{std::fabs(a[i] - b[i])});
    double size = 0;
    for (const float v : b) size = std::max(size, double{std::fabs(v)});
    worst = std::max(worst, diff / size);
    std::vector<float> sorted = b;
    std::sort(sorted.rbegin(), sorted.rend());
    const auto pick_a = std::max_element(a.begin(), a.end()) - a.begin();
    const auto pick_b = std::max_element(b.begin(), b.end()) - b.begin();
    if (sorted[0] - sorted[1] > 2 * diff) {
      EXPECT_EQ(pick_a, pick_b) << "step " << step;
      ++compared;
    }
    ids.push_back(static_cast<std::int32_t>(pick_b));
  }
  // Int8 weights move a random model's logits by a few per cent of their range.
  EXPECT_LT(worst, 0.05) << "largest difference relative to the largest logit";
  EXPECT_GT(compared, 4);
}

}  // namespace
