#pragma once
// Native x86 forms of the NEON backend's packed integer products, written once over a small
// traits type that supplies the 32-byte integer dot step: `vpmaddubsw` + `vpmaddwd` on AVX2,
// `vpdpbusd` with AVX-512 VNNI. Included only by the files built for those instruction sets; it
// uses no standard headers, so no library code is built with wider instructions than the
// baseline.
//
// Each block's dot products are exact integer sums, so any grouping gives the same totals; the
// float steps after them (the scale product, one fused multiply-add per block in ascending block
// order, the second level added after the first is stored) are those of the NEON kernel, so the
// results are bit-identical to it.

#include <immintrin.h>

#include <cstdint>

#include "engine/backends/cpu/arch/neon/kernels.hpp"

namespace vorn::backends::cpu::neon::x86 {

// Byte-shuffle masks that gather bytes 3i + phase (i = 0 .. 15) of a 48-byte run from its three
// 16-byte parts; -1 clears a byte.
struct Gather3 {
  alignas(32) std::int8_t mask[3][3][32];
  constexpr Gather3() : mask{} {
    for (int phase = 0; phase < 3; ++phase) {
      for (int part = 0; part < 3; ++part) {
        for (int lane = 0; lane < 2; ++lane) {
          for (int i = 0; i < 16; ++i) {
            const int byte = 3 * i + phase;
            mask[phase][part][16 * lane + i] = byte / 16 == part
                                                   ? static_cast<std::int8_t>(byte % 16)
                                                   : static_cast<std::int8_t>(-1);
          }
        }
      }
    }
  }
};
inline constexpr Gather3 kGather3{};

inline __m256i load2(const void* high, const void* low) {
  return _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadu_si128(static_cast<const __m128i*>(low))),
      _mm_loadu_si128(static_cast<const __m128i*>(high)), 1);
}

// One encoding's unpacking of a 128-element block into four 32-byte vectors, and where the
// activation bytes that meet vector v lie (relative to the block).
template <Encoding E>
struct Unpack;

template <>
struct Unpack<Encoding::Int8> {
  static constexpr int kBlockBytes = 128;
  static void load(const std::uint8_t* p, __m256i v[4]) {
    for (int q = 0; q < 4; ++q)
      v[q] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * q));
  }
  static __m256i activations(const std::int8_t* block, int q) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 32 * q));
  }
};

template <>
struct Unpack<Encoding::Int4> {
  static constexpr int kBlockBytes = 64;
  static void load(const std::uint8_t* p, __m256i v[4]) {
    const __m256i low4 = _mm256_set1_epi8(0x0F);
    for (int h = 0; h < 2; ++h) {
      const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * h));
      const __m256i even = _mm256_and_si256(b, low4);
      const __m256i odd = _mm256_and_si256(_mm256_srli_epi16(b, 4), low4);
      // Each 16-byte run holds 32 elements: its 16 even ones, then its 16 odd ones.
      v[2 * h] = _mm256_permute2x128_si256(even, odd, 0x20);
      v[2 * h + 1] = _mm256_permute2x128_si256(even, odd, 0x31);
    }
  }
  static __m256i activations(const std::int8_t* block, int q) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 32 * q));
  }
};

template <>
struct Unpack<Encoding::Int6> {
  static constexpr int kBlockBytes = 96;
  // Both 48-byte runs of a block at once, one per 16-byte lane: vector q holds element group q of
  // run 0 in its low lane and of run 1 in its high lane.
  static void load(const std::uint8_t* p, __m256i v[4]) {
    __m256i part[3];
    for (int i = 0; i < 3; ++i) part[i] = load2(p + 48 + 16 * i, p + 16 * i);
    __m256i b[3];
    for (int phase = 0; phase < 3; ++phase) {
      __m256i g = _mm256_setzero_si256();
      for (int i = 0; i < 3; ++i) {
        const __m256i m =
            _mm256_load_si256(reinterpret_cast<const __m256i*>(kGather3.mask[phase][i]));
        g = _mm256_or_si256(g, _mm256_shuffle_epi8(part[i], m));
      }
      b[phase] = g;
    }
    const __m256i m2 = _mm256_set1_epi8(0x03), m4 = _mm256_set1_epi8(0x0F),
                  m6 = _mm256_set1_epi8(0x3F);
    v[0] = _mm256_and_si256(b[0], m6);
    v[1] = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(b[0], 6), m2),
                           _mm256_slli_epi16(_mm256_and_si256(b[1], m4), 2));
    v[2] = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(b[1], 4), m4),
                           _mm256_slli_epi16(_mm256_and_si256(b[2], m2), 4));
    v[3] = _mm256_and_si256(_mm256_srli_epi16(b[2], 2), m6);
  }
  static __m256i activations(const std::int8_t* block, int q) {
    return load2(block + 64 + 16 * q, block + 16 * q);
  }
};

// For the decoding tiles, two quantized rows side by side in one 64-bit value (row 0 in the low
// half): lo × sum of each, the same exact integers a per-lane product gives, and their scales.
inline std::int64_t lo_sum_pair(std::int32_t lo, const std::int32_t* sums) {
  return static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(static_cast<std::uint32_t>(lo * sums[1])) << 32) |
      static_cast<std::uint32_t>(lo * sums[0]));
}
inline std::int64_t scale_pair(const float* scales) {
  std::int64_t pair;
  __builtin_memcpy(&pair, scales, 8);
  return pair;
}

// The decoding tiles of rows r0 .. r1 - 1, kRun at a time and then one at a time:
// run.template operator()<R>(tile) for each. An empty range reads nothing: its tile would clamp
// rows to r0, which may be past the end.
template <std::int64_t kTileRows, int kRun, typename Run>
void for_each_tile_run(std::int64_t r0, std::int64_t r1, Run run) {
  if (r0 >= r1) return;
  const std::int64_t end = (r1 + kTileRows - 1) / kTileRows;
  std::int64_t tile = r0 / kTileRows;
  for (; end - tile >= kRun; tile += kRun) run.template operator()<kRun>(tile);
  for (; tile < end; ++tile) run.template operator()<1>(tile);
}

// A decoding tile's result for output `row` from quantized row c: level 0 sets it, later
// levels add to it.
inline void put_level(float* out, std::int64_t out_stride, std::int32_t levels, int c,
                      std::int64_t row, float value) {
  float* o = out + (c / levels) * out_stride + row;
  if (c % levels == 0) {
    *o = value;
  } else {
    *o += value;
  }
}

inline float widen_bf16(const std::uint16_t* scales, std::int64_t index) {
  std::uint16_t bits;
  __builtin_memcpy(&bits, reinterpret_cast<const unsigned char*>(scales) + 2 * index, 2);
  const std::uint32_t wide = static_cast<std::uint32_t>(bits) << 16;
  float value;
  __builtin_memcpy(&value, &wide, sizeof value);
  return value;
}

inline std::int32_t total(__m256i v) {
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
  return _mm_cvtsi128_si32(s);
}

// The totals of four vectors of 8 int32: lane l (0 .. 3) of the result holds the sum of v[l],
// and of eight vectors as two halves (lanes 0 .. 3 from v[0 .. 3], 4 .. 7 from v[4 .. 7]).
// Integer sums are exact, so this grouping gives the same totals as one vector at a time.
inline __m256i four_totals(const __m256i* v) {
  const __m256i h01 = _mm256_hadd_epi32(v[0], v[1]);
  const __m256i h23 = _mm256_hadd_epi32(v[2], v[3]);
  return _mm256_hadd_epi32(h01, h23);  // per 128-bit half: the half-sums of v[0 .. 3]
}

inline __m128i totals4(const __m256i* v) {
  const __m256i g = four_totals(v);
  return _mm_add_epi32(_mm256_castsi256_si128(g), _mm256_extracti128_si256(g, 1));
}

inline __m256i totals8(const __m256i* v) {
  const __m256i g0 = four_totals(v);
  const __m256i g1 = four_totals(v + 4);
  return _mm256_add_epi32(_mm256_permute2x128_si256(g0, g1, 0x20),
                          _mm256_permute2x128_si256(g0, g1, 0x31));
}

// A read of the cache line at p, asked for ahead of its use. Written as an instruction of its own:
// g++ drops `_mm_prefetch` from a loop that has no other effect.
inline void prefetch(const void* p) {
  asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(p)));
}

// A tile reads its rows' blocks side by side, lines a row apart: a pattern the hardware
// prefetchers follow poorly, so that a decoding step would read well below the memory's rate.
// Instead each block step of a tile asks for the next tile's bytes in address order, its share of
// them (one block's worth per row), so that the next tile arrives while this one is multiplied.
// Nothing at or past byte `stop` of the codes (the end of the range's rows) is asked for.
// `kUnrolled`: the fetches of a whole share as one straight run where it lies before `stop`.
template <int R, int kBlockBytes, bool kUnrolled = true>
inline void fetch_next_tile(const Weights& w, std::int64_t blocks, std::int64_t next,
                            std::int64_t j, std::int64_t stop) {
  constexpr std::int64_t kShare = R * kBlockBytes;
  const std::int64_t from = next * w.row_bytes + j * kShare;
  if (kUnrolled && from + kShare <= stop) {
    // The usual case, unrolled: a counted loop costs three instructions a line beside the fetch.
#pragma GCC unroll 32
    for (std::int64_t at = 0; at < kShare; at += 64) prefetch(w.codes + from + at);
  } else {
    const std::int64_t to = from + kShare < stop ? from + kShare : stop;
    for (std::int64_t at = from; at < to; at += 64) prefetch(w.codes + at);
  }
  if (j == 0 && from < stop) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(w.scales + next * blocks);
    for (std::int64_t b = 0; b < 2 * R * blocks; b += 64) prefetch(s + b);
  }
}

// R weight rows from r against the C quantized rows from a; `stop` is the byte of the codes where
// the range's rows end.
template <class Dot, Encoding E, int R, int C>
void tile(const Weights& w, std::int64_t blocks, const Activations& in, std::int64_t a,
          std::int32_t levels, float* out, std::int64_t out_stride, std::int64_t r,
          std::int64_t stop) {
  using U = Unpack<E>;
  const std::int64_t k = blocks * kBlock;
  float result[R][C];
#pragma GCC unroll 4
  for (int i = 0; i < R; ++i) {
#pragma GCC unroll 4
    for (int c = 0; c < C; ++c) result[i][c] = 0.0F;
  }
  for (std::int64_t j = 0; j < blocks; ++j) {
    if (a == 0) fetch_next_tile<R, U::kBlockBytes>(w, blocks, r + R, j, stop);
    __m256i acc[R][C];
#pragma GCC unroll 4
    for (int i = 0; i < R; ++i) {
#pragma GCC unroll 4
      for (int c = 0; c < C; ++c) acc[i][c] = _mm256_setzero_si256();
    }
    __m256i wv[R][4];
#pragma GCC unroll 4
    for (int i = 0; i < R; ++i)
      U::load(w.codes + (r + i) * w.row_bytes + j * U::kBlockBytes, wv[i]);
#pragma GCC unroll 4
    for (int q = 0; q < 4; ++q) {
#pragma GCC unroll 4
      for (int c = 0; c < C; ++c) {
        const __m256i av = U::activations(in.codes + (a + c) * k + j * kBlock, q);
#pragma GCC unroll 4
        for (int i = 0; i < R; ++i) {
          if constexpr (E == Encoding::Int8) {
            // Signed weights: |w| against the activations carrying w's sign.
            acc[i][c] =
                Dot::step(acc[i][c], _mm256_abs_epi8(wv[i][q]), _mm256_sign_epi8(av, wv[i][q]));
          } else {
            acc[i][c] = Dot::step(acc[i][c], wv[i][q], av);
          }
        }
      }
    }
    if constexpr (R * C % 8 == 0 || R * C == 4) {
      // All R × C outputs of the block side by side (output i × C + c in lane i × C + c): the
      // same integer totals and the same float steps per lane as one output at a time below.
      constexpr int kN = R * C;
      alignas(32) std::int32_t sums[kN];
      alignas(32) float scale_in[kN];
      alignas(32) float scale_w[kN];
      alignas(32) float sums_so_far[kN];
#pragma GCC unroll 16
      for (int i = 0; i < R; ++i) {
        const float weight_scale = widen_bf16(w.scales, (r + i) * blocks + j);
#pragma GCC unroll 8
        for (int c = 0; c < C; ++c) {
          sums[i * C + c] = in.sums[j * in.f + a + c];
          scale_in[i * C + c] = in.scales[j * in.f + a + c];
          scale_w[i * C + c] = weight_scale;
          sums_so_far[i * C + c] = result[i][c];
        }
      }
      if constexpr (kN % 8 == 0) {
#pragma GCC unroll 2
        for (int h = 0; h < kN; h += 8) {
          __m256i total8 = totals8(&acc[0][0] + h);
          if constexpr (E != Encoding::Int8) {
            total8 = _mm256_add_epi32(
                total8, _mm256_mullo_epi32(
                            _mm256_set1_epi32(w.lo),
                            _mm256_load_si256(reinterpret_cast<const __m256i*>(sums + h))));
          }
          const __m256 pair =
              _mm256_mul_ps(_mm256_load_ps(scale_in + h), _mm256_load_ps(scale_w + h));
          _mm256_store_ps(sums_so_far + h, _mm256_fmadd_ps(_mm256_cvtepi32_ps(total8), pair,
                                                           _mm256_load_ps(sums_so_far + h)));
        }
      } else {
        __m128i total4 = totals4(&acc[0][0]);
        if constexpr (E != Encoding::Int8) {
          total4 = _mm_add_epi32(
              total4, _mm_mullo_epi32(_mm_set1_epi32(w.lo),
                                      _mm_load_si128(reinterpret_cast<const __m128i*>(sums))));
        }
        const __m128 pair = _mm_mul_ps(_mm_load_ps(scale_in), _mm_load_ps(scale_w));
        _mm_store_ps(sums_so_far,
                     _mm_fmadd_ps(_mm_cvtepi32_ps(total4), pair, _mm_load_ps(sums_so_far)));
      }
#pragma GCC unroll 8
      for (int i = 0; i < R; ++i) {
#pragma GCC unroll 8
        for (int c = 0; c < C; ++c) result[i][c] = sums_so_far[i * C + c];
      }
    } else {
#pragma GCC unroll 4
      for (int i = 0; i < R; ++i) {
        const float weight_scale = widen_bf16(w.scales, (r + i) * blocks + j);
#pragma GCC unroll 4
        for (int c = 0; c < C; ++c) {
          std::int32_t d = total(acc[i][c]);
          if constexpr (E != Encoding::Int8) d += w.lo * in.sums[j * in.f + a + c];
          const float pair = in.scales[j * in.f + a + c] * weight_scale;
          result[i][c] = __builtin_fmaf(static_cast<float>(d), pair, result[i][c]);
        }
      }
    }
  }
  for (int i = 0; i < R; ++i) {
    for (int c = 0; c < C; ++c) {
      const std::int64_t t = (a + c) / levels;
      float* o = out + t * out_stride + r + i;
      if ((a + c) % levels == 0) {
        *o = result[i][c];
      } else {
        *o += result[i][c];
      }
    }
  }
}

template <class Dot, Encoding E, int R>
void tile_group(const Weights& w, std::int64_t blocks, const Activations& in, std::int64_t a,
                std::int64_t width, std::int32_t levels, float* out, std::int64_t out_stride,
                std::int64_t r, std::int64_t stop) {
  switch (width) {
    case 1:
      tile<Dot, E, R, 1>(w, blocks, in, a, levels, out, out_stride, r, stop);
      return;
    case 2:
      tile<Dot, E, R, 2>(w, blocks, in, a, levels, out, out_stride, r, stop);
      return;
    case 3:
      tile<Dot, E, R, 3>(w, blocks, in, a, levels, out, out_stride, r, stop);
      return;
    default:
      tile<Dot, E, R, 4>(w, blocks, in, a, levels, out, out_stride, r, stop);
      return;
  }
}

template <class Dot, Encoding E>
void multiply(const Weights& w, std::int64_t blocks, const Activations& in, std::int64_t e,
              std::int32_t levels, float* out, std::int64_t out_stride, std::int64_t r0,
              std::int64_t r1) {
  constexpr int kRows = Dot::kRows;
  const std::int64_t stop = r1 * w.row_bytes;
  for (std::int64_t r = r0; r < r1;) {
    const bool full = r1 - r >= kRows;
    for (std::int64_t a = 0; a < e; a += 4) {
      const std::int64_t width = e - a < 4 ? e - a : 4;
      if (full) {
        tile_group<Dot, E, kRows>(w, blocks, in, a, width, levels, out, out_stride, r, stop);
      } else {
        tile_group<Dot, E, 1>(w, blocks, in, a, width, levels, out, out_stride, r, stop);
      }
    }
    r += full ? kRows : 1;
  }
}

template <class Dot>
void multiply_packed(const Weights& w, std::int64_t blocks, const Activations& in, std::int64_t e,
                     std::int32_t levels, float* out, std::int64_t out_stride, std::int64_t r0,
                     std::int64_t r1) {
  switch (w.encoding) {
    case Encoding::Int4:
      multiply<Dot, Encoding::Int4>(w, blocks, in, e, levels, out, out_stride, r0, r1);
      return;
    case Encoding::Int6:
      multiply<Dot, Encoding::Int6>(w, blocks, in, e, levels, out, out_stride, r0, r1);
      return;
    case Encoding::Int8:
      multiply<Dot, Encoding::Int8>(w, blocks, in, e, levels, out, out_stride, r0, r1);
      return;
  }
}

}  // namespace vorn::backends::cpu::neon::x86
