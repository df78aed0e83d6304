// The packed integer products with AVX-512 VNNI on 256-bit registers: `vpdpbusd` multiplies
// unsigned codes by signed activations and adds groups of four into 32-bit lanes in one step,
// and the 32 registers of AVX-512 hold a tile of four weight rows.
//
// g++ 12 flags the deliberately undefined registers inside its own AVX-512 intrinsics as
// uninitialised wherever they are inlined.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include "engine/backends/cpu/arch/neon/x86/integer.hpp"
#include "engine/backends/cpu/arch/neon/x86/integer_tiles.hpp"

namespace vorn::backends::cpu::neon::x86 {
namespace {

struct Vnni {
  static constexpr int kRows = 4;
  static __m256i step(__m256i acc, __m256i u, __m256i s) { return _mm256_dpbusd_epi32(acc, u, s); }
};

}  // namespace

void multiply_packed_vnni(const Weights& w, std::int64_t blocks, const Activations& in,
                          std::int64_t e, std::int32_t levels, float* out, std::int64_t out_stride,
                          std::int64_t r0, std::int64_t r1) {
  multiply_packed<Vnni>(w, blocks, in, e, levels, out, out_stride, r0, r1);
}

}  // namespace vorn::backends::cpu::neon::x86
