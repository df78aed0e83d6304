// The packed integer products with AVX2 (the build's baseline): unsigned codes times signed
// activations with `vpmaddubsw`, pairs widened and added with `vpmaddwd`. The 16-bit pair sums
// cannot saturate: codes are below 64 (or |w| ≤ 128 for int8) and activations within ±127.
#include "engine/backends/cpu/arch/neon/x86/integer.hpp"
#include "engine/backends/cpu/arch/neon/x86/integer_tiles.hpp"

namespace vorn::backends::cpu::neon::x86 {
namespace {

struct Avx2 {
  // Two weight rows keep 8 accumulators beside the weight vectors in 16 registers.
  static constexpr int kRows = 2;
  static __m256i step(__m256i acc, __m256i u, __m256i s) {
    const __m256i pairs = _mm256_maddubs_epi16(u, s);
    return _mm256_add_epi32(acc, _mm256_madd_epi16(pairs, _mm256_set1_epi16(1)));
  }
};

// Codes of 32 consecutive elements in natural order from their four vectors of 8 int32 (each
// within ±127, so the saturating packs keep them exactly).
__m256i narrow32(const __m256i q[4]) {
  const __m256i words = _mm256_packs_epi32(q[0], q[1]);
  const __m256i words2 = _mm256_packs_epi32(q[2], q[3]);
  // The packs interleave the 128-bit lanes: groups of 4 codes come out as q0a q1a q2a q3a q0b
  // q1b q2b q3b.
  return _mm256_permutevar8x32_epi32(_mm256_packs_epi16(words, words2),
                                     _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

}  // namespace

float block_peak_avx2(const float* x, bool& finite) {
  const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  const __m256 limit = _mm256_set1_ps(3.40282347e+38F);
  __m256 peak = _mm256_setzero_ps();
  __m256 ok = _mm256_castsi256_ps(_mm256_set1_epi32(-1));
  for (int i = 0; i < kBlock; i += 8) {
    const __m256 a = _mm256_and_ps(_mm256_loadu_ps(x + i), magnitude);
    peak = _mm256_max_ps(peak, a);
    ok = _mm256_and_ps(ok, _mm256_cmp_ps(a, limit, _CMP_LE_OQ));  // false for NaN and infinities
  }
  finite = _mm256_movemask_ps(ok) == 0xff;
  __m128 h = _mm_max_ps(_mm256_castps256_ps128(peak), _mm256_extractf128_ps(peak, 1));
  h = _mm_max_ps(h, _mm_movehl_ps(h, h));
  h = _mm_max_ss(h, _mm_movehdup_ps(h));
  return _mm_cvtss_f32(h);
}

std::int32_t quantize_block_avx2(const float* x, float scale, float inv, BlockOrder order,
                                 std::int8_t* dst, float* residual) {
  const __m256 vinv = _mm256_set1_ps(inv);
  const __m256 vscale = _mm256_set1_ps(scale);
  __m256i total = _mm256_setzero_si256();
  __m256i codes[4];  // 32 natural-order codes each
  for (int run = 0; run < 4; ++run) {
    __m256i q[4];
    for (int i = 0; i < 4; ++i) {
      const int at = 32 * run + 8 * i;
      const __m256 xv = _mm256_loadu_ps(x + at);
      // Rounded in one step of its own, so the conversion does not depend on the rounding mode.
      const __m256 rounded =
          _mm256_round_ps(_mm256_mul_ps(xv, vinv), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
      q[i] = _mm256_cvttps_epi32(rounded);
      total = _mm256_add_epi32(total, q[i]);
      if (residual != nullptr) {
        _mm256_storeu_ps(residual + at, _mm256_fnmadd_ps(_mm256_cvtepi32_ps(q[i]), vscale, xv));
      }
    }
    codes[run] = narrow32(q);
  }
  switch (order) {
    case BlockOrder::Plain:
      for (int run = 0; run < 4; ++run)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 32 * run), codes[run]);
      break;
    case BlockOrder::EvenOdd: {
      // Per 16-byte lane: its 8 even codes, then its 8 odd ones; then the lanes' halves are
      // put together, 16 even codes before 16 odd ones.
      const __m256i split = _mm256_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15,
                                             0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
      for (int run = 0; run < 4; ++run) {
        const __m256i v = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(codes[run], split), 0xD8);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 32 * run), v);
      }
      break;
    }
    case BlockOrder::FourWay: {
      // Per 16-byte lane: its 4 codes of each class k mod 4 in turn; then the classes of the
      // four lanes of a run of 64 are brought together, 16 codes per class.
      const __m256i split = _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15,
                                             0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
      const __m256i pair = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
      for (int run = 0; run < 2; ++run) {
        const __m256i a =
            _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(codes[2 * run], split), pair);
        const __m256i b =
            _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(codes[2 * run + 1], split), pair);
        const __m256i low = _mm256_unpacklo_epi64(a, b);   // classes 0 and 2
        const __m256i high = _mm256_unpackhi_epi64(a, b);  // classes 1 and 3
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 64 * run),
                            _mm256_permute2x128_si256(low, high, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 64 * run + 32),
                            _mm256_permute2x128_si256(low, high, 0x31));
      }
      break;
    }
  }
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(total), _mm256_extracti128_si256(total, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
  return _mm_cvtsi128_si32(s);
}

void multiply_packed_avx2(const Weights& w, std::int64_t blocks, const Activations& in,
                          std::int64_t e, std::int32_t levels, float* out, std::int64_t out_stride,
                          std::int64_t r0, std::int64_t r1) {
  multiply_packed<Avx2>(w, blocks, in, e, levels, out, out_stride, r0, r1);
}

}  // namespace vorn::backends::cpu::neon::x86
