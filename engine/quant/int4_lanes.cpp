#include "engine/quant/int4_lanes.hpp"

#include <cstring>
#include <vector>

namespace vorn::quant {
namespace {

constexpr std::int64_t kBlockBytes = kInt4LaneBlock / 2;  // of one row
constexpr std::int64_t kGroupBytes = 4;                   // of one row, side by side in a load

// One tile's codes (when `src` is not null) and scales (when `src_scales` is not null).
void pack_tile(const std::uint8_t* src, const std::uint8_t* src_scales, std::int64_t blocks,
               std::uint8_t* dst, std::uint8_t* dst_scales) {
  const std::int64_t row_bytes = blocks * kBlockBytes;
  for (std::int64_t j = 0; j < blocks; ++j) {
    std::uint8_t* block = dst + j * kInt4LaneRows * kBlockBytes;
    for (std::int64_t i = 0; i < kInt4LaneRows; ++i) {
      if (src != nullptr) {
        const std::uint8_t* row = src + i * row_bytes + j * kBlockBytes;
        for (std::int64_t q = 0; q < kBlockBytes / kGroupBytes; ++q) {
          std::memcpy(block + q * kInt4LaneRows * kGroupBytes + kGroupBytes * i,
                      row + kGroupBytes * q, kGroupBytes);
        }
      }
      if (src_scales != nullptr) {
        std::memcpy(dst_scales + 2 * (j * kInt4LaneRows + i), src_scales + 2 * (i * blocks + j), 2);
      }
    }
  }
}

}  // namespace

void pack_int4_lanes(const std::uint8_t* src, const std::uint8_t* src_scales, std::int64_t cols,
                     std::uint8_t* dst, std::uint8_t* dst_scales, std::int64_t first,
                     std::int64_t last) {
  const std::int64_t blocks = cols / kInt4LaneBlock;
  const std::int64_t tile_bytes = kInt4LaneRows * blocks * kBlockBytes;
  const std::int64_t tile_scales = 2 * kInt4LaneRows * blocks;
  for (std::int64_t t = first; t < last; ++t) {
    pack_tile(src != nullptr ? src + t * tile_bytes : nullptr,
              src_scales != nullptr ? src_scales + t * tile_scales : nullptr, blocks,
              dst != nullptr ? dst + t * tile_bytes : nullptr,
              dst_scales != nullptr ? dst_scales + t * tile_scales : nullptr);
  }
}

void lay_int4_lanes(std::uint8_t* codes, std::uint8_t* scales, std::int64_t cols,
                    std::int64_t first, std::int64_t last) {
  const std::int64_t blocks = cols / kInt4LaneBlock;
  const std::int64_t tile_bytes = kInt4LaneRows * blocks * kBlockBytes;
  const std::int64_t tile_scales = 2 * kInt4LaneRows * blocks;
  // One tile's bytes at a time: a few tens of kilobytes at most for a model's widest rows.
  std::vector<std::uint8_t> rows(static_cast<std::size_t>(codes != nullptr ? tile_bytes : 0));
  std::vector<std::uint8_t> row_scales(
      static_cast<std::size_t>(scales != nullptr ? tile_scales : 0));
  for (std::int64_t t = first; t < last; ++t) {
    std::uint8_t* at = codes != nullptr ? codes + t * tile_bytes : nullptr;
    std::uint8_t* scales_at = scales != nullptr ? scales + t * tile_scales : nullptr;
    if (at != nullptr) std::memcpy(rows.data(), at, rows.size());
    if (scales_at != nullptr) std::memcpy(row_scales.data(), scales_at, row_scales.size());
    pack_tile(at != nullptr ? rows.data() : nullptr,
              scales_at != nullptr ? row_scales.data() : nullptr, blocks, at, scales_at);
  }
}

void unpack_int4_lanes_row(const std::uint8_t* codes, const std::uint8_t* scales, std::int64_t rows,
                           std::int64_t cols, std::int64_t r, std::uint8_t* row_codes,
                           std::uint8_t* row_scales) {
  const std::int64_t blocks = cols / kInt4LaneBlock;
  const std::int64_t row_bytes = blocks * kBlockBytes;
  if (r >= int4_lane_rows(rows)) {
    std::memcpy(row_codes, codes + r * row_bytes, static_cast<std::size_t>(row_bytes));
    std::memcpy(row_scales, scales + 2 * r * blocks, static_cast<std::size_t>(2 * blocks));
    return;
  }
  const std::int64_t t = r / kInt4LaneRows, i = r % kInt4LaneRows;
  const std::uint8_t* tile = codes + t * kInt4LaneRows * row_bytes;
  for (std::int64_t j = 0; j < blocks; ++j) {
    const std::uint8_t* block = tile + j * kInt4LaneRows * kBlockBytes;
    for (std::int64_t q = 0; q < kBlockBytes / kGroupBytes; ++q) {
      std::memcpy(row_codes + j * kBlockBytes + kGroupBytes * q,
                  block + q * kInt4LaneRows * kGroupBytes + kGroupBytes * i, kGroupBytes);
    }
    std::memcpy(row_scales + 2 * j, scales + 2 * ((t * blocks + j) * kInt4LaneRows + i), 2);
  }
}

}  // namespace vorn::quant
