// AVX2 + FMA kernels (the build's baseline): 16 lanes are two 8-lane registers.
#include <immintrin.h>

#include "engine/backends/cpu/arch/tiles.hpp"
#include "engine/backends/cpu/arch/x86/approx_lanes.hpp"
#include "engine/backends/cpu/arch/x86/sets.hpp"

namespace vorn::backends::cpu::arch::x86 {
namespace {

struct Avx2 {
  struct V {
    __m256 lo, hi;
  };
  // Two weight rows by two input rows keep 8 accumulators, 4 weight and 2 input registers.
  static constexpr int kRows = 2;
  static constexpr int kInputs = 2;
  static constexpr int kWideRows = kRows;
  static constexpr int kWideInputs = kInputs;
  static constexpr int kStreamRows = kRows;
  static constexpr int kStreamInputs = kInputs;
  // Weighted row sums: four 16-lane sums (eight registers) at once.
  static constexpr int kAccumulators = 4;
  static V in_register(V v) { return v; }
  static V zero() { return {_mm256_setzero_ps(), _mm256_setzero_ps()}; }
  static V load(const float* p) { return {_mm256_loadu_ps(p), _mm256_loadu_ps(p + 8)}; }
  static __m256 widen8(const std::uint16_t* p) {
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16));
  }
  static V load(const std::uint16_t* p) { return {widen8(p), widen8(p + 8)}; }
  static V broadcast(float f) { return {_mm256_set1_ps(f), _mm256_set1_ps(f)}; }
  static void store(float* p, V v) {
    _mm256_storeu_ps(p, v.lo);
    _mm256_storeu_ps(p + 8, v.hi);
  }
  static V fma(V w, V x, V acc) {
    return {_mm256_fmadd_ps(w.lo, x.lo, acc.lo), _mm256_fmadd_ps(w.hi, x.hi, acc.hi)};
  }
  static float reduce(V acc) {
    const __m256 s8 = _mm256_add_ps(acc.lo, acc.hi);
    __m128 h = _mm_add_ps(_mm256_castps256_ps128(s8), _mm256_extractf128_ps(s8, 1));
    h = _mm_add_ps(h, _mm_movehl_ps(h, h));
    h = _mm_add_ss(h, _mm_movehdup_ps(h));
    return _mm_cvtss_f32(h);
  }
};

struct Lanes8 {
  using F = __m256;
  using I = __m256i;
  static constexpr int kWidth = 8;
  static F set(float f) { return _mm256_set1_ps(f); }
  static F load(const float* p) { return _mm256_loadu_ps(p); }
  static void store(float* p, F v) { _mm256_storeu_ps(p, v); }
  static F min(F a, F b) { return _mm256_min_ps(a, b); }
  static F max(F a, F b) { return _mm256_max_ps(a, b); }
  static F fma(F a, F b, F c) { return _mm256_fmadd_ps(a, b, c); }
  static F add(F a, F b) { return _mm256_add_ps(a, b); }
  static F sub(F a, F b) { return _mm256_sub_ps(a, b); }
  static F mul(F a, F b) { return _mm256_mul_ps(a, b); }
  static F div(F a, F b) { return _mm256_div_ps(a, b); }
  static I to_int(F v) { return _mm256_cvtps_epi32(v); }
  static I halve(I k) { return _mm256_srai_epi32(k, 1); }
  static I isub(I a, I b) { return _mm256_sub_epi32(a, b); }
  static F pow2(I k) {
    return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(k, _mm256_set1_epi32(127)), 23));
  }
  static F abs(F v) {
    return _mm256_and_ps(v, _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff)));
  }
  // |v| with the sign of s.
  static F sign_from(F v, F s) {
    return _mm256_or_ps(v, _mm256_and_ps(s, _mm256_castsi256_ps(_mm256_set1_epi32(INT32_MIN))));
  }
  static F select_below(F a, F b, F yes, F no) {
    return _mm256_blendv_ps(no, yes, _mm256_cmp_ps(a, b, _CMP_LT_OQ));
  }
  static F nan_through(F x, F y) {
    return _mm256_blendv_ps(y, _mm256_add_ps(x, x), _mm256_cmp_ps(x, x, _CMP_UNORD_Q));
  }
};

}  // namespace

void accumulate_fetching_avx2(float* out, std::int64_t out_stride, std::int32_t outputs,
                              const float* w, std::int64_t w_stride, const float* rows,
                              std::int64_t row_stride, std::int64_t count, std::int64_t n,
                              FetchLines& lines) {
  tiles::accumulate<Avx2, true>(out, out_stride, outputs, w, w_stride, rows, row_stride, count, n,
                                &lines);
}

void exps_avx2(float* x, std::int64_t n) {
  lanes::apply<Lanes8, lanes::exp<Lanes8>>(x, n);
}

void tanhs_avx2(float* x, std::int64_t n) {
  lanes::apply<Lanes8, lanes::tanh<Lanes8>>(x, n);
}

void linear_f32_avx2(const float* w, std::int64_t w_stride, std::int64_t rows, const float* x,
                     std::int64_t x_stride, std::int32_t count, std::int64_t n, float* out,
                     std::int64_t out_stride) {
  tiles::linear<Avx2>(w, w_stride, rows, x, x_stride, count, n, out, out_stride, rows);
}

void linear_bf16_avx2(const std::uint16_t* w, std::int64_t w_stride, std::int64_t rows,
                      const float* x, std::int64_t x_stride, std::int32_t count, std::int64_t n,
                      float* out, std::int64_t out_stride) {
  tiles::linear<Avx2>(w, w_stride, rows, x, x_stride, count, n, out, out_stride, rows);
}

void linear_bf16_ahead_avx2(const std::uint16_t* w, std::int64_t w_stride, std::int64_t rows,
                            std::int64_t fetch_rows, const float* x, std::int64_t x_stride,
                            std::int32_t count, std::int64_t n, float* out,
                            std::int64_t out_stride) {
  tiles::linear<Avx2>(w, w_stride, rows, x, x_stride, count, n, out, out_stride, fetch_rows);
}

// Eight rows of one input at a time: 16 registers of sums, as many as the set has.
void linear_bf16_packed_avx2(const std::uint16_t* w, std::int64_t height, std::int64_t begin,
                             std::int64_t end, const float* x, std::int64_t x_stride,
                             std::int32_t count, std::int64_t n, float* out,
                             std::int64_t out_stride) {
  if (count > 1) {
    // A prompt's inputs: the set's usual tiles, as its rows in order take them.
    tiles::by_packed<Avx2, std::uint16_t, Avx2::kRows, Avx2::kInputs>(
        w, height, begin, end, x, x_stride, count, n, out, out_stride);
    return;
  }
  tiles::by_packed<Avx2, std::uint16_t, tiles::kPackRows, 1>(w, height, begin, end, x, x_stride,
                                                             count, n, out, out_stride);
}

void linear_f32_fetching_avx2(const float* w, std::int64_t w_stride, std::int64_t rows,
                              const float* x, std::int64_t x_stride, std::int32_t count,
                              std::int64_t n, float* out, std::int64_t out_stride,
                              FetchLines& lines) {
  tiles::linear_fetching<Avx2>(w, w_stride, rows, x, x_stride, count, n, out, out_stride, lines);
}

void accumulate_avx2(float* out, std::int64_t out_stride, std::int32_t outputs, const float* w,
                     std::int64_t w_stride, const float* rows, std::int64_t row_stride,
                     std::int64_t count, std::int64_t n) {
  tiles::accumulate<Avx2>(out, out_stride, outputs, w, w_stride, rows, row_stride, count, n);
}

}  // namespace vorn::backends::cpu::arch::x86
