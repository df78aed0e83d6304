// The chat and completion format fed directly: choices driven by hand, events compared as
// the literal text a client reads.
#include "engine/api/outputs/chat_output.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/api/outputs/tests/test_filter.hpp"

namespace {

using vorn::engine::dump_json;
using vorn::engine::Json;
using vorn::engine::parse_json;
using namespace vorn::engine::api;
using vorn::engine::api::testing::stand_in;

constexpr std::int64_t kCreated = 1700000000;

using vorn::engine::api::testing::plan_of;

std::string stream(const Events& events) {
  std::string text;
  for (const auto& event : events) text += event_text(event);
  return text;
}

std::vector<Choice> choices_of(const Plan& plan, const RequestSettings& settings) {
  std::vector<Choice> choices;
  for (std::size_t i = 0; i < plan.requests.size(); ++i) choices.emplace_back(i, plan, settings, stand_in());
  return choices;
}

TEST(ChatOutput, StreamedChatWithTwoChoices) {
  RequestSettings settings;
  settings.served_name = "qwen";
  const Plan plan = plan_of(false, {R"({"id":"a1","thinking":false})", R"({"id":"a2","thinking":false})"});
  auto choices = choices_of(plan, settings);
  auto format = chat_output(settings, plan, parse_json(R"({"stream":true})"), kCreated);
  std::string text = stream(format->opening(choices));
  text += stream(format->delta(choices[1], choices[1].emit("", "Hi", false)));
  text += stream(format->delta(choices[0], choices[0].emit("", "Yo", false)));
  for (auto& choice : choices) {
    choice.close();
    text += stream(format->closing(choice));
  }
  text += stream(format->ending(choices, Json{{"prompt_tokens", 1}}));
  text += format->done();
  EXPECT_EQ(text,
            R"(data: {"id":"chatcmpl-a1","object":"chat.completion.chunk","created":1700000000,"model":"qwen","choices":[{"index":0,"delta":{"role":"assistant","content":""},"logprobs":null,"finish_reason":null}]})" "\n\n"
            R"(data: {"id":"chatcmpl-a1","object":"chat.completion.chunk","created":1700000000,"model":"qwen","choices":[{"index":1,"delta":{"role":"assistant","content":""},"logprobs":null,"finish_reason":null}]})" "\n\n"
            R"(data: {"id":"chatcmpl-a1","object":"chat.completion.chunk","created":1700000000,"model":"qwen","choices":[{"index":1,"delta":{"content":"Hi"},"logprobs":null,"finish_reason":null}]})" "\n\n"
            R"(data: {"id":"chatcmpl-a1","object":"chat.completion.chunk","created":1700000000,"model":"qwen","choices":[{"index":0,"delta":{"content":"Yo"},"logprobs":null,"finish_reason":null}]})" "\n\n"
            R"(data: {"id":"chatcmpl-a1","object":"chat.completion.chunk","created":1700000000,"model":"qwen","choices":[{"index":0,"delta":{},"logprobs":null,"finish_reason":"stop"}]})" "\n\n"
            R"(data: {"id":"chatcmpl-a1","object":"chat.completion.chunk","created":1700000000,"model":"qwen","choices":[{"index":1,"delta":{},"logprobs":null,"finish_reason":"stop"}]})" "\n\n"
            "data: [DONE]\n\n");
}

TEST(ChatOutput, StreamedCompletionHasNoRoleChunk) {
  RequestSettings settings;
  const Plan plan = plan_of(true, {R"({"id":"c1","maxTokens":2,"logprobs":0})"});
  auto choices = choices_of(plan, settings);
  choices[0].token_ids = parse_json("[5,6]");
  auto format = chat_output(settings, plan, parse_json(R"({"stream":true,"stream_options":{"include_usage":true}})"), kCreated);
  std::string text = stream(format->opening(choices));
  const Json delta = choices[0].emit("", "ab", false);
  choices[0].add_logprobs(parse_json(R"([{"token":"ab","logprob":-1,"top_logprobs":null}])"), "", "ab");
  text += stream(format->delta(choices[0], delta));
  choices[0].completion_tokens = 2;
  choices[0].close();
  text += stream(format->closing(choices[0]));
  text += stream(format->ending(choices, Json{{"prompt_tokens", 3}, {"completion_tokens", 2}, {"total_tokens", 5}}));
  EXPECT_EQ(text,
            R"(data: {"id":"cmpl-c1","object":"text_completion","created":1700000000,"model":"vorn","choices":[{"index":0,"text":"ab","logprobs":{"tokens":["ab"],"token_logprobs":[-1],"top_logprobs":[null],"text_offset":[0]},"finish_reason":null,"stop_reason":null}]})" "\n\n"
            R"(data: {"id":"cmpl-c1","object":"text_completion","created":1700000000,"model":"vorn","choices":[{"index":0,"text":"","logprobs":null,"finish_reason":"length","stop_reason":null,"token_ids":[5,6]}]})" "\n\n"
            R"(data: {"id":"cmpl-c1","object":"text_completion","created":1700000000,"model":"vorn","choices":[],"usage":{"prompt_tokens":3,"completion_tokens":2,"total_tokens":5}})" "\n\n");
}

TEST(ChatOutput, ContinuousUsageOnEveryChunkAndProgress) {
  RequestSettings settings;
  const Plan plan = plan_of(false, {R"({"id":"a"})"});
  auto choices = choices_of(plan, settings);
  choices[0].prompt_tokens = 4;
  choices[0].completion_tokens = 1;
  auto format = chat_output(settings, plan,
                            parse_json(R"({"stream":true,"stream_options":{"continuous_usage_stats":true}})"), kCreated);
  const std::string usage = R"("usage":{"prompt_tokens":4,"completion_tokens":1,"total_tokens":5})";
  EXPECT_EQ(stream(format->opening(choices)),
            R"(data: {"id":"chatcmpl-a","object":"chat.completion.chunk","created":1700000000,"model":"vorn","choices":[{"index":0,"delta":{"role":"assistant","content":""},"logprobs":null,"finish_reason":null}],)" + usage + "}\n\n");
  EXPECT_EQ(stream(format->progress(choices[0], Json{{"queueMs", 2.5}})),
            R"(data: {"id":"chatcmpl-a","object":"chat.completion.chunk","created":1700000000,"model":"vorn","choices":[],)" + usage + R"(,"vorn_metrics":{"queueMs":2.5}})" "\n\n");
  EXPECT_TRUE(format->ending(choices, Json::object()).empty());
}

TEST(ChatOutput, ToolCallChunksCarryTheirIndexLast) {
  RequestSettings settings;
  settings.tool_call_parser = "qwen3_coder";
  const Plan plan = plan_of(false, {R"({"id":"t"})"}, R"([{"function":{"name":"f"}}])");
  auto choices = choices_of(plan, settings);
  auto format = chat_output(settings, plan, parse_json("{}"), kCreated);
  choices[0].emit("", "<tool_call>f</tool_call><tool_call>g</tool_call>", false);
  choices[0].close();
  EXPECT_EQ(stream(format->closing(choices[0])),
            R"(data: {"id":"chatcmpl-t","object":"chat.completion.chunk","created":1700000000,"model":"vorn","choices":[{"index":0,"delta":{"tool_calls":[{"id":"call_f","type":"function","function":{"name":"f","arguments":"{}"},"index":0}]},"logprobs":null,"finish_reason":null}]})" "\n\n"
            R"(data: {"id":"chatcmpl-t","object":"chat.completion.chunk","created":1700000000,"model":"vorn","choices":[{"index":0,"delta":{"tool_calls":[{"id":"call_g","type":"function","function":{"name":"g","arguments":"{}"},"index":1}]},"logprobs":null,"finish_reason":null}]})" "\n\n"
            R"(data: {"id":"chatcmpl-t","object":"chat.completion.chunk","created":1700000000,"model":"vorn","choices":[{"index":0,"delta":{},"logprobs":null,"finish_reason":"tool_calls"}]})" "\n\n");
}

TEST(ChatOutput, NonStreamedBodies) {
  RequestSettings settings = RequestSettings{};
  settings.reasoning_parser = "qwen3";
  settings.reasoning_field = "reasoning_content";
  const Plan plan = plan_of(false, {R"({"id":"n1","thinking":true,"logprobs":0})", R"({"id":"n2","thinking":true,"logprobs":0})"});
  auto choices = choices_of(plan, settings);
  const Json thought = parse_json(R"([{"token":"hm","logprob":-1,"top_logprobs":null}])");
  const Json said = parse_json(R"([{"token":"ok","logprob":-2,"top_logprobs":null}])");
  for (auto& choice : choices) {
    choice.emit("hm", "", false);
    choice.add_logprobs(thought, "hm", "");
    choice.emit("", "ok", false);
    choice.add_logprobs(said, "", "ok");
    choice.close();
  }
  choices[0].prompt_entries = parse_json(R"([{"id":1,"token":"A","logprob":null,"top_logprobs":null}])");
  auto format = chat_output(settings, plan, parse_json("{}"), kCreated);
  const std::string choice_text =
      R"("finish_reason":"stop","logprobs":{"content":[{"token":"hm","logprob":-1,"top_logprobs":null},{"token":"ok","logprob":-2,"top_logprobs":null}]},)"
      R"("message":{"role":"assistant","content":"ok","reasoning_content":"hm"}})";
  EXPECT_EQ(dump_json(format->answer(choices, Json{{"total_tokens", 4}})),
            R"({"id":"chatcmpl-n1","object":"chat.completion","created":1700000000,"model":"vorn","choices":[{"index":0,)" + choice_text +
                R"(,{"index":1,)" + choice_text + R"(],"usage":{"total_tokens":4},"prompt_logprobs":[null]})");

  const Plan completion = plan_of(true, {R"({"id":"q"})"});
  auto legacy = choices_of(completion, RequestSettings{});
  legacy[0].emit("", " x ", false);
  legacy[0].close();
  legacy[0].prompt_entries = parse_json(R"([{"id":1,"token":"A","logprob":-0.5,"top_logprobs":null}])");
  auto text_format = chat_output(RequestSettings{}, completion, parse_json("{}"), kCreated);
  EXPECT_EQ(dump_json(text_format->answer(legacy, Json::object())),
            R"({"id":"cmpl-q","object":"text_completion","created":1700000000,"model":"vorn","choices":[{"index":0,"finish_reason":"stop","logprobs":null,)"
            R"("text":" x ","stop_reason":null,"prompt_logprobs":[{"1":{"logprob":-0.5,"rank":null,"decoded_token":"A"}}]}],"usage":{}})");
}

TEST(ChatOutput, ErrorsUseTheBaseBehaviour) {
  const Plan plan = plan_of(false, {R"({"id":"e"})"});
  auto format = chat_output(RequestSettings{}, plan, parse_json("{}"));
  const Error error("worker failed", "", "worker_timeout", 503, "server_error");
  EXPECT_EQ(dump_json(format->error(error)),
            R"({"error":{"message":"worker failed","type":"server_error","param":null,"code":"worker_timeout"}})");
  EXPECT_EQ(stream(format->failure(error)),
            R"(data: {"error":{"message":"worker failed","type":"server_error","param":null,"code":"worker_timeout"}})" "\n\n");
  EXPECT_EQ(event_text({"message_stop", Json{{"type", "message_stop"}}}),
            "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n");
}

}  // namespace
