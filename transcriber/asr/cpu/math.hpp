#pragma once
// The scalar arithmetic both CPU backends share, step for step: the backend exponential,
// the epilogues and the clamps. Every step is one rounded float operation; this code is
// compiled without contraction so no multiply-add is fused behind our back.

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "transcriber/asr/backend.hpp"

namespace vorn::backends::cpu {

inline constexpr float kLog2e = std::bit_cast<float>(0x3FB8AA3Bu);
inline constexpr float kLn2Hi = -0.693359375f;
inline constexpr float kLn2Lo = std::bit_cast<float>(0x395E8083u);
inline constexpr float kP0 = std::bit_cast<float>(0x39506967u);
inline constexpr float kP1 = std::bit_cast<float>(0x3AB743CEu);
inline constexpr float kP2 = std::bit_cast<float>(0x3C088908u);
inline constexpr float kP3 = std::bit_cast<float>(0x3D2AA9C1u);
inline constexpr float kP4 = std::bit_cast<float>(0x3E2AAAAAu);

// E(y) for y already clamped to [-87, 88].
inline float backend_exp(float y) {
  const float n = std::nearbyint(y * kLog2e);
  if (std::isnan(n)) return std::numeric_limits<float>::quiet_NaN();
  const float r = (y + n * kLn2Hi) + n * kLn2Lo;
  float p = r * kP0 + kP1;
  p = p * r + kP2;
  p = p * r + kP3;
  p = p * r + kP4;
  p = p * r + 0.5f;
  const float e = (r + r * (r * p)) + 1.0f;
  const auto bits = static_cast<std::uint32_t>(static_cast<std::int32_t>(n)) << 23;
  return e * std::bit_cast<float>(bits + 0x3F800000u);
}

// The argument of E for sigmoid(v) and SiLU(v): -v, bounded to [-87, 88].
inline float neg_clamped(float v) {
  if (v < -88.0f) return 88.0f;
  if (v > 87.0f) return -87.0f;
  return -v;
}

inline float sigmoid(float v) {
  return 1.0f / (1.0f + backend_exp(neg_clamped(v)));
}

inline float max_num(float a, float b) {
  return std::fmax(a, b);
}

inline float apply_epilogue(asr::Epilogue e, float v, float old) {
  switch (e) {
    case asr::Epilogue::none:
      return v;
    case asr::Epilogue::add:
      return v + old;
    case asr::Epilogue::silu:
      return v / (1.0f + backend_exp(neg_clamped(v)));
    case asr::Epilogue::relu:
      return max_num(v, 0.0f);
    case asr::Epilogue::sigmoid:
      return 1.0f / (1.0f + backend_exp(neg_clamped(v)));
  }
  return v;
}

// The dot product of the f32 linear: four fused sums over k mod 4, then a tail of rounded
// products, combined as ((s0 + s1) + (s2 + s3)) + tail.
inline float dot_f32(const float* w, const float* x, std::int64_t k) {
  float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
  const std::int64_t body = k / 4 * 4;
  for (std::int64_t i = 0; i < body; i += 4) {
    s0 = std::fma(w[i], x[i], s0);
    s1 = std::fma(w[i + 1], x[i + 1], s1);
    s2 = std::fma(w[i + 2], x[i + 2], s2);
    s3 = std::fma(w[i + 3], x[i + 3], s3);
  }
  float tail = 0.0f;
  for (std::int64_t i = body; i < k; ++i) tail = tail + w[i] * x[i];
  return ((s0 + s1) + (s2 + s3)) + tail;
}

inline float clamp_exp_arg(float y) {
  if (y < -87.0f) return -87.0f;
  if (y > 88.0f) return 88.0f;
  return y;
}

}  // namespace vorn::backends::cpu
