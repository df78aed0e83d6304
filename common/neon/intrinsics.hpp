#pragma once
// The NEON intrinsics: the real ones on an Arm target with the dot-product extension, SIMDe's
// translation of the same names everywhere else. Kernel code uses only intrinsics both accept
// (for example vcvtq_s32_f32(vrndnq_f32(x)) rather than vcvtnq_s32_f32, and vfmaq_f32 with a
// negated factor rather than vfmsq_f32). Include this header from kernel sources only: the
// native aliases are macros.

#if defined(__aarch64__) && defined(__ARM_FEATURE_DOTPROD)
#include <arm_neon.h>
#define VORN_NEON_NATIVE 1
#else
#ifndef SIMDE_ENABLE_NATIVE_ALIASES
#define SIMDE_ENABLE_NATIVE_ALIASES
#endif
#include <simde/arm/neon.h>
#define VORN_NEON_NATIVE 0
#endif

#if !VORN_NEON_NATIVE && defined(__AVX2__)
#include <immintrin.h>
// SIMDe writes the dot-product intrinsics as a scalar loop per lane on x86. The same exact
// integer sums with AVX2 multiply-adds keep the translated kernels fast where they run on x86
// (the recogniser's default backend there) and fast enough to test; an Arm build uses the
// real instruction.
inline simde_int32x4_t vorn_vdotq_s32(simde_int32x4_t r, simde_int8x16_t a, simde_int8x16_t b) {
  const __m256i products = _mm256_madd_epi16(_mm256_cvtepi8_epi16(simde_int8x16_to_m128i(a)),
                                             _mm256_cvtepi8_epi16(simde_int8x16_to_m128i(b)));
  // Lane i: the products of bytes 4i .. 4i + 3 (pairs 2i and 2i + 1 of the multiply-add).
  const __m128i sums =
      _mm_hadd_epi32(_mm256_castsi256_si128(products), _mm256_extracti128_si256(products, 1));
  return simde_int32x4_from_m128i(_mm_add_epi32(simde_int32x4_to_m128i(r), sums));
}

// vdotq_laneq_s32: four bytes of b (its 32-bit lane) against each group of four bytes of a.
template <int Lane>
inline simde_int32x4_t vorn_vdotq_laneq_s32(simde_int32x4_t r, simde_int8x16_t a,
                                            simde_int8x16_t b) {
  static_assert(Lane >= 0 && Lane < 4, "a lane of four");
  const __m128i lane = _mm_shuffle_epi32(simde_int8x16_to_m128i(b), Lane * 0x55);
  return vorn_vdotq_s32(r, a, simde_int8x16_from_m128i(lane));
}

#undef vdotq_s32
#define vdotq_s32 vorn_vdotq_s32
#undef vdotq_laneq_s32
#define vdotq_laneq_s32(r, a, b, lane) vorn_vdotq_laneq_s32<(lane)>((r), (a), (b))
#endif
