// The emulated GPU's version of gemm_rows_tiles (matvec.metal): one threadgroup computes exactly
// the tiles its constants and its size give it, with the kernel's paths (tiled or multiply-add,
// the code offset folded or not) and its order of partial sums over the simdgroups that split k.

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/backends/metal/platform/device.hpp"
#include "engine/backends/metal/platform/emulation.hpp"

namespace vorn::metal::emulation {
namespace {

using platform::Call;
using platform::Mem;
using platform::Size3;

std::uint32_t lane_row(std::uint32_t lane) {
  return ((lane >> 1) & 3) | ((lane >> 2) & 4);
}

std::uint32_t lane_col(std::uint32_t lane) {
  return 2 * (lane & 1) + 4 * ((lane >> 3) & 1);
}

// Value v of a lane whose `bits` words start at w (already checked to be inside the tiles).
std::uint32_t code_at(const std::uint32_t* w, std::uint32_t bits, std::uint32_t v) {
  const std::uint32_t bit = v * bits;
  const std::uint32_t word = bit >> 5;
  const std::uint32_t shift = bit & 31;
  std::uint32_t x = w[word] >> shift;
  if (shift + bits > 32) x |= w[word + 1] << (32 - shift);
  return x & ((1U << bits) - 1);
}

float bf16_scale(std::uint16_t bits) {
  const std::uint32_t b = std::uint32_t{bits} << 16;
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}

// One lane's 32 values as floats plus `bias` (0, or the code offset lo, both exact), split into
// the even values (column 8m + C) and the odd ones (column 8m + C + 1), m = 0..15.
inline void unpack_lane(const std::uint32_t* lane_words, std::uint32_t bits, float bias,
                        float* even, float* odd) {
  if (bits == 8 && std::endian::native == std::endian::little) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(lane_words);
    for (std::uint32_t m = 0; m < 16; ++m) {
      even[m] = bias + static_cast<float>(bytes[2 * m]);
      odd[m] = bias + static_cast<float>(bytes[2 * m + 1]);
    }
    return;
  }
  if (bits == 4 && std::endian::native == std::endian::little) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(lane_words);
    for (std::uint32_t m = 0; m < 16; ++m) {
      even[m] = bias + static_cast<float>(bytes[m] & 15U);
      odd[m] = bias + static_cast<float>(bytes[m] >> 4);
    }
    return;
  }
  for (std::uint32_t m = 0; m < 16; ++m) {
    even[m] = bias + static_cast<float>(code_at(lane_words, bits, 2 * m));
    odd[m] = bias + static_cast<float>(code_at(lane_words, bits, 2 * m + 1));
  }
}

using Bytes16 = std::uint8_t __attribute__((vector_size(16)));

// Transposes a 16 x 16 block of bytes held as 16 rows: four rounds of interleaving row i with
// row i + 8 each rotate the bits of (row, column) by one, so that row and column swap.
inline void transpose16(Bytes16 (&rows)[16]) {
  constexpr Bytes16 kLow = {0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23};
  constexpr Bytes16 kHigh = {8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31};
  for (int round = 0; round < 4; ++round) {
    Bytes16 next[16];
    for (int i = 0; i < 8; ++i) {
      next[2 * i] = __builtin_shuffle(rows[i], rows[i + 8], kLow);
      next[2 * i + 1] = __builtin_shuffle(rows[i], rows[i + 8], kHigh);
    }
    for (int i = 0; i < 16; ++i) rows[i] = next[i];
  }
}

// The bytes of lanes [16 lb, 16 lb + 16), bytes [16 vb, 16 vb + 16) of each lane's `stride`
// bytes, stored as by_value[v][lane] for the 16 values v of the block.
inline void transpose_block(const std::uint8_t* tile, std::uint32_t stride, std::uint32_t lb,
                            std::uint32_t vb, std::uint8_t (&by_value)[32][32]) {
  Bytes16 rows[16];
  for (std::uint32_t l = 0; l < 16; ++l) {
    std::memcpy(&rows[l], tile + (16 * lb + l) * stride + 16 * vb, 16);
  }
  transpose16(rows);
  for (std::uint32_t v = 0; v < 16; ++v) std::memcpy(&by_value[16 * vb + v][16 * lb], &rows[v], 16);
}

// A tile's 32 lanes of values as floats plus `bias`, by value pair and lane: w0[m][lane] is the
// lane's value 2m, w1[m][lane] its value 2m + 1.
inline void unpack_by_lane(const std::uint32_t* tile, std::uint32_t bits, float bias,
                           float (&w0)[16][32], float (&w1)[16][32]) {
  if (std::endian::native == std::endian::little && (bits == 8 || bits == 4)) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(tile);
    alignas(64) std::uint8_t by_value[32][32];
    if (bits == 8) {
      // Lane L's byte v is its value v.
      for (std::uint32_t lb = 0; lb < 2; ++lb) {
        for (std::uint32_t vb = 0; vb < 2; ++vb) transpose_block(bytes, 32, lb, vb, by_value);
      }
      for (std::uint32_t m = 0; m < 16; ++m) {
        for (std::uint32_t lane = 0; lane < 32; ++lane) {
          w0[m][lane] = bias + static_cast<float>(by_value[2 * m][lane]);
          w1[m][lane] = bias + static_cast<float>(by_value[2 * m + 1][lane]);
        }
      }
      return;
    }
    // Lane L's byte m holds its value 2m in the low half and 2m + 1 in the high half.
    for (std::uint32_t lb = 0; lb < 2; ++lb) transpose_block(bytes, 16, lb, 0, by_value);
    for (std::uint32_t m = 0; m < 16; ++m) {
      for (std::uint32_t lane = 0; lane < 32; ++lane) {
        w0[m][lane] = bias + static_cast<float>(by_value[m][lane] & 15U);
        w1[m][lane] = bias + static_cast<float>(by_value[m][lane] >> 4);
      }
    }
    return;
  }
  for (std::uint32_t lane = 0; lane < 32; ++lane) {
    float even[16];
    float odd[16];
    unpack_lane(tile + bits * lane, bits, bias, even, odd);
    for (std::uint32_t m = 0; m < 16; ++m) {
      w0[m][lane] = even[m];
      w1[m][lane] = odd[m];
    }
  }
}

// The multiply-add path over one tile for one input row: each lane's column-pair product, its
// code offset added when folded, then the lane's running sum in column order.
template <bool Fold>
inline void lane_sums(const float (&w0)[16][32], const float (&w1)[16][32], const float* x0,
                      const float* x1, const float* lane_scale, float lo, float* sum) {
  alignas(64) float s[32];
  for (std::uint32_t lane = 0; lane < 32; ++lane) s[lane] = sum[lane];
  for (std::uint32_t m = 0; m < 16; ++m) {
    const float* a = x0 + m * 32;
    const float* b = x1 + m * 32;
    for (std::uint32_t lane = 0; lane < 32; ++lane) {
      float p = std::fma(w1[m][lane], b[lane], w0[m][lane] * a[lane]);
      if constexpr (Fold) p = std::fma(lo, a[lane] + b[lane], p);
      s[lane] = std::fma(p, lane_scale[lane], s[lane]);
    }
  }
  for (std::uint32_t lane = 0; lane < 32; ++lane) sum[lane] = s[lane];
}

// One threadgroup. Every partial sum is formed in the order the kernel forms it: the tiled path
// runs down the 128 columns of a tile for each (row, input row); the multiply-add path keeps one
// sum per lane and input row over the lane's column pairs, folded over the four lanes of a row at
// the end. The loops are ordered so that independent sums sit side by side.
void gemm_rows_tiles(const Call& call, Size3 group) {
  const auto tiles = call.buffer<std::uint32_t>(0);
  const auto scales = call.buffer<std::uint16_t>(1);
  const auto xt = call.buffer<float>(2);
  const auto out = call.buffer<float>(3);
  const std::int32_t n = call.value<std::int32_t>(4);
  const std::int32_t k = call.value<std::int32_t>(5);
  const std::int32_t rows = call.value<std::int32_t>(6);
  const auto per_team = static_cast<std::uint32_t>(call.constant(2, 2));
  const auto split = static_cast<std::uint32_t>(call.constant(3, 1));
  const auto first_tile_row = static_cast<std::uint32_t>(call.constant(4, 0));
  const auto bits = static_cast<std::uint32_t>(call.constant(5, 8));
  const std::int32_t fma_rows = call.constant(6, 0);
  const auto split_offset = static_cast<std::uint32_t>(call.constant(9, 0));
  const bool fold = call.constant(25, 0) != 0;
  const std::uint32_t simds = call.group_threads() / 32;
  if (split == 0 || simds % split != 0 || bits < 1 || bits > 8 || fma_rows > 8) {
    throw platform::OutOfBounds{"gemm_rows_tiles: constants do not fit the threadgroup"};
  }
  if (split > 1 && call.threadgroup_bytes(0) < per_team * simds * 256) {
    throw platform::OutOfBounds{"gemm_rows_tiles: threadgroup memory too short"};
  }
  const std::uint32_t teams = simds / split;
  const auto groups_k = static_cast<std::uint32_t>(k) / 128;
  const auto tile_rows = static_cast<std::uint32_t>(n) / 8;
  const std::uint32_t words = 32 * bits;
  const float lo = static_cast<float>(-(1 << (bits - 1)));
  // Input rows whose results are stored; the others (stale rows of the block) are not formed.
  const std::int32_t kept = fma_rows > 0 ? std::min(fma_rows, rows) : std::min(rows, 8);
  const auto nr = static_cast<std::uint32_t>(std::max(kept, 0));

  // The multiply-add path's inputs as the lanes meet them, for every 128-column group: for input
  // row r, lanes_x[(((j * nr + r) * 2 + e) * 16 + m) * 32 + lane] is the input at column
  // 128 j + 8 m + C(lane) + e. Made once per dispatch on each thread that runs its threadgroups.
  thread_local std::vector<float> lanes_x;
  thread_local std::uint64_t lanes_for = 0;
  if (fma_rows > 0 && (call.serial() == 0 || call.serial() != lanes_for)) {
    lanes_x.resize(std::size_t{groups_k} * nr * 2 * 16 * 32);
    for (std::uint32_t j = 0; j < groups_k; ++j) {
      const float* xt_block = xt.range(std::int64_t{j} * 128 * 8, 128 * 8);
      for (std::uint32_t r = 0; r < nr; ++r) {
        for (std::uint32_t e = 0; e < 2; ++e) {
          float* to = lanes_x.data() + ((std::size_t{j} * nr + r) * 2 + e) * 16 * 32;
          for (std::uint32_t m = 0; m < 16; ++m) {
            for (std::uint32_t lane = 0; lane < 32; ++lane) {
              to[m * 32 + lane] = xt_block[(8 * m + lane_col(lane) + e) * 8 + r];
            }
          }
        }
      }
    }
    lanes_for = call.serial();
  }

  for (std::uint32_t team = 0; team < teams; ++team) {
    for (std::uint32_t b = 0; b < per_team; ++b) {
      const std::uint32_t i = first_tile_row + (group[0] * teams + team) * per_team + b;
      if (i >= tile_rows) continue;
      // result[piece][row][input row]
      std::array<std::array<std::array<float, 8>, 8>, 8> part{};
      for (std::uint32_t piece = 0; piece < split; ++piece) {
        auto& acc = part[piece];
        // Per-lane sums of the multiply-add path: sums[input row][lane].
        std::array<std::array<float, 32>, 8> sums{};
        for (std::uint32_t j = piece + split_offset; j < groups_k; j += split) {
          const float* xt_block = xt.range(std::int64_t{j} * 128 * 8, 128 * 8);
          std::array<float, 8> scale{};
          const std::uint16_t* row_scales = scales.range(std::int64_t{i} * 8 * groups_k, 8 * groups_k);
          for (std::uint32_t r = 0; r < 8; ++r) scale[r] = bf16_scale(row_scales[r * groups_k + j]);
          const std::uint32_t* tile = tiles.range((std::int64_t{i} * groups_k + j) * words, words);
          if (fma_rows > 0) {
            // The tile's values by column pair and lane: w0[m][lane] for column 8m + C(lane),
            // w1[m][lane] for the next one, so that the 32 lanes' sums advance side by side.
            alignas(64) float w0[16][32];
            alignas(64) float w1[16][32];
            alignas(64) float lane_scale[32];
            unpack_by_lane(tile, bits, fold ? 0.0F : lo, w0, w1);
            for (std::uint32_t lane = 0; lane < 32; ++lane) lane_scale[lane] = scale[lane_row(lane)];
            for (std::uint32_t r = 0; r < nr; ++r) {
              const float* x0 = lanes_x.data() + (std::size_t{j} * nr + r) * 2 * 16 * 32;
              const float* x1 = x0 + 16 * 32;
              float* sum = sums[r].data();
              if (fold) {
                lane_sums<true>(w0, w1, x0, x1, lane_scale, lo, sum);
              } else {
                lane_sums<false>(w0, w1, x0, x1, lane_scale, lo, sum);
              }
            }
          } else {
            // The tile's weights as rows: w[row][column].
            std::array<std::array<float, 128>, 8> w{};
            for (std::uint32_t lane = 0; lane < 32; ++lane) {
              std::array<float, 16> even{};
              std::array<float, 16> odd{};
              unpack_lane(tile + bits * lane, bits, lo, even.data(), odd.data());
              const std::uint32_t row = lane_row(lane);
              const std::uint32_t col = lane_col(lane);
              for (std::uint32_t m = 0; m < 16; ++m) {
                w[row][8 * m + col] = even[m] * scale[row];
                w[row][8 * m + col + 1] = odd[m] * scale[row];
              }
            }
            // Each (row, input row) sum runs down the columns; four rows' sums advance side by
            // side so that a sum rarely waits for the one before it.
            for (std::uint32_t row = 0; row < 8; row += 4) {
              std::array<float, 8> a0 = acc[row];
              std::array<float, 8> a1 = acc[row + 1];
              std::array<float, 8> a2 = acc[row + 2];
              std::array<float, 8> a3 = acc[row + 3];
              for (std::uint32_t c = 0; c < 128; ++c) {
                const float* x = xt_block + c * 8;
                const float w0c = w[row][c];
                const float w1c = w[row + 1][c];
                const float w2c = w[row + 2][c];
                const float w3c = w[row + 3][c];
                for (std::uint32_t r = 0; r < 8; ++r) a0[r] = std::fma(w0c, x[r], a0[r]);
                for (std::uint32_t r = 0; r < 8; ++r) a1[r] = std::fma(w1c, x[r], a1[r]);
                for (std::uint32_t r = 0; r < 8; ++r) a2[r] = std::fma(w2c, x[r], a2[r]);
                for (std::uint32_t r = 0; r < 8; ++r) a3[r] = std::fma(w3c, x[r], a3[r]);
              }
              acc[row] = a0;
              acc[row + 1] = a1;
              acc[row + 2] = a2;
              acc[row + 3] = a3;
            }
          }
        }
        if (fma_rows > 0) {
          // v += shuffle_xor(v, 1); v += shuffle_xor(v, 8): the four lanes of a row agree.
          for (std::uint32_t lane = 0; lane < 32; ++lane) {
            if ((lane & 9) != 0) continue;
            for (std::uint32_t r = 0; r < nr; ++r) {
              const auto& s = sums[r];
              const float a = s[lane] + s[lane ^ 1];
              const float b2 = s[lane ^ 8] + s[lane ^ 9];
              acc[lane_row(lane)][r] = a + b2;
            }
          }
        }
      }
      for (std::uint32_t row = 0; row < 8; ++row) {
        for (std::int32_t r = 0; r < kept; ++r) {
          float v = part[0][row][static_cast<std::size_t>(r)];
          if (split > 1) {
            v = 0.0F;
            for (std::uint32_t q = 0; q < split; ++q) v += part[q][row][static_cast<std::size_t>(r)];
          }
          out[std::int64_t{r} * n + std::int64_t{i} * 8 + row] = v;
        }
      }
    }
  }
}

void gemm_writes(const Call& call, std::vector<platform::Range>& out) {
  const std::int32_t n = call.value<std::int32_t>(4);
  const std::int32_t rows = call.value<std::int32_t>(6);
  out.push_back({3, 0, n, n, rows});
}

}  // namespace

void add_matvec_footprints(std::map<std::string, platform::Footprint>& table) {
  table["gemm_rows_tiles"] = gemm_writes;
}

void add_matvec(std::map<std::string, platform::Emulation>& table) {
  table["gemm_rows_tiles"] = gemm_rows_tiles;
}

}  // namespace vorn::metal::emulation
