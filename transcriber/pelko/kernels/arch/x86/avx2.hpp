#pragma once
// The x86 backends: AVX2 (with FMA), and AVX-512 VNNI.

#include "transcriber/pelko/kernels/arch/backend.hpp"

namespace vorn::kernels::arch {

// Whether this processor and system run AVX2 and FMA code (cpuid and the saved state).
bool avx2_runs();
// The backend; only to be used when avx2_runs().
const Backend& avx2();

// Whether this processor and system run AVX-512 VNNI on 256-bit registers (with AVX2).
bool vnni_runs();
// The AVX-512 VNNI backend; only to be used when vnni_runs().
const Backend& vnni();

}  // namespace vorn::kernels::arch
