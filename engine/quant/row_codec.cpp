#include "engine/quant/row_codec.hpp"
#include "engine/quant/errors.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace vorn::quant {

namespace {

float from_bits(std::uint32_t bits) {
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

std::uint32_t load_le(const std::uint8_t* bytes, int count) {
  std::uint32_t value = 0;
  for (int i = count - 1; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

// binary16 to binary32 by bit manipulation, so that signalling NaNs keep their payload
// (a hardware conversion would quiet them).
std::uint32_t half_to_single_bits(std::uint32_t half) {
  const std::uint32_t sign = (half & 0x8000u) << 16;
  const std::uint32_t exponent = (half >> 10) & 0x1Fu;
  std::uint32_t mantissa = half & 0x3FFu;
  if (exponent == 0x1F) return sign | 0x7F800000u | (mantissa << 13);
  if (exponent != 0) return sign | ((exponent + 112) << 23) | (mantissa << 13);
  if (mantissa == 0) return sign;
  // Subnormal: normalise; every binary16 subnormal is a normal binary32.
  std::uint32_t shift = 0;
  while ((mantissa & 0x400u) == 0) {
    mantissa <<= 1;
    ++shift;
  }
  return sign | ((113 - shift) << 23) | ((mantissa & 0x3FFu) << 13);
}

}  // namespace

int scale_bytes(std::string_view dtype) {
  if (dtype == "fp16" || dtype == "bf16") return 2;
  if (dtype == "fp32") return 4;
  if (dtype == "ue8m0") return 1;
  fail("unknown scale dtype " + std::string(dtype));
}

float scale_value(const std::uint8_t* bytes, std::string_view dtype) {
  if (dtype == "fp16") return from_bits(half_to_single_bits(load_le(bytes, 2)));
  if (dtype == "bf16") return from_bits(load_le(bytes, 2) << 16);
  if (dtype == "fp32") return from_bits(load_le(bytes, 4));
  if (dtype == "ue8m0") {
    const std::uint32_t e = bytes[0];
    if (e == 0) return from_bits(0x00400000u);
    if (e == 255) return from_bits(0x7FC00000u);
    return from_bits(e << 23);
  }
  fail("unknown scale dtype " + std::string(dtype));
}

void check_bits(int bits) {
  if (bits < 1 || bits > 8) fail("row-lsb codes take 1 to 8 bits, not " + std::to_string(bits));
}

std::int64_t row_lsb_bytes(int bits, std::int64_t columns) {
  check_bits(bits);
  if (columns < 0) fail("negative row-lsb columns");
  // Split off whole groups of 8 codes so that columns * bits never has to be formed.
  return (columns / 8) * bits + ((columns % 8) * bits + 7) / 8;
}

void unpack_row_lsb(const std::uint8_t* row, int bits, std::int64_t count, std::uint8_t* out) {
  check_bits(bits);
  if (count < 0) fail("negative row-lsb columns");
  const std::uint64_t mask = (1u << bits) - 1;
  const std::int64_t groups = count / 8;
  const std::uint8_t* in = row;
  for (std::int64_t g = 0; g < groups; ++g) {
    std::uint64_t word = 0;
    for (int i = bits - 1; i >= 0; --i) word = (word << 8) | in[i];
    for (int k = 0; k < 8; ++k) *out++ = static_cast<std::uint8_t>((word >> (k * bits)) & mask);
    in += bits;
  }
  for (std::int64_t i = groups * 8; i < count; ++i) {
    const std::uint64_t p = static_cast<std::uint64_t>(i) * static_cast<std::uint64_t>(bits);
    const std::uint64_t shift = p % 8;
    std::uint32_t value = row[p / 8];
    if (shift + static_cast<std::uint64_t>(bits) > 8) value |= std::uint32_t{row[p / 8 + 1]} << 8;
    *out++ = static_cast<std::uint8_t>((value >> shift) & mask);
  }
}

void dequant_row(const Format& format, const std::uint8_t* codes, const std::uint8_t* scales,
                 std::string_view scale_dtype, const float* table, std::int64_t columns,
                 float* out) {
  const std::int64_t group = group_size();
  const int step = scale_bytes(scale_dtype);
  if (columns < 0) fail("negative row-lsb columns");
  const bool integer = format.family == "integer";
  if (!integer) {
    if (columns % group != 0) fail("tail groups require integer weights");
    if (format.family != "codebook") {
      fail("no canonical decoder for " + format.name + " (" + format.family + ")");
    }
    if (table == nullptr) fail(format.name + " needs its codebook table");
  }
  check_bits(format.bits);

  // Kept by the thread: a decoding step gathers a row of its embedding every token.
  thread_local std::vector<std::uint8_t> unpacked;
  unpacked.resize(static_cast<size_t>(columns));
  unpack_row_lsb(codes, format.bits, columns, unpacked.data());
  const std::uint8_t* code = unpacked.data();
  const std::int32_t lo = format.lo;
  for (std::int64_t start = 0, j = 0; start < columns; start += group, ++j) {
    const float scale = scale_value(scales + j * step, scale_dtype);
    const std::int64_t end = std::min(start + group, columns);
    if (integer) {
      for (std::int64_t c = start; c < end; ++c) {
        out[c] = static_cast<float>(lo + static_cast<std::int32_t>(code[c])) * scale;
      }
    } else {
      for (std::int64_t c = start; c < end; ++c) out[c] = table[code[c]] * scale;
    }
  }
}

}  // namespace vorn::quant
