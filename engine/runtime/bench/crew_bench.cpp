// Hand-off cost of the crew and the price of one token draw over a real vocabulary.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <vector>

#include "engine/dense/sample.hpp"
#include "engine/runtime/crew.hpp"
#include "engine/runtime/platform/cores.hpp"

namespace {

void BM_CrewEmptyRun(benchmark::State& state) {
  vorn::runtime::Crew crew(static_cast<std::int32_t>(state.range(0)), nullptr);
  const vorn::runtime::Crew::Job job = [](std::int32_t) {};
  for (auto _ : state) crew.run(job);
}
BENCHMARK(BM_CrewEmptyRun)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime();

void BM_SplitSum(benchmark::State& state) {
  vorn::runtime::Crew crew(vorn::runtime::crew_size(0), nullptr);
  std::vector<float> data(static_cast<std::size_t>(state.range(0)), 1.0f);
  std::vector<float> out(data.size());
  for (auto _ : state) {
    vorn::runtime::split(
        crew, static_cast<std::int64_t>(data.size()), 1024, [&](std::int64_t b, std::int64_t e) {
          for (std::int64_t i = b; i < e; ++i) {
            out[static_cast<std::size_t>(i)] = std::tanh(data[static_cast<std::size_t>(i)]);
          }
        });
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SplitSum)->Arg(4096)->Arg(1 << 20)->UseRealTime();

// Decoding-step-like work: layers of five runs over weights streamed from memory (sizes of a
// small model's layer), each run reading the whole output of the one before. Arg 0 hands each run
// out and joins it on its own (`streams`), arg 1 hands a layer's runs out as one `sequence`. Run
// with --benchmark_enable_random_interleaving and repetitions: both forms in one process, in turn.
void BM_LayerPasses(benchmark::State& state) {
  using vorn::runtime::Crew;
  Crew crew(vorn::runtime::crew_size(0), nullptr);
  constexpr int kLayers = 8;
  // Bytes of each run's weights: queries/keys/values, attention, output, gate and up, down.
  const std::int64_t sizes[] = {8 << 20, 1 << 18, 4 << 20, 12 << 20, 6 << 20};
  struct Run {
    std::vector<std::uint64_t> weights;
    std::int64_t pieces = 0;
    std::vector<std::uint64_t>* before = nullptr;  // the previous run's output
    std::vector<std::uint64_t> out;
  };
  std::vector<Run> runs(kLayers * 5);
  const std::int64_t pieces = 4 * std::int64_t{crew.size()};
  for (std::size_t i = 0; i < runs.size(); ++i) {
    runs[i].weights.assign(static_cast<std::size_t>(sizes[i % 5] / 8), i);
    runs[i].pieces = pieces;
    runs[i].out.assign(static_cast<std::size_t>(pieces), 0);
    runs[i].before = i > 0 ? &runs[i - 1].out : nullptr;
  }
  const Crew::StreamPiece piece = [](void* c, std::int64_t k, std::int64_t) {
    auto& r = *static_cast<Run*>(c);
    const auto n = static_cast<std::int64_t>(r.weights.size());
    const std::int64_t begin = k * n / r.pieces, end = (k + 1) * n / r.pieces;
    std::uint64_t sum = r.before != nullptr ? (*r.before)[static_cast<std::size_t>(k)] : 0;
    for (std::int64_t i = begin; i < end; ++i) sum += r.weights[static_cast<std::size_t>(i)];
    r.out[static_cast<std::size_t>(k)] = sum;
  };
  const bool chained = state.range(0) != 0;
  std::vector<Crew::Pass> passes(5);
  for (auto _ : state) {
    for (int l = 0; l < kLayers; ++l) {
      if (chained) {
        for (std::size_t p = 0; p < 5; ++p)
          passes[p] = {pieces, piece, &runs[static_cast<std::size_t>(l) * 5 + p], true, {}};
        crew.sequence(passes);
      } else {
        for (std::size_t p = 0; p < 5; ++p)
          crew.streams(pieces, piece, &runs[static_cast<std::size_t>(l) * 5 + p]);
      }
    }
    benchmark::DoNotOptimize(runs.back().out.data());
  }
  std::int64_t bytes = 0;
  for (const Run& r : runs) bytes += std::ssize(r.weights) * 8;
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_LayerPasses)->Arg(0)->Arg(1)->UseRealTime();

void BM_Sample(benchmark::State& state) {
  std::vector<float> logits(151936);
  for (std::size_t i = 0; i < logits.size(); ++i)
    logits[i] = std::sin(0.001f * static_cast<float>(i)) * 8.0f;
  vorn::runtime::Sampling s;
  s.temperature = static_cast<float>(state.range(0)) / 10.0f;
  s.top_k = 40;
  s.top_p = 0.95f;
  std::int64_t counter = 0;
  for (auto _ : state) benchmark::DoNotOptimize(vorn::engine::dense::sample(logits, s, counter++));
}
BENCHMARK(BM_Sample)->Arg(0)->Arg(7);

}  // namespace

BENCHMARK_MAIN();
