#pragma once
// Number forms shared by the Metal shim and the backend's host code (C++17): the element layout
// of an 8 × 8 SIMD-group matrix over the 32 lanes, which the GPU weight layout follows, and the
// 16-bit floats. half and bfloat are rounded to nearest, ties to even, as Metal converts; NaN
// stays NaN (quiet) and overflow becomes infinity. Nothing here fails.

#include <cstdint>
#include <cstring>

namespace vorn::metal::shim {

// Lane L of a SIMD group holds row simd_row(L) and columns simd_col(L), simd_col(L) + 1.
constexpr std::uint32_t simd_row(std::uint32_t lane) {
  return ((lane >> 1) & 3U) | ((lane >> 2) & 4U);
}
constexpr std::uint32_t simd_col(std::uint32_t lane) {
  return 2 * (lane & 1U) + 4 * ((lane >> 3) & 1U);
}

inline std::uint32_t float_bits(float f) {
  std::uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

inline float bits_float(std::uint32_t b) {
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}

// IEEE binary16 from binary32, round to nearest even; overflow to infinity, NaN kept quiet.
inline std::uint16_t half_from_float(float f) {
  const std::uint32_t x = float_bits(f);
  const std::uint32_t sign = (x >> 16) & 0x8000U;
  const std::uint32_t exponent = (x >> 23) & 0xFFU;
  std::uint32_t mantissa = x & 0x7FFFFFU;
  if (exponent == 0xFF) {
    return static_cast<std::uint16_t>(sign | 0x7C00U |
                                      (mantissa != 0 ? 0x200U | (mantissa >> 13) : 0U));
  }
  const std::int32_t e = static_cast<std::int32_t>(exponent) - 127 + 15;
  if (e >= 31) return static_cast<std::uint16_t>(sign | 0x7C00U);
  if (e <= 0) {
    if (e < -10) return static_cast<std::uint16_t>(sign);
    mantissa |= 0x800000U;
    const std::uint32_t shift = static_cast<std::uint32_t>(14 - e);
    std::uint32_t h = mantissa >> shift;
    const std::uint32_t rest = mantissa & ((1U << shift) - 1);
    const std::uint32_t halfway = 1U << (shift - 1);
    if (rest > halfway || (rest == halfway && (h & 1U) != 0)) ++h;
    return static_cast<std::uint16_t>(sign | h);
  }
  std::uint32_t h = (static_cast<std::uint32_t>(e) << 10) | (mantissa >> 13);
  const std::uint32_t rest = mantissa & 0x1FFFU;
  if (rest > 0x1000U || (rest == 0x1000U && (h & 1U) != 0)) ++h;  // may carry into infinity
  return static_cast<std::uint16_t>(sign | h);
}

inline float half_to_float(std::uint16_t h) {
  const std::uint32_t sign = (h & 0x8000U) << 16;
  const std::uint32_t exponent = (h >> 10) & 0x1FU;
  const std::uint32_t mantissa = h & 0x3FFU;
  if (exponent == 0) {
    // Subnormals are exact in binary32: mantissa × 2^-24.
    const float v = static_cast<float>(mantissa) * 5.9604644775390625e-8F;
    return sign != 0 ? -v : v;
  }
  if (exponent == 31) return bits_float(sign | 0x7F800000U | (mantissa << 13));
  return bits_float(sign | ((exponent + 127 - 15) << 23) | (mantissa << 13));
}

inline std::uint16_t bfloat_from_float(float f) {
  const std::uint32_t x = float_bits(f);
  if ((x & 0x7FFFFFFFU) > 0x7F800000U) return static_cast<std::uint16_t>((x >> 16) | 0x40U);
  const std::uint32_t rounded = x + 0x7FFFU + ((x >> 16) & 1U);
  return static_cast<std::uint16_t>(rounded >> 16);
}

inline float bfloat_to_float(std::uint16_t b) {
  return bits_float(std::uint32_t{b} << 16);
}

}  // namespace vorn::metal::shim
