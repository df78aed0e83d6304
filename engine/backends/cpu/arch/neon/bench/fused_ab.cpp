// In-process comparison of a decoding step with the fused input steps (`norm_linears`,
// `gated_linear`, the backend's own `attention_inputs` and `inputs_attention`) against the same
// step made of the separate operations, step by step in turn on one executor, so that a machine
// whose load drifts weighs on both alike.
//
//   fused_ab [--model DIR] [--container DIR] [--threads N] [--steps N] [--context N] [--profile]
//            [--setting NAME]
//
// Both backends run: the portable one on the model's bf16 weights, the NEON one on its I4
// container (both made by neon_bench in the build tree when not given). Each step decodes one
// token at the same position; the medians of each side and their ratio are printed, and with
// --profile each side's share of time per operation. With --setting NAME both sides are fused
// and only the NEON backend runs, the second side with the backend's setting NAME on (inputs:
// its ranks ask for the lines of their inputs first; gated: the MLP's activation is made block by
// block inside the gate and up pass; sequence: the MLP's two passes go to the crew as one
// sequence; runs: packed products cut into a whole number of pieces per rank; apart: the MLP's
// counts of made rows per block in cache lines of their own).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/backends/cpu/arch/neon/bench/count_arg.hpp"
#include "engine/backends/cpu/arch/neon/neon_backend.hpp"
#include "engine/backends/cpu/portable_backend.hpp"
#include "engine/dense/bench/bench_support.hpp"
#include "engine/runtime/bench/profiled_backend.hpp"
#include "engine/runtime/executor.hpp"
#include "engine/runtime/weight_set.hpp"
#include "engine/spec/model_spec.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vorn::bench;

// Forwards every operation; with `fused` off the fused ones fall back to the separate ones.
class Switch : public ProfiledBackend {
 public:
  explicit Switch(vorn::runtime::Backend& inner) : ProfiledBackend(inner) { enable(false); }
  bool fused = true;

  void norm_linears(std::span<const vorn::runtime::Product> products, vorn::runtime::View normed,
                    vorn::runtime::View in, vorn::runtime::View weight, std::int32_t width,
                    float eps, std::int32_t count) override {
    if (fused) {
      ProfiledBackend::norm_linears(products, normed, in, weight, width, eps, count);
    } else {
      Backend::norm_linears(products, normed, in, weight, width, eps, count);
    }
  }
  void attention_inputs(const vorn::runtime::HeadInputs& in, std::int32_t count) override {
    if (fused) {
      ProfiledBackend::attention_inputs(in, count);
    } else {
      Backend::attention_inputs(in, count);
    }
  }
  void inputs_attention(const vorn::runtime::HeadInputs& in, vorn::runtime::View out,
                        vorn::runtime::View k, vorn::runtime::View v,
                        const vorn::runtime::AttentionShape& shape, std::int32_t count) override {
    if (fused) {
      ProfiledBackend::inputs_attention(in, out, k, v, shape, count);
    } else {
      Backend::inputs_attention(in, out, k, v, shape, count);
    }
  }
  void gated_linear(const vorn::runtime::Gated& act, std::optional<vorn::runtime::View> residual,
                    vorn::runtime::View out, std::int64_t out_stride, vorn::runtime::Matrix w,
                    std::int32_t count) override {
    if (fused) {
      ProfiledBackend::gated_linear(act, residual, out, out_stride, w, count);
    } else {
      Backend::gated_linear(act, residual, out, out_stride, w, count);
    }
  }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// What a side sets on the backend before each of its steps (nothing by default).
using SideSetting = std::function<void(int side)>;

void compare(const char* label, vorn::runtime::Backend& backend,
             const vorn::runtime::WeightSet& weights, const vorn::spec::ModelSpec& spec,
             int context, int steps, bool profile, const SideSetting& setting = {}) {
  // One executor per side over the same backend, each behind its own switch (and profile).
  Switch separate(backend), fused(backend);
  separate.fused = static_cast<bool>(setting);  // with a setting both sides are fused
  vorn::runtime::Executor separate_steps(spec, weights, separate, {2048, 128, 1});
  vorn::runtime::Executor fused_steps(spec, weights, fused, {2048, 128, 1});
  std::vector<std::int32_t> prompt(static_cast<std::size_t>(context));
  for (int i = 0; i < context; ++i) prompt[static_cast<std::size_t>(i)] = (i * 7919) % spec.vocab_size;
  separate_steps.forward_last(prompt);
  fused_steps.forward_last(prompt);
  Switch* switches[] = {&separate, &fused};
  vorn::runtime::Executor* executors[] = {&separate_steps, &fused_steps};
  std::vector<double> times[2];
  std::int32_t token = 1;
  for (int i = 0; i < 2 * steps + 4; ++i) {
    const int side = i % 2;
    if (i == 4) {
      for (Switch* s : switches) s->enable(profile);
    }
    if (setting) setting(side);
    executors[side]->set_position(context);
    token = static_cast<std::int32_t>((token * 7919 + 13) % spec.vocab_size);
    const auto start = Clock::now();
    executors[side]->forward_last(std::span<const std::int32_t>(&token, 1));
    if (i >= 4) times[side].push_back(seconds_since(start));
  }
  const double a = median(times[0]), b = median(times[1]);
  const char* names[] = {setting ? "off" : "separate", setting ? "on" : "fused"};
  std::printf("%-9s context %4d  %s %.3f ms  %s %.3f ms  (medians of %d steps)  %.3fx\n", label,
              context, names[0], 1e3 * a, names[1], 1e3 * b, steps, a / b);
  if (!profile) return;
  for (int side = 0; side < 2; ++side) {
    double total = 0;
    for (const double t : times[side]) total += t;
    std::printf("profile of the %s steps (%.3f ms each on average):\n", names[side],
                1e3 * total / steps);
    switches[side]->print(total, steps);
  }
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string model_arg = arg(argc, argv, "--model", "");
    const fs::path model =
        model_arg.empty() ? fs::path(VORN_BINARY_DIR) / "bench-models" / "qwen3-0.6b" : fs::path(model_arg);
    const std::string container_arg = arg(argc, argv, "--container", "");
    const fs::path container =
        container_arg.empty() ? fs::path(model.string() + "-i4") : fs::path(container_arg);
    const int threads = count_arg(arg(argc, argv, "--threads", "0"), "--threads", 0);
    const int steps = count_arg(arg(argc, argv, "--steps", "200"), "--steps", 1);
    const int context = count_arg(arg(argc, argv, "--context", "32"), "--context", 1);
    bool profile = false;
    for (int i = 1; i < argc; ++i) profile = profile || std::string(argv[i]) == "--profile";
    const auto spec = vorn::spec::load(model / "config.json");
    const std::string setting = arg(argc, argv, "--setting", "");
    if (!setting.empty() && setting != "inputs" && setting != "gated" && setting != "sequence" &&
        setting != "runs" && setting != "apart") {
      throw std::invalid_argument("--setting: unknown setting " + setting +
                                  " (inputs, gated, sequence, runs, apart)");
    }
    std::printf("load average %.2f at start\n", load_average());
    const vorn::runtime::Residency residency{true, 1LL << 40, 8};
    if (setting.empty()) {
      const vorn::runtime::WeightSet weights({model}, std::nullopt, residency);
      vorn::backends::cpu::PortableBackend backend(threads);
      compare("portable", backend, weights, spec, context, steps, profile);
    }
    {
      const vorn::runtime::WeightSet weights({model}, container, residency);
      vorn::backends::cpu::NeonBackend backend(threads);
      SideSetting on_side;
      if (setting == "inputs")
        on_side = [&backend](int side) { backend.set_fetch_inputs(side == 1); };
      if (setting == "gated")
        on_side = [&backend](int side) { backend.set_gated_inside(side == 1); };
      if (setting == "sequence")
        on_side = [&backend](int side) { backend.set_gated_sequence(side == 1); };
      if (setting == "runs")
        on_side = [&backend](int side) { backend.set_whole_runs(side == 1); };
      if (setting == "apart")
        on_side = [&backend](int side) { backend.set_counts_apart(side == 1); };
      compare("neon-i4", backend, weights, spec, context, steps, profile, on_side);
    }
    std::printf("load average %.2f at the end\n", load_average());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fused_ab: %s\n", e.what());
    return 1;
  }
}
