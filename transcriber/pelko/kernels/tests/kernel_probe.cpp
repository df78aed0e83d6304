// Runs the kernels on cases read from standard input and writes their results, bit for bit,
// to standard output, for the NumPy reference to compare. Argument: the backend's name.
//
// A case is eight little-endian u32 (kind, dtype, rows, outputs, width, first, end, 0), then
//   kind 0, product: u64 byte count and the weight bytes in the bundle's layout, then
//     rows x width f32 activations; answered with, for quantized weights, the prepared
//     codes, scales and corrections, then rows x (end - first) values and a u32 count of
//     elements not stored exactly once;
//   kind 1, dot_f32: width f32 a, width f32 b; answered with one f32;
//   kind 2, dot_f32_many: width f32 a, 4 x width f32 b; answered with four f32;
//   kind 3, a linear layer: as kind 0, then a u32 bias flag and, when set, outputs f32
//     biases; answered with rows x outputs values of Linear::apply;
//   kind 4, SiLU: width f32; answered with width f32;
//   kind 5, the clamped exponential: width f32 in [-87, 88]; answered with width f32;
//   kind 6, decoding: u64 byte count and the bytes of an outputs x width table; answered
//     with its outputs x width values.

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "transcriber/pelko/kernels/linear.hpp"
#include "transcriber/pelko/kernels/matmul.hpp"
#include "transcriber/pelko/kernels/ops.hpp"

namespace {

using namespace vorn::kernels;

bool read_exact(void* p, std::size_t n) {
  return n == 0 || std::fread(p, 1, n, stdin) == n;
}

template <class T>
std::vector<T> read_array(std::size_t n) {
  std::vector<T> v(n);
  if (!read_exact(v.data(), n * sizeof(T))) {
    std::fprintf(stderr, "kernel_probe: short input\n");
    std::exit(2);
  }
  return v;
}

template <class T>
void write_array(const std::vector<T>& v) {
  if (!v.empty() && std::fwrite(v.data(), sizeof(T), v.size(), stdout) != v.size()) std::exit(3);
}

}  // namespace

int main(int argc, char** argv) {
  const arch::Backend* backend = arch::by_name(argc > 1 ? argv[1] : "portable");
  if (!backend) {
    std::fprintf(stderr, "kernel_probe: no backend %s here\n", argv[1]);
    return 77;
  }
  std::uint32_t h[8];
  while (read_exact(h, sizeof h) && !std::feof(stdin)) {
    const std::uint32_t kind = h[0], rows = h[2], outputs = h[3], width = h[4], first = h[5],
                        end = h[6];
    if (kind == 1) {
      const auto a = read_array<float>(width), b = read_array<float>(width);
      write_array(std::vector<float>{backend->dot_f32(a, b)});
      continue;
    }
    if (kind == 2) {
      const auto a = read_array<float>(width), b = read_array<float>(4 * std::size_t{width});
      const std::span<const float> all(b);
      const auto r = backend->dot_f32_many(
          a, {all.subspan(0, width), all.subspan(width, width), all.subspan(2 * width, width),
              all.subspan(3 * width, width)});
      write_array(std::vector<float>(r.begin(), r.end()));
      continue;
    }
    if (kind == 4 || kind == 5) {
      auto v = read_array<float>(width);
      for (float& x : v) x = kind == 4 ? ops::silu(x) : ops::clamped_exp(x);
      write_array(v);
      continue;
    }
    const auto size = read_array<std::uint64_t>(1)[0];
    const auto bytes = read_array<std::uint8_t>(size);
    tensor::Tensor t;
    t.shape = {outputs, width};
    t.dtype = static_cast<tensor::Dtype>(h[1]);
    t.bytes = size;
    t.data.assign(size / 8 + 1, 0);
    std::memcpy(t.data.data(), bytes.data(), size);
    auto made = tensor::Table::make(std::move(t));
    if (auto* refusal = std::get_if<std::string>(&made)) {
      std::fprintf(stderr, "kernel_probe: %s\n", refusal->c_str());
      return 2;
    }
    if (kind == 6) {
      write_array(std::get<tensor::Table>(made).dequantize());
      continue;
    }
    const auto x = read_array<float>(std::size_t{rows} * width);
    matmul::QuantizedRows scratch;
    if (kind == 3) {
      std::optional<tensor::Vector> bias;
      if (read_array<std::uint32_t>(1)[0]) bias = tensor::Vector{read_array<float>(outputs)};
      auto layer = linear::Linear::make(std::move(std::get<tensor::Table>(made)), std::move(bias));
      std::vector<float> out(std::size_t{rows} * outputs, NAN);
      std::get<linear::Linear>(layer).apply(x, scratch, out, *backend);
      write_array(out);
      continue;
    }
    const tensor::Matrix w = std::get<tensor::Table>(made).matrix();
    const matmul::Input in = scratch.input(w, x);
    if (in.quantized) {
      write_array(scratch.codes);
      write_array(scratch.scales);
      write_array(scratch.corrections);
    }
    const std::uint64_t span = end - first;
    std::vector<float> out(rows * span, 0.0f);
    std::vector<std::uint32_t> stored(rows * span, 0);
    std::uint32_t wrong = 0;
    matmul::product(
        w, in, in.rows(width), first, end,
        [&](std::uint64_t r, std::uint64_t c, float v) {
          if (r >= rows || c < first || c >= end) {
            ++wrong;
            return;
          }
          out[r * span + c - first] = v;
          ++stored[r * span + c - first];
        },
        *backend);
    for (auto s : stored) wrong += s != 1;
    write_array(out);
    write_array(std::vector<std::uint32_t>{wrong});
  }
  return std::fflush(stdout) == 0 ? 0 : 3;
}
