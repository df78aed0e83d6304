#include "engine/quant/bf16_tiles.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

namespace vorn::quant {
namespace {

constexpr std::int64_t kGroup = 16;  // columns of a group
constexpr std::int64_t kBytes = 2;   // bytes of a value

void pack_tile(const std::uint8_t* src, std::int64_t src_stride, std::int64_t h, std::int64_t n,
               std::uint8_t* tile) {
  const std::int64_t n16 = n / kGroup * kGroup;
  for (std::int64_t r = 0; r < h; ++r) {
    const std::uint8_t* row = src + r * src_stride * kBytes;
    for (std::int64_t k = 0; k < n16; k += kGroup) {
      std::memcpy(tile + (k * h + r * kGroup) * kBytes, row + k * kBytes,
                  static_cast<std::size_t>(kGroup * kBytes));
    }
    std::memcpy(tile + (n16 * h + r * (n - n16)) * kBytes, row + n16 * kBytes,
                static_cast<std::size_t>((n - n16) * kBytes));
  }
}

}  // namespace

void pack_bf16_tiles(const std::uint8_t* src, std::int64_t src_stride, std::int64_t rows,
                     std::int64_t n, std::uint8_t* dst) {
  for (std::int64_t r0 = 0; r0 < rows; r0 += kBf16TileRows) {
    pack_tile(src + r0 * src_stride * kBytes, src_stride, std::min(kBf16TileRows, rows - r0), n,
              dst + r0 * n * kBytes);
  }
}

void tile_bf16_in_place(std::uint8_t* at, std::int64_t rows, std::int64_t n, std::int64_t first,
                        std::int64_t last) {
  // A tile takes the places its rows had, so one tile's rows at a time go through a copy.
  std::vector<std::uint8_t> rows_of_tile(static_cast<std::size_t>(kBf16TileRows * n * kBytes));
  for (std::int64_t t = first; t < last; ++t) {
    const std::int64_t r0 = t * kBf16TileRows;
    if (r0 >= rows) break;
    const std::int64_t h = std::min(kBf16TileRows, rows - r0);
    std::uint8_t* tile = at + r0 * n * kBytes;
    std::memcpy(rows_of_tile.data(), tile, static_cast<std::size_t>(h * n * kBytes));
    pack_tile(rows_of_tile.data(), n, h, n, tile);
  }
}

void unpack_bf16_row(const std::uint8_t* w, std::int64_t height, std::int64_t n, std::int64_t r,
                     std::uint8_t* row) {
  const std::int64_t t0 = r / kBf16TileRows * kBf16TileRows;
  const std::int64_t h = std::min(kBf16TileRows, height - t0);
  const std::int64_t n16 = n / kGroup * kGroup;
  const std::uint8_t* tile = w + t0 * n * kBytes;
  for (std::int64_t k = 0; k < n16; k += kGroup) {
    std::memcpy(row + k * kBytes, tile + (k * h + (r - t0) * kGroup) * kBytes,
                static_cast<std::size_t>(kGroup * kBytes));
  }
  std::memcpy(row + n16 * kBytes, tile + (n16 * h + (r - t0) * (n - n16)) * kBytes,
              static_cast<std::size_t>((n - n16) * kBytes));
}

}  // namespace vorn::quant
