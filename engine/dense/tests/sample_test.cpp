#include "engine/dense/sample.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <stdexcept>
#include <vector>

namespace vorn::engine::dense {
namespace {

using runtime::Sampling;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

Sampling sampled(std::int32_t top_k, float top_p = 1.0f, float min_p = 0.0f, float t = 1.0f) {
  Sampling s;
  s.temperature = t;
  s.top_k = top_k;
  s.top_p = top_p;
  s.min_p = min_p;
  s.seed = 0x1234567890abcdefull;
  return s;
}

std::set<std::int32_t> draws(const std::vector<float>& logits, const Sampling& s, int counters) {
  std::set<std::int32_t> seen;
  for (int c = 0; c < counters; ++c) seen.insert(sample(logits, s, c));
  return seen;
}

TEST(Sample, EmptyLogitsFail) {
  try {
    sample(std::span<const float>{}, Sampling{}, 0);
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "portable worker: empty logits");
  }
}

TEST(Sample, GreedyTakesTheFirstOfEqualMaxima) {
  EXPECT_EQ(sample(std::vector<float>{1, 5, 5}, Sampling{}, 0), 1);
  // -0.0 ranks with +0.0, so the lower index wins.
  EXPECT_EQ(sample(std::vector<float>{-0.0f, 0.0f}, Sampling{}, 0), 0);
  EXPECT_EQ(sample(std::vector<float>{kNaN, -kInf, 3}, Sampling{}, 0), 2);
}

// Rows of a real vocabulary's length, scanned in blocks: the best logit, or the first of equal
// best ones, wherever it lies against the blocks' bounds; NaN below everything and -0.0 with
// +0.0 in long rows too.
TEST(Sample, GreedyOverLongRows) {
  constexpr std::int32_t kVocab = 151936;
  struct Case {
    const char* what;
    std::vector<std::pair<std::int32_t, float>> set;  // over a row of -1.0
    std::int32_t want;
  };
  const Case cases[] = {
      {"last", {{kVocab - 1, 2.0f}}, kVocab - 1},
      {"block end and next start", {{4095, 2.0f}, {4096, 2.0f}}, 4095},
      {"later block higher", {{10, 2.0f}, {8191, 3.0f}, {8192, 3.0f}}, 8191},
      {"ties across blocks", {{150000, 2.0f}, {70000, 2.0f}, {70001, 2.0f}}, 70000},
      {"NaN and inf", {{5, kNaN}, {9000, kInf}, {9001, kNaN}, {140000, kInf}}, 9000},
      {"zeros", {{100000, -0.0f}, {100001, 0.0f}, {4096 * 30, 0.0f}}, 100000},
      {"first", {}, 0},
  };
  for (const Case& c : cases) {
    std::vector<float> logits(kVocab, -1.0f);
    for (const auto& [at, value] : c.set) logits[static_cast<std::size_t>(at)] = value;
    EXPECT_EQ(sample(logits, Sampling{}, 0), c.want) << c.what;
  }
  std::vector<float> nans(kVocab, kNaN);
  EXPECT_EQ(sample(nans, Sampling{}, 0), 0);
  nans[kVocab - 2] = -kInf;
  EXPECT_EQ(sample(nans, Sampling{}, 0), kVocab - 2);
  std::vector<float> negative_zeros(5000, -0.0f);
  negative_zeros[4999] = 0.0f;
  EXPECT_EQ(sample(negative_zeros, Sampling{}, 0), 0);
}

TEST(Sample, TiesAtTheTopKCutAreKept) {
  EXPECT_EQ(draws({5, 5, 1}, sampled(1), 200), (std::set<std::int32_t>{0, 1}));
}

TEST(Sample, DegenerateRowsFallBackToTheFirstCandidate) {
  EXPECT_EQ(draws({-kInf, -kInf, -kInf}, sampled(3), 50), (std::set<std::int32_t>{0}));
  EXPECT_EQ(draws({kNaN, kNaN}, sampled(2), 50), (std::set<std::int32_t>{0}));
  EXPECT_EQ(draws({1, kInf, 2}, sampled(3), 50), (std::set<std::int32_t>{1}));
  // A temperature so small that the scaled logit leaves the fixed-point range.
  EXPECT_EQ(draws({1, 2, 2}, sampled(3, 1.0f, 0.0f, 1e-30f), 50), (std::set<std::int32_t>{1}));
}

TEST(Sample, NaNIsNeverDrawn) {
  EXPECT_EQ(draws({0, kNaN, 0, 0}, sampled(4), 400), (std::set<std::int32_t>{0, 2, 3}));
}

TEST(Sample, OnlyTheBest64TakePart) {
  std::vector<float> logits(300, 0.0f);
  auto seen = draws(logits, sampled(64), 3000);
  EXPECT_LE(*seen.rbegin(), 63);
  EXPECT_GT(seen.size(), 50u);
}

TEST(Sample, MinPOneKeepsOnlyTheTopWeight) {
  EXPECT_EQ(draws({2, 2, 1.999f}, sampled(3, 1.0f, 1.0f), 300), (std::set<std::int32_t>{0, 1}));
}

TEST(Sample, TopPBounds) {
  const std::vector<float> flat = {0, 0, 0, 0};
  EXPECT_EQ(draws(flat, sampled(4), 400), (std::set<std::int32_t>{0, 1, 2, 3}));
  EXPECT_EQ(draws(flat, sampled(4, 1e-6f), 400), (std::set<std::int32_t>{0}));
  EXPECT_EQ(draws(flat, sampled(4, 0.5f), 400), (std::set<std::int32_t>{0, 1}));
}

TEST(Sample, DrawsFollowTheWeights) {
  // Weights 3 : 1 at temperature 1.
  const std::vector<float> logits = {std::log(3.0f), 0.0f};
  int zeros = 0;
  for (int c = 0; c < 4000; ++c) zeros += sample(logits, sampled(2), c) == 0;
  EXPECT_GT(zeros, 2850);
  EXPECT_LT(zeros, 3150);
}

TEST(Sample, ReproducibleAndKeyedBySeedAndCounter) {
  std::vector<float> logits(50);
  for (int i = 0; i < 50; ++i) logits[static_cast<std::size_t>(i)] = std::sin(0.37f * i);
  const Sampling a = sampled(50);
  Sampling b = a;
  b.seed ^= 1;
  std::vector<std::int32_t> first, again, other_seed, shifted;
  for (int c = 0; c < 64; ++c) {
    first.push_back(sample(logits, a, c));
    again.push_back(sample(logits, a, c));
    other_seed.push_back(sample(logits, b, c));
    shifted.push_back(sample(logits, a, c + (std::int64_t{1} << 32)));
  }
  EXPECT_EQ(first, again);
  EXPECT_NE(first, other_seed);
  EXPECT_NE(first, shifted);
}

}  // namespace
}  // namespace vorn::engine::dense
