// Structured output figures on the Qwen3 vocabulary (151,936 ids): a matcher from the grammar
// set's cache, the content filter per token-sized piece over a 32k-token output, the call
// parser on a 1 MiB tail, a cold compile of a five-tool call grammar with an answer, cold
// compiles of long tool lists, and how far past the compile cap a list far too long is refused.
// Needs VORN_NPM_DIR (the npm fixtures).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/grammar/core/free_later.hpp"
#include "engine/grammar/core/tests/real_vocab.hpp"
#include "engine/grammar/grammar_set.hpp"
#include "engine/grammar/toolcalls/content_filter.hpp"
#include "engine/grammar/toolcalls/tool_calls.hpp"

namespace {

using vorn::engine::Json;

const vorn::grammar::TokenizerInfo& qwen3() {
  static const auto kInfo = [] {
    auto info = vorn::grammar::testing::qwen3_info();
    if (!info) {
      std::fprintf(stderr, "structured_bench: set VORN_NPM_DIR to the npm fixtures\n");
      std::exit(2);
    }
    return *info;
  }();
  return kInfo;
}

vorn::engine::GrammarSetModel model() {
  vorn::engine::GrammarSetModel m;
  m.tokenizer = [] { return qwen3(); };
  return m;
}

Json tools(int count) {
  Json out = Json::array();
  for (int i = 0; i < count; ++i) {
    out.push_back(vorn::engine::parse_json(
        R"({"type":"function","function":{"name":"tool_)" + std::to_string(i) +
        R"(","parameters":{"type":"object","properties":{"city":{"type":"string"},"days":{"type":"integer","minimum":1,"maximum":14},"units":{"type":"string","enum":["metric","imperial"]},"detail":{"type":"boolean"}},"required":["city"]}}})"));
  }
  return out;
}

std::string identifier(std::string_view prefix) { return std::string(prefix) + std::string(32, 'a'); }

void BM_MatcherCacheHit(benchmark::State& state) {
  vorn::engine::GrammarSet set(model());
  const Json g{{"type", "tool_calls"}, {"tools", tools(3)}};
  set.matcher(g);
  for (auto _ : state) benchmark::DoNotOptimize(set.matcher(g));
}
BENCHMARK(BM_MatcherCacheHit)->Unit(benchmark::kMicrosecond);

std::vector<std::string> output_pieces(std::size_t count) {
  const std::string prose =
      "The forecast for the week looks mild, with a chance of rain on Thursday. ```python\nprint(1)\n``` "
      "Here is the plan: first <tool the list, then the summary.\n\n";
  std::vector<std::string> pieces;
  for (std::size_t at = 0; pieces.size() < count; at = (at + 4) % prose.size()) pieces.push_back(prose.substr(at, 4));
  return pieces;
}

void BM_ContentFilterFeed(benchmark::State& state) {
  const auto pieces = output_pieces(32768);
  const Json t = tools(3);
  for (auto _ : state) {
    vorn::engine::api::ContentFilter filter({{"</answer>", "STOP"}, false, &t}, true, "qwen3_coder", true);
    std::size_t shown = 0;
    for (const auto& p : pieces) shown += filter.feed(p, false).size();
    benchmark::DoNotOptimize(shown);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(pieces.size()));
}
BENCHMARK(BM_ContentFilterFeed)->Unit(benchmark::kMillisecond);

void BM_ToolCallsTail(benchmark::State& state) {
  const Json t = tools(3);
  std::string tail;
  const std::string call =
      "<tool_call>\n<function=tool_1>\n<parameter=city>\nParis </parameter> tag inside\n</parameter>\n"
      "<parameter=days>\n3\n</parameter>\n<parameter=detail>\ntrue\n</parameter>\n</function>\n</tool_call>\n";
  while (tail.size() < (1U << 20)) tail += call;
  for (auto _ : state) benchmark::DoNotOptimize(vorn::engine::api::tool_calls(tail, t, "qwen3_coder", identifier));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(tail.size()));
}
BENCHMARK(BM_ToolCallsTail)->Unit(benchmark::kMillisecond);

void BM_ColdCompileToolCalls(benchmark::State& state) {
  const Json g{{"type", "tool_calls"},
               {"tools", tools(5)},
               {"answer", {{"type", "json_schema"}, {"schema", vorn::engine::parse_json(R"({"type":"object","properties":{"answer":{"type":"string"}},"required":["answer"]})")}}}};
  qwen3();
  for (auto _ : state) {
    vorn::engine::GrammarSet set(model());
    benchmark::DoNotOptimize(set.matcher(g));
  }
}
BENCHMARK(BM_ColdCompileToolCalls)->Unit(benchmark::kMillisecond)->Iterations(3);

// A tool_calls grammar over `count` tools, every tool with parameters of its own.
Json tool_list(int count) {
  Json list = Json::array();
  for (int i = 0; i < count; ++i) {
    const auto n = std::to_string(i);
    list.push_back(vorn::engine::parse_json(
        R"({"type":"function","function":{"name":"tool_)" + n + R"(","parameters":{"type":"object","properties":{"city_)" +
        n + R"(":{"type":"string"},"days":{"type":"integer","minimum":1,"maximum":)" + std::to_string(14 + i) +
        R"(}},"required":["city_)" + n + R"("]}}})"));
  }
  return Json{{"type", "tool_calls"}, {"tools", list}};
}

// A long tool list, every tool with parameters of its own: the cost per tool, which should
// stay flat as the list grows.
void BM_ColdCompileManyTools(benchmark::State& state) {
  const auto count = static_cast<int>(state.range(0));
  const Json g = tool_list(count);
  qwen3();
  for (auto _ : state) {
    vorn::engine::GrammarSet set(model());
    try {
      benchmark::DoNotOptimize(set.matcher(g));
    } catch (const vorn::engine::GrammarError& e) {
      state.SkipWithError(e.what());  // a loaded machine can reach the compile cap
    }
  }
}
BENCHMARK(BM_ColdCompileManyTools)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(1);

// A tool list far past what the compile cap allows (the cap in ms is the second argument,
// so that it stops different steps): the time from the request to its refusal, freeing of
// what the compile built included, and how far past the cap that is. The request's own
// list is built outside.
void BM_ToolListPastTheCap(benchmark::State& state) {
  const auto count = static_cast<int>(state.range(0));
  const auto cap = std::chrono::milliseconds(state.range(1));
  const Json g = tool_list(count);
  qwen3();
  for (auto _ : state) {
    auto m = model();
    m.compile_cap = cap;
    vorn::engine::GrammarSet set(std::move(m));
    // What earlier cases left to the background freer is freed first: freeing it competes
    // with the compile for the allocator.
    vorn::grammar::drain_frees();
    const auto start = std::chrono::steady_clock::now();
    try {
      set.matcher(g);
      // A faster compile than the case was sized for: its time is the figure.
      state.counters["compiled_s"] =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    } catch (const vorn::engine::GrammarError& e) {
      const auto refused = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      state.counters["refused_s"] = refused;
      state.counters["past_cap_s"] = refused - std::chrono::duration<double>(cap).count();
      benchmark::DoNotOptimize(e.what());
    }
  }
}
BENCHMARK(BM_ToolListPastTheCap)->Args({1000000, 2000})->Args({1000000, 10000})->Args({200000, 1500})->Args({200000, 3000})->Args({200000, 6000})->Args({50000, 4000})->Args({50000, 8000})->Args({50000, 12000})->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
