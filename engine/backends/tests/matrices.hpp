#pragma once
// Stored matrices made in memory for backend tests: random codes and scales in any registry
// format the weight set can hand out, or dense floats in F32, BF16 or F16.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/quant/formats.hpp"
#include "engine/quant/int4_lanes.hpp"
#include "engine/quant/row_codec.hpp"
#include "engine/runtime/weight_set.hpp"

namespace vorn::test {

// Owns the bytes a StoredMatrix points into.
struct MatrixBytes {
  std::vector<std::uint8_t> codes;
  std::vector<std::uint8_t> scales;
  runtime::StoredMatrix stored;
};

inline std::uint16_t bf16_bits(float v) {
  std::uint32_t bits = 0;
  std::memcpy(&bits, &v, 4);
  return static_cast<std::uint16_t>(bits >> 16);
}

inline std::uint16_t fp16_bits(float v) {  // values of modest size, rounded toward zero
  std::uint32_t bits = 0;
  std::memcpy(&bits, &v, 4);
  const std::uint32_t sign = (bits >> 16) & 0x8000U;
  const int exponent = static_cast<int>((bits >> 23) & 0xFF) - 127 + 15;
  if (exponent <= 0) return static_cast<std::uint16_t>(sign);
  return static_cast<std::uint16_t>(sign | (static_cast<std::uint32_t>(exponent) << 10) |
                                    ((bits >> 13) & 0x3FF));
}

inline void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

// A rows × cols matrix of `format` ("F32", "BF16", "F16" or a row-lsb registry format with
// scale dtype `scale_dtype`); weights of roughly unit size over sqrt(cols).
inline MatrixBytes random_matrix(const std::string& format, const std::string& scale_dtype,
                                 std::int64_t rows, std::int64_t cols, std::uint32_t seed) {
  std::mt19937 rng(seed);
  MatrixBytes m;
  runtime::StoredMatrix& s = m.stored;
  s.name = format + "-matrix";
  s.format = format;
  s.rows = rows;
  s.cols = cols;
  const float size = 1.0F / std::sqrt(static_cast<float>(cols > 0 ? cols : 1));
  std::normal_distribution<float> normal(0.0F, size);
  const int width = runtime::dense_width(format);
  if (width != 0) {
    for (std::int64_t i = 0; i < rows * cols; ++i) {
      const float v = normal(rng);
      if (width == 4) {
        std::uint32_t bits = 0;
        std::memcpy(&bits, &v, 4);
        for (int b = 0; b < 4; ++b) m.codes.push_back(static_cast<std::uint8_t>(bits >> (8 * b)));
      } else {
        put16(m.codes, format == "BF16" ? bf16_bits(v) : fp16_bits(v));
      }
    }
  } else {
    s.scale_dtype = scale_dtype;
    const quant::Format& f = quant::format(format);
    const std::int64_t row_bytes = quant::row_lsb_bytes(f.bits, cols);
    const std::int64_t groups = (cols + 127) / 128;
    std::uniform_int_distribution<int> byte(0, 255);
    m.codes.resize(static_cast<std::size_t>(rows * row_bytes));
    for (auto& b : m.codes) b = static_cast<std::uint8_t>(byte(rng));
    const int range = f.family == "integer" ? std::max(-f.lo, f.hi) : 1;
    std::uniform_real_distribution<float> scale(0.5F * size / range, 2.0F * size / range);
    for (std::int64_t i = 0; i < rows * groups; ++i) {
      const float v = scale(rng);
      put16(m.scales, scale_dtype == "bf16" ? bf16_bits(v) : fp16_bits(v));
    }
    if (f.family == "codebook") {
      for (int i = 0; i < f.levels; ++i) s.table.push_back(-1.0F + 2.0F * i / (f.levels - 1));
    }
  }
  // Empty sections still get an address, as a mapping gives them.
  s.code_bytes = static_cast<std::int64_t>(m.codes.size());
  s.scale_bytes = static_cast<std::int64_t>(m.scales.size());
  m.codes.push_back(0);
  m.scales.push_back(0);
  s.codes = m.codes.data();
  s.scales = width != 0 ? nullptr : m.scales.data();
  return m;
}

// A 4-bit matrix with bf16 scales as a weight set holds it in lane tiles: its whole tiles of rows
// laid out in place (quant/int4_lanes.hpp), the same bytes no longer in row order.
inline MatrixBytes in_lanes(MatrixBytes m) {
  quant::lay_int4_lanes(m.codes.data(), m.scales.data(), m.stored.cols, 0,
                        m.stored.rows / quant::kInt4LaneRows);
  m.stored.codes = m.codes.data();
  m.stored.scales = m.scales.data();
  m.stored.lanes = true;
  return m;
}

}  // namespace vorn::test
