// The x86 AVX-512 VNNI backend: the AVX2 backend with vpdpbusd, which sums four products of
// unsigned weight codes and signed activation codes into each 32-bit element in one step
// (on 256-bit registers, AVX-512VL). The same eight sums per group, so the same four
// integer lanes per block; the f32 dot products are the AVX2 ones.

#include "transcriber/pelko/kernels/arch/x86/avx2.hpp"

#if defined(__x86_64__)

#include <cpuid.h>
#include <immintrin.h>

#include "transcriber/pelko/kernels/fatal.hpp"

#define VORN_VNNI __attribute__((target("avx2,fma,avx512f,avx512vl,avx512bw,avx512vnni")))

namespace vorn::kernels::arch {
namespace {

VORN_VNNI inline __m256i weight_group(quant::QuantFormat f, const std::uint8_t* bytes) {
  switch (f) {
    case quant::QuantFormat::Q7b32:
      return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes));
    case quant::QuantFormat::Q4b32: {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
      const __m128i low = _mm_set1_epi8(0x0F);
      return _mm256_set_m128i(_mm_and_si128(_mm_srli_epi16(v, 4), low), _mm_and_si128(v, low));
    }
    case quant::QuantFormat::T2b128: {
      std::uint64_t word;
      __builtin_memcpy(&word, bytes, 8);
      const __m256i v = _mm256_set1_epi64x(static_cast<long long>(word));
      const __m256i shifted = _mm256_srlv_epi64(v, _mm256_set_epi64x(6, 4, 2, 0));
      return _mm256_and_si256(shifted, _mm256_set1_epi8(3));
    }
  }
  return _mm256_setzero_si256();
}

// (lane0 + lane1) + (lane2 + lane3)
VORN_VNNI inline float lane_sum(__m128 v) {
  const __m128 pairs = _mm_hadd_ps(v, v);
  return _mm_cvtss_f32(_mm_add_ss(pairs, _mm_movehdup_ps(pairs)));
}

template <int H>
VORN_VNNI void tile_rows(const TileArgs& a, Tile& out) {
  const std::uint64_t block = quant::block_of(a.format);
  const std::uint64_t groups = block / 32;
  const std::uint64_t group_bytes = quant::group_bytes_of(a.format);
  __m128 acc[H][2];
  for (int r = 0; r < H; ++r) acc[r][0] = acc[r][1] = _mm_setzero_ps();
  for (std::uint64_t b = 0; b < a.blocks; ++b) {
    __m256i sums[H][2];
    for (int r = 0; r < H; ++r) sums[r][0] = sums[r][1] = _mm256_setzero_si256();
    for (std::uint64_t g = 0; g < groups; ++g) {
      const std::uint64_t at = (b * groups + g) * group_bytes;
      const __m256i w0 = weight_group(a.format, a.weight_codes[0] + at);
      const __m256i w1 = weight_group(a.format, a.weight_codes[1] + at);
      for (int r = 0; r < H; ++r) {
        const __m256i x = _mm256_loadu_si256(
            reinterpret_cast<const __m256i*>(a.codes + r * a.width + b * block + 32 * g));
        sums[r][0] = _mm256_dpbusd_epi32(sums[r][0], w0, x);
        sums[r][1] = _mm256_dpbusd_epi32(sums[r][1], w1, x);
      }
    }
    for (int r = 0; r < H; ++r) {
      const __m128i correction = _mm_cvtsi32_si128(a.corrections[r * a.blocks + b]);
      const float xs = a.scales[r * a.blocks + b];
      for (int c = 0; c < 2; ++c) {
        const __m128i lanes =
            _mm_add_epi32(_mm_add_epi32(_mm256_castsi256_si128(sums[r][c]),
                                        _mm256_extracti128_si256(sums[r][c], 1)),
                          correction);
        const float s = a.weight_scales[c][b] * xs;
        acc[r][c] = _mm_fmadd_ps(_mm_cvtepi32_ps(lanes), _mm_set1_ps(s), acc[r][c]);
      }
    }
  }
  for (int r = 0; r < H; ++r) {
    out[r][0] = lane_sum(acc[r][0]);
    out[r][1] = lane_sum(acc[r][1]);
  }
}

void tile(const TileArgs& a, Tile& out) {
  switch (a.rows) {
    case 1:
      return tile_rows<1>(a, out);
    case 2:
      return tile_rows<2>(a, out);
    case 3:
      return tile_rows<3>(a, out);
    case 4:
      return tile_rows<4>(a, out);
    case 5:
      return tile_rows<5>(a, out);
    case 6:
      return tile_rows<6>(a, out);
    default:
      fatal("internal error: entered unreachable code: a backend's TILE is at most 6");
  }
}

}  // namespace

bool vnni_runs() {
  if (!avx2_runs()) return false;
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  __cpuid_count(7, 0, eax, ebx, ecx, edx);
  const bool f = ebx & (1u << 16), bw = ebx & (1u << 30), vl = ebx & (1u << 31);
  const bool vnni = ecx & (1u << 11);
  if (!f || !bw || !vl || !vnni) return false;
  // The system must save the opmask and the upper zmm state as well.
  unsigned xcr0_low = 0, xcr0_high = 0;
  __asm__("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
  return (xcr0_low & 0xE6u) == 0xE6u;
}

const Backend& vnni() {
  static const Backend kVnni{"avx512vnni", tile, avx2().dot_f32, avx2().dot_f32_many};
  return kVnni;
}

}  // namespace vorn::kernels::arch

#else

namespace vorn::kernels::arch {

bool vnni_runs() {
  return false;
}

const Backend& vnni() {
  return portable();
}

}  // namespace vorn::kernels::arch

#endif
