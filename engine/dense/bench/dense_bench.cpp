// Decode and prefill speed of the dense model on the portable backend, against the machine's
// own memory read bandwidth, in one run.
//
//   dense_bench [--model DIR] [--threads N] [--decode N] [--prompt N]
//
// Without --model a Qwen3-0.6B-shaped bf16 model with random weights is generated with
// tools/reference/tinymodel.py into the build tree (about 1.2 GB; kept for the next run). A
// decoding step reads every weight once, so bandwidth ÷ weight bytes is the most tokens per
// second any CPU backend can decode; the bench prints its decode speed as a fraction of that.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/dense/bench/bench_support.hpp"
#include "engine/dense/model.hpp"
#include "engine/dense/options.hpp"
#include "engine/dense/slots.hpp"
#include "engine/worker/progress.hpp"
#include "engine/runtime/crew.hpp"
#include "engine/runtime/platform/cores.hpp"

namespace {

using namespace vorn::bench;

// Mean time of one hand-off of an empty job to every rank.
double handoff_microseconds(std::int32_t ranks) {
  vorn::runtime::Crew crew(ranks, {});
  std::atomic<int> touched{0};
  const vorn::runtime::Crew::Job job = [&](std::int32_t) {
    touched.fetch_add(1, std::memory_order_relaxed);
  };
  for (int i = 0; i < 1000; ++i) crew.run(job);
  const int rounds = 20000;
  const auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) crew.run(job);
  return seconds_since(start) / rounds * 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string model_arg = arg(argc, argv, "--model", "");
    const std::filesystem::path folder = model_arg.empty()
                                             ? generated_model(VORN_SOURCE_DIR, VORN_BINARY_DIR)
                                             : std::filesystem::path(model_arg);
    const int threads = std::stoi(arg(argc, argv, "--threads", "0"));
    const int decode_tokens = std::stoi(arg(argc, argv, "--decode", "64"));
    const int prompt_tokens = std::stoi(arg(argc, argv, "--prompt", "512"));

    const auto options =
        vorn::engine::dense::options({{"INFERENCE_MODEL", folder.string()},
                                      {"INFERENCE_BACKEND", "portable"},
                                      {"INFERENCE_THREADS", std::to_string(threads)},
                                      {"INFERENCE_CAPACITY", "2048"}});
    auto load_start = Clock::now();
    vorn::engine::dense::Model model(options);
    const double load_seconds = seconds_since(load_start);
    auto& executor = model.executor();
    const double weight_bytes = static_cast<double>(executor.weight_bytes());
    const std::int64_t vocab = executor.model().vocab_size;
    std::printf("model        %s\nbackend      %s\nweights      %.3f GB (loaded in %.2f s)\n",
                folder.c_str(), model.description().c_str(), weight_bytes / 1e9, load_seconds);

    std::vector<std::int32_t> prompt(static_cast<std::size_t>(prompt_tokens));
    for (int i = 0; i < prompt_tokens; ++i)
      prompt[static_cast<std::size_t>(i)] = static_cast<std::int32_t>((i * 7919) % vocab);
    // Warm the mappings and caches once, then time a fresh prefill.
    executor.forward(std::span<const std::int32_t>(prompt.data(), 8), false);
    executor.set_position(0);
    auto start = Clock::now();
    executor.forward(prompt, false);
    const double prefill = prompt_tokens / seconds_since(start);

    vorn::engine::Progress progress;
    vorn::engine::dense::Slots slots(executor, progress, options.capacity, options.chunk);
    slots.reset(0);
    std::vector<std::int64_t> wide(prompt.begin(), prompt.begin() + 16);
    slots.logits(wide);
    vorn::runtime::Decode decode;
    decode.token = 1;
    decode.length = slots.length(0);
    decode.limit = decode_tokens + 1;
    slots.begin(0, decode);
    slots.step({vorn::engine::StepInput{}}, 0, 0);  // warm
    start = Clock::now();
    int produced = 0;
    while (slots.decoding(0) && produced < decode_tokens) {
      slots.step({vorn::engine::StepInput{}}, 0, 0);
      ++produced;
    }
    const double decode_speed = produced / seconds_since(start);
    // Peak resident memory of the model's own work, before the bandwidth buffer exists.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);

    const std::int32_t ranks = vorn::runtime::crew_size(threads);
    const double bandwidth = read_bandwidth(ranks);
    const double bound = bandwidth / weight_bytes;

    std::printf("prefill      %.1f tokens/s (%d-token prompt)\n", prefill, prompt_tokens);
    std::printf("decode       %.2f tokens/s (%d tokens)\n", decode_speed, produced);
    std::printf("bandwidth    %.2f GB/s read, %d threads\n", bandwidth / 1e9, ranks);
    std::printf("bound        %.2f tokens/s (bandwidth / weight bytes per token)\n", bound);
    std::printf("decode/bound %.1f %%\n", 100.0 * decode_speed / bound);
    std::printf("peak memory  %.1f MB resident (mapped weights included)\n",
                static_cast<double>(usage.ru_maxrss) / 1024.0);
    std::printf("crew handoff %.2f us with 8 ranks\n", handoff_microseconds(8));
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "dense_bench: %s\n", e.what());
    return 1;
  }
}
