#pragma once
// One dot product in the fixed summation order of the backend's kernels (kernels.hpp), for the
// reductions outside the matrix products (norms, attention scores), so that they too give the
// same bits for every kernel set.

#include <cstdint>

#include "engine/backends/cpu/arch/kernels.hpp"

namespace vorn::backends::cpu::arch {

inline float dot(const float* a, const float* b, std::int64_t n) {
  float out = 0.0F;
  kernels().linear_f32(a, 0, 1, b, 0, 1, n, &out, 0);
  return out;
}

}  // namespace vorn::backends::cpu::arch
