// Throughput of the row codecs on the portable path: row-lsb unpacking per bit width and
// the integer / codebook row dequantizer, on 4096-column rows.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "engine/quant/formats.hpp"
#include "engine/quant/row_codec.hpp"

namespace {

constexpr std::int64_t kColumns = 4096;

std::vector<std::uint8_t> random_bytes(size_t n) {
  std::mt19937 rng(7);
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

void BM_UnpackRowLsb(benchmark::State& state) {
  const int bits = static_cast<int>(state.range(0));
  const auto row = random_bytes(static_cast<size_t>(vorn::quant::row_lsb_bytes(bits, kColumns)));
  std::vector<std::uint8_t> codes(kColumns);
  for (auto _ : state) {
    vorn::quant::unpack_row_lsb(row.data(), bits, kColumns, codes.data());
    benchmark::DoNotOptimize(codes.data());
  }
  state.SetItemsProcessed(state.iterations() * kColumns);
}
BENCHMARK(BM_UnpackRowLsb)->DenseRange(1, 8);

void BM_DequantRow(benchmark::State& state, const char* format_name) {
  const auto& format = vorn::quant::format(format_name);
  const auto codes =
      random_bytes(static_cast<size_t>(vorn::quant::row_lsb_bytes(format.bits, kColumns)));
  std::vector<std::uint8_t> scales(kColumns / 128 * 2);
  for (size_t i = 0; i < scales.size(); i += 2) scales[i + 1] = 0x3C;  // fp16 1.0
  std::vector<float> table(static_cast<size_t>(format.levels), 0.25f);
  std::vector<float> out(kColumns);
  for (auto _ : state) {
    vorn::quant::dequant_row(format, codes.data(), scales.data(), "fp16",
                             table.empty() ? nullptr : table.data(), kColumns, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * kColumns);
}
BENCHMARK_CAPTURE(BM_DequantRow, I4, "I4");
BENCHMARK_CAPTURE(BM_DequantRow, I8, "I8");
BENCHMARK_CAPTURE(BM_DequantRow, I3, "I3");
BENCHMARK_CAPTURE(BM_DequantRow, L4, "L4");

}  // namespace

BENCHMARK_MAIN();
