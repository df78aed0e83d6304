#pragma once
// bfloat16 matrices laid out in tiles of rows, so that a product taking a tile's rows side by
// side reads one run of addresses rather than kBf16TileRows runs a row apart. Rows are kept in
// tiles of kBf16TileRows (the last tile keeps what is left, h rows), each tile in the same
// rows × n places as in row order, so row r's tile starts at (r / 8 × 8) × n; inside a tile, for
// each whole group of 16 columns the h rows' 16 values one after the other, then the columns
// past the last whole group row by row. Values are copied byte for byte: stored matrices start
// wherever their file put them, at odd addresses too.

#include <cstdint>

namespace vorn::quant {

inline constexpr std::int64_t kBf16TileRows = 8;

// Stores rows × n values (rows `src_stride` values apart) into `dst` (rows × n places) in tiles.
void pack_bf16_tiles(const std::uint8_t* src, std::int64_t src_stride, std::int64_t rows,
                     std::int64_t n, std::uint8_t* dst);
// The rows × n values at `at` (in row order) laid out in tiles in place, tiles first .. last - 1
// of them (tile t holds rows 8t ..), so that several threads can share a matrix.
void tile_bf16_in_place(std::uint8_t* at, std::int64_t rows, std::int64_t n, std::int64_t first,
                        std::int64_t last);
// Row r of a tiled height × n matrix at `w`, in row order, into row[0 .. n-1] (n values).
void unpack_bf16_row(const std::uint8_t* w, std::int64_t height, std::int64_t n, std::int64_t r,
                     std::uint8_t* row);

}  // namespace vorn::quant
