#pragma once
// The NEON backend: signed 8-bit dot products (sdot) into four 32-bit lanes per group of 16
// codes and four-lane fused multiply-adds. Real instructions on Arm; SIMDe's translation
// (with exact AVX2 forms of the dot products) elsewhere, for testing.

#include "transcriber/pelko/kernels/arch/backend.hpp"

namespace vorn::kernels::arch {

const Backend& neon();

}  // namespace vorn::kernels::arch
