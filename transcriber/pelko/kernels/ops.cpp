#include "transcriber/pelko/kernels/ops.hpp"

#include <bit>
#include <cmath>
#include <cstdint>

namespace vorn::kernels::ops {
namespace {

constexpr float bits(std::uint32_t b) {
  return std::bit_cast<float>(b);
}

constexpr float kLog2e = bits(0x3FB8AA3B);     // 1.442695
constexpr float kLn2High = bits(0xBF318000);   // -0.693359375
constexpr float kLn2Low = bits(0x395E8083);    // 0.00021219444
constexpr float kP0 = bits(0x39506967);        // 0.00019875691
constexpr float kP1 = bits(0x3AB743CE);        // 0.0013981999
constexpr float kP2 = bits(0x3C088908);        // 0.008333452
constexpr float kP3 = bits(0x3D2AA9C1);        // 0.041665796
constexpr float kP4 = bits(0x3E2AAAAA);        // 0.16666666

}  // namespace

float clamped_exp(float t) {
  const float q = t * kLog2e;
  const float j = std::nearbyint(q);
  float r = t + j * kLn2High;
  r = (j * kLn2Low) + r;
  float p = r * kP0 + kP1;
  p = r * p + kP2;
  p = r * p + kP3;
  p = r * p + kP4;
  p = r * p + 0.5f;
  p = r * p;
  p = r * p;
  const float e = (r + p) + 1.0f;
  // j lies in -126..127 for t in range; a NaN t leaves e NaN whatever the scale.
  const std::int32_t exponent = std::isnan(j) ? 0 : static_cast<std::int32_t>(j);
  const float scale = std::bit_cast<float>(
      static_cast<std::uint32_t>(0x3F800000 + static_cast<std::uint32_t>(exponent) * (1u << 23)));
  return e * scale;
}

float silu(float v) {
  float t = v > 87.0f ? -87.0f : -v;
  if (t > 88.0f) t = 88.0f;
  const float e = clamped_exp(t);
  return v / (e + 1.0f);
}

}  // namespace vorn::kernels::ops
