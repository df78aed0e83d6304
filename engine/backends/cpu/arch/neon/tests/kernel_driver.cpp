// Runs the NEON kernels on cases read from standard input, for kernel_oracle.py.
//
// Input, little-endian, repeated until end of input: nine signed 64-bit numbers (encoding 1
// int4, 2 int6, 3 int8; rows; K; n; levels; input stride; output stride; row bytes; lo), then
// n × input stride floats, rows × row bytes weight bytes and rows × K / 128 bf16 scales.
// Output per case: the e × K activation codes, the blocks × f activation scales and sums,
// then n × output stride floats of the product (positions the kernel does not write are 0).

#include <cstdint>
#include <cstdio>
#include <vector>

#include "engine/backends/cpu/arch/neon/kernels.hpp"

namespace neon = vorn::backends::cpu::neon;

namespace {

template <typename T>
bool read(std::vector<T>& v, std::size_t count) {
  v.resize(count);
  return std::fread(v.data(), sizeof(T), count, stdin) == count;
}

template <typename T>
void write(const std::vector<T>& v) {
  std::fwrite(v.data(), sizeof(T), v.size(), stdout);
}

}  // namespace

int main() {
  std::vector<std::int64_t> h;
  while (read(h, 9)) {
    const auto encoding = static_cast<neon::Encoding>(h[0]);
    const std::int64_t rows = h[1], k = h[2], n = h[3], in_stride = h[5], out_stride = h[6];
    const auto levels = static_cast<std::int32_t>(h[4]);
    const std::int64_t blocks = k / 128, e = n * levels, f = (e + 3) / 4 * 4;
    std::vector<float> x;
    std::vector<std::uint8_t> codes;
    std::vector<std::uint16_t> scales;
    if (!read(x, static_cast<std::size_t>(n * in_stride)) ||
        !read(codes, static_cast<std::size_t>(rows * h[7])) ||
        !read(scales, static_cast<std::size_t>(rows * blocks))) {
      std::fprintf(stderr, "kernel_driver: truncated case\n");
      return 1;
    }
    std::vector<std::int8_t> act_codes(static_cast<std::size_t>(e * k));
    std::vector<float> act_scales(static_cast<std::size_t>(blocks * f), 0.0F);
    std::vector<std::int32_t> act_sums(static_cast<std::size_t>(blocks * f), 0);
    const neon::Activations acts{act_codes.data(), act_scales.data(), act_sums.data(), f};
    neon::quantize_activations(x.data(), in_stride, k, levels, neon::order_for(encoding), acts, 0,
                               n);
    std::vector<float> out(static_cast<std::size_t>(n * out_stride), 0.0F);
    const neon::Weights weights{encoding, codes.data(), h[7], scales.data(),
                                static_cast<std::int32_t>(h[8])};
    neon::multiply_packed(weights, blocks, acts, e, levels, out.data(), out_stride, 0, rows);
    write(act_codes);
    write(act_scales);
    write(act_sums);
    write(out);
    std::fflush(stdout);
  }
  return 0;
}
