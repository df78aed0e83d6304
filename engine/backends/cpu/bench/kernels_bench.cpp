// One core's speed on the bfloat16 matrix kernels of every kernel set: a decoding product (one
// input row) against a draft check (eight input rows) over the same weights, the best of many
// repeats so that other processes on the machine distort the figures little. Then a prefill's
// product: a block of single-precision weight rows (the portable backend widens its weights in
// blocks of this size for the second cache level) by many input rows.
//
// Last, the backend's whole product for a prompt (bf16 weights, every rank of a crew): the
// shapes of a layer's gate/up and down products by 512 input rows, and its attention for a chunk
// of a prompt.
//
//   kernels_bench [--rows N] [--cols N] [--repeats N] [--threads N] [--prompt N]
//
// The weights (rows × cols bf16) exceed the second cache level by default, as a model's do.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/backends/cpu/arch/kernels.hpp"
#include "engine/backends/cpu/portable_backend.hpp"
#include "engine/runtime/weight_set.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace arch = vorn::backends::cpu::arch;

std::string arg(int argc, char** argv, const char* name, const char* fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
  }
  return fallback;
}

// Best seconds of one product of `count` input rows.
double best(const std::vector<std::uint16_t>& w, std::int64_t rows, std::int64_t cols,
            const std::vector<float>& x, std::int32_t count, int repeats) {
  std::vector<float> out(static_cast<std::size_t>(rows * count));
  double fastest = 1e30;
  for (int i = 0; i < repeats; ++i) {
    const auto start = Clock::now();
    arch::kernels().linear_bf16(w.data(), cols, rows, x.data(), cols, count, cols, out.data(),
                                rows);
    fastest = std::min(fastest, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return fastest;
}

// Best seconds of the single-precision product of a block of weight rows by `count` inputs.
double best_block(const std::vector<float>& w, std::int64_t rows, std::int64_t cols,
                  const std::vector<float>& x, std::int32_t count, int repeats) {
  std::vector<float> out(static_cast<std::size_t>(rows * count));
  double fastest = 1e30;
  for (int i = 0; i < repeats; ++i) {
    const auto start = Clock::now();
    arch::kernels().linear_f32(w.data(), cols, rows, x.data(), cols, count, cols, out.data(), rows);
    fastest = std::min(fastest, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return fastest;
}

// Best seconds of the backend's product of a rows × cols bf16 matrix by `count` input rows.
double best_backend(vorn::backends::cpu::PortableBackend& backend, std::int64_t rows,
                    std::int64_t cols, std::int32_t count, int repeats, std::mt19937& gen) {
  std::uniform_int_distribution<int> bits(0x3c00, 0x3f80);
  std::vector<std::uint16_t> w(static_cast<std::size_t>(rows * cols));
  for (auto& b : w) b = static_cast<std::uint16_t>(bits(gen));
  vorn::runtime::StoredMatrix m;
  m.name = "w";
  m.format = "BF16";
  m.rows = rows;
  m.cols = cols;
  m.codes = reinterpret_cast<const std::uint8_t*>(w.data());
  m.code_bytes = rows * cols * 2;
  const vorn::runtime::Matrix matrix = backend.prepare(m);
  const vorn::runtime::Buffer in = backend.alloc(count * cols);
  const vorn::runtime::Buffer out = backend.alloc(count * rows);
  std::normal_distribution<float> normal;
  std::vector<float> x(static_cast<std::size_t>(count * cols));
  for (float& v : x) v = normal(gen);
  backend.write({in, 0}, x.data(), count * cols);
  double fastest = 1e30;
  for (int i = 0; i < repeats; ++i) {
    const auto start = Clock::now();
    backend.linear({out, 0}, rows, matrix, {in, 0}, cols, count);
    fastest = std::min(fastest, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return fastest;
}

// Best seconds of the backend's attention for a prompt's chunk: `count` tokens ending at
// position 511 (a 16-head, 8-key/value-head shape of 128 dimensions).
double best_attention(vorn::backends::cpu::PortableBackend& backend, std::int32_t count,
                      int repeats, std::mt19937& gen) {
  constexpr std::int32_t kHeads = 16, kKv = 8, kDim = 128;
  constexpr std::int64_t kCapacity = 2048;
  const std::int64_t token = std::int64_t{kHeads} * kDim;
  const std::int64_t ring = kCapacity * kKv * kDim;
  std::normal_distribution<float> normal;
  std::vector<float> q(static_cast<std::size_t>(count * token)), kv(static_cast<std::size_t>(ring));
  for (float& f : q) f = normal(gen);
  for (float& f : kv) f = normal(gen);
  const auto qb = backend.alloc(count * token), kb = backend.alloc(ring), vb = backend.alloc(ring);
  const auto out = backend.alloc(count * token);
  backend.write({qb, 0}, q.data(), count * token);
  backend.write({kb, 0}, kv.data(), ring);
  backend.write({vb, 0}, kv.data(), ring);
  std::vector<std::int32_t> positions(static_cast<std::size_t>(count));
  for (std::int32_t t = 0; t < count; ++t) positions[static_cast<std::size_t>(t)] = 512 - count + t;
  const vorn::runtime::AttentionShape shape{kHeads, kKv, kDim, 0, kCapacity, 0.088F};
  double fastest = 1e30;
  for (int i = 0; i < repeats; ++i) {
    const auto start = Clock::now();
    backend.attention({out, 0}, {qb, 0}, {kb, 0}, {vb, 0}, shape, positions.data(), count);
    fastest = std::min(fastest, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return fastest;
}

// A whole-number option between low and high, or a clear refusal.
std::int64_t number(int argc, char** argv, const char* name, const char* fallback,
                    std::int64_t low, std::int64_t high) {
  const std::string text = arg(argc, argv, name, fallback);
  std::size_t used = 0;
  std::int64_t value = 0;
  try {
    value = std::stoll(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used == 0 || used != text.size() || value < low || value > high) {
    throw std::invalid_argument(std::string(name) + " takes a whole number from " +
                                std::to_string(low) + " to " + std::to_string(high) + ", not " +
                                text);
  }
  return value;
}

int run(int argc, char** argv) {
  const std::int64_t rows = number(argc, argv, "--rows", "3072", 1, 1 << 16);
  const std::int64_t cols = number(argc, argv, "--cols", "1024", 1, 1 << 16);
  const auto repeats = static_cast<int>(number(argc, argv, "--repeats", "200", 1, 1000000));
  std::mt19937 gen(1);
  std::uniform_int_distribution<int> bits(0x3c00, 0x3f80);
  std::normal_distribution<float> normal;
  std::vector<std::uint16_t> w(static_cast<std::size_t>(rows * cols));
  for (auto& b : w) b = static_cast<std::uint16_t>(bits(gen));
  std::vector<float> x(static_cast<std::size_t>(16 * cols));
  for (float& v : x) v = normal(gen);
  std::printf("weights %lld x %lld bf16 (%.1f MB), best of %d\n", static_cast<long long>(rows),
              static_cast<long long>(cols), static_cast<double>(rows * cols * 2) / 1e6, repeats);
  for (arch::KernelSet set : {arch::KernelSet::Generic, arch::KernelSet::Avx2,
                              arch::KernelSet::Avx512}) {
    if (!arch::available(set)) continue;
    arch::force(set);
    const double one = best(w, rows, cols, x, 1, repeats);
    std::printf("%-8s", arch::set_name(set).c_str());
    for (std::int32_t count : {1, 2, 4, 8, 16}) {
      const double s = count == 1 ? one : best(w, rows, cols, x, count, repeats);
      std::printf("  %2d rows %7.1f us (%5.2fx, %6.1f GFLOP/s)", count, s * 1e6, s / one,
                  2.0 * static_cast<double>(rows * cols * count) / s / 1e9);
    }
    std::printf("\n");
  }
  // The prefill block: 128 Ki floats of weights, as many rows as fit, by 128 input rows.
  const std::int64_t block_rows = std::max<std::int64_t>(4, (std::int64_t{1} << 17) / cols / 4 * 4);
  constexpr std::int32_t kPrompt = 128;
  std::vector<float> wf(static_cast<std::size_t>(block_rows * cols));
  for (float& v : wf) v = normal(gen);
  std::vector<float> xp(static_cast<std::size_t>(kPrompt * cols));
  for (float& v : xp) v = normal(gen);
  std::printf("prefill block: %lld x %lld f32 by %d inputs\n", static_cast<long long>(block_rows),
              static_cast<long long>(cols), kPrompt);
  for (arch::KernelSet set : {arch::KernelSet::Avx2, arch::KernelSet::Avx512}) {
    if (!arch::available(set)) continue;
    arch::force(set);
    const double s = best_block(wf, block_rows, cols, xp, kPrompt, std::max(1, repeats / 4));
    // The same rows left in bfloat16 and widened inside the kernel.
    std::vector<std::uint16_t> wb(static_cast<std::size_t>(block_rows * cols));
    for (auto& b : wb) b = static_cast<std::uint16_t>(bits(gen));
    std::vector<float> ob(static_cast<std::size_t>(block_rows * kPrompt));
    double sb = 1e30;
    for (int i = 0; i < std::max(1, repeats / 4); ++i) {
      const auto start = Clock::now();
      arch::kernels().linear_bf16(wb.data(), cols, block_rows, xp.data(), cols, kPrompt, cols,
                                  ob.data(), block_rows);
      sb = std::min(sb, std::chrono::duration<double>(Clock::now() - start).count());
    }
    const double flops = 2.0 * static_cast<double>(block_rows * cols * kPrompt);
    std::printf("%-8s  %7.1f us (%6.1f GFLOP/s); bf16 in place %7.1f us (%6.1f GFLOP/s)\n",
                arch::set_name(set).c_str(), s * 1e6, flops / s / 1e9, sb * 1e6, flops / sb / 1e9);
  }
  // The backend's product for a prompt, every rank of its crew.
  const auto threads = static_cast<int>(number(argc, argv, "--threads", "0", 0, 1024));
  const auto prompt = static_cast<std::int32_t>(number(argc, argv, "--prompt", "512", 1, 4096));
  for (arch::KernelSet set : {arch::KernelSet::Avx2, arch::KernelSet::Avx512}) {
    if (!arch::available(set)) continue;
    arch::force(set);
    vorn::backends::cpu::PortableBackend backend(threads);
    std::printf("%-8s backend, %d ranks, %d inputs:", arch::set_name(set).c_str(),
                static_cast<int>(backend.ranks()), prompt);
    for (const auto& [r, c] : {std::pair<std::int64_t, std::int64_t>{6144, 1024}, {1024, 3072}}) {
      const double s = best_backend(backend, r, c, prompt, std::max(1, repeats / 20), gen);
      std::printf("  %lld x %lld %7.2f ms (%6.1f GFLOP/s)", static_cast<long long>(r),
                  static_cast<long long>(c), s * 1e3,
                  2.0 * static_cast<double>(r * c * prompt) / s / 1e9);
    }
    // The last chunk of the prompt (128 rows, as the executor passes a prompt) before 512.
    const std::int32_t n = std::clamp(prompt, 1, 128);
    const double s = best_attention(backend, n, std::max(1, repeats / 20), gen);
    // Scores and weighted values: 2 × 2 × heads × dim operations per token and key.
    double keys = 0;
    for (std::int32_t t = 0; t < n; ++t) keys += 512 - n + t + 1;
    std::printf("  attention %d tokens to 512 %6.2f ms (%6.1f GFLOP/s)\n", n, s * 1e3,
                4.0 * 16 * 128 * keys / s / 1e9);
  }
  // Figures that could not be written are a failure, not a quiet success.
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    throw std::runtime_error("cannot write the figures to standard output");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kernels_bench: %s\n", e.what());
    return 1;
  }
}
