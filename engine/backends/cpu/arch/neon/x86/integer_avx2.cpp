// The packed integer products with AVX2 (the build's baseline): unsigned codes times signed
// activations with `vpmaddubsw`, pairs widened and added with `vpmaddwd`. The 16-bit pair sums
// cannot saturate: codes are below 64 (or |w| ≤ 128 for int8) and activations within ±127.
#include "engine/backends/cpu/arch/neon/x86/integer.hpp"
#include "engine/backends/cpu/arch/neon/x86/integer_tiles.hpp"

namespace vorn::backends::cpu::neon::x86 {
namespace {

struct Avx2 {
  // Two weight rows keep 8 accumulators beside the weight vectors in 16 registers.
  static constexpr int kRows = 2;
  static __m256i step(__m256i acc, __m256i u, __m256i s) {
    const __m256i pairs = _mm256_maddubs_epi16(u, s);
    return _mm256_add_epi32(acc, _mm256_madd_epi16(pairs, _mm256_set1_epi16(1)));
  }
};

}  // namespace

void multiply_packed_avx2(const Weights& w, std::int64_t blocks, const Activations& in,
                          std::int64_t e, std::int32_t levels, float* out, std::int64_t out_stride,
                          std::int64_t r0, std::int64_t r1) {
  multiply_packed<Avx2>(w, blocks, in, e, levels, out, out_stride, r0, r1);
}

}  // namespace vorn::backends::cpu::neon::x86
