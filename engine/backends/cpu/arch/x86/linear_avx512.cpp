// AVX-512 (F, BW, VL) kernels: 16 lanes are one register, and 32 registers hold a tile of four
// weight rows by six input rows, or of three weight rows by eight input rows.
//
// g++ 12 flags the deliberately undefined registers inside its own AVX-512 intrinsics as
// uninitialised wherever they are inlined.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include "engine/backends/cpu/arch/tiles.hpp"
#include "engine/backends/cpu/arch/x86/approx_lanes.hpp"
#include "engine/backends/cpu/arch/x86/sets.hpp"

namespace vorn::backends::cpu::arch::x86 {
namespace {

struct Avx512 {
  using V = __m512;
  static constexpr int kRows = 4;
  static constexpr int kInputs = 6;
  // Seven or eight inputs: three weight rows by eight inputs (24 accumulators), so each weight
  // is widened once for all eight rows of a short pass.
  static constexpr int kWideRows = 3;
  static constexpr int kWideInputs = 8;
  // One or two inputs: eight weight rows (16 or 24 registers), so that more lines of weights are
  // in flight from memory at once.
  static constexpr int kStreamRows = 8;
  static constexpr int kStreamInputs = 2;
  // Weighted row sums: sixteen registers of sums at once.
  static constexpr int kAccumulators = 16;
  // An input vector that several weight rows use is loaded into a register once, not folded
  // into each multiply-add as a memory operand: the repeated loads of a tile narrower than four
  // rows halve its speed on this family of processors.
  static V in_register(V v) {
    __asm__("" : "+v"(v));
    return v;
  }
  static V zero() { return _mm512_setzero_ps(); }
  static V load(const float* p) { return _mm512_loadu_ps(p); }
  // Widens 16 bfloat16 values in one shuffle: word j goes to the upper half of lane j and the
  // lower halves are zeroed by the mask, where a zero extension would need a shift after it.
  static V load(const std::uint16_t* p) {
    const __m512i h =
        _mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
    const __m512i upper = _mm512_set_epi16(15, 0, 14, 0, 13, 0, 12, 0, 11, 0, 10, 0, 9, 0, 8, 0,
                                           7, 0, 6, 0, 5, 0, 4, 0, 3, 0, 2, 0, 1, 0, 0, 0);
    return _mm512_castsi512_ps(_mm512_maskz_permutexvar_epi16(0xAAAAAAAAU, upper, h));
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

struct Lanes16 {
  using F = __m512;
  using I = __m512i;
  static constexpr int kWidth = 16;
  static F set(float f) { return _mm512_set1_ps(f); }
  static F load(const float* p) { return _mm512_loadu_ps(p); }
  static void store(float* p, F v) { _mm512_storeu_ps(p, v); }
  static F min(F a, F b) { return _mm512_min_ps(a, b); }
  static F max(F a, F b) { return _mm512_max_ps(a, b); }
  static F fma(F a, F b, F c) { return _mm512_fmadd_ps(a, b, c); }
  static F add(F a, F b) { return _mm512_add_ps(a, b); }
  static F sub(F a, F b) { return _mm512_sub_ps(a, b); }
  static F mul(F a, F b) { return _mm512_mul_ps(a, b); }
  static F div(F a, F b) { return _mm512_div_ps(a, b); }
  static I to_int(F v) { return _mm512_cvtps_epi32(v); }
  static I halve(I k) { return _mm512_srai_epi32(k, 1); }
  static I isub(I a, I b) { return _mm512_sub_epi32(a, b); }
  static F pow2(I k) {
    return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_add_epi32(k, _mm512_set1_epi32(127)), 23));
  }
  static F abs(F v) {
    return _mm512_castsi512_ps(
        _mm512_and_si512(_mm512_castps_si512(v), _mm512_set1_epi32(0x7fffffff)));
  }
  // |v| with the sign of s.
  static F sign_from(F v, F s) {
    const __m512i sign = _mm512_and_si512(_mm512_castps_si512(s), _mm512_set1_epi32(INT32_MIN));
    return _mm512_castsi512_ps(_mm512_or_si512(_mm512_castps_si512(v), sign));
  }
  static F select_below(F a, F b, F yes, F no) {
    return _mm512_mask_blend_ps(_mm512_cmp_ps_mask(a, b, _CMP_LT_OQ), no, yes);
  }
  static F nan_through(F x, F y) {
    return _mm512_mask_blend_ps(_mm512_cmp_ps_mask(x, x, _CMP_UNORD_Q), y, _mm512_add_ps(x, x));
  }
};

// The 16 sums of x[0 .. 15] joined at once, each in the fixed tree (lanes l + (l + 8), then + 4,
// + 2, + 1): every level adds the same pairs as Avx512::reduce, the vectors' halves side by side,
// so that a level costs two shuffles and one addition per two registers rather than per sum.
// Sum i ends in lane i.
[[gnu::always_inline]] inline __m512 reduce16(const __m512* x) {
  __m512 a[8], b[4], c[2];
  // Lanes l + (l + 8): quarters 0-1 of a vector against its quarters 2-3, two vectors a register.
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) {
    a[i] = _mm512_add_ps(_mm512_shuffle_f32x4(x[2 * i], x[2 * i + 1], _MM_SHUFFLE(1, 0, 1, 0)),
                         _mm512_shuffle_f32x4(x[2 * i], x[2 * i + 1], _MM_SHUFFLE(3, 2, 3, 2)));
  }
  // + 4: quarter 0 against 1 and 2 against 3; quarter q of b[j] is then sum 4j + q.
#pragma GCC unroll 8
  for (int j = 0; j < 4; ++j) {
    b[j] = _mm512_add_ps(_mm512_shuffle_f32x4(a[2 * j], a[2 * j + 1], _MM_SHUFFLE(2, 0, 2, 0)),
                         _mm512_shuffle_f32x4(a[2 * j], a[2 * j + 1], _MM_SHUFFLE(3, 1, 3, 1)));
  }
  // + 2 within each quarter: quarter q of c[m] holds sums 8m + q (lanes 0-1) and 8m + 4 + q.
#pragma GCC unroll 8
  for (int m = 0; m < 2; ++m) {
    c[m] = _mm512_add_ps(_mm512_shuffle_ps(b[2 * m], b[2 * m + 1], _MM_SHUFFLE(1, 0, 1, 0)),
                         _mm512_shuffle_ps(b[2 * m], b[2 * m + 1], _MM_SHUFFLE(3, 2, 3, 2)));
  }
  // + 1: lane 4q + m is sum 4m + q.
  const __m512 d = _mm512_add_ps(_mm512_shuffle_ps(c[0], c[1], _MM_SHUFFLE(2, 0, 2, 0)),
                                 _mm512_shuffle_ps(c[0], c[1], _MM_SHUFFLE(3, 1, 3, 1)));
  const __m512i order = _mm512_set_epi32(15, 11, 7, 3, 14, 10, 6, 2, 13, 9, 5, 1, 12, 8, 4, 0);
  return _mm512_permutexvar_ps(order, d);
}

// R rows by T inputs (R × T = 16) over n columns, n a multiple of 16: the tile of Avx512 with
// its sums joined together.
template <int R, int T>
void short_tile(const float* w, std::int64_t ws, const float* x, std::int64_t xs, std::int64_t n,
                float* out, std::int64_t os) {
  static_assert(R * T == 16);
  __m512 acc[16];
#pragma GCC unroll 16
  for (int i = 0; i < 16; ++i) acc[i] = _mm512_setzero_ps();
  for (std::int64_t k = 0; k < n; k += 16) {
    __m512 wv[R];
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) wv[r] = Avx512::in_register(_mm512_loadu_ps(w + r * ws + k));
#pragma GCC unroll 16
    for (int t = 0; t < T; ++t) {
      const __m512 xv = Avx512::in_register(_mm512_loadu_ps(x + t * xs + k));
#pragma GCC unroll 16
      for (int r = 0; r < R; ++r) acc[t * R + r] = _mm512_fmadd_ps(wv[r], xv, acc[t * R + r]);
    }
  }
  // Input t's sums, lanes tR .. tR + R - 1, turned down to the first lanes and stored.
  const __m512i sums = _mm512_castps_si512(reduce16(acc));
#pragma GCC unroll 16
  for (int t = 0; t < T; ++t) {
    _mm512_mask_storeu_ps(out + t * os, static_cast<__mmask16>((1U << R) - 1U),
                          _mm512_castsi512_ps(_mm512_alignr_epi32(sums, sums, t * R)));
  }
}

// Inputs t0 .. t0 + T - 1 against every row: tiles of 16 / T rows, the rows past the last whole
// tile by the usual kernel.
template <int T>
void short_inputs(const float* w, std::int64_t ws, std::int64_t rows, const float* x,
                  std::int64_t xs, std::int64_t n, float* out, std::int64_t os) {
  constexpr int kR = 16 / T;
  std::int64_t r0 = 0;
  for (; r0 + kR <= rows; r0 += kR) short_tile<kR, T>(w + r0 * ws, ws, x, xs, n, out + r0, os);
  if (r0 < rows) {
    tiles::linear<Avx512>(w + r0 * ws, ws, rows - r0, x, xs, T, n, out + r0, os, rows - r0);
  }
}

}  // namespace

void linear_f32_short_avx512(const float* w, std::int64_t w_stride, std::int64_t rows,
                             const float* x, std::int64_t x_stride, std::int32_t count,
                             std::int64_t n, float* out, std::int64_t out_stride) {
  if (n % 16 != 0) {
    tiles::linear<Avx512>(w, w_stride, rows, x, x_stride, count, n, out, out_stride, rows);
    return;
  }
  for (std::int32_t t0 = 0; t0 < count;) {
    const std::int32_t left = count - t0;
    const float* xt = x + t0 * x_stride;
    float* ot = out + t0 * out_stride;
    if (left >= 8) {
      short_inputs<8>(w, w_stride, rows, xt, x_stride, n, ot, out_stride);
      t0 += 8;
    } else if (left >= 4) {
      short_inputs<4>(w, w_stride, rows, xt, x_stride, n, ot, out_stride);
      t0 += 4;
    } else if (left >= 2) {
      short_inputs<2>(w, w_stride, rows, xt, x_stride, n, ot, out_stride);
      t0 += 2;
    } else {
      short_inputs<1>(w, w_stride, rows, xt, x_stride, n, ot, out_stride);
      t0 += 1;
    }
  }
}

void accumulate_fetching_avx512(float* out, std::int64_t out_stride, std::int32_t outputs,
                                const float* w, std::int64_t w_stride, const float* rows,
                                std::int64_t row_stride, std::int64_t count, std::int64_t n,
                                FetchLines& lines) {
  tiles::accumulate<Avx512, true>(out, out_stride, outputs, w, w_stride, rows, row_stride, count, n,
                                  &lines);
}

void exps_avx512(float* x, std::int64_t n) {
  lanes::apply<Lanes16, lanes::exp<Lanes16>>(x, n);
}

void tanhs_avx512(float* x, std::int64_t n) {
  lanes::apply<Lanes16, lanes::tanh<Lanes16>>(x, n);
}

void linear_f32_avx512(const float* w, std::int64_t w_stride, std::int64_t rows, const float* x,
                       std::int64_t x_stride, std::int32_t count, std::int64_t n, float* out,
                       std::int64_t out_stride) {
  tiles::linear<Avx512>(w, w_stride, rows, x, x_stride, count, n, out, out_stride, rows);
}

void linear_bf16_avx512(const std::uint16_t* w, std::int64_t w_stride, std::int64_t rows,
                        const float* x, std::int64_t x_stride, std::int32_t count, std::int64_t n,
                        float* out, std::int64_t out_stride) {
  tiles::linear<Avx512>(w, w_stride, rows, x, x_stride, count, n, out, out_stride, rows);
}

void linear_bf16_ahead_avx512(const std::uint16_t* w, std::int64_t w_stride, std::int64_t rows,
                              std::int64_t fetch_rows, const float* x, std::int64_t x_stride,
                              std::int32_t count, std::int64_t n, float* out,
                              std::int64_t out_stride) {
  tiles::linear<Avx512>(w, w_stride, rows, x, x_stride, count, n, out, out_stride, fetch_rows);
}

void linear_bf16_packed_avx512(const std::uint16_t* w, std::int64_t height, std::int64_t begin,
                               std::int64_t end, const float* x, std::int64_t x_stride,
                               std::int32_t count, std::int64_t n, float* out,
                               std::int64_t out_stride) {
  if (count > Avx512::kStreamInputs) {
    // A prompt's inputs: the set's usual tiles, as its rows in order take them.
    tiles::by_packed<Avx512, std::uint16_t, Avx512::kRows, Avx512::kInputs>(
        w, height, begin, end, x, x_stride, count, n, out, out_stride);
    return;
  }
  tiles::by_packed<Avx512, std::uint16_t, tiles::kPackRows, Avx512::kStreamInputs>(
      w, height, begin, end, x, x_stride, count, n, out, out_stride);
}

void linear_f32_fetching_avx512(const float* w, std::int64_t w_stride, std::int64_t rows,
                                const float* x, std::int64_t x_stride, std::int32_t count,
                                std::int64_t n, float* out, std::int64_t out_stride,
                                FetchLines& lines) {
  tiles::linear_fetching<Avx512>(w, w_stride, rows, x, x_stride, count, n, out, out_stride, lines);
}

void accumulate_avx512(float* out, std::int64_t out_stride, std::int32_t outputs, const float* w,
                       std::int64_t w_stride, const float* rows, std::int64_t row_stride,
                       std::int64_t count, std::int64_t n) {
  tiles::accumulate<Avx512>(out, out_stride, outputs, w, w_stride, rows, row_stride, count, n);
}

}  // namespace vorn::backends::cpu::arch::x86
