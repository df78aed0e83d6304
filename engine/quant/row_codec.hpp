#pragma once
// The small codecs every reader of packed weights shares: scale encodings, the row-lsb
// packing of 1- to 8-bit codes, and the reference row dequantizer of the integer and
// codebook families. Pointers into mapped files carry no alignment, so every multi-byte
// value is assembled from bytes.

#include <cstdint>
#include <string_view>

#include "engine/quant/formats.hpp"

namespace vorn::quant {

// Bytes of one scale: 2 for "fp16" and "bf16", 4 for "fp32", 1 for "ue8m0".
// Throws std::invalid_argument "unknown scale dtype " + dtype.
int scale_bytes(std::string_view dtype);

// Decodes one little-endian scale. fp16 widens exactly (subnormals, infinities and NaN
// payloads kept); bf16 is the upper half of a binary32; ue8m0 byte e is 2^(e-127), with
// e = 0 giving 2^-127 and e = 255 the quiet NaN 0x7FC00000.
float scale_value(const std::uint8_t* bytes, std::string_view dtype);

// Passes 1 to 8; throws std::invalid_argument "row-lsb codes take 1 to 8 bits, not " + bits.
void check_bits(int bits);

// Bytes of one row of `columns` codes of `bits` bits: ceil(columns * bits / 8), computed so
// that it cannot overflow. Throws for a bad width, then "negative row-lsb columns".
std::int64_t row_lsb_bytes(int bits, std::int64_t columns);

// Unpacks `count` codes of one row into one byte each. Touches no input byte past
// ceil(count * bits / 8). Throws for a bad width or a negative count.
void unpack_row_lsb(const std::uint8_t* row, int bits, std::int64_t count, std::uint8_t* out);

// Writes `columns` floats of one integer or codebook row. `scales` holds one scale per group
// of group_size() columns, consecutive; `table` is the tensor's codebook (null when the
// format has none). All checks run before `out` is written:
// "unknown scale dtype ", "negative row-lsb columns", "tail groups require integer
// weights", NAME + " needs its codebook table", "no canonical decoder for NAME (FAMILY)".
void dequant_row(const Format& format, const std::uint8_t* codes, const std::uint8_t* scales,
                 std::string_view scale_dtype, const float* table, std::int64_t columns,
                 float* out);

}  // namespace vorn::quant
