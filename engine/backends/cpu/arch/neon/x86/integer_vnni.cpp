// The packed integer products with AVX-512 VNNI: `vpdpbusd` multiplies unsigned codes by signed
// activations and adds groups of four into 32-bit lanes in one step.
//
// Tiles of four int4 or int8 rows (eight int8 rows for a decoding step) run on 512-bit
// registers: one load holds a whole int4 block of a row (its even elements come out of the low
// nibbles, its odd ones out of the high nibbles), so the activations are brought into that order
// once per tile instead of every weight vector being rearranged, and the block totals of a whole
// tile are reduced together. int8 weights are made unsigned by adding 128 (a sign-bit flip) and
// the 128 × (activation sum) is taken off again, the same exact integer as the signed product.
// int6 rows and the last rows of a range use the 256-bit tiles of integer_tiles.hpp, with the
// same bits. The one or two quantized rows of an int4 decoding step meet sixteen rows at a time
// in tiles of their own (below), read in place. Int4 rows held in lane tiles are read by tiles of
// their own as well, for any number of quantized rows.
//
// g++ 12 flags the deliberately undefined registers inside its own AVX-512 intrinsics as
// uninitialised wherever they are inlined.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include "engine/backends/cpu/arch/neon/x86/integer.hpp"
#include "engine/backends/cpu/arch/neon/x86/integer_tiles.hpp"

namespace vorn::backends::cpu::neon::x86 {
namespace {

struct Vnni {
  static constexpr int kRows = 4;
  static __m256i step(__m256i acc, __m256i u, __m256i s) { return _mm256_dpbusd_epi32(acc, u, s); }
};

// ---- 512-bit tiles ---------------------------------------------------------------------------

constexpr int kWideRows = 4;

// One encoding's block of a row as two unsigned 64-byte vectors, the activation vectors that
// meet them, and the constant that turns the unsigned dot product back into the signed one.
template <Encoding E>
struct Wide;

template <>
struct Wide<Encoding::Int4> {
  static constexpr int kBlockBytes = 64;
  static void load(const std::uint8_t* p, __m512i v[2]) {
    const __m512i low4 = _mm512_set1_epi8(0x0F);
    const __m512i b = _mm512_loadu_si512(p);
    v[0] = _mm512_and_si512(b, low4);                        // even elements, runs 0 .. 3
    v[1] = _mm512_and_si512(_mm512_srli_epi16(b, 4), low4);  // odd elements
  }
  // The block's 128 bytes are, per run of 32, 16 even then 16 odd elements: the even halves of
  // the four runs make the first vector, the odd halves the second.
  static void activations(const std::int8_t* block, __m512i v[2]) {
    const __m512i a0 = _mm512_loadu_si512(block), a1 = _mm512_loadu_si512(block + 64);
    v[0] = _mm512_shuffle_i64x2(a0, a1, 0x88);
    v[1] = _mm512_shuffle_i64x2(a0, a1, 0xDD);
  }
  static std::int32_t lo(const Weights& w) { return w.lo; }
};

template <>
struct Wide<Encoding::Int8> {
  static constexpr int kBlockBytes = 128;
  static void load(const std::uint8_t* p, __m512i v[2]) {
    const __m512i flip = _mm512_set1_epi8(static_cast<char>(0x80));
    v[0] = _mm512_xor_si512(_mm512_loadu_si512(p), flip);
    v[1] = _mm512_xor_si512(_mm512_loadu_si512(p + 64), flip);
  }
  static void activations(const std::int8_t* block, __m512i v[2]) {
    v[0] = _mm512_loadu_si512(block);
    v[1] = _mm512_loadu_si512(block + 64);
  }
  static std::int32_t lo(const Weights&) { return -128; }
};

// Pairwise steps of the reduction: lanes of a and b interleaved and added, so that every 128-bit
// lane of the result holds partial totals of both.
inline __m512i fold32(__m512i a, __m512i b) {
  return _mm512_add_epi32(_mm512_unpacklo_epi32(a, b), _mm512_unpackhi_epi32(a, b));
}
inline __m512i fold64(__m512i a, __m512i b) {
  return _mm512_add_epi32(_mm512_unpacklo_epi64(a, b), _mm512_unpackhi_epi64(a, b));
}
// Per 128-bit lane of the result: lanes 0 + 2 of u (lanes 0 and 1), then of w (lanes 2 and 3)
// added to lanes 1 + 3.
inline __m512i fold128(__m512i u, __m512i w) {
  return _mm512_add_epi32(_mm512_shuffle_i32x4(u, w, 0x44), _mm512_shuffle_i32x4(u, w, 0xEE));
}

// Lane n of the result is the total of v[n] (eight vectors).
inline __m256i totals8(const __m512i* v) {
  const __m512i u0 = fold64(fold32(v[0], v[1]), fold32(v[2], v[3]));
  const __m512i u1 = fold64(fold32(v[4], v[5]), fold32(v[6], v[7]));
  const __m512i s = fold128(u0, u1);
  const __m512i t =
      _mm512_add_epi32(_mm512_shuffle_i32x4(s, s, 0x88), _mm512_shuffle_i32x4(s, s, 0xDD));
  return _mm512_castsi512_si256(t);
}

// Lane n of the result is the total of v[n] (sixteen vectors).
inline __m512i totals16(const __m512i* v) {
  __m512i u[4];
  for (int q = 0; q < 4; ++q) {
    u[q] = fold64(fold32(v[4 * q], v[4 * q + 1]), fold32(v[4 * q + 2], v[4 * q + 3]));
  }
  const __m512i s01 = fold128(u[0], u[1]), s23 = fold128(u[2], u[3]);
  return _mm512_add_epi32(_mm512_shuffle_i32x4(s01, s23, 0x88),
                          _mm512_shuffle_i32x4(s01, s23, 0xDD));
}

// The float bit pattern of a bf16 scale.
inline int bf16_bits(const std::uint16_t* scales, std::int64_t index) {
  std::uint16_t bits;
  __builtin_memcpy(&bits, reinterpret_cast<const unsigned char*>(scales) + 2 * index, 2);
  return static_cast<int>(static_cast<std::uint32_t>(bits) << 16);
}

// The bf16 scales of rows r .. r + R - 1 in block j as floats, row i's in lanes i × P .. i × P +
// P - 1.
template <int R, int P>
inline __m512 row_scales(const Weights& w, std::int64_t blocks, std::int64_t r, std::int64_t j) {
  static_assert(R * P <= 16 && (R == 4 || R == 8));
  const std::int64_t at = r * blocks + j;
  auto bits = [&](int i) { return bf16_bits(w.scales, at + i * blocks); };
  __m512i rows;
  if constexpr (R == 4) {
    rows = _mm512_zextsi128_si512(_mm_setr_epi32(bits(0), bits(1), bits(2), bits(3)));
  } else {
    rows = _mm512_zextsi256_si512(
        _mm256_setr_epi32(bits(0), bits(1), bits(2), bits(3), bits(4), bits(5), bits(6), bits(7)));
  }
  const __m512i index = P == 2 ? _mm512_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7)
                               : _mm512_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3);
  return _mm512_castsi512_ps(_mm512_permutexvar_epi32(index, rows));
}

// R weight rows from r against the C quantized rows from a. The outputs of a block sit side by
// side, output (i, c) in lane i × kPer + c with kPer = 2 (C ≤ 2) or 4; lanes of absent quantized
// rows stay 0. Eight rows (with C ≤ 2) share each activation vector among more weight rows.
template <Encoding E, int R, int C>
void wide_tile(const Weights& w, std::int64_t blocks, const Activations& in, std::int64_t a,
               std::int32_t levels, float* out, std::int64_t out_stride, std::int64_t r,
               std::int64_t stop) {
  using U = Wide<E>;
  constexpr int kPer = C <= 2 ? 2 : 4;
  constexpr int kN = R * kPer;
  static_assert(kN == 8 || kN == 16);
  const std::int64_t k = blocks * kBlock;
  const std::uint8_t* rows = w.codes + r * w.row_bytes;
  const __m512i lo = _mm512_set1_epi32(U::lo(w));
  __m512 result = _mm512_setzero_ps();
  for (std::int64_t j = 0; j < blocks; ++j) {
    if (a == 0) fetch_next_tile<R, U::kBlockBytes>(w, blocks, r + R, j, stop);
    __m512i act[C][2];
#pragma GCC unroll 4
    for (int c = 0; c < C; ++c) U::activations(in.codes + (a + c) * k + j * kBlock, act[c]);
    __m512i acc[kN];
#pragma GCC unroll 16
    for (int n = 0; n < kN; ++n) acc[n] = _mm512_setzero_si512();
#pragma GCC unroll 8
    for (int i = 0; i < R; ++i) {
      __m512i wv[2];
      U::load(rows + i * w.row_bytes + j * U::kBlockBytes, wv);
#pragma GCC unroll 4
      for (int c = 0; c < C; ++c) {
        acc[i * kPer + c] = _mm512_dpbusd_epi32(acc[i * kPer + c], wv[0], act[c][0]);
        acc[i * kPer + c] = _mm512_dpbusd_epi32(acc[i * kPer + c], wv[1], act[c][1]);
      }
    }
    // The quantized rows' sums and scales of this block, repeated for every row of the tile
    // (elements past the last quantized row are zero, within f).
    const std::int32_t* sums = in.sums + j * in.f + a;
    const float* scales = in.scales + j * in.f + a;
    __m512i sum_lanes, scale_lanes;
    if constexpr (kPer == 2) {
      std::int64_t pair_sums, pair_scales;
      __builtin_memcpy(&pair_sums, sums, 8);
      __builtin_memcpy(&pair_scales, scales, 8);
      sum_lanes = _mm512_set1_epi64(pair_sums);
      scale_lanes = _mm512_set1_epi64(pair_scales);
    } else {
      sum_lanes = _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(sums)));
      scale_lanes =
          _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(scales)));
    }
    __m512i d;
    if constexpr (kN == 8) {
      d = _mm512_zextsi256_si512(totals8(acc));
    } else {
      d = totals16(acc);
    }
    d = _mm512_add_epi32(d, _mm512_mullo_epi32(lo, sum_lanes));
    const __m512 pair =
        _mm512_mul_ps(_mm512_castsi512_ps(scale_lanes), row_scales<R, kPer>(w, blocks, r, j));
    result = _mm512_fmadd_ps(_mm512_cvtepi32_ps(d), pair, result);
  }
  alignas(64) float lanes[16];
  _mm512_store_ps(lanes, result);
  for (int i = 0; i < R; ++i) {
    for (int c = 0; c < C; ++c) {
      const std::int64_t t = (a + c) / levels;
      float* o = out + t * out_stride + r + i;
      if ((a + c) % levels == 0) {
        *o = lanes[i * kPer + c];
      } else {
        *o += lanes[i * kPer + c];
      }
    }
  }
}

template <Encoding E, int R>
void wide_tiles(const Weights& w, std::int64_t blocks, const Activations& in, std::int64_t e,
                std::int32_t levels, float* out, std::int64_t out_stride, std::int64_t r,
                std::int64_t stop) {
  for (std::int64_t a = 0; a < e; a += 4) {
    switch (e - a < 4 ? e - a : 4) {
      case 1:
        wide_tile<E, R, 1>(w, blocks, in, a, levels, out, out_stride, r, stop);
        break;
      case 2:
        wide_tile<E, R, 2>(w, blocks, in, a, levels, out, out_stride, r, stop);
        break;
      case 3:
        if constexpr (R == kWideRows)
          wide_tile<E, R, 3>(w, blocks, in, a, levels, out, out_stride, r, stop);
        break;
      default:
        if constexpr (R == kWideRows)
          wide_tile<E, R, 4>(w, blocks, in, a, levels, out, out_stride, r, stop);
        break;
    }
  }
}

bool lean_tiles = true;
// How many runs of tiles ahead a decoding step's int4 tiles fetch (set_fetch_runs_vnni).
int fetch_runs = 1;
// How many lane tiles ahead a lane tile fetches (set_lane_fetch_tiles_vnni).
int lane_fetch_tiles = 1;
// Whether a decoding step's lane tiles go two at a time (set_lane_pairs_vnni): a fifth fewer
// cycles a byte on one core, and faster steps in most alternating pairs on a loaded machine.
bool lane_pairs = true;
// The steps of a decoding step's lane tiles in pairs (set_lane_pair_steps_vnni): the high nibbles
// where they lie, 1-2 % faster steps in every alternating pair on a quiet machine, beside busy
// processes and beside brief work.
int lane_pair_steps = 1;
// How many halves of a pair's bytes ahead a pair of lane tiles fetches (set_lane_pair_halves_vnni).
int lane_pair_halves = 1;

// ---- int4 tiles of a decoding step -----------------------------------------------------------

// Int4 rows read in place, two at a time: one vector holds the first (then the last) 32 bytes of
// a block of two rows, against the activations of those bytes in both halves, so that every
// 128-bit lane of a dot product stays within one row. A short fold then brings the four rows of a
// tile to one 128-bit lane each.
constexpr std::int64_t kTileRows = 4;

// Lane 4i + m of the result is the total of 128-bit lane i of x[m] (four vectors).
inline __m512i totals4(__m512i x0, __m512i x1, __m512i x2, __m512i x3) {
  return fold64(fold32(x0, x1), fold32(x2, x3));
}

// Lane i of the result: the total of lanes 2i and 2i + 1 of x (i < 2), then of y (i >= 2).
inline __m512i fold_pairs(__m512i x, __m512i y) {
  return _mm512_add_epi32(_mm512_shuffle_i64x2(x, y, 0x88), _mm512_shuffle_i64x2(x, y, 0xDD));
}

// The bf16 scales of the 4 / C tiles whose totals4 lanes share one vector (16 / C rows; tile
// m / C, quantized row m % C in slot m), for 4 × C blocks from `first`, loaded once for all those
// blocks: element n × 4C + b of the 64 16-bit elements of `half[0]`
// (then `half[1]`) is the scale of the group's row n in block first + b. `rows` points at each
// row's first scale; blocks at or past `blocks` are not read.
template <int C>
struct GroupScales {
  static constexpr int kRows = 16 / C, kChunk = 4 * C;
  __m512i half[2];

  void load(const std::uint16_t* const* rows, std::int64_t first, std::int64_t blocks) {
    const std::int64_t left = blocks - first;
    const auto mask = static_cast<__mmask8>(left >= kChunk ? (1U << kChunk) - 1 : (1U << left) - 1);
    __m128i four[8];  // rows 2q and 2q + 1 (C = 1) or row q (C = 2)
#pragma GCC unroll 8
    for (int q = 0; q < 8; ++q) {
      if constexpr (C == 2) {
        four[q] = _mm_maskz_loadu_epi16(mask, rows[q] + first);
      } else {
        four[q] = _mm_unpacklo_epi64(_mm_maskz_loadu_epi16(mask, rows[2 * q] + first),
                                     _mm_maskz_loadu_epi16(mask, rows[2 * q + 1] + first));
      }
    }
#pragma GCC unroll 2
    for (int h = 0; h < 2; ++h) {
      const __m512i low =
          _mm512_inserti32x4(_mm512_castsi128_si512(four[4 * h]), four[4 * h + 1], 1);
      const __m512i three = _mm512_inserti32x4(low, four[4 * h + 2], 2);
      half[h] = _mm512_inserti32x4(three, four[4 * h + 3], 3);
    }
  }

  // Block first + b of the chunk as floats in the lanes of totals4 over the tiles' accumulators:
  // the upper half of 32-bit lane 4i + m takes the scale of row i of tile m / C; the lower half
  // is cleared.
  __m512 block(int b) const {
    alignas(64) static constexpr std::int16_t kIndex[32] = {
#define VORN_LANE(i, m) 0, static_cast<std::int16_t>((4 * ((m) / C) + (i)) * kChunk)
        VORN_LANE(0, 0), VORN_LANE(0, 1), VORN_LANE(0, 2), VORN_LANE(0, 3), VORN_LANE(1, 0),
        VORN_LANE(1, 1), VORN_LANE(1, 2), VORN_LANE(1, 3), VORN_LANE(2, 0), VORN_LANE(2, 1),
        VORN_LANE(2, 2), VORN_LANE(2, 3), VORN_LANE(3, 0), VORN_LANE(3, 1), VORN_LANE(3, 2),
        VORN_LANE(3, 3)
#undef VORN_LANE
    };
    const __m512i index =
        _mm512_add_epi16(_mm512_load_si512(kIndex), _mm512_set1_epi16(static_cast<short>(b)));
    return _mm512_castsi512_ps(
        _mm512_maskz_permutex2var_epi16(0xAAAAAAAA, half[0], index, half[1]));
  }
};

// T tiles of four int4 rows from `tile` against the C (1 or 2) quantized rows of a decoding
// step, writing only rows r0 .. r1 - 1 (rows of a tile outside them read row r0 or r1 - 1 again).
// Every weight load serves the C quantized rows, and the block totals of four accumulators come
// out of one short reduction. `kLean`: the tiles' rows all lie in r0 .. r1 - 1, so that they are
// read from one pointer a row stride apart, and the next tiles' fetches are one straight run.
template <int T, int C, bool kLean>
void tiled_run(const Weights& w, std::int64_t blocks, const Activations& in, std::int32_t levels,
               float* out, std::int64_t out_stride, std::int64_t tile, std::int64_t r0,
               std::int64_t r1, std::int64_t stop) {
  constexpr int kAcc = T * C;
  constexpr int kGroups = (kAcc + 3) / 4;
  const std::int64_t k = blocks * kBlock;
  const __m512i low4 = _mm512_set1_epi8(0x0F);
  const std::uint8_t* codes[T * kTileRows];
  // Every group's rows, those of absent tiles reading the first row again (their lanes are never
  // written out).
  using Scales = GroupScales<C>;
  const std::uint16_t* scale_rows[kGroups * Scales::kRows];
  for (int n = 0; n < T * kTileRows; ++n) {
    std::int64_t row = tile * kTileRows + n;
    row = row < r0 ? r0 : row >= r1 ? r1 - 1 : row;
    codes[n] = w.codes + row * w.row_bytes;
    scale_rows[n] = w.scales + row * blocks;
  }
  for (int n = T * kTileRows; n < kGroups * Scales::kRows; ++n) scale_rows[n] = scale_rows[0];
  Scales group_scales[kGroups];
  __m512 result[kGroups];
#pragma GCC unroll 2
  for (int g = 0; g < kGroups; ++g) result[g] = _mm512_setzero_ps();
  // Farther fetches leave the runs before the farthest to the runs before this one; the first run
  // of a range has none before it and fetches those as well.
  const int runs = __atomic_load_n(&fetch_runs, __ATOMIC_RELAXED);
  const std::int64_t next = (tile + T) * kTileRows;
  const std::int64_t fetched = next + (runs - 1) * std::int64_t{4 * kTileRows};
  const bool first = runs > 1 && tile * kTileRows <= r0;
  for (std::int64_t j = 0; j < blocks; ++j) {
    fetch_next_tile<T * kTileRows, 64, kLean>(w, blocks, fetched, j, stop);
    if (first) {
      for (std::int64_t at = next; at < fetched; at += 4 * kTileRows) {
        fetch_next_tile<T * kTileRows, 64, kLean>(w, blocks, at, j, stop);
      }
    }
    // Runs 0 and 1 of the block (then 2 and 3), even elements then odd, in both halves.
    __m512i act[C][2][2];
#pragma GCC unroll 2
    for (int c = 0; c < C; ++c) {
      const std::int8_t* block = in.codes + c * k + j * kBlock;
#pragma GCC unroll 2
      for (int h = 0; h < 2; ++h) {
        const __m512i a = _mm512_loadu_si512(block + 64 * h);
        act[c][h][0] = _mm512_shuffle_i64x2(a, a, 0x88);
        act[c][h][1] = _mm512_shuffle_i64x2(a, a, 0xDD);
      }
    }
    __m512i pair_acc[2 * T * C];
#pragma GCC unroll 16
    for (int n = 0; n < 2 * T * C; ++n) pair_acc[n] = _mm512_setzero_si512();
#pragma GCC unroll 8
    for (int p = 0; p < 2 * T; ++p) {
#pragma GCC unroll 2
      for (int h = 0; h < 2; ++h) {
        const std::int64_t at = j * 64 + 32 * h;
        const std::uint8_t* first = kLean ? codes[0] + 2 * p * w.row_bytes + at : codes[2 * p] + at;
        const std::uint8_t* second = kLean ? first + w.row_bytes : codes[2 * p + 1] + at;
        const __m512i b = _mm512_inserti64x4(
            _mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(first))),
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(second)), 1);
        const __m512i even = _mm512_and_si512(b, low4);
        const __m512i odd = _mm512_and_si512(_mm512_srli_epi16(b, 4), low4);
#pragma GCC unroll 2
        for (int c = 0; c < C; ++c) {
          pair_acc[p * C + c] = _mm512_dpbusd_epi32(pair_acc[p * C + c], even, act[c][h][0]);
          pair_acc[p * C + c] = _mm512_dpbusd_epi32(pair_acc[p * C + c], odd, act[c][h][1]);
        }
      }
    }
    // Accumulator t × C + c: row i of tile t in 128-bit lane i, against quantized row c.
    __m512i acc[4 * kGroups];
#pragma GCC unroll 8
    for (int n = 0; n < 4 * kGroups; ++n) acc[n] = _mm512_setzero_si512();
#pragma GCC unroll 4
    for (int t = 0; t < T; ++t) {
#pragma GCC unroll 2
      for (int c = 0; c < C; ++c)
        acc[t * C + c] = fold_pairs(pair_acc[2 * t * C + c], pair_acc[(2 * t + 1) * C + c]);
    }
    // The quantized rows' sums and scales of this block: quantized row m % C in slot m.
    const std::int32_t* sums = in.sums + j * in.f;
    const float* scales = in.scales + j * in.f;
    // lo × sum is the same exact integer whether it is formed per lane or once here.
    __m512i sum_lanes;
    __m512 scale_lanes;
    if constexpr (C == 2) {
      sum_lanes = _mm512_set1_epi64(lo_sum_pair(w.lo, sums));
      scale_lanes = _mm512_castsi512_ps(_mm512_set1_epi64(scale_pair(scales)));
    } else {
      sum_lanes = _mm512_set1_epi32(w.lo * sums[0]);
      scale_lanes = _mm512_set1_ps(scales[0]);
    }
    // The rows' scales come in once per chunk of blocks, not one 16-bit load per row and block.
    const int in_chunk = static_cast<int>(j % Scales::kChunk);
    if (in_chunk == 0) {
#pragma GCC unroll 2
      for (int g = 0; g < kGroups; ++g)
        group_scales[g].load(scale_rows + g * Scales::kRows, j, blocks);
    }
#pragma GCC unroll 2
    for (int g = 0; g < kGroups; ++g) {
      const __m512 row_scales = group_scales[g].block(in_chunk);
      __m512i d = totals4(acc[4 * g], acc[4 * g + 1], acc[4 * g + 2], acc[4 * g + 3]);
      d = _mm512_add_epi32(d, sum_lanes);
      const __m512 pair = _mm512_mul_ps(scale_lanes, row_scales);
      result[g] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(d), pair, result[g]);
    }
  }
  alignas(64) float lanes[4 * kGroups][4];
#pragma GCC unroll 2
  for (int g = 0; g < kGroups; ++g) _mm512_store_ps(&lanes[4 * g][0], result[g]);
  for (int n = 0; n < kAcc; ++n) {
    const int g = n / 4, m = n % 4, t = n / C, c = n % C;
    for (int i = 0; i < kTileRows; ++i) {
      const std::int64_t row = (tile + t) * kTileRows + i;
      if (row < r0 || row >= r1) continue;
      put_level(out, out_stride, levels, c, row, lanes[4 * g + i][m]);
    }
  }
}

// ---- int4 lane tiles ----------------------------------------------------------------------------

// Rows r0 .. r1 - 1 of lane tile `tile` (see Weights::lane_rows) against the C (1 to 4) quantized
// rows from a: each 64-byte load holds four bytes of each of the sixteen rows, a row to a 32-bit
// lane, so the dot products meet one broadcast group of four activation bytes and sum into their
// rows' lanes; a block ends with a few adds per quantized row where the row layout needs a
// reduction across lanes. Exact integer sums and the same float steps per row as the row forms.
// The first quantized rows' pass fetches the next tile's bytes while it lies before `stop_tile`.
// `ahead`: the tile this one fetches is `ahead` tiles after it.
template <int C>
void lane_tile(const Weights& w, std::int64_t blocks, const Activations& in, std::int64_t a,
               std::int32_t levels, float* out, std::int64_t out_stride, std::int64_t tile,
               std::int64_t r0, std::int64_t r1, std::int64_t stop_tile, std::int64_t ahead) {
  constexpr std::int64_t kTileBlockBytes = kLaneRows * kBlock / 2;
  // Chains per quantized row, so that the dot products of a block overlap.
  constexpr int kChains = C <= 2 ? 4 : 2;
  const std::int64_t k = blocks * kBlock;
  const std::uint8_t* codes = w.lane_codes + tile * blocks * kTileBlockBytes;
  const std::uint16_t* scales = w.lane_scales + tile * blocks * kLaneRows;
  const bool fetch = a == 0 && ahead > 0 && tile + ahead < stop_tile;
  const std::int64_t tile_bytes = ahead * blocks * kTileBlockBytes;
  if (fetch) {
    const auto* next = reinterpret_cast<const std::uint8_t*>(scales + ahead * blocks * kLaneRows);
    for (std::int64_t b = 0; b < 2 * kLaneRows * blocks; b += 64) prefetch(next + b);
  }
  const __m512i low4 = _mm512_set1_epi8(0x0F);
  __m512 result[C];
#pragma GCC unroll 4
  for (int c = 0; c < C; ++c) result[c] = _mm512_setzero_ps();
  for (std::int64_t j = 0; j < blocks; ++j) {
    const std::uint8_t* block = codes + j * kTileBlockBytes;
    if (fetch) {
#pragma GCC unroll 16
      for (std::int64_t at = 0; at < kTileBlockBytes; at += 64) prefetch(block + tile_bytes + at);
    }
    __m512i acc[C][kChains];
#pragma GCC unroll 4
    for (int c = 0; c < C; ++c) {
#pragma GCC unroll 4
      for (int n = 0; n < kChains; ++n) acc[c][n] = _mm512_setzero_si512();
    }
#pragma GCC unroll 16
    for (int q = 0; q < 16; ++q) {
      const __m512i b = _mm512_loadu_si512(block + 64 * q);
      const __m512i even = _mm512_and_si512(b, low4);
      const __m512i odd = _mm512_and_si512(_mm512_srli_epi16(b, 4), low4);
#pragma GCC unroll 4
      for (int c = 0; c < C; ++c) {
        // Bytes 4q .. 4q + 3 of a row hold elements 8q .. 8q + 7: in the block's even-odd order
        // the even ones are four bytes of run q / 4, the odd ones the four 16 bytes after them.
        const std::int8_t* at = in.codes + (a + c) * k + j * kBlock + 32 * (q / 4) + 4 * (q % 4);
        std::int32_t even_acts, odd_acts;
        __builtin_memcpy(&even_acts, at, 4);
        __builtin_memcpy(&odd_acts, at + 16, 4);
        const int n = kChains == 4 ? 2 * (q % 2) : 0;
        acc[c][n] = _mm512_dpbusd_epi32(acc[c][n], even, _mm512_set1_epi32(even_acts));
        acc[c][n + 1] = _mm512_dpbusd_epi32(acc[c][n + 1], odd, _mm512_set1_epi32(odd_acts));
      }
    }
    const __m512 row_scales = _mm512_castsi512_ps(_mm512_slli_epi32(
        _mm512_cvtepu16_epi32(
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(scales + j * kLaneRows))),
        16));
#pragma GCC unroll 4
    for (int c = 0; c < C; ++c) {
      __m512i d = _mm512_add_epi32(acc[c][0], acc[c][1]);
      if constexpr (kChains == 4) {
        d = _mm512_add_epi32(d, _mm512_add_epi32(acc[c][2], acc[c][3]));
      }
      d = _mm512_add_epi32(d, _mm512_set1_epi32(w.lo * in.sums[j * in.f + a + c]));
      const __m512 pair = _mm512_mul_ps(_mm512_set1_ps(in.scales[j * in.f + a + c]), row_scales);
      result[c] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(d), pair, result[c]);
    }
  }
  // The tile's rows inside r0 .. r1 - 1; level 0 sets a row's output, a later level adds to it.
  const std::int64_t first = tile * kLaneRows;
  const int from = r0 > first ? static_cast<int>(r0 - first) : 0;
  const int to = r1 < first + kLaneRows ? static_cast<int>(r1 - first) : 16;
  const auto mask = static_cast<__mmask16>(((1U << to) - 1) & ~((1U << from) - 1));
#pragma GCC unroll 4
  for (int c = 0; c < C; ++c) {
    float* o = out + ((a + c) / levels) * out_stride + first;
    if ((a + c) % levels == 0) {
      _mm512_mask_storeu_ps(o, mask, result[c]);
    } else {
      _mm512_mask_storeu_ps(o, mask, _mm512_add_ps(_mm512_maskz_loadu_ps(mask, o), result[c]));
    }
  }
}

// Rows r1 .. fetch_to-1 may be fetched ahead (see multiply_packed).
template <int C>
void tiled_multiply(const Weights& w, std::int64_t blocks, const Activations& in,
                    std::int32_t levels, float* out, std::int64_t out_stride, std::int64_t r0,
                    std::int64_t r1, std::int64_t fetch_to) {
  const std::int64_t stop = (fetch_to > r1 ? fetch_to : r1) * w.row_bytes;
  // Four tiles (sixteen rows) a step, then one at a time.
  for_each_tile_run<kTileRows, 4>(r0, r1, [&]<int R>(std::int64_t tile) {
    if (__atomic_load_n(&lean_tiles, __ATOMIC_RELAXED) && tile * kTileRows >= r0 &&
        (tile + R) * kTileRows <= r1) {
      tiled_run<R, C, true>(w, blocks, in, levels, out, out_stride, tile, r0, r1, stop);
    } else {
      tiled_run<R, C, false>(w, blocks, in, levels, out, out_stride, tile, r0, r1, stop);
    }
  });
}

template <Encoding E>
void wide_multiply(const Weights& w, std::int64_t blocks, const Activations& in, std::int64_t e,
                   std::int32_t levels, float* out, std::int64_t out_stride, std::int64_t r0,
                   std::int64_t r1, std::int64_t fetch_to) {
  std::int64_t r = r0;
  const std::int64_t stop = (fetch_to > r1 ? fetch_to : r1) * w.row_bytes;
  // One or two quantized rows (a decoding step): tiles of eight rows.
  if (e <= 2) {
    for (; r1 - r >= 2 * kWideRows; r += 2 * kWideRows)
      wide_tiles<E, 2 * kWideRows>(w, blocks, in, e, levels, out, out_stride, r, stop);
  }
  for (; r1 - r >= kWideRows; r += kWideRows)
    wide_tiles<E, kWideRows>(w, blocks, in, e, levels, out, out_stride, r, stop);
  if (r < r1) multiply<Vnni, E>(w, blocks, in, e, levels, out, out_stride, r, r1);
}

// Codes of 16 elements each, narrowed to bytes (every code lies in -127 .. 127).
inline void store_codes(std::int8_t* dst, __m512i q) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm512_cvtepi32_epi8(q));
}

}  // namespace

float block_peak_avx512(const float* x, bool& finite) {
  const __m512 limit = _mm512_set1_ps(3.40282347e+38F);
  __m512 peak = _mm512_setzero_ps();
  __mmask16 ok = 0xFFFF;
#pragma GCC unroll 8
  for (int i = 0; i < kBlock; i += 16) {
    const __m512 a = _mm512_abs_ps(_mm512_loadu_ps(x + i));
    peak = _mm512_max_ps(peak, a);
    ok &= _mm512_cmp_ps_mask(a, limit, _CMP_LE_OQ);  // false for NaN and infinities
  }
  finite = ok == 0xFFFF;
  return _mm512_reduce_max_ps(peak);
}

std::int32_t quantize_block_avx512(const float* x, float scale, float inv, BlockOrder order,
                                   std::int8_t* dst, float* residual, float* residual_peak) {
  const __m512 vinv = _mm512_set1_ps(inv);
  const __m512 vscale = _mm512_set1_ps(scale);
  __m512i total = _mm512_setzero_si512();
  __m512 peak = _mm512_setzero_ps();
  __m512i q[8];  // 16 natural-order codes each
#pragma GCC unroll 8
  for (int v = 0; v < 8; ++v) {
    const __m512 xv = _mm512_loadu_ps(x + 16 * v);
    // Rounded in one step of its own, so the conversion does not depend on the rounding mode.
    const __m512 rounded = _mm512_roundscale_ps(_mm512_mul_ps(xv, vinv),
                                                _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    q[v] = _mm512_cvttps_epi32(rounded);
    total = _mm512_add_epi32(total, q[v]);
    if (residual != nullptr) {
      const __m512 r = _mm512_fnmadd_ps(_mm512_cvtepi32_ps(q[v]), vscale, xv);
      _mm512_storeu_ps(residual + 16 * v, r);
      peak = _mm512_max_ps(peak, _mm512_abs_ps(r));
    }
  }
  // Orders are made on the 32-bit codes: even and odd elements of two vectors (32 elements)
  // side by side, then narrowed.
  const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
  const __m512i odd = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
  switch (order) {
    case BlockOrder::Plain:
#pragma GCC unroll 8
      for (int v = 0; v < 8; ++v) store_codes(dst + 16 * v, q[v]);
      break;
    case BlockOrder::EvenOdd:
#pragma GCC unroll 4
      for (int run = 0; run < 4; ++run) {
        store_codes(dst + 32 * run, _mm512_permutex2var_epi32(q[2 * run], even, q[2 * run + 1]));
        store_codes(dst + 32 * run + 16,
                    _mm512_permutex2var_epi32(q[2 * run], odd, q[2 * run + 1]));
      }
      break;
    case BlockOrder::FourWay:
#pragma GCC unroll 2
      for (int run = 0; run < 2; ++run) {
        const __m512i* n = q + 4 * run;
        // Elements 0, 2, .. of the run's first 32 (then of its last 32), and 1, 3, ..; their
        // even and odd halves are the classes k mod 4.
        const __m512i e01 = _mm512_permutex2var_epi32(n[0], even, n[1]);
        const __m512i o01 = _mm512_permutex2var_epi32(n[0], odd, n[1]);
        const __m512i e23 = _mm512_permutex2var_epi32(n[2], even, n[3]);
        const __m512i o23 = _mm512_permutex2var_epi32(n[2], odd, n[3]);
        std::int8_t* d = dst + 64 * run;
        store_codes(d, _mm512_permutex2var_epi32(e01, even, e23));       // k mod 4 = 0
        store_codes(d + 16, _mm512_permutex2var_epi32(o01, even, o23));  // 1
        store_codes(d + 32, _mm512_permutex2var_epi32(e01, odd, e23));   // 2
        store_codes(d + 48, _mm512_permutex2var_epi32(o01, odd, o23));   // 3
      }
      break;
  }
  if (residual != nullptr && residual_peak != nullptr) *residual_peak = _mm512_reduce_max_ps(peak);
  return _mm512_reduce_add_epi32(total);
}

void set_lean_tiles_vnni(bool on) {
  __atomic_store_n(&lean_tiles, on, __ATOMIC_RELAXED);
}

void set_fetch_runs_vnni(int runs) {
  __atomic_store_n(&fetch_runs, runs > 1 ? runs : 1, __ATOMIC_RELAXED);
}

// Lane tiles `tile` and `tile` + 1 together, as lane_tile makes each against the C (1 or 2)
// quantized rows from 0: each broadcast group of activation bytes meets both tiles' loads.
// `halves`: how many halves of the pair's bytes ahead each block step fetches. From kSteps 1 the
// high nibbles are multiplied where they lie (sixteen times their value, one mask instead of a
// shift and a mask), and their block sums shifted back: exact, since every one of those sums is a
// multiple of sixteen well inside 32 bits. (Each group of activation bytes broadcast inside the
// dot products that meet it, rather than into a register of its own, ran slower from the caches.)
template <int C, int kSteps>
void lane_tile_pair(const Weights& w, std::int64_t blocks, const Activations& in,
                    std::int32_t levels, float* out, std::int64_t out_stride, std::int64_t tile,
                    std::int64_t r0, std::int64_t r1, std::int64_t stop_tile, std::int64_t halves) {
  constexpr std::int64_t kTileBlockBytes = kLaneRows * kBlock / 2;
  constexpr int kChains = 2;
  const std::int64_t k = blocks * kBlock;
  const std::int64_t tile_bytes = blocks * kTileBlockBytes;
  const std::uint8_t* codes = w.lane_codes + tile * tile_bytes;
  const std::uint16_t* scales = w.lane_scales + tile * blocks * kLaneRows;
  // The pair's blocks are read side by side: each block step fetches the one half the pair's
  // bytes ahead, as far ahead as a tile alone fetches.
  const std::int64_t half = (blocks + 1) / 2;
  const auto fetch_block = [&](std::int64_t b) {
    const std::int64_t t = tile + b / blocks * 2;
    if (t + 1 >= stop_tile) return;
    const std::uint8_t* at = w.lane_codes + t * tile_bytes + (b % blocks) * kTileBlockBytes;
#pragma GCC unroll 16
    for (std::int64_t line = 0; line < kTileBlockBytes; line += 64) {
      prefetch(at + line);
      prefetch(at + tile_bytes + line);
    }
  };
  if (tile + 3 < stop_tile) {
    const auto* next = reinterpret_cast<const std::uint8_t*>(scales + 2 * blocks * kLaneRows);
    for (std::int64_t b = 0; b < 4 * kLaneRows * blocks; b += 64) prefetch(next + b);
  }
  const __m512i low4 = _mm512_set1_epi8(0x0F);
  __m512 result[2][C];
#pragma GCC unroll 2
  for (int t = 0; t < 2; ++t) {
#pragma GCC unroll 2
    for (int c = 0; c < C; ++c) result[t][c] = _mm512_setzero_ps();
  }
  for (std::int64_t j = 0; j < blocks; ++j) {
    const std::uint8_t* block = codes + j * kTileBlockBytes;
    if (halves > 0) fetch_block(j + halves * half);
    __m512i acc[2][C][kChains];
#pragma GCC unroll 2
    for (int t = 0; t < 2; ++t) {
#pragma GCC unroll 2
      for (int c = 0; c < C; ++c) {
        acc[t][c][0] = _mm512_setzero_si512();
        acc[t][c][1] = _mm512_setzero_si512();
      }
    }
#pragma GCC unroll 16
    for (int q = 0; q < 16; ++q) {
      const __m512i b0 = _mm512_loadu_si512(block + 64 * q);
      const __m512i b1 = _mm512_loadu_si512(block + tile_bytes + 64 * q);
      const __m512i even0 = _mm512_and_si512(b0, low4);
      const __m512i odd0 = kSteps >= 1 ? _mm512_andnot_si512(low4, b0)
                                       : _mm512_and_si512(_mm512_srli_epi16(b0, 4), low4);
      const __m512i even1 = _mm512_and_si512(b1, low4);
      const __m512i odd1 = kSteps >= 1 ? _mm512_andnot_si512(low4, b1)
                                       : _mm512_and_si512(_mm512_srli_epi16(b1, 4), low4);
#pragma GCC unroll 2
      for (int c = 0; c < C; ++c) {
        const std::int8_t* at = in.codes + c * k + j * kBlock + 32 * (q / 4) + 4 * (q % 4);
        std::int32_t even_acts, odd_acts;
        __builtin_memcpy(&even_acts, at, 4);
        __builtin_memcpy(&odd_acts, at + 16, 4);
        const __m512i ev = _mm512_set1_epi32(even_acts), od = _mm512_set1_epi32(odd_acts);
        acc[0][c][0] = _mm512_dpbusd_epi32(acc[0][c][0], even0, ev);
        acc[0][c][1] = _mm512_dpbusd_epi32(acc[0][c][1], odd0, od);
        acc[1][c][0] = _mm512_dpbusd_epi32(acc[1][c][0], even1, ev);
        acc[1][c][1] = _mm512_dpbusd_epi32(acc[1][c][1], odd1, od);
      }
    }
#pragma GCC unroll 2
    for (int t = 0; t < 2; ++t) {
      const __m512 row_scales = _mm512_castsi512_ps(_mm512_slli_epi32(
          _mm512_cvtepu16_epi32(_mm256_loadu_si256(
              reinterpret_cast<const __m256i*>(scales + (t * blocks + j) * kLaneRows))),
          16));
#pragma GCC unroll 2
      for (int c = 0; c < C; ++c) {
        const __m512i high = kSteps >= 1 ? _mm512_srai_epi32(acc[t][c][1], 4) : acc[t][c][1];
        __m512i d = _mm512_add_epi32(acc[t][c][0], high);
        d = _mm512_add_epi32(d, _mm512_set1_epi32(w.lo * in.sums[j * in.f + c]));
        const __m512 pair = _mm512_mul_ps(_mm512_set1_ps(in.scales[j * in.f + c]), row_scales);
        result[t][c] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(d), pair, result[t][c]);
      }
    }
  }
#pragma GCC unroll 2
  for (int t = 0; t < 2; ++t) {
    const std::int64_t first = (tile + t) * kLaneRows;
    const int from = r0 > first ? static_cast<int>(r0 - first) : 0;
    const int to = r1 < first + kLaneRows ? static_cast<int>(r1 - first) : 16;
    const auto mask = static_cast<__mmask16>(((1U << to) - 1) & ~((1U << from) - 1));
#pragma GCC unroll 2
    for (int c = 0; c < C; ++c) {
      float* o = out + (c / levels) * out_stride + first;
      if (c % levels == 0) {
        _mm512_mask_storeu_ps(o, mask, result[t][c]);
      } else {
        _mm512_mask_storeu_ps(o, mask, _mm512_add_ps(_mm512_maskz_loadu_ps(mask, o), result[t][c]));
      }
    }
  }
}

void set_lane_pairs_vnni(bool on) {
  __atomic_store_n(&lane_pairs, on, __ATOMIC_RELAXED);
}

void set_lane_pair_steps_vnni(int steps) {
  __atomic_store_n(&lane_pair_steps, steps > 0 ? 1 : 0, __ATOMIC_RELAXED);
}

void set_lane_pair_halves_vnni(int halves) {
  __atomic_store_n(&lane_pair_halves, halves > 0 ? halves : 0, __ATOMIC_RELAXED);
}

void set_lane_fetch_tiles_vnni(int tiles) {
  __atomic_store_n(&lane_fetch_tiles, tiles > 0 ? tiles : 0, __ATOMIC_RELAXED);
}

void multiply_lanes_vnni(const Weights& w, std::int64_t blocks, const Activations& in,
                         std::int64_t e, std::int32_t levels, float* out, std::int64_t out_stride,
                         std::int64_t r0, std::int64_t r1, std::int64_t fetch_to) {
  const std::int64_t stop_tile = (fetch_to > r1 ? fetch_to : r1) / kLaneRows;
  const std::int64_t ahead = __atomic_load_n(&lane_fetch_tiles, __ATOMIC_RELAXED);
  const bool pairs = __atomic_load_n(&lane_pairs, __ATOMIC_RELAXED);
  const int steps = __atomic_load_n(&lane_pair_steps, __ATOMIC_RELAXED);
  const std::int64_t pair_halves = __atomic_load_n(&lane_pair_halves, __ATOMIC_RELAXED);
  if (ahead > 1) {
    // Each tile fetches the one `ahead` after it: the tiles before that are fetched here.
    const std::int64_t first = r0 / kLaneRows + 1;
    const std::int64_t last = first + ahead - 1 < stop_tile ? first + ahead - 1 : stop_tile;
    for (std::int64_t tile = first; tile < last; ++tile) {
      const std::uint8_t* codes = w.lane_codes + tile * blocks * (kLaneRows * kBlock / 2);
      const auto* scales =
          reinterpret_cast<const std::uint8_t*>(w.lane_scales + tile * blocks * kLaneRows);
      for (std::int64_t b = 0; b < blocks * kLaneRows * kBlock / 2; b += 64) prefetch(codes + b);
      for (std::int64_t b = 0; b < 2 * kLaneRows * blocks; b += 64) prefetch(scales + b);
    }
  }
  for (std::int64_t tile = r0 / kLaneRows; tile * kLaneRows < r1; ++tile) {
    if (pairs && e <= 2 && ahead == 1 && (tile + 1) * kLaneRows < r1) {
      using Pair = decltype(&lane_tile_pair<1, 0>);
      static constexpr Pair kPairs[2][2] = {{lane_tile_pair<1, 0>, lane_tile_pair<1, 1>},
                                            {lane_tile_pair<2, 0>, lane_tile_pair<2, 1>}};
      const Pair pair = kPairs[e - 1][steps];
      pair(w, blocks, in, levels, out, out_stride, tile, r0, r1, stop_tile, pair_halves);
      ++tile;
      continue;
    }
    for (std::int64_t a = 0; a < e; a += 4) {
      switch (e - a < 4 ? e - a : 4) {
        case 1:
          lane_tile<1>(w, blocks, in, a, levels, out, out_stride, tile, r0, r1, stop_tile, ahead);
          break;
        case 2:
          lane_tile<2>(w, blocks, in, a, levels, out, out_stride, tile, r0, r1, stop_tile, ahead);
          break;
        case 3:
          lane_tile<3>(w, blocks, in, a, levels, out, out_stride, tile, r0, r1, stop_tile, ahead);
          break;
        default:
          lane_tile<4>(w, blocks, in, a, levels, out, out_stride, tile, r0, r1, stop_tile, ahead);
          break;
      }
    }
  }
}

void multiply_packed_vnni(const Weights& w, std::int64_t blocks, const Activations& in,
                          std::int64_t e, std::int32_t levels, float* out, std::int64_t out_stride,
                          std::int64_t r0, std::int64_t r1, std::int64_t fetch_to) {
  switch (w.encoding) {
    case Encoding::Int4:
      if (e == 1) {
        tiled_multiply<1>(w, blocks, in, levels, out, out_stride, r0, r1, fetch_to);
      } else if (e == 2) {
        tiled_multiply<2>(w, blocks, in, levels, out, out_stride, r0, r1, fetch_to);
      } else {
        wide_multiply<Encoding::Int4>(w, blocks, in, e, levels, out, out_stride, r0, r1, r1);
      }
      return;
    case Encoding::Int8:
      wide_multiply<Encoding::Int8>(w, blocks, in, e, levels, out, out_stride, r0, r1,
                                    e <= 2 ? fetch_to : r1);
      return;
    case Encoding::Int6:
      multiply<Vnni, Encoding::Int6>(w, blocks, in, e, levels, out, out_stride, r0, r1);
      return;
  }
}

}  // namespace vorn::backends::cpu::neon::x86
