#include "engine/backends/metal/gemm.hpp"

#include <bit>
#include <cstring>
#include <stdexcept>

#include "engine/backends/metal/shim/numbers.hpp"

namespace vorn::metal {

void repack_tiles(const std::uint8_t* src, std::int64_t n, std::int64_t k, std::int32_t bits,
                  std::uint32_t* dst) {
  if (n % 8 != 0 || k % 128 != 0) throw std::invalid_argument("repack_tiles: n % 8 or k % 128");
  if (bits < 1 || bits > 8) throw std::invalid_argument("repack_tiles: bits must be 1..8");
  if (n < 8 || k < 128) return;
  const std::int64_t row_bytes = k * bits / 8;
  const std::int64_t groups = k / 128;
  const auto q = static_cast<std::uint32_t>(bits);
  const std::uint32_t mask = (1U << q) - 1;
  auto code = [&](std::int64_t r, std::int64_t c) {
    const std::uint8_t* row = src + r * row_bytes;
    const std::int64_t bit = c * bits;
    const std::int64_t first = bit >> 3;
    std::uint32_t word = row[first];
    // A code ending in the row's last byte is read from that byte alone.
    if ((bit & 7) + bits > 8) word |= std::uint32_t{row[first + 1]} << 8;
    return (word >> (bit & 7)) & mask;
  };
  if ((bits == 8 || bits == 4) && std::endian::native == std::endian::little) {
    // Whole bytes: lane L's byte m (4 bits) or bytes 2m, 2m + 1 (8 bits) are the codes of its
    // columns 8m + C(L) and 8m + C(L) + 1, which sit side by side in the source row.
    const std::int64_t per_lane = 4 * q;  // bytes
    for (std::int64_t i = 0; i < n / 8; ++i) {
      for (std::int64_t j = 0; j < groups; ++j) {
        auto* tile = reinterpret_cast<std::uint8_t*>(dst + (i * groups + j) * 32 * q);
        for (std::uint32_t lane = 0; lane < 32; ++lane) {
          const std::uint32_t row = shim::simd_row(lane);
          const std::uint32_t col = shim::simd_col(lane);
          const std::uint8_t* from = src + (i * 8 + row) * row_bytes + j * 128 * bits / 8;
          std::uint8_t* to = tile + lane * per_lane;
          if (bits == 8) {
            for (std::uint32_t m = 0; m < 16; ++m) {
              to[2 * m] = from[8 * m + col];
              to[2 * m + 1] = from[8 * m + col + 1];
            }
          } else {
            for (std::uint32_t m = 0; m < 16; ++m) to[m] = from[(8 * m + col) / 2];
          }
        }
      }
    }
    return;
  }
  for (std::int64_t i = 0; i < n / 8; ++i) {
    for (std::int64_t j = 0; j < groups; ++j) {
      std::uint32_t* tile = dst + (i * groups + j) * 32 * q;
      std::memset(tile, 0, sizeof(std::uint32_t) * 32 * q);
      for (std::uint32_t lane = 0; lane < 32; ++lane) {
        const std::uint32_t row = shim::simd_row(lane);
        const std::uint32_t col = shim::simd_col(lane);
        std::uint32_t* words = tile + q * lane;
        for (std::uint32_t v = 0; v < 32; ++v) {
          const std::uint32_t value =
              code(i * 8 + row, j * 128 + 8 * (v / 2) + col + v % 2);
          const std::uint32_t bit = v * q;
          words[bit >> 5] |= value << (bit & 31);
          if ((bit & 31) + q > 32) words[(bit >> 5) + 1] |= value >> (32 - (bit & 31));
        }
      }
    }
  }
}

std::string GemmVariant::name() const {
  std::string text;
  if (fma == 1) text = "fma-";
  if (fma >= 2) text = "fma" + std::to_string(fma) + "-";
  text += "b" + std::to_string(b) + "-sg" + std::to_string(sg) + "-s" + std::to_string(s);
  if (pf != 0) text += "-pf";
  if (lo != 0) text += "-lo";
  return text;
}

std::vector<GemmVariant> gemm_variants(std::int32_t rows, bool even, std::int32_t bits) {
  std::vector<std::pair<std::int32_t, std::int32_t>> passes = {{0, 0}};
  if (rows == 1) passes.emplace_back(1, 0);
  if (rows == 1 && bits > 2) passes.emplace_back(1, 1);
  std::vector<GemmVariant> out;
  for (const auto& [fma, pf] : passes) {
    for (const std::int32_t b : {1, 2, 4}) {
      if (b == 1 && even) continue;
      for (const std::int32_t sg : {1, 2, 4, 8}) {
        for (std::int32_t s = 1; s <= sg; s *= 2) out.push_back({b, sg, s, fma, pf, 0});
      }
    }
  }
  return out;
}

}  // namespace vorn::metal
