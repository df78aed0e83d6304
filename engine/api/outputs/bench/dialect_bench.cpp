// The Messages and Responses formats' cost per delta, and the response store with 256
// entries of 1 MiB histories (Google Benchmark; not a test).
//   messages_delta / responses_delta: one delta through Choice::emit, the format's delta and
//   the event text, alternating reasoning and answer text every 8 deltas (items/s = deltas/s).
//   store_put / store_get: one put (measuring and replacing an entry) or one get (copying
//   response and history) on a full store (items/s = operations/s).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/api/outputs/bench/pass_through.hpp"
#include "engine/api/outputs/messages_output.hpp"
#include "engine/api/outputs/response_store.hpp"
#include "engine/api/outputs/responses_output.hpp"

namespace {

using namespace vorn::engine;
using namespace vorn::engine::api;

using bench::pass_through;

Plan one_request() {
  Plan plan;
  plan.requests.push_back(Json{{"type", "generate"}, {"id", "0123456789abcdef0123456789abcdef"}, {"thinking", true}});
  plan.echoes.emplace_back(nullptr);
  plan.prompt_index.push_back(0);
  plan.echo_only.push_back(false);
  plan.prompt_logprobs_only.push_back(false);
  return plan;
}

Identifiers ids() {
  return [n = 0](std::string_view prefix) mutable { return std::string(prefix) + "0123456789abcdef" + std::to_string(++n); };
}

template <typename Make>
void run_deltas(benchmark::State& state, Make make) {
  const Plan plan = one_request();
  RequestSettings settings;
  settings.reasoning_parser = "qwen3";
  std::vector<Choice> choices;
  choices.emplace_back(0, plan, settings, pass_through());
  auto format = make(settings, plan);
  for (const auto& event : format->opening(choices)) benchmark::DoNotOptimize(event_text(event));
  std::size_t bytes = 0;
  std::uint64_t n = 0;
  for (auto _ : state) {
    const bool reasoning = (n++ / 8) % 2 == 0;
    const Json delta = choices[0].emit(reasoning ? " thought" : "", reasoning ? "" : " word", false);
    for (const auto& event : format->delta(choices[0], delta)) bytes += event_text(event).size();
    choices[0].content.clear();
    choices[0].reasoning.clear();
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations());
}

void messages_delta(benchmark::State& state) {
  run_deltas(state, [](const RequestSettings& settings, const Plan& plan) {
    return messages_output(settings, plan, Json::object(), ids());
  });
}
BENCHMARK(messages_delta)->Unit(benchmark::kMicrosecond);

void responses_delta(benchmark::State& state) {
  static ResponseStore store(0);
  run_deltas(state, [](const RequestSettings& settings, const Plan& plan) {
    return responses_output(settings, plan, Json{{"input", "Hi"}}, Json::array(), store, nullptr, ids(), 0);
  });
}
BENCHMARK(responses_delta)->Unit(benchmark::kMicrosecond);

constexpr int kEntries = 256;

Json history_of_one_mib() {
  Json history = Json::array();
  const std::string piece(16 * 1024, 'w');
  for (int i = 0; i < 64; ++i) history.push_back(Json{{"role", i % 2 ? "assistant" : "user"}, {"content", piece}});
  return history;
}

Json response_of(int i) { return Json{{"id", "resp_" + std::to_string(i)}, {"object", "response"}, {"status", "completed"}}; }

void fill(ResponseStore& store, const Json& history) {
  for (int i = 0; i < kEntries; ++i) store.put(response_of(i), history, 0);
}

void store_put(benchmark::State& state) {
  const Json history = history_of_one_mib();
  ResponseStore store(kEntries, std::size_t{1} << 30);
  fill(store, history);
  int i = 0;
  for (auto _ : state) store.put(response_of(i++ % kEntries), history, 0);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(store_put)->Unit(benchmark::kMicrosecond);

void store_get(benchmark::State& state) {
  const Json history = history_of_one_mib();
  ResponseStore store(kEntries, std::size_t{1} << 30);
  fill(store, history);
  int i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(store.get("resp_" + std::to_string(i++ % kEntries), 0));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(store_get)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
