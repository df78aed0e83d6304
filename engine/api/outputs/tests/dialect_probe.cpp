// Prints, for one scripted choice, the Messages and Responses streams and the non-streamed
// bodies of the same answer, for the official SDKs to read back:
//   api_dialect_probe SCRIPT   (SCRIPT: tools, stop, length)
#include <cstdio>
#include <string>
#include <vector>

#include "engine/api/outputs/messages_output.hpp"
#include "engine/api/outputs/responses_output.hpp"
#include "engine/api/outputs/tests/test_filter.hpp"

namespace {

using vorn::engine::dump_json;
using vorn::engine::Json;
using vorn::engine::parse_json;
using namespace vorn::engine::api;

struct Script {
  std::vector<std::pair<std::string, std::string>> pieces;  // (reasoning, answer)
  const char* request;
};

Script script_of(const std::string& name) {
  if (name == "tools") {
    return {{{"Let me ", ""}, {"think.", ""}, {"", "Sure, "}, {"", "checking."},
             {"", "<tool_call>weather</tool_call><tool_call>time</tool_call>"}},
            R"({"id":"p1","thinking":true,"logprobs":0})"};
  }
  if (name == "stop") return {{{"", "one two END three"}}, R"({"id":"p2","thinking":false})"};
  return {{{"hm", ""}, {"", "ab"}}, R"({"id":"p3","thinking":true,"maxTokens":2})"};
}

Identifiers counter() {
  return [n = 0](std::string_view prefix) mutable { return std::string(prefix) + "0" + std::to_string(++n); };
}

// Runs the script through one format; returns (stream text, answer body).
template <typename Make>
std::pair<std::string, Json> run(const Script& script, const RequestSettings& settings, const Plan& plan, Make make) {
  const Json usage = parse_json(
      R"({"prompt_tokens":11,"completion_tokens":9,"total_tokens":20,"prompt_tokens_details":{"cached_tokens":0},)"
      R"("completion_tokens_details":{"reasoning_tokens":4}})");
  std::string text;
  auto feed = [&](std::vector<Choice>& choices, OutputFormat* format) {
    choices[0].prompt_tokens = 11;
    choices[0].completion_tokens = 2;
    if (format != nullptr) {
      for (const auto& event : format->opening(choices)) text += event_text(event);
    }
    for (const auto& [reasoning, answer] : script.pieces) {
      const Json delta = choices[0].emit(reasoning, answer, false);
      if (format != nullptr && !delta.empty()) {
        for (const auto& event : format->delta(choices[0], delta)) text += event_text(event);
      }
    }
    const Json last = choices[0].close();
    for (auto& call : choices[0].tool_calls) {
      call["function"]["arguments"] = R"({"city": "Oslo", "days": [1, 2]})";
    }
    if (format != nullptr) {
      if (!last.empty()) {
        for (const auto& event : format->delta(choices[0], last)) text += event_text(event);
      }
      for (const auto& event : format->closing(choices[0])) text += event_text(event);
      for (const auto& event : format->ending(choices, usage)) text += event_text(event);
    }
  };
  std::vector<Choice> streamed;
  streamed.emplace_back(0, plan, settings, testing::stand_in());
  auto streaming = make();
  feed(streamed, streaming.get());
  std::vector<Choice> whole;
  whole.emplace_back(0, plan, settings, testing::stand_in());
  feed(whole, nullptr);
  return {text, make()->answer(whole, usage)};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: api_dialect_probe tools|stop|length\n", stderr);
    return 2;
  }
  const Script script = script_of(argv[1]);
  RequestSettings settings;
  settings.served_name = "vorn-test";
  settings.reasoning_parser = "qwen3";
  settings.tool_call_parser = "qwen3_coder";
  Plan plan;
  plan.tools = parse_json(R"([{"type":"function","function":{"name":"weather"}}])");
  plan.stop = {"END"};
  plan.requests.push_back(parse_json(script.request));
  plan.echoes.emplace_back(nullptr);
  plan.prompt_index.push_back(0);
  plan.echo_only.push_back(false);
  plan.prompt_logprobs_only.push_back(false);

  const auto [messages_stream, messages_answer] =
      run(script, settings, plan, [&] { return messages_output(settings, plan, Json::object(), counter()); });
  ResponseStore store(0);
  const Json body = parse_json(R"({"model":"vorn-test","input":"Hi"})");
  const auto [responses_stream, responses_answer] = run(script, settings, plan, [&] {
    return responses_output(settings, plan, body, Json::array(), store, nullptr, counter(), 1700000000);
  });
  // A stream that fails after it opened, in both dialects.
  auto failed = [&](OutputFormat& format) {
    std::vector<Choice> choices;
    choices.emplace_back(0, plan, settings, testing::stand_in());
    std::string text;
    for (const auto& event : format.opening(choices)) text += event_text(event);
    for (const auto& event : format.delta(choices[0], choices[0].emit("", "par", false))) text += event_text(event);
    for (const auto& event : format.failure(Error("the worker stopped", "", "", 503, "server_error"))) {
      text += event_text(event);
    }
    return text;
  };
  Json out = Json::object();
  out["messages_failed"] = failed(*messages_output(settings, plan, Json::object(), counter()));
  out["responses_failed"] =
      failed(*responses_output(settings, plan, body, Json::array(), store, nullptr, counter(), 1700000000));
  out["messages_stream"] = messages_stream;
  out["messages_answer"] = messages_answer;
  out["responses_stream"] = responses_stream;
  out["responses_answer"] = responses_answer;
  const std::string text = dump_json(out) + "\n";
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0 ? 0 : 1;
}
