#pragma once
// The x86 AVX2 (with FMA) backend.

#include "transcriber/pelko/kernels/arch/backend.hpp"

namespace vorn::kernels::arch {

// Whether this processor and system run AVX2 and FMA code (cpuid and the saved state).
bool avx2_runs();
// The backend; only to be used when avx2_runs().
const Backend& avx2();

}  // namespace vorn::kernels::arch
