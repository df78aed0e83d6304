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

// ---- int4 tiles of a decoding step -----------------------------------------------------------

// Four int4 rows read in place, block after block: a vector holds the same 16 bytes of a block
// of two rows, so that one 16-byte activation vector in both lanes meets both and every 32-bit
// lane of a dot product stays within one row.
constexpr std::int64_t kTileRows = 4;

// The bf16 scales of a tile's four rows for 8 blocks from `first`, loaded once for all of them:
// `four[b]` holds the scales of block first + b, row i's in 16-bit element i. Blocks at or past
// `blocks` are not read.
struct TileScales {
  alignas(16) std::uint64_t four[8];

  void load(const std::uint16_t* const* rows, std::int64_t first, std::int64_t blocks) {
    const std::int64_t left = blocks - first;
    __m128i r[4];
    for (int i = 0; i < 4; ++i) {
      if (left >= 8) {
        r[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[i] + first));
      } else {
        alignas(16) std::uint16_t part[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        __builtin_memcpy(part, rows[i] + first, static_cast<unsigned long>(2 * left));
        r[i] = _mm_load_si128(reinterpret_cast<const __m128i*>(part));
      }
    }
    // A 4 × 8 transpose of 16-bit elements: block after block, its four rows side by side.
    const __m128i t0 = _mm_unpacklo_epi16(r[0], r[1]), t1 = _mm_unpackhi_epi16(r[0], r[1]);
    const __m128i t2 = _mm_unpacklo_epi16(r[2], r[3]), t3 = _mm_unpackhi_epi16(r[2], r[3]);
    auto* q = reinterpret_cast<__m128i*>(four);
    _mm_store_si128(q, _mm_unpacklo_epi32(t0, t2));
    _mm_store_si128(q + 1, _mm_unpackhi_epi32(t0, t2));
    _mm_store_si128(q + 2, _mm_unpacklo_epi32(t1, t3));
    _mm_store_si128(q + 3, _mm_unpackhi_epi32(t1, t3));
  }
};

// The bf16 scales of one block of the group's tiles (their four scales each in the 64-bit halves
// of `tiles`: tile 0 low, tile 1 high) as floats, in the lanes of four_totals over their
// accumulators (accumulator m of the group: tile m / 2C, half h = (m / C) mod 2 of its rows,
// quantized row m mod C): lane 4L + m holds the scale of row 2h + L of its tile.
template <int C>
inline __m256 tile_row_scales(__m128i tiles) {
  // Element 4t + i: the scale of row i of tile t, in the upper half of its lane.
  const __m256i scales = _mm256_slli_epi32(_mm256_cvtepu16_epi32(tiles), 16);
  auto element = [](int lane) {
    const int l = lane / 4, m = lane % 4;
    return 4 * (m / (2 * C)) + 2 * ((m / C) % 2) + l;
  };
  const __m256i index = _mm256_setr_epi32(element(0), element(1), element(2), element(3),
                                          element(4), element(5), element(6), element(7));
  return _mm256_castsi256_ps(_mm256_permutevar8x32_epi32(scales, index));
}

// T tiles of four int4 rows from `tile` against the C (1 or 2) quantized rows of a decoding
// step, writing only rows r0 .. r1 - 1 (rows of a tile outside them read row r0 or r1 - 1
// again). Two 16-byte loads make a vector of 16 bytes of two rows, against one
// 16-byte activation vector in both lanes. The pair sums of a whole block add up in 16 bits
// before they are widened once: a pair sum is at most 2 × 15 × 127, eight of them 30480.
template <int T, int C>
void tiled_run(const Weights& w, std::int64_t blocks, const Activations& in, std::int32_t levels,
               float* out, std::int64_t out_stride, std::int64_t tile, std::int64_t r0,
               std::int64_t r1, std::int64_t stop) {
  constexpr int kAcc = T * 2 * C;
  constexpr int kGroups = (kAcc + 3) / 4;
  constexpr int kTilesPerGroup = 2 / C;
  const std::int64_t k = blocks * kBlock;
  const __m256i low4 = _mm256_set1_epi8(0x0F);
  const __m256i ones = _mm256_set1_epi16(1);
  const std::uint8_t* codes[T * kTileRows];
  const std::uint16_t* scale_rows[T * kTileRows];
  for (int n = 0; n < T * kTileRows; ++n) {
    std::int64_t row = tile * kTileRows + n;
    row = row < r0 ? r0 : row >= r1 ? r1 - 1 : row;
    codes[n] = w.codes + row * w.row_bytes;
    scale_rows[n] = w.scales + row * blocks;
  }
  TileScales tile_scales[T];
  __m256 result[kGroups];
#pragma GCC unroll 2
  for (int g = 0; g < kGroups; ++g) result[g] = _mm256_setzero_ps();
  for (std::int64_t j = 0; j < blocks; ++j) {
    fetch_next_tile<T * kTileRows, 64>(w, blocks, (tile + T) * kTileRows, j, stop);
    __m256i pairs[4 * kGroups];
#pragma GCC unroll 8
    for (int n = 0; n < 4 * kGroups; ++n) pairs[n] = _mm256_setzero_si256();
#pragma GCC unroll 4
    for (int v = 0; v < 4; ++v) {
      __m256i act[C][2];
#pragma GCC unroll 2
      for (int c = 0; c < C; ++c) {
        const std::int8_t* run = in.codes + c * k + j * kBlock + 32 * v;
        act[c][0] =
            _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(run)));
        act[c][1] = _mm256_broadcastsi128_si256(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(run + 16)));
      }
#pragma GCC unroll 2
      for (int t = 0; t < T; ++t) {
#pragma GCC unroll 2
        for (int h = 0; h < 2; ++h) {
          const std::int64_t at = j * 64 + 16 * v;
          const __m256i b = _mm256_inserti128_si256(
              _mm256_castsi128_si256(
                  _mm_loadu_si128(reinterpret_cast<const __m128i*>(codes[4 * t + 2 * h] + at))),
              _mm_loadu_si128(reinterpret_cast<const __m128i*>(codes[4 * t + 2 * h + 1] + at)), 1);
          const __m256i even = _mm256_and_si256(b, low4);
          const __m256i odd = _mm256_and_si256(_mm256_srli_epi16(b, 4), low4);
#pragma GCC unroll 2
          for (int c = 0; c < C; ++c) {
            __m256i& p = pairs[(t * 2 + h) * C + c];
            p = _mm256_add_epi16(p, _mm256_add_epi16(_mm256_maddubs_epi16(even, act[c][0]),
                                                     _mm256_maddubs_epi16(odd, act[c][1])));
          }
        }
      }
    }
    // lo × sum is the same exact integer whether it is formed per lane or once here.
    const std::int32_t* sums = in.sums + j * in.f;
    const float* scales = in.scales + j * in.f;
    __m256i sum_lanes;
    __m256 scale_lanes;
    if constexpr (C == 2) {
      sum_lanes = _mm256_set1_epi64x(lo_sum_pair(w.lo, sums));
      scale_lanes = _mm256_castsi256_ps(_mm256_set1_epi64x(scale_pair(scales)));
    } else {
      sum_lanes = _mm256_set1_epi32(w.lo * sums[0]);
      scale_lanes = _mm256_set1_ps(scales[0]);
    }
    // The rows' scales come in once per 8 blocks, not one 16-bit load per row and block.
    const int in_chunk = static_cast<int>(j % 8);
    if (in_chunk == 0) {
#pragma GCC unroll 2
      for (int t = 0; t < T; ++t) tile_scales[t].load(scale_rows + t * kTileRows, j, blocks);
    }
#pragma GCC unroll 2
    for (int g = 0; g < kGroups; ++g) {
      // A group's second tile, when it has none, repeats its first (lanes never written out).
      const int first = g * kTilesPerGroup;
      const int second = first + 1 < T ? first + 1 : first;
      const __m256 row_scales = tile_row_scales<C>(
          kTilesPerGroup == 1
              ? _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&tile_scales[first].four[in_chunk]))
              : _mm_set_epi64x(static_cast<long long>(tile_scales[second].four[in_chunk]),
                               static_cast<long long>(tile_scales[first].four[in_chunk])));
      __m256i wide[4];
#pragma GCC unroll 4
      for (int m = 0; m < 4; ++m) wide[m] = _mm256_madd_epi16(pairs[4 * g + m], ones);
      __m256i d = four_totals(wide);
      d = _mm256_add_epi32(d, sum_lanes);
      const __m256 pair = _mm256_mul_ps(scale_lanes, row_scales);
      result[g] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(d), pair, result[g]);
    }
  }
  alignas(32) float lanes[kGroups][8];
#pragma GCC unroll 2
  for (int g = 0; g < kGroups; ++g) _mm256_store_ps(lanes[g], result[g]);
  for (int n = 0; n < kAcc; ++n) {
    const int g = n / 4, m = n % 4, t = n / (2 * C), h = (n / C) % 2, c = n % C;
    for (int l = 0; l < 2; ++l) {
      const std::int64_t row = (tile + t) * kTileRows + 2 * h + l;
      if (row < r0 || row >= r1) continue;
      put_level(out, out_stride, levels, c, row, lanes[g][4 * l + m]);
    }
  }
}

// Rows r1 .. fetch_to-1 may be fetched ahead (see multiply_packed).
template <int C>
void tiled_multiply(const Weights& w, std::int64_t blocks, const Activations& in,
                    std::int32_t levels, float* out, std::int64_t out_stride, std::int64_t r0,
                    std::int64_t r1, std::int64_t fetch_to) {
  const std::int64_t stop = (fetch_to > r1 ? fetch_to : r1) * w.row_bytes;
  // Two tiles (eight rows) a step, then one at a time.
  for_each_tile_run<kTileRows, 2>(r0, r1, [&]<int R>(std::int64_t tile) {
    tiled_run<R, C>(w, blocks, in, levels, out, out_stride, tile, r0, r1, stop);
  });
}

// ---- int4 lane tiles ----------------------------------------------------------------------------

// Rows r0 .. r1 - 1 of lane tile `tile` (see Weights::lane_rows) against the C (1 or 2) quantized
// rows from a: each 32-byte half of a 64-byte load holds four bytes of eight rows, a row to a
// 32-bit lane, against one broadcast group of four activation bytes, so the sums land in their
// rows' lanes. Pair sums of four loads add up in 16 bits before they are widened: a pair sum is
// at most 2 × 15 × 127, eight of them 30480. Exact integer sums and the same float steps per row
// as the row forms. The first quantized rows' pass fetches the next tile while it lies before
// `stop_tile`.
template <int C>
void lane_tile(const Weights& w, std::int64_t blocks, const Activations& in, std::int64_t a,
               std::int32_t levels, float* out, std::int64_t out_stride, std::int64_t tile,
               std::int64_t r0, std::int64_t r1, std::int64_t stop_tile) {
  constexpr std::int64_t kTileBlockBytes = kLaneRows * kBlock / 2;
  const std::int64_t k = blocks * kBlock;
  const std::uint8_t* codes = w.lane_codes + tile * blocks * kTileBlockBytes;
  const std::uint16_t* scales = w.lane_scales + tile * blocks * kLaneRows;
  const bool fetch = a == 0 && tile + 1 < stop_tile;
  const std::int64_t tile_bytes = blocks * kTileBlockBytes;
  if (fetch) {
    const auto* next = reinterpret_cast<const std::uint8_t*>(scales + blocks * kLaneRows);
    for (std::int64_t b = 0; b < 2 * kLaneRows * blocks; b += 64) prefetch(next + b);
  }
  const __m256i low4 = _mm256_set1_epi8(0x0F);
  const __m256i ones = _mm256_set1_epi16(1);
  __m256 result[C][2];
#pragma GCC unroll 2
  for (int c = 0; c < C; ++c) result[c][0] = result[c][1] = _mm256_setzero_ps();
  for (std::int64_t j = 0; j < blocks; ++j) {
    const std::uint8_t* block = codes + j * kTileBlockBytes;
    if (fetch) {
#pragma GCC unroll 16
      for (std::int64_t at = 0; at < kTileBlockBytes; at += 64) prefetch(block + tile_bytes + at);
    }
    __m256i acc[C][2];
#pragma GCC unroll 2
    for (int c = 0; c < C; ++c) acc[c][0] = acc[c][1] = _mm256_setzero_si256();
#pragma GCC unroll 4
    for (int q0 = 0; q0 < 16; q0 += 4) {
      __m256i pairs[C][2];
#pragma GCC unroll 2
      for (int c = 0; c < C; ++c) pairs[c][0] = pairs[c][1] = _mm256_setzero_si256();
#pragma GCC unroll 4
      for (int q = q0; q < q0 + 4; ++q) {
        __m256i even_acts[C], odd_acts[C];
#pragma GCC unroll 2
        for (int c = 0; c < C; ++c) {
          // Bytes 4q .. 4q + 3 of a row hold elements 8q .. 8q + 7: in the block's even-odd order
          // the even ones are four bytes of run q / 4, the odd ones the four 16 bytes after them.
          const std::int8_t* at = in.codes + (a + c) * k + j * kBlock + 32 * (q / 4) + 4 * (q % 4);
          std::int32_t even, odd;
          __builtin_memcpy(&even, at, 4);
          __builtin_memcpy(&odd, at + 16, 4);
          even_acts[c] = _mm256_set1_epi32(even);
          odd_acts[c] = _mm256_set1_epi32(odd);
        }
#pragma GCC unroll 2
        for (int h = 0; h < 2; ++h) {
          const __m256i b =
              _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 64 * q + 32 * h));
          const __m256i even = _mm256_and_si256(b, low4);
          const __m256i odd = _mm256_and_si256(_mm256_srli_epi16(b, 4), low4);
#pragma GCC unroll 2
          for (int c = 0; c < C; ++c) {
            pairs[c][h] = _mm256_add_epi16(
                pairs[c][h], _mm256_add_epi16(_mm256_maddubs_epi16(even, even_acts[c]),
                                              _mm256_maddubs_epi16(odd, odd_acts[c])));
          }
        }
      }
#pragma GCC unroll 2
      for (int c = 0; c < C; ++c) {
#pragma GCC unroll 2
        for (int h = 0; h < 2; ++h) {
          acc[c][h] = _mm256_add_epi32(acc[c][h], _mm256_madd_epi16(pairs[c][h], ones));
        }
      }
    }
#pragma GCC unroll 2
    for (int h = 0; h < 2; ++h) {
      const __m256 row_scales = _mm256_castsi256_ps(_mm256_slli_epi32(
          _mm256_cvtepu16_epi32(
              _mm_loadu_si128(reinterpret_cast<const __m128i*>(scales + j * kLaneRows + 8 * h))),
          16));
#pragma GCC unroll 2
      for (int c = 0; c < C; ++c) {
        const __m256i d =
            _mm256_add_epi32(acc[c][h], _mm256_set1_epi32(w.lo * in.sums[j * in.f + a + c]));
        const __m256 pair = _mm256_mul_ps(_mm256_set1_ps(in.scales[j * in.f + a + c]), row_scales);
        result[c][h] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(d), pair, result[c][h]);
      }
    }
  }
#pragma GCC unroll 2
  for (int c = 0; c < C; ++c) {
    alignas(32) float lanes[kLaneRows];
    _mm256_store_ps(lanes, result[c][0]);
    _mm256_store_ps(lanes + 8, result[c][1]);
    for (int i = 0; i < kLaneRows; ++i) {
      const std::int64_t row = tile * kLaneRows + i;
      if (row < r0 || row >= r1) continue;
      put_level(out, out_stride, levels, static_cast<int>(a + c), row, lanes[i]);
    }
  }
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
                                 std::int8_t* dst, float* residual, float* residual_peak) {
  const __m256 vinv = _mm256_set1_ps(inv);
  const __m256 vscale = _mm256_set1_ps(scale);
  const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  __m256 peak = _mm256_setzero_ps();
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
        const __m256 r = _mm256_fnmadd_ps(_mm256_cvtepi32_ps(q[i]), vscale, xv);
        _mm256_storeu_ps(residual + at, r);
        peak = _mm256_max_ps(peak, _mm256_and_ps(r, magnitude));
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
  if (residual != nullptr && residual_peak != nullptr) {
    __m128 h = _mm_max_ps(_mm256_castps256_ps128(peak), _mm256_extractf128_ps(peak, 1));
    h = _mm_max_ps(h, _mm_movehl_ps(h, h));
    h = _mm_max_ss(h, _mm_movehdup_ps(h));
    *residual_peak = _mm_cvtss_f32(h);
  }
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(total), _mm256_extracti128_si256(total, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
  return _mm_cvtsi128_si32(s);
}

void multiply_lanes_avx2(const Weights& w, std::int64_t blocks, const Activations& in,
                         std::int64_t e, std::int32_t levels, float* out, std::int64_t out_stride,
                         std::int64_t r0, std::int64_t r1, std::int64_t fetch_to) {
  const std::int64_t stop_tile = (fetch_to > r1 ? fetch_to : r1) / kLaneRows;
  for (std::int64_t tile = r0 / kLaneRows; tile * kLaneRows < r1; ++tile) {
    for (std::int64_t a = 0; a < e; a += 2) {
      if (e - a >= 2) {
        lane_tile<2>(w, blocks, in, a, levels, out, out_stride, tile, r0, r1, stop_tile);
      } else {
        lane_tile<1>(w, blocks, in, a, levels, out, out_stride, tile, r0, r1, stop_tile);
      }
    }
  }
}

void multiply_packed_avx2(const Weights& w, std::int64_t blocks, const Activations& in,
                          std::int64_t e, std::int32_t levels, float* out, std::int64_t out_stride,
                          std::int64_t r0, std::int64_t r1, std::int64_t fetch_to) {
  if (w.encoding == Encoding::Int4 && e == 1) {
    tiled_multiply<1>(w, blocks, in, levels, out, out_stride, r0, r1, fetch_to);
  } else if (w.encoding == Encoding::Int4 && e == 2) {
    tiled_multiply<2>(w, blocks, in, levels, out, out_stride, r0, r1, fetch_to);
  } else {
    multiply_packed<Avx2>(w, blocks, in, e, levels, out, out_stride, r0, r1);
  }
}

}  // namespace vorn::backends::cpu::neon::x86
