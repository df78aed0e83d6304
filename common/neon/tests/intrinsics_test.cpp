// The dot-product intrinsics against their definition, written out with plain integers:
// lane i of vdotq_s32 adds the four products of bytes 4i .. 4i + 3, and vdotq_laneq_s32
// takes the four bytes of one lane of its second operand for every group.
#include "common/neon/intrinsics.hpp"

#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstdint>
#include <random>

namespace {

using Bytes = std::array<std::int8_t, 16>;
using Lanes = std::array<std::int32_t, 4>;

// The instruction's sums wrap modulo 2^32, so the reference adds without a sign.
Lanes expected(const Lanes& r, const Bytes& a, const Bytes& b, int lane) {
  Lanes out;
  for (int i = 0; i < 4; ++i) {
    auto sum = static_cast<std::uint32_t>(r[i]);
    for (int j = 0; j < 4; ++j) {
      const int bi = lane < 0 ? 4 * i + j : 4 * lane + j;
      sum += static_cast<std::uint32_t>(std::int32_t{a[4 * i + j]} * std::int32_t{b[bi]});
    }
    out[i] = static_cast<std::int32_t>(sum);
  }
  return out;
}

Lanes run(const Lanes& r, const Bytes& a, const Bytes& b, int lane) {
  const int32x4_t acc = vld1q_s32(r.data());
  const int8x16_t va = vld1q_s8(a.data()), vb = vld1q_s8(b.data());
  int32x4_t got;
  switch (lane) {
    case 0:
      got = vdotq_laneq_s32(acc, va, vb, 0);
      break;
    case 1:
      got = vdotq_laneq_s32(acc, va, vb, 1);
      break;
    case 2:
      got = vdotq_laneq_s32(acc, va, vb, 2);
      break;
    case 3:
      got = vdotq_laneq_s32(acc, va, vb, 3);
      break;
    default:
      got = vdotq_s32(acc, va, vb);
      break;
  }
  Lanes out;
  vst1q_s32(out.data(), got);
  return out;
}

TEST(NeonIntrinsics, DotProductsAgreeWithTheirDefinition) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> byte(-128, 127);
  std::uniform_int_distribution<std::int32_t> start(INT32_MIN, INT32_MAX);
  const std::int32_t edges[] = {0, INT32_MAX, INT32_MIN, INT32_MAX - 65535, INT32_MIN + 65535};
  for (int trial = 0; trial < 4000; ++trial) {
    Bytes a, b;
    Lanes r;
    // Every few trials the extremes: -128 x -128 everywhere gives 65536 per lane, a pair sum
    // beyond 16 bits (a saturating or 16-bit pair sum would give less); and sums that cross
    // the ends of the 32-bit range, where the instruction wraps.
    for (int i = 0; i < 16; ++i) {
      a[i] = static_cast<std::int8_t>(trial % 5 == 0 ? -128 : byte(rng));
      b[i] = static_cast<std::int8_t>(trial % 5 == 0 ? -128 : trial % 5 == 1 ? 127 : byte(rng));
    }
    for (int i = 0; i < 4; ++i) {
      r[i] = trial % 3 == 0 ? edges[(trial / 3 + i) % 5] : start(rng);
    }
    for (int lane = -1; lane < 4; ++lane) {
      ASSERT_EQ(run(r, a, b, lane), expected(r, a, b, lane))
          << "trial " << trial << " lane " << lane;
    }
  }
}

}  // namespace
