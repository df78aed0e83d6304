// A tiny Qwen3 model whose matrices come from a weight container in I4, I6, I8, I5 and I7 with
// bf16 scales, run end to end by the executor on the NEON backend and on the portable backend
// (which multiplies the dequantized weights). Both follow the same token path; the logits
// may differ by the int8 activation quantization only, so every greedy choice with a clear
// margin must be the same.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "engine/backends/cpu/arch/neon/neon_backend.hpp"
#include "engine/backends/cpu/portable_backend.hpp"
#include "engine/dense/tests/tiny_models.hpp"
#include "engine/runtime/executor.hpp"
#include "engine/spec/model_spec.hpp"

namespace {

namespace fs = std::filesystem;
using vorn::backends::cpu::NeonBackend;

// Largest logit difference the quantized activations are allowed to cause in this model. Each
// input is off by at most 1/64516 of its block's peak, but through two layers of attention,
// norms and gated units that does not add up to a usable closed-form bound on the logits, so
// this is a fixed allowance, some fifteen times the difference the model shows.
constexpr float kLogitBound = 0.01F;

fs::path mixed_container(const fs::path& model) {
  const fs::path out = vorn::test::work_dir() / "neon-mixed-container";
  if (!fs::exists(out / "manifest.json")) {
    fs::remove_all(out);
    fs::remove_all(out.string() + ".partial");
    vorn::test::run(
        vorn::test::python() + " " +
        (vorn::test::source_dir() / "engine/backends/cpu/arch/neon/tests/mixed_container.py")
            .string() +
        " " + model.string() + " " + out.string());
  }
  return out;
}

std::int32_t argmax(const std::vector<float>& v) {
  return static_cast<std::int32_t>(std::max_element(v.begin(), v.end()) - v.begin());
}

float margin(const std::vector<float>& v) {
  auto sorted = v;
  std::partial_sort(sorted.begin(), sorted.begin() + 2, sorted.end(), std::greater<>());
  return sorted[0] - sorted[1];
}

TEST(NeonModel, ContainerModelFollowsThePortableBackend) {
  const fs::path model = vorn::test::tiny_model(
      "neon-qwen3",
      "--arch qwen3 --layers 2 --hidden 256 --heads 4 --kv-heads 2 --head-dim 64 "
      "--intermediate 512 --vocab 384 --seed 7");
  const fs::path container = mixed_container(model);
  const vorn::runtime::WeightSet weights({model}, container);
  const auto spec = vorn::spec::load(model / "config.json");
  const vorn::runtime::ExecutorOptions options{64, 8, 1};

  vorn::backends::cpu::PortableBackend portable_backend(2);
  NeonBackend neon_backend(3);
  vorn::runtime::Executor portable(spec, weights, portable_backend, options);
  vorn::runtime::Executor neon(spec, weights, neon_backend, options);

  // Every projection of the container is multiplied in integer arithmetic.
  int kinds[4] = {};
  for (std::int32_t id = 0;; ++id) {
    try {
      ++kinds[neon_backend.packed_entry(id).kind];
    } catch (const std::out_of_range&) {
      break;
    }
  }
  EXPECT_GT(kinds[NeonBackend::Packed::Int4], 0);
  EXPECT_GT(kinds[NeonBackend::Packed::Int6], 0);
  EXPECT_GT(kinds[NeonBackend::Packed::Int8], 0);
  EXPECT_EQ(kinds[NeonBackend::Packed::Portable], 0);

  // A prompt of 11 tokens (more than one chunk), then 16 greedy steps on the portable path.
  std::vector<std::int32_t> prompt = {1, 17, 250, 3, 99, 12, 383, 45, 6, 200, 8};
  auto want = portable.forward(prompt, false);
  auto got = neon.forward(prompt, false);
  int compared = 0;
  float worst = 0.0F;
  for (int step = 0; step < 16; ++step) {
    ASSERT_EQ(got.size(), want.size());
    float diff = 0.0F;
    for (std::size_t i = 0; i < want.size(); ++i)
      diff = std::max(diff, std::fabs(got[i] - want[i]));
    EXPECT_LT(diff, kLogitBound) << "step " << step;
    worst = std::max(worst, diff);
    const std::int32_t token = argmax(want);
    if (margin(want) > 2 * kLogitBound) {
      EXPECT_EQ(argmax(got), token) << "step " << step;
      ++compared;
    }
    const std::int32_t next[] = {token};
    want = portable.forward(next, false);
    got = neon.forward(next, false);
  }
  std::printf("largest logit difference %g, %d of 16 choices compared\n", worst, compared);
  EXPECT_GE(compared, 8);  // the model's choices are mostly clear enough to compare
}

// Each backend fed its own greedy choices: the two sequences agree at every step where the
// portable choice is clear, until an unclear step lets them part (after which the prompts
// differ and nothing more is compared).
TEST(NeonModel, OwnGreedySequenceIsThePortableOneWhereverTheChoiceIsClear) {
  const fs::path model = vorn::test::tiny_model(
      "neon-qwen3",
      "--arch qwen3 --layers 2 --hidden 256 --heads 4 --kv-heads 2 --head-dim 64 "
      "--intermediate 512 --vocab 384 --seed 7");
  const fs::path container = mixed_container(model);
  const vorn::runtime::WeightSet weights({model}, container);
  const auto spec = vorn::spec::load(model / "config.json");
  const vorn::runtime::ExecutorOptions options{64, 8, 1};
  vorn::backends::cpu::PortableBackend portable_backend(2);
  NeonBackend neon_backend(3);
  vorn::runtime::Executor portable(spec, weights, portable_backend, options);
  vorn::runtime::Executor neon(spec, weights, neon_backend, options);

  const std::vector<std::int32_t> prompt = {5, 300, 41, 77, 2, 150, 9, 361, 23};
  auto want = portable.forward(prompt, false);
  auto got = neon.forward(prompt, false);
  int compared = 0;
  for (int step = 0; step < 24; ++step) {
    const std::int32_t portable_token = argmax(want);
    const std::int32_t neon_token = argmax(got);
    if (margin(want) > 2 * kLogitBound) {
      ASSERT_EQ(neon_token, portable_token) << "step " << step;
      ++compared;
    } else if (neon_token != portable_token) {
      break;
    }
    const std::int32_t portable_next[] = {portable_token};
    const std::int32_t neon_next[] = {neon_token};
    want = portable.forward(portable_next, false);
    got = neon.forward(neon_next, false);
  }
  std::printf("%d of 24 self-fed choices compared\n", compared);
  EXPECT_GE(compared, 12);
}

}  // namespace
