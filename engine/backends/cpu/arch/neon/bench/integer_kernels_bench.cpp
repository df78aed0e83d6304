// One core's speed on the NEON backend's integer kernels in every form this processor has: the
// activation quantization of one input row, and the packed products of a decoding step (one
// input row), a draft check (eight input rows) and a slice of a prompt (64 input rows) over int4
// and int8 weights, the best of many repeats so that other processes on the machine distort the
// figures little.
//
//   integer_kernels_bench [--rows N] [--cols N] [--repeats N] [--lean-ab [--levels 1|2]]
//                         [--lanes-ab [--inputs N] [--levels 1|2]]
//
// The weights exceed the second cache level by default, as a model's do. With --lean-ab the int4
// product of a decoding step (one input row, two levels) runs in the best form alone, repeats
// alternating between the usual tiles and the lean ones (see neon::set_lean_tiles), and the best
// of each is printed, so that the load of the machine weighs on both alike. --lanes-ab does the
// same for the int4 product over N input rows (1 by default, at most 64) from the rows in row
// order and from their lane tiles (quant/int4_lanes.hpp).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/backends/cpu/arch/neon/kernels.hpp"
#include "engine/quant/int4_lanes.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace neon = vorn::backends::cpu::neon;

std::string arg(int argc, char** argv, const char* name, const char* fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
  }
  return fallback;
}

template <typename Fn>
double best(int repeats, Fn&& fn) {
  double fastest = 1e30;
  for (int i = 0; i < repeats; ++i) {
    const auto start = Clock::now();
    fn();
    fastest = std::min(fastest, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return fastest;
}

}  // namespace

int main(int argc, char** argv) {
  const std::int64_t rows = std::stoll(arg(argc, argv, "--rows", "8192"));
  const std::int64_t cols =
      std::stoll(arg(argc, argv, "--cols", "1024")) / neon::kBlock * neon::kBlock;
  const int repeats = std::max(1, std::stoi(arg(argc, argv, "--repeats", "100")));
  if (rows < 1 || cols < neon::kBlock) {
    std::fprintf(stderr, "integer_kernels_bench: --rows at least 1, --cols at least 128\n");
    return 2;
  }
  const std::int64_t blocks = cols / neon::kBlock;
  constexpr std::int32_t kLevels = 2;
  constexpr std::int32_t kMaxInputs = 64;
  std::mt19937 gen(1);
  std::normal_distribution<float> normal;
  std::vector<float> x(static_cast<std::size_t>(kMaxInputs * cols));
  for (float& v : x) v = normal(gen);
  std::vector<std::uint8_t> codes(static_cast<std::size_t>(rows * cols));
  for (auto& b : codes) b = static_cast<std::uint8_t>(gen());
  std::vector<std::uint16_t> scales(static_cast<std::size_t>(rows * blocks), 0x3c00);
  std::vector<std::int8_t> act_codes(static_cast<std::size_t>(kMaxInputs * kLevels * cols));
  std::vector<float> act_scales(static_cast<std::size_t>(blocks * kMaxInputs * kLevels));
  std::vector<std::int32_t> act_sums(static_cast<std::size_t>(blocks * kMaxInputs * kLevels));
  // The activations of `count` input rows.
  auto acts_for = [&](std::int32_t count) {
    const std::int64_t f = (std::int64_t{count} * kLevels + 3) / 4 * 4;
    std::fill(act_scales.begin(), act_scales.end(), 0.0F);
    std::fill(act_sums.begin(), act_sums.end(), 0);
    return neon::Activations{act_codes.data(), act_scales.data(), act_sums.data(), f};
  };
  std::vector<float> out(static_cast<std::size_t>(rows * kMaxInputs));
  if (std::any_of(argv + 1, argv + argc,
                  [](const char* a) { return std::strcmp(a, "--lean-ab") == 0; })) {
    const neon::Weights w{neon::Encoding::Int4, codes.data(), cols / 2, scales.data(), -8};
    const double bytes = static_cast<double>(rows * (cols / 2) + rows * blocks * 2);
    const std::int32_t levels = std::stoi(arg(argc, argv, "--levels", "2")) == 1 ? 1 : kLevels;
    const neon::Activations acts = acts_for(1);
    neon::quantize_activations(x.data(), cols, cols, levels, neon::BlockOrder::EvenOdd, acts, 0, 1);
    double fastest[2] = {1e30, 1e30};
    for (int i = 0; i < 2 * repeats; ++i) {
      const int lean = i % 2;
      neon::set_lean_tiles(lean != 0);
      fastest[lean] = std::min(fastest[lean], best(1, [&] {
                                 neon::multiply_packed(w, blocks, acts, levels, levels, out.data(),
                                                       rows, 0, rows);
                               }));
    }
    std::printf("%s i4 x1: usual %8.1f us (%5.1f GB/s), lean %8.1f us (%5.1f GB/s), %+.1f %%\n",
                neon::form_name(neon::active_form()), fastest[0] * 1e6, bytes / fastest[0] / 1e9,
                fastest[1] * 1e6, bytes / fastest[1] / 1e9, 100.0 * (fastest[0] / fastest[1] - 1));
    return 0;
  }
  if (std::any_of(argv + 1, argv + argc,
                  [](const char* a) { return std::strcmp(a, "--lanes-ab") == 0; })) {
    const std::int64_t tiles = rows / neon::kLaneRows;
    std::vector<std::uint8_t> lane_codes(codes.size());
    std::vector<std::uint16_t> lane_scales(scales.size());
    const double packing = best(3, [&] {
      vorn::quant::pack_int4_lanes(
          codes.data(), reinterpret_cast<const std::uint8_t*>(scales.data()), cols,
          lane_codes.data(), reinterpret_cast<std::uint8_t*>(lane_scales.data()), 0, tiles);
    });
    std::printf("lane tiles of %lld rows made in %.1f us\n", static_cast<long long>(rows),
                packing * 1e6);
    const neon::Weights w{neon::Encoding::Int4, codes.data(), cols / 2, scales.data(), -8};
    // The rows past the whole tiles stay in row order, where the lane copy has them too.
    const neon::Weights laid{neon::Encoding::Int4,
                             lane_codes.data(),
                             cols / 2,
                             lane_scales.data(),
                             -8,
                             lane_codes.data(),
                             lane_scales.data(),
                             tiles * neon::kLaneRows};
    const std::int32_t inputs =
        std::clamp(std::stoi(arg(argc, argv, "--inputs", "1")), 1, kMaxInputs);
    const double bytes = static_cast<double>(rows * (cols / 2) + rows * blocks * 2);
    const std::int32_t levels = std::stoi(arg(argc, argv, "--levels", "2")) == 1 ? 1 : kLevels;
    const neon::Activations acts = acts_for(inputs);
    neon::quantize_activations(x.data(), cols, cols, levels, neon::BlockOrder::EvenOdd, acts, 0,
                               inputs);
    const std::int64_t e = std::int64_t{inputs} * levels;
    double fastest[2] = {1e30, 1e30};
    std::vector<float> first(out.size());
    // --lane-pairs: both sides read the lane tiles, one at a time against two at a time.
    const bool pairs = std::any_of(
        argv + 1, argv + argc, [](const char* a) { return std::strcmp(a, "--lane-pairs") == 0; });
    for (int i = 0; i < 2 * repeats; ++i) {
      const int lanes = i % 2;
      if (pairs) neon::set_lane_pairs(lanes != 0);
      fastest[lanes] = std::min(fastest[lanes], best(1, [&] {
                                  neon::multiply_packed(lanes != 0 || pairs ? laid : w, blocks,
                                                        acts, e, levels, out.data(), rows, 0, rows);
                                }));
      if (i == 0) first = out;
      if (i == 1 && first != out) {
        std::fprintf(stderr, "integer_kernels_bench: the lane tiles' outputs differ\n");
        return 1;
      }
    }
    std::printf("%s i4 x%d: rows %8.1f us (%5.1f GB/s), lanes %8.1f us (%5.1f GB/s), %+.1f %%\n",
                neon::form_name(neon::active_form()), inputs, fastest[0] * 1e6,
                bytes / fastest[0] / 1e9, fastest[1] * 1e6, bytes / fastest[1] / 1e9,
                100.0 * (fastest[0] / fastest[1] - 1));
    return 0;
  }
  std::printf("weights %lld x %lld, two activation levels, best of %d\n",
              static_cast<long long>(rows), static_cast<long long>(cols), repeats);
  for (neon::IntegerForm form :
       {neon::IntegerForm::Neon, neon::IntegerForm::Avx2, neon::IntegerForm::Vnni}) {
    if (!neon::form_available(form)) continue;
    neon::force_form(form);
    const neon::Activations one = acts_for(1);
    const double q = best(repeats, [&] {
      neon::quantize_activations(x.data(), cols, cols, kLevels, neon::BlockOrder::EvenOdd, one, 0,
                                 1);
    });
    std::printf("%-12s quantize %7.2f us per row", neon::form_name(form), q * 1e6);
    for (neon::Encoding encoding : {neon::Encoding::Int4, neon::Encoding::Int8}) {
      const bool int4 = encoding == neon::Encoding::Int4;
      const std::int64_t row_bytes = int4 ? cols / 2 : cols;
      const neon::Weights w{encoding, codes.data(), row_bytes, scales.data(), int4 ? -8 : 0};
      const double bytes = static_cast<double>(rows * row_bytes + rows * blocks * 2);
      for (std::int32_t count : {1, 8, kMaxInputs}) {
        const neon::Activations acts = acts_for(count);
        neon::quantize_activations(x.data(), cols, cols, kLevels, neon::order_for(encoding), acts,
                                   0, count);
        const double s = best(repeats, [&] {
          neon::multiply_packed(w, blocks, acts, std::int64_t{count} * kLevels, kLevels, out.data(),
                                rows, 0, rows);
        });
        std::printf("  %s x%d %8.1f us (%5.1f GB/s)", int4 ? "i4" : "i8", count, s * 1e6,
                    bytes / s / 1e9);
      }
    }
    std::printf("\n");
  }
  return 0;
}
