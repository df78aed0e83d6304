// Request plans and the chat output's cost per delta (Google Benchmark; not a test).
//   chat_plan of a 1 MiB conversation, text only and with 8 images (bytes/s = plan speed);
//   one delta through Choice::emit, the format's delta and the event text, with and without
//   5 top log-probabilities, for 1 and 64 choices (items/s = deltas per second).
// The answer filter here passes text through; the real stop and tool-call filter adds its
// own scan of each delta.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/api/outputs/bench/pass_through.hpp"
#include "engine/api/outputs/chat_output.hpp"
#include "engine/api/requests/plans.hpp"

namespace {

using namespace vorn::engine;
using namespace vorn::engine::api;

using bench::pass_through;

std::string base64_text(std::size_t bytes) {
  constexpr const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<unsigned char> data(bytes);
  const unsigned char png[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  for (std::size_t i = 0; i < bytes; ++i) data[i] = i < 8 ? png[i] : static_cast<unsigned char>(i * 131);
  std::string out;
  for (std::size_t i = 0; i < bytes; i += 3) {
    const unsigned v = (data[i] << 16) | ((i + 1 < bytes ? data[i + 1] : 0) << 8) | (i + 2 < bytes ? data[i + 2] : 0);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < bytes ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < bytes ? kAlphabet[v & 63] : '=';
  }
  return out;
}

Json conversation(int images) {
  constexpr std::size_t kText = 1 << 20;
  constexpr int kMessages = 64;
  Json messages = Json::array();
  const std::string piece(kText / kMessages, 'w');
  for (int i = 0; i < kMessages; ++i) {
    messages.push_back(Json{{"role", i % 2 ? "assistant" : "user"}, {"content", piece}});
  }
  for (int i = 0; i < images; ++i) {
    messages.push_back(Json{{"role", "user"},
                            {"content", Json::array({Json{{"type", "image_url"},
                                                          {"image_url", "data:image/png;base64," + base64_text(96 * 1024)}}})}});
  }
  return Json{{"messages", messages}, {"max_tokens", 256}, {"temperature", 0.7}};
}

void chat_plan_bench(benchmark::State& state) {
  const Json body = conversation(static_cast<int>(state.range(0)));
  const Json ready = parse_json(R"({"images":true,"promptIds":1000,"topK":64})");
  const RequestSettings settings;
  int next = 0;
  const Identifiers ids = [&](std::string_view) { return std::to_string(next++); };
  for (auto _ : state) benchmark::DoNotOptimize(chat_plan(body, settings, ready, ids));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(dump_json(body).size()));
}
BENCHMARK(chat_plan_bench)->Arg(0)->Arg(8)->Unit(benchmark::kMillisecond);

void delta_bench(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const bool top = state.range(1) != 0;
  Plan plan;
  for (std::size_t i = 0; i < count; ++i) {
    plan.requests.push_back(Json{{"type", "generate"}, {"id", "0123456789abcdef0123456789abcdef"}, {"thinking", false},
                                 {"logprobs", top ? 5 : 0}});
    plan.echoes.emplace_back(nullptr);
    plan.prompt_index.push_back(0);
    plan.echo_only.push_back(false);
    plan.prompt_logprobs_only.push_back(false);
  }
  const RequestSettings settings;
  std::vector<Choice> choices;
  for (std::size_t i = 0; i < count; ++i) choices.emplace_back(i, plan, settings, pass_through());
  auto format = chat_output(settings, plan, Json{{"stream", true}});
  Json alternatives = nullptr;
  if (top) {
    alternatives = Json::array();
    for (int k = 0; k < 5; ++k) alternatives.push_back(Json{{"token", " word" + std::to_string(k)}, {"logprob", -0.5 * k}});
  }
  const Json entries = Json::array({Json{{"token", " word"}, {"logprob", -0.25}, {"top_logprobs", alternatives}}});
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (auto& choice : choices) {
      const Json delta = choice.emit("", " word", false);
      choice.add_logprobs(entries, "", " word");
      for (const auto& event : format->delta(choice, delta)) bytes += event_text(event).size();
      // Keep the choice's records from growing without bound over millions of deltas.
      choice.logprobs.clear();
      choice.content_logprobs.clear();
      choice.fresh_content_logprobs.clear();
      choice.content.clear();
    }
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(count));
}
BENCHMARK(delta_bench)->Args({1, 0})->Args({1, 1})->Args({64, 0})->Args({64, 1})->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
