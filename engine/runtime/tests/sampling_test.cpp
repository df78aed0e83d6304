#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/runtime/nucleus.hpp"
#include "engine/runtime/philox.hpp"
#include "engine/runtime/sampling.hpp"

namespace vorn {
namespace {

using runtime::Sampling;
using sampling::U128;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

std::string check_message(const Sampling& s) {
  try {
    runtime::check_sampling(s);
    return "";
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
}

TEST(CheckSampling, Rules) {
  const std::string bad = "Executor: invalid sampling settings";
  const std::string top_k = "Executor: sampling takes top_k 1..64";
  struct Case {
    Sampling s;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{0.0f, 1.0f, 0, 0, 0, 0.0f}, ""},
      {{-0.0f, 1.0f, 0, 0, 0, 0.0f}, ""},
      {{0.0f, 1.0f, 500, 0, 0, 0.0f}, ""},
      {{0.7f, 1.0f, 0, 0, 0, 0.0f}, top_k},
      {{0.7f, 1.0f, 65, 0, 0, 0.0f}, top_k},
      {{0.7f, 1.0f, 1, 0, 0, 0.0f}, ""},
      {{0.7f, 0.5f, 64, 9, 3, 1.0f}, ""},
      {{0.7f, 0.0f, 40, 0, 0, 0.0f}, bad},
      {{0.7f, 1.0001f, 40, 0, 0, 0.0f}, bad},
      {{0.7f, kNaN, 40, 0, 0, 0.0f}, bad},
      {{-0.1f, 1.0f, 40, 0, 0, 0.0f}, bad},
      {{kInf, 1.0f, 40, 0, 0, 0.0f}, bad},
      {{kNaN, 1.0f, 40, 0, 0, 0.0f}, bad},
      {{0.0f, 1.0f, -1, 0, 0, 0.0f}, bad},
      {{0.7f, 1.0f, 40, 0, -1, 0.0f}, bad},
      {{0.7f, 1.0f, 40, 0, 0, -0.01f}, bad},
      {{0.7f, 1.0f, 40, 0, 0, 1.01f}, bad},
      {{0.7f, 1.0f, 40, 0, 0, kNaN}, bad},
      // Range errors are reported before the top_k rule.
      {{0.7f, 0.0f, 0, 0, 0, 0.0f}, bad},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(check_message(cases[i].s), cases[i].want) << "case " << i;
  }
}

// Known-answer vectors of Random123's kat_vectors for philox4x32 with 10 rounds.
TEST(Philox, Random123KnownAnswers) {
  struct Kat {
    std::array<std::uint32_t, 4> counter;
    std::uint32_t key0, key1;
    std::array<std::uint32_t, 4> want;
  };
  const std::vector<Kat> kats = {
      {{0, 0, 0, 0}, 0, 0, {0x6627e8d5, 0xe169c58d, 0xbc57ac4c, 0x9b00dbd8}},
      {{0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff},
       0xffffffff,
       0xffffffff,
       {0x408f276d, 0x41c83b0e, 0xa20bc7c6, 0x6d5451fd}},
      {{0x243f6a88, 0x85a308d3, 0x13198a2e, 0x03707344},
       0xa4093822,
       0x299f31d0,
       {0xd16cfe09, 0x94fdcceb, 0x5001e420, 0x24126ea1}},
  };
  for (const auto& kat : kats) {
    auto block = kat.counter;
    math::philox(block, kat.key0, kat.key1);
    EXPECT_EQ(block, kat.want);
  }
}

TEST(U128, CarriesBorrowsAndOrder) {
  const U128 max_lo{~0ull, 0};
  EXPECT_EQ(max_lo + U128({1, 0}), (U128{0, 1}));
  EXPECT_EQ((U128{0, 1}) - U128({1, 0}), max_lo);
  EXPECT_LT(max_lo, (U128{0, 1}));
  EXPECT_GT((U128{0, 2}), (U128{~0ull, 1}));
  EXPECT_LE((U128{5, 5}), (U128{5, 5}));
}

TEST(U128, MulShift32IsExact) {
  // (2^127 + 1) · (2^32 - 1) / 2^32 = 2^127 - 2^95 + (2^32-1)/2^32: floor and ceiling differ.
  const U128 a{1, 1ull << 63};
  const U128 floor = sampling::mul_shift32(a, 0xFFFFFFFFu, false);
  const U128 ceil = sampling::mul_shift32(a, 0xFFFFFFFFu, true);
  const U128 want_floor{0, (1ull << 63) - (1ull << 31)};
  const U128 want_ceil{1, (1ull << 63) - (1ull << 31)};
  EXPECT_EQ(floor, want_floor);
  EXPECT_EQ(ceil, want_ceil);
  // No rounding when nothing is shifted out.
  EXPECT_EQ(sampling::mul_shift32(U128{1ull << 32, 0}, 3, true), (U128{3, 0}));
}

TEST(DecideSorted, NucleusAndPick) {
  // Weights 4, 3, 2, 1.
  const std::vector<U128> cdf = {{4, 0}, {7, 0}, {9, 0}, {10, 0}};
  const U128 total{10, 0};
  const std::uint64_t all = 1ull << 32;
  // Whole mass: pick/2^32 · 10 chooses by cumulative weight.
  EXPECT_EQ(sampling::decide_sorted(cdf.data(), 4, total, all, 0), 0);
  EXPECT_EQ(sampling::decide_sorted(cdf.data(), 4, total, all, 0x66666666u), 0);  // 3.99…
  EXPECT_EQ(sampling::decide_sorted(cdf.data(), 4, total, all, 0x66666667u), 1);  // 4.00…
  EXPECT_EQ(sampling::decide_sorted(cdf.data(), 4, total, all, 0xFFFFFFFFu), 3);
  // p = 0.5: limit ⌈5⌉ = 5, nucleus = candidates 0..1 (cdf 7); pick near 1 takes candidate 1.
  EXPECT_EQ(sampling::decide_sorted(cdf.data(), 4, total, all / 2, 0xFFFFFFFFu), 1);
  // p just above 0.9: limit ⌈9.000…⌉ = 10, so the nucleus is all four.
  EXPECT_EQ(sampling::decide_sorted(cdf.data(), 4, total, 3865470567u, 0xFFFFFFFFu), 3);
  // p = 0: limit 0, nucleus is candidate 0.
  EXPECT_EQ(sampling::decide_sorted(cdf.data(), 4, total, 0, 0xFFFFFFFFu), 0);
  // A limit beyond the last cumulative weight.
  EXPECT_EQ(sampling::decide_sorted(cdf.data(), 4, U128{11, 0}, all, 5), -1);
}

TEST(DecideSorted, ZeroWeightIsNeverChosen) {
  const std::vector<U128> cdf = {{5, 0}, {5, 0}, {8, 0}};
  for (std::uint32_t pick : {0u, 0x7FFFFFFFu, 0xA0000000u, 0xFFFFFFFFu}) {
    EXPECT_NE(sampling::decide_sorted(cdf.data(), 3, U128{8, 0}, 1ull << 32, pick), 1);
  }
}

}  // namespace
}  // namespace vorn
