// Speed of the Metal backend on the emulated device, in one run:
//
//   metal_bench [--model DIR] [--threads N] [--decode N] [--skip-prepare]
//
// 1. `prepare` of a 4096 x 4096 BF16 matrix (quantized to 8-bit codes and repacked) and of an
//    I4 matrix with bf16 scales (repacked), in weights per second, best of three.
// 2. Encoding cost per dispatch: element-wise operations encoded on a device that discards
//    the work (VORN_GPU_EMULATOR=discard), so that only the backend's own bookkeeping and the
//    command buffers are timed.
// 3. Decoding speed of the dense model on "metal" (emulated) and on "portable", one token at a
//    time after a short prompt, the two alternating so that a change of the machine's load
//    falls on both alike; the Metal figure as a fraction of the portable one.
// Without --model the Qwen3-0.6B-shaped bf16 model of dense_bench is used (made on first use).
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "engine/backends/metal/metal_backend.hpp"
#include "engine/backends/metal/test_access.hpp"
#include "engine/backends/tests/backend_cases.hpp"
#include "engine/dense/bench/bench_support.hpp"
#include "engine/dense/model.hpp"
#include "engine/dense/options.hpp"

using vorn::backends::metal::MetalTestAccess;

namespace {

using namespace vorn::bench;

std::string kernel_dir(const char* sub) {
  return std::string(VORN_SOURCE_DIR) + "/engine/backends/metal/" + sub;
}

std::unique_ptr<vorn::backends::metal::MetalBackend> metal_backend() {
  return std::make_unique<vorn::backends::metal::MetalBackend>(kernel_dir("executor"),
                                                               kernel_dir("apple7"));
}

double prepare_rate(const vorn::test::MatrixBytes& m) {
  double best = 0;
  for (int i = 0; i < 3; ++i) {
    auto backend = metal_backend();
    const auto start = Clock::now();
    const auto handle = backend->prepare(m.stored);
    const double seconds = seconds_since(start);
    if (!MetalTestAccess(*backend).has_layout(handle)) {
      throw std::runtime_error(m.stored.format + ": no layout");
    }
    best = std::max(best, static_cast<double>(m.stored.rows * m.stored.cols) / seconds);
  }
  return best;
}

// Weights per second of emulated products of `rows` input rows with a prepared matrix.
double product_rate(const vorn::test::MatrixBytes& m, std::int32_t rows) {
  auto backend = metal_backend();
  const auto w = backend->prepare(m.stored);
  const auto x = vorn::test::normal_values(8 * m.stored.cols, 3);
  const auto in = vorn::test::filled(*backend, x);
  const auto out = backend->alloc(8 * m.stored.rows);
  float sink = 0;
  backend->linear(vorn::runtime::at(out), m.stored.rows, w, vorn::runtime::at(in), m.stored.cols, rows);
  backend->read(vorn::runtime::at(out), &sink, 1);
  constexpr int kRepeats = 10;
  const auto start = Clock::now();
  for (int i = 0; i < kRepeats; ++i) {
    backend->linear(vorn::runtime::at(out), m.stored.rows, w, vorn::runtime::at(in),
                    m.stored.cols, rows);
    backend->read(vorn::runtime::at(out), &sink, 1);
  }
  return kRepeats * static_cast<double>(m.stored.rows * m.stored.cols) / seconds_since(start);
}

double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

struct EncodeCost {
  double wall_us = 0;    // per dispatch, by the clock
  double thread_us = 0;  // per dispatch, processor time of the encoding thread alone
};

EncodeCost encode_us() {
  ::setenv("VORN_GPU_EMULATOR", "discard", 1);
  auto backend = metal_backend();
  ::unsetenv("VORN_GPU_EMULATOR");
  const auto a = backend->alloc(4096);
  const auto b = backend->alloc(4096);
  float sink = 0;
  constexpr int kDispatches = 20000;
  // Warm the pipelines and the device's spare steps, as any pass after the first finds them.
  for (int i = 0; i < 1024; ++i) {
    backend->add(vorn::runtime::at(a), vorn::runtime::at(b), 4096);
    backend->scale(vorn::runtime::at(a), 4096, 0.5F);
  }
  backend->read(vorn::runtime::at(a), &sink, 1);
  const auto start = Clock::now();
  const double thread_start = thread_seconds();
  for (int i = 0; i < kDispatches / 2; ++i) {
    backend->add(vorn::runtime::at(a), vorn::runtime::at(b), 4096);
    backend->scale(vorn::runtime::at(b), 4096, 0.5F);
  }
  const double thread_end = thread_seconds();
  backend->read(vorn::runtime::at(a), &sink, 1);
  return {seconds_since(start) * 1e6 / kDispatches, (thread_end - thread_start) * 1e6 / kDispatches};
}

double process_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

struct Rate {
  double tokens_per_second = 0;
  double cpu_per_token = 0;  // processor seconds of the whole process per token
};

// `steps` single-token passes from position `at` (after a warm one).
Rate decode_rate(vorn::runtime::Executor& ex, std::int64_t at, int steps) {
  const std::int32_t token = 7;
  ex.set_position(at);
  ex.forward(std::span<const std::int32_t>(&token, 1), false);
  const double cpu_start = process_seconds();
  const auto start = Clock::now();
  for (int i = 0; i < steps; ++i) ex.forward(std::span<const std::int32_t>(&token, 1), false);
  return {steps / seconds_since(start), (process_seconds() - cpu_start) / steps};
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string model_arg = arg(argc, argv, "--model", "");
    const int threads = std::stoi(arg(argc, argv, "--threads", "0"));
    const int steps = std::max(1, std::stoi(arg(argc, argv, "--decode", "8")));
    bool skip_prepare = false;
    for (int i = 1; i < argc; ++i) skip_prepare |= std::string(argv[i]) == "--skip-prepare";
    ::setenv("VORN_METAL_TUNE", "0", 1);
    std::printf("load average %.2f at start (1 minute)\n", load_average());

    {
      const auto bf16 = vorn::test::random_matrix("BF16", "", 4096, 4096, 1);
      const auto i4 = vorn::test::random_matrix("I4", "bf16", 4096, 4096, 2);
      if (!skip_prepare) {
        std::printf("prepare      BF16 4096x4096 %.0f M weights/s; I4 %.0f M weights/s\n",
                    prepare_rate(bf16) / 1e6, prepare_rate(i4) / 1e6);
      }
      std::printf("product      4096x4096, emulated: 1 row %.0f M weights/s (8-bit), %.0f M (4-bit); "
                  "8 rows %.0f M (8-bit)\n",
                  product_rate(bf16, 1) / 1e6, product_rate(i4, 1) / 1e6,
                  product_rate(bf16, 8) / 1e6);
    }
    const EncodeCost encoding = encode_us();
    // The thread's processor time is what encoding costs the caller, whatever else runs.
    std::printf("encoding     %.2f us per dispatch (work discarded); %.2f us of the encoding "
                "thread's processor time\n",
                encoding.wall_us, encoding.thread_us);

    const std::filesystem::path folder =
        model_arg.empty() ? generated_model(VORN_SOURCE_DIR, VORN_BINARY_DIR)
                          : std::filesystem::path(model_arg);
    // Both kernel files in one folder, as beside the engine.
    const auto kernels = std::filesystem::path(VORN_BINARY_DIR) / "bench-models/metal-kernels";
    std::filesystem::create_directories(kernels);
    for (const char* f : {"executor/executor.metal", "apple7/matvec.metal"}) {
      std::filesystem::copy_file(std::string(VORN_SOURCE_DIR) + "/engine/backends/metal/" + f,
                                 kernels / std::filesystem::path(f).filename(),
                                 std::filesystem::copy_options::overwrite_existing);
    }
    auto options_for = [&](const char* backend) {
      return vorn::engine::dense::options({{"INFERENCE_MODEL", folder.string()},
                                           {"INFERENCE_BACKEND", backend},
                                           {"INFERENCE_THREADS", std::to_string(threads)},
                                           {"INFERENCE_CAPACITY", "1024"},
                                           {"INFERENCE_METAL_KERNELS", kernels.string()}});
    };
    vorn::engine::dense::Model metal(options_for("metal"));
    vorn::engine::dense::Model portable(options_for("portable"));
    std::printf("model        %s\nbackends     %s | %s\n", folder.c_str(),
                metal.description().c_str(), portable.description().c_str());
    std::vector<std::int32_t> prompt(32);
    for (std::size_t i = 0; i < prompt.size(); ++i) prompt[i] = static_cast<std::int32_t>(i * 13 + 5);
    for (auto* m : {&metal, &portable}) {
      m->executor().set_position(0);
      m->executor().forward(prompt, false);
    }
    std::vector<Rate> metal_rates, portable_rates;
    for (int round = 0; round < 3; ++round) {
      metal_rates.push_back(decode_rate(metal.executor(), 32, steps));
      portable_rates.push_back(decode_rate(portable.executor(), 32, steps));
    }
    auto median = [](std::vector<Rate> v) {
      std::sort(v.begin(), v.end(), [](const Rate& a, const Rate& b) {
        return a.tokens_per_second < b.tokens_per_second;
      });
      return v[1];
    };
    const Rate m = median(metal_rates);
    const Rate p = median(portable_rates);
    std::printf("decode       metal %.2f tokens/s, portable %.2f tokens/s (medians of 3 x %d): "
                "%.3fx\n",
                m.tokens_per_second, p.tokens_per_second, steps,
                m.tokens_per_second / p.tokens_per_second);
    // Processor time is far less sensitive to other processes on the machine than the clock.
    std::printf("decode cpu   metal %.3f s per token, portable %.3f s (all threads, spinning "
                "included): %.3fx\n",
                m.cpu_per_token, p.cpu_per_token, p.cpu_per_token / m.cpu_per_token);
    std::printf("load average %.2f at the end\n", load_average());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "metal_bench: %s\n", e.what());
    return 1;
  }
}
