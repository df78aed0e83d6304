// Sizes of the views the portable backend's operations reach, computed without overflow: a view
// that would run past any buffer throws std::out_of_range, a negative stride std::invalid_argument.
#pragma once

#include <cstdint>
#include <limits>
#include <stdexcept>

namespace vorn::backends::cpu::portable {

// Floats a block of `rows` rows of `width` floats `stride` apart reaches from its first one.
inline std::int64_t block(std::int64_t rows, std::int64_t stride, std::int64_t width) {
  if (rows <= 0 || width <= 0) return 0;
  if (stride < 0) throw std::invalid_argument("cpu-portable: negative row stride");
  const auto limit = std::numeric_limits<std::int64_t>::max();
  if (stride != 0 && rows - 1 > (limit - width) / stride) {
    throw std::out_of_range("cpu-portable: view runs past its buffer");
  }
  return (rows - 1) * stride + width;
}

inline std::int64_t product(std::int64_t a, std::int64_t b) {
  if (a <= 0 || b <= 0) return 0;
  if (a > std::numeric_limits<std::int64_t>::max() / b) {
    throw std::out_of_range("cpu-portable: view runs past its buffer");
  }
  return a * b;
}

}  // namespace vorn::backends::cpu::portable
