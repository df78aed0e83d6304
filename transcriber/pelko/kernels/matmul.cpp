#include "transcriber/pelko/kernels/matmul.hpp"

#include <cmath>

namespace vorn::kernels::matmul {

std::uint64_t Input::rows(std::uint64_t width) const {
  if (width == 0) fatal("attempt to divide by zero: rows of width 0");
  return (quantized ? prepared->codes.size() : values.size()) / width;
}

Input QuantizedRows::input(const tensor::Matrix& weights, std::span<const float> x) {
  const std::uint64_t width = weights.cols;
  if ((width != 0 && x.size() % width != 0) || (width == 0 && !x.empty())) {
    fatal("the input is whole rows of the weights' width");
  }
  Input in;
  if (!weights.quantized) {
    in.values = x;
    return in;
  }
  const quant::QuantFormat f = weights.format;
  const std::uint64_t block = quant::block_of(f);
  const std::uint64_t blocks = x.size() / block;
  codes.resize(x.size());
  scales.resize(blocks);
  corrections.resize(blocks);
  const std::uint32_t negated_offset = static_cast<std::uint32_t>(-quant::offset_of(f));
  for (std::uint64_t b = 0; b < blocks; ++b) {
    const float* v = x.data() + b * block;
    // The largest magnitude per group of 32 (NaN when the group holds one), then the
    // largest group result that is a number, from 0.
    float amax = 0.0f;
    for (std::uint64_t g = 0; g < block; g += 32) {
      float m = 0.0f;
      for (std::uint64_t j = g; j < g + 32; ++j) {
        const float a = std::fabs(v[j]);
        if (std::isnan(a) || std::isnan(m)) {
          m = NAN;
        } else if (a > m) {
          m = a;
        }
      }
      if (!std::isnan(m) && m > amax) amax = m;
    }
    const float scale = amax == 0.0f ? 1.0f : amax / 127.0f;
    scales[b] = scale;
    // The correction sums the stored codes, so that the four integer lanes of a block hold
    // exactly the dot product of the weights' signed values with these codes.
    std::uint32_t sum = 0;
    for (std::uint64_t j = 0; j < block; ++j) {
      const float q = std::nearbyint(v[j] / scale);
      std::int32_t code = 0;
      if (std::isnan(q)) {
        code = 0;
      } else if (q >= 127.0f) {
        code = 127;
      } else if (q <= -128.0f) {
        code = -128;
      } else {
        code = static_cast<std::int32_t>(q);
      }
      codes[b * block + j] = static_cast<std::int8_t>(code);
      sum += static_cast<std::uint32_t>(code);
    }
    corrections[b] = static_cast<std::int32_t>(sum * negated_offset);
  }
  in.quantized = true;
  in.format = f;
  in.prepared = this;
  return in;
}

void format_mismatch(quant::QuantFormat input, quant::QuantFormat weights) {
  fatal(std::string("the input is prepared for the weights' format: ") +
        quant::format_name(input) + " != " + quant::format_name(weights));
}

void pairing_mismatch() {
  fatal(
      "internal error: entered unreachable code: Input::F32 is built for f32 weights and "
      "Input::Quant for quantized ones");
}

}  // namespace vorn::kernels::matmul
