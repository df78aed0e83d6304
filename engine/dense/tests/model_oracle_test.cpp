// The dense model's logits and greedy continuations against the independent NumPy reference
// pass, on tiny random-weight Qwen3 and Gemma 4 models generated into the build tree. Prompts
// are longer than two chunks so that chunk boundaries, ring caches and sliding windows all
// come into play.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "engine/dense/model.hpp"
#include "engine/dense/slots.hpp"
#include "engine/worker/progress.hpp"
#include "engine/dense/tests/tiny_models.hpp"

namespace {

using vorn::engine::Progress;
using vorn::engine::StepInput;
using vorn::engine::dense::Model;
using vorn::engine::dense::Slots;

constexpr double kTolerance = 1e-3;
constexpr int kChunk = 128;
constexpr int kGenerate = 64;

struct Case {
  const char* name;
  const char* args;
};

const Case kCases[] = {
    {"qwen3-tied-bf16", "--arch qwen3 --dtype bf16"},
    {"qwen3-untied-f32", "--arch qwen3 --dtype f32 --untied --seed 2"},
    {"gemma4-bf16", "--arch gemma4 --dtype bf16 --seed 3"},
    {"gemma4-f32", "--arch gemma4 --dtype f32 --seed 4 --window 24"},
};

std::vector<std::int64_t> prompt(std::int64_t count, std::int64_t vocab, std::uint32_t seed) {
  std::vector<std::int64_t> ids;
  std::uint32_t state = seed;
  for (std::int64_t i = 0; i < count; ++i) {
    state = state * 1664525U + 1013904223U;
    ids.push_back(static_cast<std::int64_t>((state >> 8) % static_cast<std::uint32_t>(vocab)));
  }
  return ids;
}

vorn::engine::dense::Options options_for(const std::filesystem::path& folder) {
  return vorn::engine::dense::options({{"INFERENCE_MODEL", folder.string()},
                                       {"INFERENCE_BACKEND", "portable"},
                                       {"INFERENCE_THREADS", "4"},
                                       {"INFERENCE_CHUNK", std::to_string(kChunk)},
                                       {"INFERENCE_CAPACITY", "512"}});
}

double worst_difference(const std::vector<float>& ours, const nlohmann::json& theirs,
                        std::size_t from) {
  double worst = 0;
  for (std::size_t i = 0; i < theirs.size(); ++i) {
    worst =
        std::max(worst, std::abs(static_cast<double>(ours[from + i]) - theirs[i].get<double>()));
  }
  return worst;
}

class ModelOracle : public ::testing::TestWithParam<Case> {};

// The greedy continuation is checked by teacher forcing: the reference scores every row of the
// prompt followed by our tokens in one pass, and each of our tokens must be the reference's
// best choice after the tokens before it. By induction this is the reference's own greedy
// continuation, at the cost of one reference pass instead of one per token.
TEST_P(ModelOracle, LastRowLogitsAndGreedyTokensMatchTheReference) {
  const auto folder = vorn::test::tiny_model(GetParam().name, GetParam().args);
  Model model(options_for(folder));
  const std::int64_t vocab = model.executor().model().vocab_size;
  const auto ids = prompt(300, vocab, 7);

  Progress progress;
  Slots slots(model.executor(), progress, 512, kChunk);
  // The scheduler's path: the prompt in slices of one chunk, a greedy draw after the last one.
  std::int64_t first_token = -1;
  for (std::size_t d = 0; d < ids.size(); d += kChunk) {
    StepInput input;
    const std::size_t end = std::min(ids.size(), d + kChunk);
    input.tokens.assign(ids.begin() + static_cast<std::ptrdiff_t>(d),
                     ids.begin() + static_cast<std::ptrdiff_t>(end));
    for (std::size_t i = d; i < end; ++i) input.positions.push_back(static_cast<std::int64_t>(i));
    input.sample = end == ids.size();
    const auto out = slots.step({input}, 0, 0);
    if (input.sample) first_token = out.tokens[0];
  }
  // The executor's own logits for the same prompt, from a fresh sequence.
  slots.reset(0);
  std::vector<float> logits = slots.logits(ids);

  vorn::runtime::Decode decode;
  decode.token = first_token;
  decode.length = static_cast<std::int64_t>(ids.size());
  decode.limit = kGenerate;
  slots.reset(0);
  slots.logits(ids);
  slots.begin(0, decode);
  std::vector<std::int64_t> generated = {first_token};
  while (slots.decoding(0)) generated.push_back(slots.step({StepInput{}}, 0, 0).emitted[0].at(0));
  ASSERT_EQ(generated.size(), static_cast<std::size_t>(kGenerate));

  std::vector<std::int64_t> forced = ids;
  forced.insert(forced.end(), generated.begin(), generated.end() - 1);
  const auto want = vorn::test::reference(folder, forced, 0, true);
  const auto& rows = want["logits"];
  ASSERT_EQ(rows.size(), forced.size());
  EXPECT_LT(worst_difference(logits, rows[ids.size() - 1], 0), kTolerance);

  // A step whose two best logits lie within the tolerance may part from the reference for
  // reasons of rounding alone; everything before it must still agree, and it must come late
  // enough that most of the continuation is checked.
  std::size_t compared = generated.size();
  for (std::size_t k = 0; k < generated.size(); ++k) {
    const auto& row = rows[ids.size() - 1 + k];
    std::size_t best = 0;
    for (std::size_t v = 1; v < row.size(); ++v) {
      if (row[v].get<double>() > row[best].get<double>()) best = v;  // first of equal maxima
    }
    double second = -std::numeric_limits<double>::infinity();
    for (std::size_t v = 0; v < row.size(); ++v) {
      if (v != best) second = std::max(second, row[v].get<double>());
    }
    if (row[best].get<double>() - second <= 2 * kTolerance) {
      compared = k;
      break;
    }
    ASSERT_EQ(generated[k], static_cast<std::int64_t>(best)) << "greedy step " << k;
  }
  if (compared < generated.size()) {
    EXPECT_GE(compared, 48U) << "the reference has a near tie at step " << compared;
  }
  std::printf("%s: %zu of %d greedy tokens compared\n", GetParam().name, compared, kGenerate);
}

TEST_P(ModelOracle, EveryRowMatchesTheReferenceAcrossChunks) {
  const auto folder = vorn::test::tiny_model(GetParam().name, GetParam().args);
  Model model(options_for(folder));
  const std::int64_t vocab = model.executor().model().vocab_size;
  const auto ids = prompt(300, vocab, 11);
  const auto want = vorn::test::reference(folder, ids, 0, true);
  std::vector<std::int32_t> narrow(ids.begin(), ids.end());
  const auto logits = model.executor().forward(narrow, true);
  ASSERT_EQ(logits.size(), ids.size() * static_cast<std::size_t>(vocab));
  ASSERT_EQ(want["logits"].size(), ids.size());
  for (std::size_t r = 0; r < ids.size(); ++r) {
    ASSERT_LT(worst_difference(logits, want["logits"][r], r * static_cast<std::size_t>(vocab)),
              kTolerance)
        << "row " << r;
  }
}

// One pass of every length class the matrix blocking creates (in-place rows, part and whole
// register tiles, part and whole blocks), each as a fresh sequence in a single chunk. A causal
// model gives the first L rows of a longer prompt the same logits, so one reference pass serves
// every length.
TEST(ModelOracleRows, EveryPassLengthMatchesTheReference) {
  const Case& c = kCases[0];
  const auto folder = vorn::test::tiny_model(c.name, c.args);
  auto settings = options_for(folder);
  settings.chunk = 512;
  Model model(settings);
  const std::int64_t vocab = model.executor().model().vocab_size;
  const auto ids = prompt(300, vocab, 13);
  const auto want = vorn::test::reference(folder, ids, 0, true);
  ASSERT_EQ(want["logits"].size(), ids.size());
  for (std::size_t length : {1, 2, 7, 16, 63, 64, 65, 300}) {
    std::vector<std::int32_t> narrow(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(length));
    model.executor().set_position(0);
    const auto logits = model.executor().forward(narrow, true);
    ASSERT_EQ(logits.size(), length * static_cast<std::size_t>(vocab));
    for (std::size_t r = 0; r < length; ++r) {
      ASSERT_LT(worst_difference(logits, want["logits"][r], r * static_cast<std::size_t>(vocab)),
                kTolerance)
          << length << " rows, row " << r;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Tiny, ModelOracle, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string name = info.param.name;
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
});

}  // namespace
