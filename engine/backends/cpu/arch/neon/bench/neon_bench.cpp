// Decode speed of a Qwen3-0.6B-shaped model on the NEON backend from an I4 weight container,
// beside the portable backend on the model's bf16 safetensors, in one run, each against the
// machine's read bandwidth.
//
//   neon_bench [--model DIR] [--container DIR] [--threads N] [--decode N] [--prompt N]
//              [--busy N]
//
// Without --model the dense benchmark's random-weight model is generated (or reused) in the
// build tree; without --container its I4 container (bf16 scales) is written beside it with
// tools/modelgen. A decoding step reads every weight once, so bandwidth ÷ weight bytes is the
// most tokens per second a CPU backend can decode.
//
// On x86 the integer products run in native AVX2 or AVX-512 VNNI forms with the same results as
// the NEON ones (the rest of the NEON code is SIMDe's emulation), so the figure says little
// about an Arm machine. With --busy N the I4 decode runs again beside N busy-loop processes.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "engine/backends/cpu/arch/kernels.hpp"
#include "engine/backends/cpu/arch/neon/kernels.hpp"
#include "engine/backends/cpu/arch/neon/neon_backend.hpp"
#include "engine/backends/cpu/portable_backend.hpp"
#include "engine/dense/bench/bench_support.hpp"
#include "engine/runtime/crew.hpp"
#include "engine/runtime/executor.hpp"
#include "engine/runtime/platform/cores.hpp"
#include "engine/spec/model_spec.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vorn::bench;

fs::path generated_container(const fs::path& model) {
  const fs::path folder = model.string() + "-i4";
  if (!fs::exists(folder / "manifest.json")) {
    run(std::string("/usr/bin/python3 ") + VORN_SOURCE_DIR +
        "/tools/modelgen/modelgen.py container --from " + model.string() + " --out " +
        folder.string() + " --format I4 --scale-dtype bf16");
  }
  return folder;
}

struct Figures {
  double weight_bytes = 0, decode = 0, prefill = 0, busy_decode = 0;
};

double greedy_decode(vorn::runtime::Executor& executor, std::vector<float> logits, int tokens) {
  const auto start = Clock::now();
  for (int i = 0; i < tokens; ++i) {
    const std::int32_t next[] = {
        static_cast<std::int32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin())};
    logits = executor.forward(next, false);
  }
  return tokens / seconds_since(start);
}

// Greedy decoding on one backend: a timed prefill, then `tokens` single-token steps; with
// `busy` above 0 the steps run once more beside that many busy-loop processes.
Figures measure(const char* label, vorn::runtime::Backend& backend,
                const vorn::runtime::WeightSet& weights, const vorn::spec::ModelSpec& spec,
                int prompt_tokens, int tokens, int busy) {
  auto start = Clock::now();
  vorn::runtime::Executor executor(spec, weights, backend, {2048, 128, 1});
  std::printf("%-9s prepared in %.2f s, %.3f GB of weights\n", label, seconds_since(start),
              static_cast<double>(executor.weight_bytes()) / 1e9);
  std::vector<std::int32_t> prompt(static_cast<std::size_t>(prompt_tokens));
  for (int i = 0; i < prompt_tokens; ++i)
    prompt[static_cast<std::size_t>(i)] = (i * 7919) % spec.vocab_size;
  Figures f;
  f.weight_bytes = static_cast<double>(executor.weight_bytes());
  executor.forward(std::span<const std::int32_t>(prompt.data(), 8), false);  // warm
  executor.set_position(0);
  start = Clock::now();
  auto logits = executor.forward(prompt, false);
  f.prefill = prompt_tokens / seconds_since(start);
  f.decode = greedy_decode(executor, logits, tokens);
  if (busy > 0) {
    BusyProcesses others(busy);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    executor.set_position(prompt_tokens);
    f.busy_decode = greedy_decode(executor, logits, tokens);
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string model_arg = arg(argc, argv, "--model", "");
    const fs::path model =
        model_arg.empty() ? generated_model(VORN_SOURCE_DIR, VORN_BINARY_DIR) : fs::path(model_arg);
    const std::string container_arg = arg(argc, argv, "--container", "");
    const fs::path container =
        container_arg.empty() ? generated_container(model) : fs::path(container_arg);
    const int threads = std::stoi(arg(argc, argv, "--threads", "0"));
    const int tokens = std::stoi(arg(argc, argv, "--decode", "16"));
    const int prompt = std::stoi(arg(argc, argv, "--prompt", "32"));
    const int busy = std::stoi(arg(argc, argv, "--busy", "0"));
    const auto spec = vorn::spec::load(model / "config.json");
    const std::int32_t ranks = vorn::runtime::crew_size(threads);
    std::printf("kernels %s, integer products %s, load average %.2f at start\n",
                vorn::backends::cpu::arch::set_name(vorn::backends::cpu::arch::kernels().set)
                    .c_str(),
                vorn::backends::cpu::neon::form_name(vorn::backends::cpu::neon::active_form()),
                load_average());

    Figures portable, neon;
    {
      const vorn::runtime::WeightSet weights({model});
      vorn::backends::cpu::PortableBackend backend(threads);
      portable = measure("portable", backend, weights, spec, prompt, tokens, 0);
    }
    {
      const vorn::runtime::WeightSet weights({model}, container);
      vorn::backends::cpu::NeonBackend backend(threads);
      neon = measure("neon-i4", backend, weights, spec, prompt, tokens, busy);
    }
    const double bandwidth = read_bandwidth(ranks);
    std::printf("bandwidth %.2f GB/s read, %d threads\n", bandwidth / 1e9, ranks);
    for (const auto& [label, f] :
         {std::pair{"portable bf16", portable}, std::pair{"neon I4", neon}}) {
      const double bound = bandwidth / f.weight_bytes;
      std::printf(
          "%-13s prefill %7.2f tokens/s  decode %7.3f tokens/s  bound %7.2f tokens/s  decode/bound "
          "%5.1f %%\n",
          label, f.prefill, f.decode, bound, 100.0 * f.decode / bound);
    }
    std::printf("neon I4 / portable bf16 decode: %.2fx, prefill: %.2fx\n",
                neon.decode / portable.decode, neon.prefill / portable.prefill);
    if (busy > 0) {
      std::printf("neon I4 decode beside %d busy processes: %.3f tokens/s = %.1f %% of the quiet "
                  "figure\n",
                  busy, neon.busy_decode, 100.0 * neon.busy_decode / neon.decode);
    }
    std::printf("load average %.2f at the end\n", load_average());
#if !(defined(__aarch64__) && defined(__ARM_FEATURE_DOTPROD))
    std::printf(
        "note: on this machine the integer products run natively, the rest of the NEON code "
        "through SIMDe; the figure does not predict an Arm CPU\n");
#endif
    check_output();
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "neon_bench: %s\n", e.what());
    return 1;
  }
}
