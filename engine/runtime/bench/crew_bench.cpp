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
