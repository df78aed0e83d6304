#pragma once
// The GPU weight layout of the Metal matrix product and its family of kernel variants.

#include <cstdint>
#include <string>
#include <vector>

namespace vorn::metal {

// Writes the tile layout of n rows × k columns of row-major codes of `bits` bits, packed least
// significant bit first (row r begins at byte r × k × bits / 8), into dst: tiles of 8 rows ×
// 128 columns, row of tiles after row of tiles, 32 × bits words each. Throws
// std::invalid_argument "repack_tiles: n % 8 or k % 128" and "repack_tiles: bits must be 1..8".
// NOLINTBEGIN(readability-identifier-naming)
void repack_tiles(const std::uint8_t* src, std::int64_t n, std::int64_t k, std::int32_t bits,
                  std::uint32_t* dst);

struct GemmVariant {
  std::int32_t b = 2;
  std::int32_t sg = 4;
  std::int32_t s = 1;
  std::int32_t fma = 0;
  std::int32_t pf = 0;
  std::int32_t lo = 0;
  std::string name() const;
};

std::vector<GemmVariant> gemm_variants(std::int32_t rows, bool even, std::int32_t bits);
// NOLINTEND(readability-identifier-naming)

}  // namespace vorn::metal
