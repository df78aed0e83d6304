#pragma once
// The NEON intrinsics: the real ones on an Arm target with the dot-product extension, SIMDe's
// translation of the same names everywhere else. Kernel code uses only intrinsics both accept
// (for example vcvtq_s32_f32(vrndnq_f32(x)) rather than vcvtnq_s32_f32, and vfmaq_f32 with a
// negated factor rather than vfmsq_f32). Include this header
// from kernel sources only: the native aliases are macros.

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
// SIMDe writes vdotq_s32 as a scalar loop per lane on x86. The same exact integer sums with
// SSE multiply-adds keep the translated kernels fast enough to test and measure here; an Arm
// build uses the real instruction.
inline simde_int32x4_t vorn_vdotq_s32(simde_int32x4_t r, simde_int8x16_t a, simde_int8x16_t b) {
  const __m128i va = simde_int8x16_to_m128i(a);
  const __m128i vb = simde_int8x16_to_m128i(b);
  const __m128i low = _mm_madd_epi16(_mm_cvtepi8_epi16(va), _mm_cvtepi8_epi16(vb));
  const __m128i high = _mm_madd_epi16(_mm_cvtepi8_epi16(_mm_srli_si128(va, 8)),
                                      _mm_cvtepi8_epi16(_mm_srli_si128(vb, 8)));
  // Lane i: the products of bytes 4i .. 4i + 3.
  const __m128i sums = _mm_hadd_epi32(low, high);
  return simde_int32x4_from_m128i(_mm_add_epi32(simde_int32x4_to_m128i(r), sums));
}
#undef vdotq_s32
#define vdotq_s32 vorn_vdotq_s32
#endif
