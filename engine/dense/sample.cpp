#include "engine/dense/sample.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "engine/runtime/nucleus.hpp"
#include "engine/runtime/philox.hpp"

namespace vorn::engine::dense {
namespace {

using sampling::U128;

constexpr std::int32_t kCandidates = 64;
constexpr double kTwo31 = 2147483648.0;
constexpr std::int64_t kMaxExponent = (std::int64_t{1} << 30) - 1;
// Weights reach down 47 binary orders below the best candidate's; anything smaller counts as 0.
constexpr std::int64_t kDepth = 47;
constexpr std::uint64_t kTwo32 = std::uint64_t{1} << 32;

// Unsigned value whose order is the order of the floats: -inf lowest, +inf highest, NaN below
// everything. -0.0 has been folded into +0.0 by the caller.
std::uint32_t order_value(float v) {
  if (std::isnan(v)) return 0;
  const auto b = std::bit_cast<std::uint32_t>(v);
  return (b & 0x80000000u) ? ~b : (b | 0x80000000u);
}

// order_value of the logit with -0.0 folded into +0.0, less 2^31 so that it compares as a signed
// number, in masks rather than branches so that a scan over the logits vectorizes.
std::int32_t greedy_rank(float v) {
  const auto b = std::bit_cast<std::int32_t>(v);
  const std::int32_t magnitude = b & 0x7FFFFFFF;
  const std::int32_t ordered =
      (b ^ ((b >> 31) & 0x7FFFFFFF)) & -static_cast<std::int32_t>(magnitude != 0);
  const std::int32_t nan = -static_cast<std::int32_t>(magnitude > 0x7F800000);
  return (ordered & ~nan) | (std::numeric_limits<std::int32_t>::min() & nan);
}

// Logits per block of the greedy scan: a block's second look stays in the first level cache.
constexpr std::int64_t kGreedyBlock = 4096;

struct Candidate {
  std::uint64_t key;
  std::int32_t index;
  float logit;
};

// 2^31 · 2^f for the fraction f = G / 2^32, as a fixed-point polynomial (Horner form of the
// Taylor series of e^(f·ln 2) up to the 10th power).
std::uint64_t exp2_fixed(std::uint32_t g) {
  static constexpr std::uint64_t kCoefficients[] = {
      219, 2838, 32755, 330788, 2863360, 20654775, 119194166, 515882496, 1488522236};
  std::uint64_t a = (15 * std::uint64_t{g}) >> 32;
  for (std::uint64_t c : kCoefficients) a = ((a + c) * g) >> 32;
  return a + (std::uint64_t{1} << 31);
}

// Fixed-point part of a scaled logit in [0, 1) scaled by 2^32, saturating below 2^32.
std::uint32_t fraction32(double y) {
  const double scaled = (y - std::floor(y)) * 4294967296.0;
  if (!(scaled >= 0.0)) return 0;
  if (scaled >= 4294967295.0) return 0xFFFFFFFFu;
  return static_cast<std::uint32_t>(scaled);
}

// rint(v · 2^32) clamped into 0 .. 2^32.
std::uint64_t fixed32(float v) {
  const double q = std::nearbyint(static_cast<double>(v) * 4294967296.0);
  if (!(q > 0.0)) return 0;
  if (q >= 4294967296.0) return kTwo32;
  return static_cast<std::uint64_t>(q);
}

bool in_int31_range(double y) {
  return y >= -kTwo31 && y < kTwo31;
}

}  // namespace

Weighed weigh(std::span<const float> logits, const runtime::Sampling& settings) {
  const auto n = static_cast<std::int32_t>(logits.size());
  if (n < 1) throw std::invalid_argument("portable worker: empty logits");

  // Greedy: the best order value, and of the logits holding it the first; no candidate list and
  // no sort. Each block's best comes from a branch-free scan the compiler vectorizes; the first
  // block holding the overall best is then searched for its first such logit.
  if (!(settings.temperature > 0.0f)) {
    const float* x = logits.data();
    std::int32_t best = std::numeric_limits<std::int32_t>::min();
    std::int64_t block = 0;
    for (std::int64_t b = 0; b < n; b += kGreedyBlock) {
      const std::int64_t end = std::min<std::int64_t>(n, b + kGreedyBlock);
      std::int32_t top = std::numeric_limits<std::int32_t>::min();
      for (std::int64_t i = b; i < end; ++i) {
        const std::int32_t rank = greedy_rank(x[i]);
        top = rank > top ? rank : top;
      }
      if (top > best) {
        best = top;
        block = b;
      }
    }
    std::int64_t index = block;
    while (greedy_rank(x[index]) != best) ++index;
    return Weighed{{static_cast<std::int32_t>(index)}, {}};
  }

  std::vector<Candidate> keys(static_cast<std::size_t>(n));
  for (std::int32_t i = 0; i < n; ++i) {
    float v = logits[static_cast<std::size_t>(i)];
    if (v == 0.0f) v = 0.0f;  // -0.0 ranks with +0.0
    const std::uint64_t order = order_value(v);
    keys[static_cast<std::size_t>(i)] = {(order << 32) | static_cast<std::uint32_t>(~i), i, v};
  }
  const std::int32_t l = std::min(n, kCandidates);
  std::partial_sort(keys.begin(), keys.begin() + l, keys.end(),
                    [](const Candidate& a, const Candidate& b) { return a.key > b.key; });

  const Candidate& top = keys[0];
  const Weighed no_choice{{top.index}, {}};
  if (!(settings.temperature > 0.0f)) return no_choice;

  const double s = 1.4426950408889634 / static_cast<double>(settings.temperature);
  const double y0 = s * static_cast<double>(top.logit);
  if (!in_int31_range(y0)) return no_choice;
  const double h_floor = std::floor(y0);
  if (h_floor < static_cast<double>(-kMaxExponent) || h_floor > static_cast<double>(kMaxExponent)) {
    return no_choice;
  }
  const auto h = static_cast<std::int64_t>(h_floor);

  std::int32_t k = settings.top_k > 0 ? std::min(settings.top_k, l) : l;
  // Ties at the cut are kept whole, so the result never depends on which of equal logits sorted
  // first.
  const float cut = keys[static_cast<std::size_t>(k - 1)].logit;
  while (k < l && keys[static_cast<std::size_t>(k)].logit == cut) ++k;

  std::vector<U128> weights(static_cast<std::size_t>(k));
  Weighed out;
  out.cdf.resize(static_cast<std::size_t>(k));
  U128 sum;
  for (std::int32_t j = 0; j < k; ++j) {
    U128 w;
    const double y = s * static_cast<double>(keys[static_cast<std::size_t>(j)].logit);
    if (in_int31_range(y)) {
      const std::int64_t d = h - static_cast<std::int64_t>(std::floor(y));
      if (d >= 0 && d <= kDepth) {
        const std::uint64_t e = exp2_fixed(fraction32(y));
        w = U128::from(static_cast<unsigned __int128>(e) << (kDepth - d));
      }
    }
    sum = sum + w;
    weights[static_cast<std::size_t>(j)] = w;
    out.cdf[static_cast<std::size_t>(j)] = sum;
  }

  if (settings.min_p > 0.0f) {
    const std::uint64_t q = fixed32(settings.min_p);
    const U128& c0 = out.cdf[0];
    const U128 theta =
        q == kTwo32 ? c0 : sampling::mul_shift32(c0, static_cast<std::uint32_t>(q), true);
    for (std::int32_t j = 1; j < k; ++j) {
      if (weights[static_cast<std::size_t>(j)] < theta) {
        k = j;
        break;
      }
    }
  }
  out.cdf.resize(static_cast<std::size_t>(k));
  out.indices.resize(static_cast<std::size_t>(k));
  for (std::int32_t j = 0; j < k; ++j) {
    out.indices[static_cast<std::size_t>(j)] = keys[static_cast<std::size_t>(j)].index;
  }
  return out;
}

std::int32_t sample(std::span<const float> logits, const runtime::Sampling& settings,
                    std::int64_t counter) {
  const Weighed weighed = weigh(logits, settings);
  if (weighed.cdf.empty()) return weighed.indices[0];

  const auto k = static_cast<std::int32_t>(weighed.cdf.size());
  const std::uint64_t p = fixed32(settings.top_p);
  const auto wide = static_cast<std::uint64_t>(counter);
  std::array<std::uint32_t, 4> block = {static_cast<std::uint32_t>(wide),
                                        static_cast<std::uint32_t>(wide >> 32), 0, 0};
  math::philox(block, static_cast<std::uint32_t>(settings.seed),
               static_cast<std::uint32_t>(settings.seed >> 32));
  const std::uint32_t pick = block[1];

  const std::int32_t chosen =
      sampling::decide_sorted(weighed.cdf.data(), k, weighed.cdf.back(), p, pick);
  // The limit never exceeds the total it is taken from, so -1 cannot come back; the best
  // candidate is the safe answer should it ever.
  return weighed.indices[static_cast<std::size_t>(chosen < 0 ? 0 : chosen)];
}

}  // namespace vorn::engine::dense
