// The Responses format fed directly: choices driven by hand, streams compared as the literal
// text a client reads, ids numbered by a stand-in maker, a fixed clock.
#include "engine/api/outputs/responses_output.hpp"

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

RequestSettings responses_settings() {
  RequestSettings settings;
  settings.served_name = "qwen";
  settings.reasoning_parser = "qwen3";
  settings.tool_call_parser = "qwen3_coder";
  return settings;
}

Identifiers counter() {
  return [n = 0](std::string_view prefix) mutable { return std::string(prefix) + std::to_string(++n); };
}

std::string stream(const Events& events) {
  std::string text;
  for (const auto& event : events) text += event_text(event);
  return text;
}

const Json kUsage = parse_json(
    R"({"prompt_tokens":7,"completion_tokens":40,"total_tokens":47,"prompt_tokens_details":{"cached_tokens":2},)"
    R"("completion_tokens_details":{"reasoning_tokens":0}})");

// The members of a response to the body {"input":"Hi"} before "output", and after it up to "usage".
std::string head(const std::string& status, const std::string& incomplete = "null") {
  return R"({"id":"resp_r1","object":"response","created_at":1700000000,"status":")" + status +
         R"(","background":false,"error":null,"incomplete_details":)" + incomplete +
         R"(,"instructions":null,"max_output_tokens":null,"max_tool_calls":null,"model":"qwen","output":)";
}
std::string middle(bool stored) {
  return std::string(R"(,"parallel_tool_calls":true,"previous_response_id":null,"reasoning":{"effort":null,"summary":null},)") +
         R"("service_tier":"auto","store":)" + (stored ? "true" : "false") +
         R"(,"temperature":null,"text":{"format":{"type":"text"},"verbosity":"medium"},"tool_choice":"auto","tools":[],)"
         R"("top_logprobs":0,"top_p":null,"truncation":"disabled","usage":)";
}
const std::string kTail = R"(,"user":null,"metadata":{}})";
const std::string kCounts =
    R"({"input_tokens":7,"input_tokens_details":{"cached_tokens":2},"output_tokens":40,"output_tokens_details":{"reasoning_tokens":0},"total_tokens":47})";

TEST(ResponsesOutput, StreamsReasoningMessageAndFunctionCall) {
  const RequestSettings settings = responses_settings();
  const Plan plan = plan_of(R"({"id":"r1","thinking":true,"logprobs":0})", R"([{"type":"function"}])");
  const Json body = parse_json(R"({"input":"Hi","include":["message.output_text.logprobs"],"store":false})");
  ResponseStore store(4);
  std::vector<Choice> choices;
  choices.emplace_back(0, plan, settings, stand_in());
  auto format = responses_output(settings, plan, body, Json::array(), store, nullptr, counter(), kCreated);
  std::string text = stream(format->opening(choices));
  text += stream(format->delta(choices[0], choices[0].emit("a", "", false)));
  choices[0].add_logprobs(parse_json(R"([{"token":"Hi","logprob":-1,"top_logprobs":[]},{"token":"<|im_end|>","logprob":-2,"top_logprobs":[]}])"), "", "Hi");
  text += stream(format->delta(choices[0], choices[0].emit("", "Hi", false)));
  choices[0].emit("", "<tool_call>f</tool_call>", false);
  choices[0].close();
  choices[0].tool_calls[0]["id"] = "call_00ff";
  choices[0].tool_calls[0]["function"]["arguments"] = R"({"x": 1})";
  text += stream(format->closing(choices[0]));
  Json usage = kUsage;
  usage["completion_tokens_details"]["reasoning_tokens"] = 3;
  text += stream(format->ending(choices, usage));
  text += format->done();

  const std::string reasoning_done =
      R"({"id":"rs_1","type":"reasoning","summary":[],"content":[{"type":"reasoning_text","text":"a"}],"encrypted_content":null,"status":"completed"})";
  const std::string message_done =
      R"({"id":"msg_2","type":"message","role":"assistant","status":"completed","content":[{"type":"output_text","text":"Hi","annotations":[],"logprobs":[{"token":"Hi","logprob":-1,"top_logprobs":[]}]}]})";
  const std::string call_done =
      R"({"id":"fc_00ff","type":"function_call","call_id":"call_00ff","name":"f","arguments":"{\"x\": 1}","status":"completed"})";
  const std::string opened = head("in_progress") + "[]" + middle(false) + "null" + kTail;
  const std::string final_response =
      head("completed") + "[" + reasoning_done + "," + message_done + "," + call_done + "]" + middle(false) +
      R"({"input_tokens":7,"input_tokens_details":{"cached_tokens":2},"output_tokens":40,"output_tokens_details":{"reasoning_tokens":3},"total_tokens":47})" +
      kTail;
  EXPECT_EQ(text,
            "event: response.created\n"
            R"(data: {"type":"response.created","sequence_number":0,"response":)" + opened + "}\n\n"
            "event: response.in_progress\n"
            R"(data: {"type":"response.in_progress","sequence_number":1,"response":)" + opened + "}\n\n"
            "event: response.output_item.added\n"
            R"(data: {"type":"response.output_item.added","sequence_number":2,"output_index":0,"item":{"id":"rs_1","type":"reasoning","summary":[],"content":[],"encrypted_content":null,"status":"in_progress"}})" "\n\n"
            "event: response.content_part.added\n"
            R"(data: {"type":"response.content_part.added","sequence_number":3,"item_id":"rs_1","output_index":0,"content_index":0,"part":{"type":"reasoning_text","text":""}})" "\n\n"
            "event: response.reasoning_text.delta\n"
            R"(data: {"type":"response.reasoning_text.delta","sequence_number":4,"item_id":"rs_1","output_index":0,"content_index":0,"delta":"a"})" "\n\n"
            "event: response.reasoning_text.done\n"
            R"(data: {"type":"response.reasoning_text.done","sequence_number":5,"item_id":"rs_1","output_index":0,"content_index":0,"text":"a"})" "\n\n"
            "event: response.content_part.done\n"
            R"(data: {"type":"response.content_part.done","sequence_number":6,"item_id":"rs_1","output_index":0,"content_index":0,"part":{"type":"reasoning_text","text":"a"}})" "\n\n"
            "event: response.output_item.done\n"
            R"(data: {"type":"response.output_item.done","sequence_number":7,"output_index":0,"item":)" + reasoning_done + "}\n\n"
            "event: response.output_item.added\n"
            R"(data: {"type":"response.output_item.added","sequence_number":8,"output_index":1,"item":{"id":"msg_2","type":"message","role":"assistant","status":"in_progress","content":[]}})" "\n\n"
            "event: response.content_part.added\n"
            R"(data: {"type":"response.content_part.added","sequence_number":9,"item_id":"msg_2","output_index":1,"content_index":0,"part":{"type":"output_text","text":"","annotations":[],"logprobs":[]}})" "\n\n"
            "event: response.output_text.delta\n"
            R"(data: {"type":"response.output_text.delta","sequence_number":10,"item_id":"msg_2","output_index":1,"content_index":0,"delta":"Hi","logprobs":[{"token":"Hi","logprob":-1,"top_logprobs":[]}]})" "\n\n"
            "event: response.output_text.done\n"
            R"(data: {"type":"response.output_text.done","sequence_number":11,"item_id":"msg_2","output_index":1,"content_index":0,"text":"Hi","logprobs":[{"token":"Hi","logprob":-1,"top_logprobs":[]}]})" "\n\n"
            "event: response.content_part.done\n"
            R"(data: {"type":"response.content_part.done","sequence_number":12,"item_id":"msg_2","output_index":1,"content_index":0,"part":{"type":"output_text","text":"Hi","annotations":[],"logprobs":[{"token":"Hi","logprob":-1,"top_logprobs":[]}]}})" "\n\n"
            "event: response.output_item.done\n"
            R"(data: {"type":"response.output_item.done","sequence_number":13,"output_index":1,"item":)" + message_done + "}\n\n"
            "event: response.output_item.added\n"
            R"(data: {"type":"response.output_item.added","sequence_number":14,"output_index":2,"item":{"id":"fc_00ff","type":"function_call","call_id":"call_00ff","name":"f","arguments":"","status":"in_progress"}})" "\n\n"
            "event: response.function_call_arguments.delta\n"
            R"(data: {"type":"response.function_call_arguments.delta","sequence_number":15,"item_id":"fc_00ff","output_index":2,"delta":"{\"x\": 1}"})" "\n\n"
            "event: response.function_call_arguments.done\n"
            R"(data: {"type":"response.function_call_arguments.done","sequence_number":16,"item_id":"fc_00ff","output_index":2,"name":"f","arguments":"{\"x\": 1}"})" "\n\n"
            "event: response.output_item.done\n"
            R"(data: {"type":"response.output_item.done","sequence_number":17,"output_index":2,"item":)" + call_done + "}\n\n"
            "event: response.completed\n"
            R"(data: {"type":"response.completed","sequence_number":18,"response":)" + final_response + "}\n\n");
  EXPECT_FALSE(store.get("resp_r1", 0));
}

TEST(ResponsesOutput, StreamEndsIncompleteOrFailed) {
  const RequestSettings settings = responses_settings();
  const Plan plan = plan_of(R"({"id":"r1","thinking":false,"maxTokens":2})");
  const Json body = parse_json(R"({"input":"Hi"})");
  ResponseStore store(4);
  {
    std::vector<Choice> choices;
    choices.emplace_back(0, plan, settings, stand_in());
    choices[0].completion_tokens = 2;
    auto format = responses_output(settings, plan, body, nullptr, store, nullptr, counter(), kCreated);
    format->opening(choices);
    format->delta(choices[0], choices[0].emit("", "ab", false));
    choices[0].close();
    format->closing(choices[0]);
    const Events events = format->ending(choices, kUsage);
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].first, "response.incomplete");
    EXPECT_EQ(events[0].second["sequence_number"], 8);
    EXPECT_EQ(dump_json(events[0].second["response"]["incomplete_details"]), R"({"reason":"max_output_tokens"})");
    // Stored with a history of the answer alone.
    const auto stored = store.get("resp_r1", plan.owner);
    ASSERT_TRUE(stored);
    EXPECT_EQ(dump_json(stored->second), R"([{"role":"assistant","content":"ab"}])");
  }
  {
    // A failure leaves the open item out of the failed response's output.
    ResponseStore none(4);
    std::vector<Choice> choices;
    choices.emplace_back(0, plan, settings, stand_in());
    auto format = responses_output(settings, plan, body, Json::array(), none, nullptr, counter(), kCreated);
    format->opening(choices);
    format->delta(choices[0], choices[0].emit("", "ab", false));
    const std::string text = stream(format->failure(Error("the worker stopped", "", "", 500, "server_error")));
    EXPECT_EQ(text,
              "event: error\n"
              R"(data: {"type":"error","sequence_number":5,"code":null,"message":"the worker stopped","param":null})" "\n\n"
              "event: response.failed\n"
              R"(data: {"type":"response.failed","sequence_number":6,"response":)" +
                  std::string(R"({"id":"resp_r1","object":"response","created_at":1700000000,"status":"failed","background":false,)"
                              R"("error":{"code":"server_error","message":"the worker stopped"},"incomplete_details":null,)"
                              R"("instructions":null,"max_output_tokens":null,"max_tool_calls":null,"model":"qwen","output":[])") +
                  middle(true) + "null" + kTail + "}\n\n");
    EXPECT_FALSE(none.get("resp_r1", 0));
  }
}

TEST(ResponsesOutput, AnswerBodyIsStoredWithTheHistory) {
  const RequestSettings settings = responses_settings();
  Plan plan = plan_of(R"({"id":"r1","thinking":true})", R"([{"type":"function"}])");
  plan.owner = 3;
  const Json body = parse_json(R"({"input":"Hi"})");
  ResponseStore store(4);
  std::vector<Choice> choices;
  choices.emplace_back(0, plan, settings, stand_in());
  choices[0].emit("t", " <tool_call>f</tool_call>", false);
  choices[0].close();
  auto format = responses_output(settings, plan, body, parse_json(R"([{"role":"user","content":"Hi"}])"), store,
                                 nullptr, counter(), kCreated);
  const Json answer = format->answer(choices, kUsage);
  const std::string items =
      R"([{"id":"rs_1","type":"reasoning","summary":[],"content":[{"type":"reasoning_text","text":"t"}],"encrypted_content":null,"status":"completed"},)"
      R"({"id":"fc_f","type":"function_call","call_id":"call_f","name":"f","arguments":"{}","status":"completed"}])";
  EXPECT_EQ(dump_json(answer), head("completed") + items + middle(true) + kCounts + kTail);
  EXPECT_FALSE(store.get("resp_r1", 0));
  const auto stored = store.get("resp_r1", 3);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->first, answer);
  EXPECT_EQ(dump_json(stored->second),
            R"([{"role":"user","content":"Hi"},{"role":"assistant","content":"","reasoning_content":"t",)"
            R"("tool_calls":[{"id":"call_f","type":"function","function":{"name":"f","arguments":"{}"}}]}])");
}

TEST(ResponsesOutput, RequestMembersAndStoring) {
  const RequestSettings settings = responses_settings();
  const Plan plan = plan_of(R"({"id":"r1","thinking":false})");
  const struct {
    const char* body;
    std::uint64_t capacity;
    const char* members;  // reasoning, service_tier, store, temperature, text, tools, parallel_tool_calls
  } cases[] = {
      {R"({"store":true})", 0, R"([{"effort":null,"summary":null},"auto",false,null,{"format":{"type":"text"},"verbosity":"medium"},[],true])"},
      {R"({"store":false,"temperature":null,"text":{"format":{}},"reasoning":{"effort":"low"}})", 4,
       R"([{"effort":"low","summary":null},"auto",false,null,{"format":{"type":"text"},"verbosity":"medium"},[],true])"},
      {R"({"service_tier":"flex","temperature":0.5,"text":{"format":{"type":"json_object"}},"tools":[{"type":"function","name":"f"}],"parallel_tool_calls":false,"reasoning":null})", 4,
       R"([{"effort":null,"summary":null},"flex",true,0.5,{"format":{"type":"json_object"},"verbosity":"medium"},[{"type":"function","name":"f"}],false])"},
  };
  for (const auto& c : cases) {
    ResponseStore store(c.capacity);
    std::vector<Choice> choices;
    choices.emplace_back(0, plan, settings, stand_in());
    choices[0].close();
    auto format = responses_output(settings, plan, parse_json(c.body), nullptr, store, nullptr, counter(), kCreated);
    const Json r = format->answer(choices, kUsage);
    const Json members = Json::array({r["reasoning"], r["service_tier"], r["store"], r["temperature"], r["text"], r["tools"],
                                       r["parallel_tool_calls"]});
    EXPECT_EQ(dump_json(members), c.members) << c.body;
    EXPECT_EQ(store.get("resp_r1", 0).has_value(), r["store"].get<bool>()) << c.body;
    // An empty content still gives a message item with empty text.
    EXPECT_EQ(dump_json(r["output"][0]["content"][0]["text"]), R"("")");
  }
}

TEST(ResponsesOutput, ReasoningTokensAndSpecialTokenFilter) {
  const RequestSettings settings = responses_settings();
  const Plan plan = plan_of(R"({"id":"r1","thinking":true,"logprobs":0})");
  // A stand-in tokenizer: one token per byte.
  const TokenCounting tokens{{"<think>"}, [](std::string_view text) { return text.size(); }};
  const struct {
    const char* reasoning;
    int worker_count;
    int completion;
    int expected;
  } counts[] = {{"abcde", 0, 40, 6}, {"abcde", 0, 3, 3}, {"", 0, 40, 0}, {"abcde", 7, 40, 7}};
  for (const auto& c : counts) {
    ResponseStore store(0);
    std::vector<Choice> choices;
    choices.emplace_back(0, plan, settings, stand_in());
    choices[0].emit(c.reasoning, "x", false);
    choices[0].close();
    Json usage = kUsage;
    usage["completion_tokens"] = c.completion;
    usage["completion_tokens_details"]["reasoning_tokens"] = c.worker_count;
    auto format = responses_output(settings, plan, parse_json("{}"), nullptr, store, &tokens, counter(), kCreated);
    EXPECT_EQ(format->answer(choices, usage)["usage"]["output_tokens_details"]["reasoning_tokens"], c.expected)
        << c.reasoning << " " << c.completion;
  }

  const std::string bar = "\xEF\xBD\x9C";
  Json entries = Json::array();
  for (const std::string& token : std::vector<std::string>{"<|im_end|>", "<think>", "<" + bar + "end" + bar + ">", "<|open", "close|>", "a", "<|>",
                                  "<" + bar + ">"}) {
    entries.push_back(Json{{"token", token}, {"logprob", -1}, {"top_logprobs", Json::array()}});
  }
  for (const bool asked : {true, false}) {
    ResponseStore store(0);
    std::vector<Choice> choices;
    choices.emplace_back(0, plan, settings, stand_in());
    choices[0].emit("", "x", false);
    choices[0].content_logprobs = entries;
    choices[0].close();
    const Json body = asked ? parse_json(R"({"include":["message.output_text.logprobs"]})") : Json::object();
    auto format = responses_output(settings, plan, body, nullptr, store, &tokens, counter(), kCreated);
    Json shown = Json::array();
    const Json r = format->answer(choices, kUsage);
    for (const auto& entry : r["output"][0]["content"][0]["logprobs"]) {
      shown.push_back(entry["token"]);
    }
    // The shapes may overlap: "<|>" and "<｜>" count as special too.
    EXPECT_EQ(dump_json(shown), asked ? R"(["<|open","close|>","a"])" : "[]") << dump_json(r["output"]);
  }
}

}  // namespace
