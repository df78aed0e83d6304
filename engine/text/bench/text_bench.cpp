// Speed of the JSON readers and writers, of chat template rendering and of encoding a text
// with many literal spans (control texts typed by users).
//   text_bench [--benchmark_filter=...]
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine/json/json.hpp"
#include "engine/text/jsonvalue/json.hpp"
#include "engine/text/jsonvalue/template_values.hpp"
#include "engine/text/template/chat.hpp"
#include "engine/text/template/tojson.hpp"
#include "engine/text/tokenizer/tokenizer.hpp"

namespace {

// A chat request of n messages with tools and tool calls, as the engine sends it.
std::string request(int n, bool big_integers) {
  std::string messages;
  for (int i = 0; i < n; ++i) {
    if (i > 0) messages += ",";
    messages +=
        R"({"role":")" + std::string(i % 2 == 0 ? "user" : "assistant") +
        R"(","content":"Message number )" + std::to_string(i) +
        R"( with some text \u00e9 \n and a second line of ordinary prose to make it longer.")";
    if (i % 4 == 3) {
      messages +=
          R"(,"tool_calls":[{"id":"call_)" + std::to_string(i) +
          R"(","type":"function","function":{"name":"get_weather","arguments":{"city":"Paris","days":3,"seed":)" +
          (big_integers ? std::string("123456789012345678901234567890") : std::to_string(i)) +
          "}}}]";
    }
    messages += "}";
  }
  return R"({"messages":[)" + messages +
         R"(],"tools":[{"type":"function","function":{"name":"get_weather","description":"Weather","parameters":{"type":"object","properties":{"city":{"type":"string"},"days":{"type":"integer"}}}}}],"thinking":true})";
}

void BM_EngineParseJson(benchmark::State& state) {
  const std::string text = request(static_cast<int>(state.range(0)), state.range(1) != 0);
  for (auto _ : state) benchmark::DoNotOptimize(vorn::engine::parse_json(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_EngineParseJson)->Args({64, 0})->Args({64, 1});

// The library's own parser next to the JSON library's, on the same text.
void BM_LibraryParseJson(benchmark::State& state) {
  const std::string text = request(static_cast<int>(state.range(0)), false);
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::ordered_json::parse(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_LibraryParseJson)->Arg(64);

void BM_EngineDumpJson(benchmark::State& state) {
  const auto value = vorn::engine::parse_json(request(static_cast<int>(state.range(0)), true));
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = vorn::engine::dump_json(value);
    bytes += text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_EngineDumpJson)->Arg(64);

void BM_TextParseJson(benchmark::State& state) {
  const std::string text = request(static_cast<int>(state.range(0)), true);
  for (auto _ : state) benchmark::DoNotOptimize(vorn::text::json::parse(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_TextParseJson)->Arg(64);

constexpr const char* kChatTemplate = R"({%- if tools %}<|im_start|>system
{% for tool in tools %}{{ tool | tojson }}
{% endfor %}<|im_end|>
{% endif %}
{%- set ns = namespace(last_user=messages|length - 1) %}
{%- for message in messages[::-1] %}{% if message.role == 'user' and ns.last_user == messages|length - 1 %}{% set ns.last_user = messages|length - 1 - loop.index0 %}{% endif %}{% endfor %}
{%- for message in messages %}
<|im_start|>{{ message.role }}
{% if message.content is string %}{{ message.content.split('</think>')[-1].lstrip('\n') }}{% endif %}
{%- if message.tool_calls %}{% for call in message.tool_calls %}
<tool_call>{"name": "{{ call.function.name }}", "arguments": {{ call.function.arguments | tojson }}}</tool_call>
{%- endfor %}{% endif %}<|im_end|>
{%- endfor %}
{%- if add_generation_prompt %}
<|im_start|>assistant
{% endif %})";

void BM_RenderChat(benchmark::State& state) {
  const auto env = vorn::text::templates::environment(kChatTemplate);
  auto context = vorn::text::json::parse(request(static_cast<int>(state.range(0)), false));
  context.as_object().set("add_generation_prompt", vorn::text::json::Value(true));
  const auto values = vorn::text::json::from_json(context);
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = env->render(vorn::text::templates::kChatTemplateName, values);
    bytes += text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_RenderChat)->Arg(8)->Arg(64)->Arg(512)->Arg(4096);

void BM_CompileChat(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(vorn::text::templates::environment(kChatTemplate));
}
BENCHMARK(BM_CompileChat);

// n control texts, each a literal span, between newlines: the time per span stays flat as n
// grows when spans are matched in one sweep.
void BM_EncodeLiteralSpans(benchmark::State& state) {
  const auto tokenizer = vorn::text::tokenizer::Tokenizer::from_file(
      std::string(VORN_TOKENIZER_FIXTURES_DIR) + "/bytelevel_added.tokenizer.json");
  std::string text;
  std::vector<vorn::text::tokenizer::Tokenizer::Literal> literals;
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    literals.push_back({text.size(), text.size() + 7});
    text += "<|end|>\n";
  }
  for (auto _ : state) benchmark::DoNotOptimize(tokenizer.encode(text, false, literals));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EncodeLiteralSpans)->Arg(1000)->Arg(10000)->Arg(100000);

}  // namespace

BENCHMARK_MAIN();
