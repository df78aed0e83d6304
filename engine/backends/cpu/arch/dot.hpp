#pragma once
// Single-precision dot products for the CPU backends' inner loops. The x86
// path uses AVX2 with FMA (the build's baseline); every other target gets the same grouping
// written out in plain code: eight lanes, four partial sums, then the tail.

#include <cstdint>

#if defined(__AVX2__) && defined(__FMA__)
#include <immintrin.h>
#endif

namespace vorn::backends::cpu::arch {

inline float dot(const float* a, const float* b, std::int64_t n) {
  std::int64_t k = 0;
#if defined(__AVX2__) && defined(__FMA__)
  __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps();
  __m256 s2 = _mm256_setzero_ps(), s3 = _mm256_setzero_ps();
  for (; k + 32 <= n; k += 32) {
    s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + k), _mm256_loadu_ps(b + k), s0);
    s1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + k + 8), _mm256_loadu_ps(b + k + 8), s1);
    s2 = _mm256_fmadd_ps(_mm256_loadu_ps(a + k + 16), _mm256_loadu_ps(b + k + 16), s2);
    s3 = _mm256_fmadd_ps(_mm256_loadu_ps(a + k + 24), _mm256_loadu_ps(b + k + 24), s3);
  }
  for (; k + 8 <= n; k += 8) {
    s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + k), _mm256_loadu_ps(b + k), s0);
  }
  const __m256 s = _mm256_add_ps(_mm256_add_ps(s0, s1), _mm256_add_ps(s2, s3));
  __m128 h = _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
  h = _mm_add_ps(h, _mm_movehl_ps(h, h));
  h = _mm_add_ss(h, _mm_movehdup_ps(h));
  float sum = _mm_cvtss_f32(h);
#else
  float lanes[4][8] = {};
  for (; k + 32 <= n; k += 32) {
    for (int g = 0; g < 4; ++g) {
      for (int j = 0; j < 8; ++j) lanes[g][j] += a[k + 8 * g + j] * b[k + 8 * g + j];
    }
  }
  for (; k + 8 <= n; k += 8) {
    for (int j = 0; j < 8; ++j) lanes[0][j] += a[k + j] * b[k + j];
  }
  float sum = 0.0F;
  for (int j = 0; j < 8; ++j) sum += (lanes[0][j] + lanes[1][j]) + (lanes[2][j] + lanes[3][j]);
#endif
  for (; k < n; ++k) sum += a[k] * b[k];
  return sum;
}

// Dot products of four rows with one vector: each load of b serves four rows, which keeps a
// prefill of many tokens from re-reading its inputs once per weight row.
inline void dot4(const float* const a[4], const float* b, std::int64_t n, float out[4]) {
  std::int64_t k = 0;
#if defined(__AVX2__) && defined(__FMA__)
  __m256 s[4][2];
  for (auto& row : s) row[0] = row[1] = _mm256_setzero_ps();
  for (; k + 16 <= n; k += 16) {
    const __m256 b0 = _mm256_loadu_ps(b + k);
    const __m256 b1 = _mm256_loadu_ps(b + k + 8);
    for (int r = 0; r < 4; ++r) {
      s[r][0] = _mm256_fmadd_ps(_mm256_loadu_ps(a[r] + k), b0, s[r][0]);
      s[r][1] = _mm256_fmadd_ps(_mm256_loadu_ps(a[r] + k + 8), b1, s[r][1]);
    }
  }
  for (int r = 0; r < 4; ++r) {
    const __m256 t = _mm256_add_ps(s[r][0], s[r][1]);
    __m128 h = _mm_add_ps(_mm256_castps256_ps128(t), _mm256_extractf128_ps(t, 1));
    h = _mm_add_ps(h, _mm_movehl_ps(h, h));
    h = _mm_add_ss(h, _mm_movehdup_ps(h));
    out[r] = _mm_cvtss_f32(h);
  }
#else
  float lanes[4][8] = {};
  for (; k + 8 <= n; k += 8) {
    for (int r = 0; r < 4; ++r) {
      for (int j = 0; j < 8; ++j) lanes[r][j] += a[r][k + j] * b[k + j];
    }
  }
  for (int r = 0; r < 4; ++r) {
    float sum = 0.0F;
    for (int j = 0; j < 8; ++j) sum += lanes[r][j];
    out[r] = sum;
  }
#endif
  for (; k < n; ++k) {
    for (int r = 0; r < 4; ++r) out[r] += a[r][k] * b[k];
  }
}

// Whether dot_bf16 reads bfloat16 rows in place on this target; elsewhere rows are widened
// first.
#if defined(__AVX2__) && defined(__FMA__)
inline constexpr bool kInPlaceBf16 = true;

// The dot product of a bfloat16 row (raw little-endian bits, any alignment) with floats, with
// the grouping of `dot`, so that it gives the same sum as widening the row first.
inline float dot_bf16(const std::uint8_t* w, const float* b, std::int64_t n) {
  auto load = [w](std::int64_t k) {
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 2 * k));
    return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16));
  };
  std::int64_t k = 0;
  __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps();
  __m256 s2 = _mm256_setzero_ps(), s3 = _mm256_setzero_ps();
  for (; k + 32 <= n; k += 32) {
    s0 = _mm256_fmadd_ps(load(k), _mm256_loadu_ps(b + k), s0);
    s1 = _mm256_fmadd_ps(load(k + 8), _mm256_loadu_ps(b + k + 8), s1);
    s2 = _mm256_fmadd_ps(load(k + 16), _mm256_loadu_ps(b + k + 16), s2);
    s3 = _mm256_fmadd_ps(load(k + 24), _mm256_loadu_ps(b + k + 24), s3);
  }
  for (; k + 8 <= n; k += 8) s0 = _mm256_fmadd_ps(load(k), _mm256_loadu_ps(b + k), s0);
  const __m256 s = _mm256_add_ps(_mm256_add_ps(s0, s1), _mm256_add_ps(s2, s3));
  __m128 h = _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
  h = _mm_add_ps(h, _mm_movehl_ps(h, h));
  h = _mm_add_ss(h, _mm_movehdup_ps(h));
  float sum = _mm_cvtss_f32(h);
  for (; k < n; ++k) {
    const std::uint32_t bits = static_cast<std::uint32_t>(w[2 * k] | (w[2 * k + 1] << 8)) << 16;
    float v;
    __builtin_memcpy(&v, &bits, 4);
    sum += v * b[k];
  }
  return sum;
}
#else
inline constexpr bool kInPlaceBf16 = false;
inline float dot_bf16(const std::uint8_t*, const float*, std::int64_t) {
  return 0.0F;
}
#endif

}  // namespace vorn::backends::cpu::arch
