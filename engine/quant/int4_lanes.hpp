#pragma once
// 4-bit integer matrices (two codes a byte, bf16 scales per block of 128 columns) laid out in
// lane tiles, so that a product reading sixteen rows side by side gets the same four bytes of
// all of them from one 64-byte load, a row to each 32-bit lane, and its dot products land in
// their rows' lanes without any reduction across lanes.
//
// Tile t holds rows 16t .. 16t + 15 and takes the same bytes as those rows in row order: block j
// (64 bytes a row) at (t × blocks + j) × 1024, bytes 4q .. 4q + 3 of row 16t + i's block at
// 64q + 4i; the tile's 16 scales of block j at (t × blocks + j) × 16 in the scales. Rows past the
// last whole tile stay in row order where they are. Bytes are copied as they are: stored matrices
// start wherever their file put them.

#include <cstdint>

namespace vorn::quant {

inline constexpr std::int64_t kInt4LaneRows = 16;
inline constexpr std::int64_t kInt4LaneBlock = 128;

// Rows held in lane tiles (whole tiles only) of a matrix of `rows` rows.
constexpr std::int64_t int4_lane_rows(std::int64_t rows) {
  return rows / kInt4LaneRows * kInt4LaneRows;
}

// Lays tiles first .. last - 1 of a matrix of `cols` columns (a multiple of 128) out in lane tiles,
// in place: its row-order codes at `codes` (cols / 2 bytes a row) and its scales at `scales`
// (2 bytes per row and block), each when not null. Tiles apart may be laid by different threads
// at once.
void lay_int4_lanes(std::uint8_t* codes, std::uint8_t* scales, std::int64_t cols,
                    std::int64_t first, std::int64_t last);

// Copies tiles first .. last - 1 of the row-order codes `src` into `dst` and the scales
// `src_scales` into `dst_scales` in lane tiles, each pair when not null.
void pack_int4_lanes(const std::uint8_t* src, const std::uint8_t* src_scales, std::int64_t cols,
                     std::uint8_t* dst, std::uint8_t* dst_scales, std::int64_t first,
                     std::int64_t last);

// Row r of a laid-out matrix of `rows` rows in row order: its cols / 2 code bytes into
// `row_codes` and its cols / 128 scales (2 bytes each) into `row_scales`.
void unpack_int4_lanes_row(const std::uint8_t* codes, const std::uint8_t* scales, std::int64_t rows,
                           std::int64_t cols, std::int64_t r, std::uint8_t* row_codes,
                           std::uint8_t* row_scales);

}  // namespace vorn::quant
