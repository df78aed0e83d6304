// AVX-512 (F, BW, VL) kernels: 16 lanes are one register, and 32 registers hold a tile of four
// weight rows by six input rows.
//
// g++ 12 flags the deliberately undefined registers inside its own AVX-512 intrinsics as
// uninitialised wherever they are inlined.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include "engine/backends/cpu/arch/tiles.hpp"
#include "engine/backends/cpu/arch/x86/sets.hpp"

namespace vorn::backends::cpu::arch::x86 {
namespace {

struct Avx512 {
  using V = __m512;
  static constexpr int kRows = 4;
  static constexpr int kInputs = 6;
  static V zero() { return _mm512_setzero_ps(); }
  static V load(const float* p) { return _mm512_loadu_ps(p); }
  static V load(const std::uint16_t* p) {
    const __m256i h = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(h), 16));
  }
  static V broadcast(float f) { return _mm512_set1_ps(f); }
  static void store(float* p, V v) { _mm512_storeu_ps(p, v); }
  static V fma(V w, V x, V acc) { return _mm512_fmadd_ps(w, x, acc); }
  // The same tree as the other sets: lanes l + (l + 8), then + 4, + 2, + 1.
  static float reduce(V acc) {
    const __m256 s8 =
        _mm256_add_ps(_mm512_castps512_ps256(acc),
                      _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(acc), 1)));
    __m128 h = _mm_add_ps(_mm256_castps256_ps128(s8), _mm256_extractf128_ps(s8, 1));
    h = _mm_add_ps(h, _mm_movehl_ps(h, h));
    h = _mm_add_ss(h, _mm_movehdup_ps(h));
    return _mm_cvtss_f32(h);
  }
};

}  // namespace

void linear_f32_avx512(const float* w, std::int64_t w_stride, std::int64_t rows, const float* x,
                       std::int64_t x_stride, std::int32_t count, std::int64_t n, float* out,
                       std::int64_t out_stride) {
  tiles::linear<Avx512>(w, w_stride, rows, x, x_stride, count, n, out, out_stride);
}

void linear_bf16_avx512(const std::uint16_t* w, std::int64_t w_stride, std::int64_t rows,
                        const float* x, std::int64_t x_stride, std::int32_t count, std::int64_t n,
                        float* out, std::int64_t out_stride) {
  tiles::linear<Avx512>(w, w_stride, rows, x, x_stride, count, n, out, out_stride);
}

void accumulate_avx512(float* out, std::int64_t out_stride, std::int32_t outputs, const float* w,
                       std::int64_t w_stride, const float* rows, std::int64_t row_stride,
                       std::int64_t count, std::int64_t n) {
  tiles::accumulate<Avx512>(out, out_stride, outputs, w, w_stride, rows, row_stride, count, n);
}

}  // namespace vorn::backends::cpu::arch::x86
