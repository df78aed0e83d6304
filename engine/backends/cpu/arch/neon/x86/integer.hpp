#pragma once
// Entry points of the native x86 integer product files (see integer_tiles.hpp). Free of standard
// headers on purpose: the files that define them are built with wider instruction flags.

#include <cstdint>

#include "engine/backends/cpu/arch/neon/kernels.hpp"

namespace vorn::backends::cpu::neon::x86 {

void multiply_packed_avx2(const Weights& w, std::int64_t blocks, const Activations& in,
                          std::int64_t e, std::int32_t levels, float* out, std::int64_t out_stride,
                          std::int64_t r0, std::int64_t r1);
void multiply_packed_vnni(const Weights& w, std::int64_t blocks, const Activations& in,
                          std::int64_t e, std::int32_t levels, float* out, std::int64_t out_stride,
                          std::int64_t r0, std::int64_t r1);

}  // namespace vorn::backends::cpu::neon::x86
