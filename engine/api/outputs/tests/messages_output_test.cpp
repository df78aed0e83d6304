// The Messages format fed directly: choices driven by hand, events compared as the literal
// text a client reads, signatures numbered by a stand-in maker of ids.
#include "engine/api/outputs/messages_output.hpp"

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

using vorn::engine::api::testing::plan_of;

RequestSettings messages_settings() {
  RequestSettings settings;
  settings.served_name = "qwen";
  settings.reasoning_parser = "qwen3";
  settings.tool_call_parser = "qwen3_coder";
  return settings;
}

Identifiers counter() {
  return [n = 0](std::string_view prefix) mutable { return std::string(prefix) + "sig" + std::to_string(++n); };
}

std::string stream(const Events& events) {
  std::string text;
  for (const auto& event : events) text += event_text(event);
  return text;
}

const Json kUsage = parse_json(R"({"prompt_tokens":7,"completion_tokens":5,"total_tokens":12})");

TEST(MessagesOutput, StreamsThinkingTextThinkingAsThreeBlocks) {
  const RequestSettings settings = messages_settings();
  const Plan plan = plan_of(R"({"id":"r1","thinking":true})");
  std::vector<Choice> choices;
  choices.emplace_back(0, plan, settings, stand_in());
  choices[0].prompt_tokens = 7;
  auto format = messages_output(settings, plan, Json::object(), counter());
  std::string text = stream(format->opening(choices));
  text += stream(format->delta(choices[0], choices[0].emit("a", "", false)));
  text += stream(format->delta(choices[0], choices[0].emit("b", "", false)));
  text += stream(format->delta(choices[0], choices[0].emit("", "Hi", false)));
  text += stream(format->delta(choices[0], choices[0].emit("c", "", false)));
  choices[0].close();
  text += stream(format->closing(choices[0]));
  text += stream(format->ending(choices, kUsage));
  text += format->done();
  EXPECT_EQ(text,
            "event: message_start\n"
            R"(data: {"type":"message_start","message":{"id":"msg_r1","type":"message","role":"assistant","model":"qwen","content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":7,"output_tokens":0}}})" "\n\n"
            "event: content_block_start\n"
            R"(data: {"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":"","signature":""}})" "\n\n"
            "event: content_block_delta\n"
            R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"a"}})" "\n\n"
            "event: content_block_delta\n"
            R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"b"}})" "\n\n"
            "event: content_block_delta\n"
            R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"sig1"}})" "\n\n"
            "event: content_block_stop\n"
            R"(data: {"type":"content_block_stop","index":0})" "\n\n"
            "event: content_block_start\n"
            R"(data: {"type":"content_block_start","index":1,"content_block":{"type":"text","text":""}})" "\n\n"
            "event: content_block_delta\n"
            R"(data: {"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"Hi"}})" "\n\n"
            "event: content_block_stop\n"
            R"(data: {"type":"content_block_stop","index":1})" "\n\n"
            "event: content_block_start\n"
            R"(data: {"type":"content_block_start","index":2,"content_block":{"type":"thinking","thinking":"","signature":""}})" "\n\n"
            "event: content_block_delta\n"
            R"(data: {"type":"content_block_delta","index":2,"delta":{"type":"thinking_delta","thinking":"c"}})" "\n\n"
            "event: content_block_delta\n"
            R"(data: {"type":"content_block_delta","index":2,"delta":{"type":"signature_delta","signature":"sig2"}})" "\n\n"
            "event: content_block_stop\n"
            R"(data: {"type":"content_block_stop","index":2})" "\n\n"
            "event: message_delta\n"
            R"(data: {"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"input_tokens":7,"output_tokens":5}})" "\n\n"
            "event: message_stop\n"
            R"(data: {"type":"message_stop"})" "\n\n");
}

TEST(MessagesOutput, StreamsToolUseBlocksWhenTheChoiceCloses) {
  const RequestSettings settings = messages_settings();
  const Plan plan = plan_of(R"({"id":"r2","thinking":false})", R"([{"type":"function"}])");
  std::vector<Choice> choices;
  choices.emplace_back(0, plan, settings, stand_in());
  auto format = messages_output(settings, plan, Json::object(), counter());
  std::string text = stream(format->delta(choices[0], choices[0].emit("", "Sure", false)));
  choices[0].emit("", "<tool_call>f</tool_call><tool_call>g</tool_call>", false);
  choices[0].close();
  // Arguments written with spaces go out compact; arguments that are no JSON become {}.
  choices[0].tool_calls[0]["function"]["arguments"] = R"({ "city" : "Oslo", "n" : [1, 2] })";
  choices[0].tool_calls[1]["function"]["arguments"] = "{not json";
  choices[0].tool_calls[1]["id"] = "call_0123abcd";
  text += stream(format->closing(choices[0]));
  text += stream(format->ending(choices, kUsage));
  EXPECT_EQ(text,
            "event: content_block_start\n"
            R"(data: {"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})" "\n\n"
            "event: content_block_delta\n"
            R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Sure"}})" "\n\n"
            "event: content_block_stop\n"
            R"(data: {"type":"content_block_stop","index":0})" "\n\n"
            "event: content_block_start\n"
            R"(data: {"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"toolu_f","name":"f","input":{}}})" "\n\n"
            "event: content_block_delta\n"
            R"(data: {"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"city\":\"Oslo\",\"n\":[1,2]}"}})" "\n\n"
            "event: content_block_stop\n"
            R"(data: {"type":"content_block_stop","index":1})" "\n\n"
            "event: content_block_start\n"
            R"(data: {"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"toolu_0123abcd","name":"g","input":{}}})" "\n\n"
            "event: content_block_delta\n"
            R"(data: {"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"{}"}})" "\n\n"
            "event: content_block_stop\n"
            R"(data: {"type":"content_block_stop","index":2})" "\n\n"
            "event: message_delta\n"
            R"(data: {"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},"usage":{"input_tokens":7,"output_tokens":5}})" "\n\n"
            "event: message_stop\n"
            R"(data: {"type":"message_stop"})" "\n\n");
}

TEST(MessagesOutput, EmptyStreamAndEmptyTextDelta) {
  const RequestSettings settings = messages_settings();
  const Plan plan = plan_of(R"({"id":"r3","thinking":false})");
  std::vector<Choice> choices;
  choices.emplace_back(0, plan, settings, stand_in());
  auto format = messages_output(settings, plan, Json::object(), counter());
  choices[0].close();
  EXPECT_EQ(stream(format->closing(choices[0])), "");
  // A present empty text still opens a block.
  EXPECT_EQ(stream(format->delta(choices[0], parse_json(R"({"content":""})"))),
            "event: content_block_start\n"
            R"(data: {"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})" "\n\n"
            "event: content_block_delta\n"
            R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":""}})" "\n\n");
}

TEST(MessagesOutput, StopReasons) {
  const RequestSettings settings = messages_settings();
  const struct {
    const char* request;
    const char* text;
    const char* finish;  // forced finish reason, or empty
    const char* expected;
  } cases[] = {
      {R"({"id":"s","thinking":false})", "done", "", R"(["end_turn",null])"},
      {R"({"id":"s","thinking":false,"maxTokens":2})", "ab", "", R"(["max_tokens",null])"},
      {R"({"id":"s","thinking":false})", "abEND cd", "", R"(["stop_sequence","END"])"},
      {R"({"id":"s","thinking":false})", "abEND cd", "length", R"(["max_tokens",null])"},
      {R"({"id":"s","thinking":false})", "abEND cd", "tool_calls", R"(["tool_use",null])"},
  };
  for (const auto& c : cases) {
    Plan plan = plan_of(c.request);
    plan.stop = {"XX", "END"};
    std::vector<Choice> choices;
    choices.emplace_back(0, plan, settings, stand_in());
    choices[0].completion_tokens = 2;
    choices[0].emit("", c.text, false);
    choices[0].close();
    if (*c.finish != '\0') choices[0].finish_reason = c.finish;
    auto format = messages_output(settings, plan, Json::object(), counter());
    const Json body = format->answer(choices, kUsage);
    EXPECT_EQ(dump_json(Json::array({body["stop_reason"], body["stop_sequence"]})), c.expected) << c.text;
  }
}

TEST(MessagesOutput, AnswerBodies) {
  const RequestSettings settings = messages_settings();
  const Plan plan = plan_of(R"({"id":"b1","thinking":true})", R"([{"type":"function"}])");
  const struct {
    const char* reasoning;
    const char* text;
    const char* content;
    const char* stop;
  } cases[] = {
      {"", "", R"([{"type":"text","text":""}])", "end_turn"},
      {"hm", "Hi", R"([{"type":"thinking","thinking":"hm","signature":"sig1"},{"type":"text","text":"Hi"}])", "end_turn"},
      {"", " \n<tool_call>f</tool_call>",
       R"([{"type":"tool_use","id":"toolu_f","name":"f","input":{}}])", "tool_use"},
      {"", "Use f<tool_call>f</tool_call>",
       R"([{"type":"text","text":"Use f"},{"type":"tool_use","id":"toolu_f","name":"f","input":{}}])", "tool_use"},
  };
  for (const auto& c : cases) {
    std::vector<Choice> choices;
    choices.emplace_back(0, plan, settings, stand_in());
    choices[0].emit(c.reasoning, c.text, false);
    choices[0].close();
    auto format = messages_output(settings, plan, Json::object(), counter());
    EXPECT_EQ(dump_json(format->answer(choices, kUsage)),
              std::string(R"({"id":"msg_b1","type":"message","role":"assistant","model":"qwen","content":)") +
                  c.content + R"(,"stop_reason":")" + c.stop +
                  R"(","stop_sequence":null,"usage":{"input_tokens":7,"output_tokens":5}})")
        << c.text;
  }
}

TEST(MessagesOutput, ErrorsUseTheAnthropicObject) {
  const RequestSettings settings = messages_settings();
  const Plan plan = plan_of(R"({"id":"e1"})");
  auto format = messages_output(settings, plan, Json::object(), counter());
  const Error error("the worker failed", "", "", 503, "server_error");
  EXPECT_EQ(dump_json(format->error(error)),
            R"({"type":"error","error":{"type":"overloaded_error","message":"the worker failed"}})");
  EXPECT_EQ(stream(format->failure(Error("model \"x\" not found", "model", "", 404))),
            "event: error\n"
            R"(data: {"type":"error","error":{"type":"not_found_error","message":"model \"x\" not found"}})" "\n\n");
}

}  // namespace
