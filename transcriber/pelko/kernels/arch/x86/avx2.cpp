// The x86 AVX2 backend. Bit-identical to the portable one: a weight group's 32 codes (never
// negative, so the unsigned side of vpmaddubsw, whose pair sums of at most 2 x 127 x 128
// fit 16 bits) times the 32 signed activation codes give eight 32-bit sums of four
// products; the two halves add up to the same four integer lanes per block, then one fused
// multiply-add per lane on four f32 lanes and (lane0 + lane1) + (lane2 + lane3).

#include "transcriber/pelko/kernels/arch/x86/avx2.hpp"

#if defined(__x86_64__)

#include <cpuid.h>
#include <immintrin.h>

#include "transcriber/pelko/kernels/fatal.hpp"

#define VORN_AVX2 __attribute__((target("avx2,fma")))

namespace vorn::kernels::arch {
namespace {

VORN_AVX2 inline __m256i weight_group(quant::QuantFormat f, const std::uint8_t* bytes) {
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
VORN_AVX2 inline float lane_sum(__m128 v) {
  const __m128 pairs = _mm_hadd_ps(v, v);
  return _mm_cvtss_f32(_mm_add_ss(pairs, _mm_movehdup_ps(pairs)));
}

template <int H>
VORN_AVX2 void tile_rows(const TileArgs& a, Tile& out) {
  const std::uint64_t block = quant::block_of(a.format);
  const std::uint64_t groups = block / 32;
  const std::uint64_t group_bytes = quant::group_bytes_of(a.format);
  const __m256i ones = _mm256_set1_epi16(1);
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
        sums[r][0] = _mm256_add_epi32(sums[r][0], _mm256_madd_epi16(_mm256_maddubs_epi16(w0, x), ones));
        sums[r][1] = _mm256_add_epi32(sums[r][1], _mm256_madd_epi16(_mm256_maddubs_epi16(w1, x), ones));
      }
    }
    for (int r = 0; r < H; ++r) {
      const __m128i correction = _mm_cvtsi32_si128(a.corrections[r * a.blocks + b]);
      const float xs = a.scales[r * a.blocks + b];
      for (int c = 0; c < 2; ++c) {
        const __m128i lanes = _mm_add_epi32(
            _mm_add_epi32(_mm256_castsi256_si128(sums[r][c]), _mm256_extracti128_si256(sums[r][c], 1)),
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

// The last len mod 4 products added one by one; -0.0 without any.
float tail(const float* a, const float* b, std::size_t from, std::size_t len) {
  if (from == len) return -0.0f;
  float t = a[from] * b[from];
  for (std::size_t i = from + 1; i < len; ++i) {
    const float p = a[i] * b[i];
    t = t + p;
  }
  return t;
}

VORN_AVX2 float dot(std::span<const float> a, std::span<const float> b) {
  if (a.size() != b.size()) fatal("dot product of equal lengths");
  const std::size_t body = a.size() / 4 * 4;
  __m128 lanes = _mm_setzero_ps();
  for (std::size_t g = 0; g < body; g += 4) {
    lanes = _mm_fmadd_ps(_mm_loadu_ps(a.data() + g), _mm_loadu_ps(b.data() + g), lanes);
  }
  const float t = tail(a.data(), b.data(), body, a.size());
  return t + lane_sum(lanes);
}

VORN_AVX2 std::array<float, 4> dot_many(std::span<const float> a,
                                        const std::array<std::span<const float>, 4>& b) {
  for (const auto& row : b) {
    if (row.size() != a.size()) fatal("dot products of equal lengths");
  }
  const std::size_t body = a.size() / 4 * 4;
  // Two sums share each 256-bit register: rows 0 and 1, rows 2 and 3.
  __m256 lanes01 = _mm256_setzero_ps(), lanes23 = _mm256_setzero_ps();
  for (std::size_t g = 0; g < body; g += 4) {
    const __m128 x = _mm_loadu_ps(a.data() + g);
    const __m256 xx = _mm256_set_m128(x, x);
    lanes01 = _mm256_fmadd_ps(
        xx, _mm256_set_m128(_mm_loadu_ps(b[1].data() + g), _mm_loadu_ps(b[0].data() + g)), lanes01);
    lanes23 = _mm256_fmadd_ps(
        xx, _mm256_set_m128(_mm_loadu_ps(b[3].data() + g), _mm_loadu_ps(b[2].data() + g)), lanes23);
  }
  const __m128 lanes[4] = {_mm256_castps256_ps128(lanes01), _mm256_extractf128_ps(lanes01, 1),
                           _mm256_castps256_ps128(lanes23), _mm256_extractf128_ps(lanes23, 1)};
  std::array<float, 4> out{};
  for (int j = 0; j < 4; ++j) out[j] = lane_sum(lanes[j]) + tail(a.data(), b[j].data(), body, a.size());
  return out;
}

}  // namespace

bool avx2_runs() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  const bool fma = ecx & (1u << 12), osxsave = ecx & (1u << 27), avx = ecx & (1u << 28);
  if (!fma || !osxsave || !avx) return false;
  // The system must save the xmm and ymm state.
  unsigned xcr0_low = 0, xcr0_high = 0;
  __asm__("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
  if ((xcr0_low & 6u) != 6u) return false;
  if (__get_cpuid_max(0, nullptr) < 7) return false;
  __cpuid_count(7, 0, eax, ebx, ecx, edx);
  return ebx & (1u << 5);
}

const Backend& avx2() {
  static const Backend kAvx2{"avx2", tile, dot, dot_many};
  return kAvx2;
}

}  // namespace vorn::kernels::arch

#else

namespace vorn::kernels::arch {

bool avx2_runs() {
  return false;
}

const Backend& avx2() {
  return portable();
}

}  // namespace vorn::kernels::arch

#endif
