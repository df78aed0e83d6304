#pragma once
// The three block-quantized weight formats: a value is (code - offset) x the scale of its
// block; codes lie in groups of 32 values, packed per format.

#include <cstdint>
#include <ostream>

namespace vorn::kernels::quant {

enum class QuantFormat : std::uint8_t { Q7b32, Q4b32, T2b128 };

// "Q7b32", "Q4b32", "T2b128"
const char* format_name(QuantFormat f);
std::ostream& operator<<(std::ostream& os, QuantFormat f);

// Subtracted from a code: 64, 8, 1.
constexpr std::int32_t offset_of(QuantFormat f) {
  return f == QuantFormat::Q7b32 ? 64 : f == QuantFormat::Q4b32 ? 8 : 1;
}
// Values per scale: 32, 32, 128.
constexpr std::uint64_t block_of(QuantFormat f) {
  return f == QuantFormat::T2b128 ? 128 : 32;
}
// Code bytes per group of 32 values: 32, 16, 8.
constexpr std::uint64_t group_bytes_of(QuantFormat f) {
  return f == QuantFormat::Q7b32 ? 32 : f == QuantFormat::Q4b32 ? 16 : 8;
}

// The 32 codes of one group, unpacked from its group_bytes_of(f) bytes.
inline void unpack_group(QuantFormat f, const std::uint8_t* bytes, std::uint8_t out[32]) {
  switch (f) {
    case QuantFormat::Q7b32:
      for (int j = 0; j < 32; ++j) out[j] = bytes[j];
      return;
    case QuantFormat::Q4b32:
      for (int j = 0; j < 16; ++j) {
        out[j] = bytes[j] & 15;
        out[j + 16] = bytes[j] >> 4;
      }
      return;
    case QuantFormat::T2b128:
      for (int j = 0; j < 32; ++j) out[j] = (bytes[j % 8] >> (2 * (j / 8))) & 3;
      return;
  }
}

}  // namespace vorn::kernels::quant
