// The emulated GPU's version of gemm_rows_tiles (matvec.metal): one threadgroup computes exactly
// the tiles its constants and its size give it, with the kernel's paths (tiled or multiply-add,
// the code offset folded or not) and its order of partial sums over the simdgroups that split k.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>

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
  for (std::uint32_t team = 0; team < teams; ++team) {
    for (std::uint32_t b = 0; b < per_team; ++b) {
      const std::uint32_t i = first_tile_row + (group[0] * teams + team) * per_team + b;
      if (i >= tile_rows) continue;
      // result[piece][row][input row]
      std::array<std::array<std::array<float, 8>, 8>, 8> part{};
      for (std::uint32_t piece = 0; piece < split; ++piece) {
        auto& acc = part[piece];
        // Per-lane sums of the multiply-add path.
        std::array<std::array<float, 8>, 32> sums{};
        for (std::uint32_t j = piece + split_offset; j < groups_k; j += split) {
          const float* xt_block = xt.range(std::int64_t{j} * 128 * 8, 128 * 8);
          // The tile's codes as the lanes hold them: w[row][column].
          std::array<std::array<float, 128>, 8> w{};
          std::array<float, 8> scale{};
          for (std::uint32_t r = 0; r < 8; ++r) {
            scale[r] = bf16_scale(scales[(std::int64_t{i} * 8 + r) * groups_k + j]);
          }
          const std::uint32_t* tile = tiles.range((std::int64_t{i} * groups_k + j) * words, words);
          for (std::uint32_t lane = 0; lane < 32; ++lane) {
            const std::uint32_t* lane_words = tile + bits * lane;
            for (std::uint32_t v = 0; v < 32; ++v) {
              w[lane_row(lane)][8 * (v / 2) + lane_col(lane) + v % 2] =
                  static_cast<float>(code_at(lane_words, bits, v));
            }
          }
          if (fma_rows > 0) {
            for (std::uint32_t lane = 0; lane < 32; ++lane) {
              const std::uint32_t row = lane_row(lane);
              for (std::uint32_t m = 0; m < 16; ++m) {
                const std::uint32_t c = 8 * m + lane_col(lane);
                float w0 = w[row][c];
                float w1 = w[row][c + 1];
                if (!fold) {
                  w0 = lo + w0;
                  w1 = lo + w1;
                }
                for (std::int32_t r = 0; r < fma_rows; ++r) {
                  const float x0 = xt_block[c * 8 + static_cast<std::uint32_t>(r)];
                  const float x1 = xt_block[(c + 1) * 8 + static_cast<std::uint32_t>(r)];
                  float p = std::fma(w1, x1, w0 * x0);
                  if (fold) p = std::fma(lo, x0 + x1, p);
                  sums[lane][static_cast<std::size_t>(r)] =
                      std::fma(p, scale[row], sums[lane][static_cast<std::size_t>(r)]);
                }
              }
            }
          } else {
            for (std::uint32_t row = 0; row < 8; ++row) {
              for (std::uint32_t c = 0; c < 128; ++c) w[row][c] = (lo + w[row][c]) * scale[row];
            }
            for (std::uint32_t m = 0; m < 16; ++m) {
              for (std::uint32_t row = 0; row < 8; ++row) {
                for (std::uint32_t r = 0; r < 8; ++r) {
                  float a = acc[row][r];
                  for (std::uint32_t c = 8 * m; c < 8 * m + 8; ++c) {
                    a = std::fma(w[row][c], xt_block[c * 8 + r], a);
                  }
                  acc[row][r] = a;
                }
              }
            }
          }
        }
        if (fma_rows > 0) {
          // v += shuffle_xor(v, 1); v += shuffle_xor(v, 8): the four lanes of a row agree.
          for (std::uint32_t lane = 0; lane < 32; ++lane) {
            if ((lane & 9) != 0) continue;
            for (std::int32_t r = 0; r < fma_rows; ++r) {
              const auto q = static_cast<std::size_t>(r);
              const float a = sums[lane][q] + sums[lane ^ 1][q];
              const float b2 = sums[lane ^ 8][q] + sums[lane ^ 9][q];
              acc[lane_row(lane)][q] = a + b2;
            }
          }
        }
      }
      for (std::uint32_t row = 0; row < 8; ++row) {
        const std::int32_t limit = fma_rows > 0 ? std::min(fma_rows, rows) : std::min(rows, 8);
        for (std::int32_t r = 0; r < limit; ++r) {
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
