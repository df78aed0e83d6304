#include "engine/api/requests/responses.hpp"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>

#include "engine/api/requests/tests/refusal.hpp"

namespace {

using vorn::engine::dump_json;
using vorn::engine::Json;
using vorn::engine::parse_json;
using vorn::engine::api::append_input;
using vorn::engine::api::PreviousHistory;
using vorn::engine::api::rendering_copy;
using vorn::engine::api::responses_body;
using vorn::engine::api::testing::invalid;
using vorn::engine::api::testing::Refusal;
using vorn::engine::api::testing::refusal;

// One stored response, "resp_1", whose history holds an earlier turn with reasoning.
constexpr const char* kStored =
    R"([{"role":"user","content":"Hi"},{"role":"assistant","content":"Hello","reasoning_content":"greet"}])";

PreviousHistory store() {
  return [](const std::string& id) -> std::optional<Json> {
    if (id == "resp_1") return parse_json(kStored);
    return std::nullopt;
  };
}

std::string converted(const std::string& body) {
  auto [chat, history] = responses_body(parse_json(body), store());
  return dump_json(Json::array({chat, history}));
}

TEST(ResponsesBody, ConvertsTheFields) {
  const struct {
    std::string body;
    std::string chat;
    std::string history;
  } cases[] = {
      {R"({"model":"m","input":"Hi"})", R"({"model":"m","messages":[{"role":"user","content":"Hi"}],"stream":false})",
       R"([{"role":"user","content":"Hi"}])"},
      // Fields that are only checked, or accepted and dropped.
      {R"({"input":"Hi","background":false,"store":false,"max_tool_calls":3,"truncation":"disabled",)"
       R"("include":["reasoning.encrypted_content"],"top_logprobs":4,"moderation":null,"text":{"format":{"type":"text"},"verbosity":"medium"},)"
       R"("reasoning":{"summary":"auto"},"stream":true,"temperature":null,"zzz":1})",
       R"({"model":null,"messages":[{"role":"user","content":"Hi"}],"stream":true})", R"([{"role":"user","content":"Hi"}])"},
      // Passthrough keys keep their own order, then max_tokens, response format, logprobs.
      {R"({"input":"Hi","safety_identifier":"s","seed":1,"temperature":0.5,"max_output_tokens":100,)"
       R"("include":["message.output_text.logprobs"],"text":{"format":{"type":"json_schema","strict":true,"name":"n","schema":{"type":"object"},"extra":1}}})",
       R"({"model":null,"messages":[{"role":"user","content":"Hi"}],"stream":false,"temperature":0.5,"seed":1,)"
       R"("safety_identifier":"s","max_tokens":100,"response_format":{"type":"json_schema","json_schema":{"name":"n","schema":{"type":"object"},"strict":true}},)"
       R"("logprobs":true,"top_logprobs":0})",
       R"([{"role":"user","content":"Hi"}])"},
      {R"({"input":"Hi","include":["message.output_text.logprobs"],"top_logprobs":null,"text":{"format":{"type":"json_object"}}})",
       R"({"model":null,"messages":[{"role":"user","content":"Hi"}],"stream":false,"response_format":{"type":"json_object"},"logprobs":true,"top_logprobs":null})",
       R"([{"role":"user","content":"Hi"}])"},
      // A previous response: its history first, earlier reasoning left out of the rendering,
      // instructions only in the chat body.
      {R"({"previous_response_id":"resp_1","instructions":"Be brief","input":"More"})",
       R"({"model":null,"messages":[{"role":"system","content":"Be brief"},{"role":"user","content":"Hi"},)"
       R"({"role":"assistant","content":"Hello"},{"role":"user","content":"More"}],"stream":false})",
       R"([{"role":"user","content":"Hi"},{"role":"assistant","content":"Hello","reasoning_content":"greet"},{"role":"user","content":"More"}])"},
      {R"({"previous_response_id":"resp_1","input":[],"instructions":""})",
       R"({"model":null,"messages":[{"role":"system","content":""},{"role":"user","content":"Hi"},)"
       R"({"role":"assistant","content":"Hello","reasoning_content":"greet"}],"stream":false})",
       kStored},
      // Tools: function tools lose strict; namespaces prefix their names.
      {R"({"input":"Hi","tools":[{"type":"function","name":"f","strict":true,"parameters":{"type":"object"}},)"
       R"({"type":"namespace","name":"ns","tools":[{"type":"function","name":"g","description":"d"}]}],"tool_choice":"required"})",
       R"({"model":null,"messages":[{"role":"user","content":"Hi"}],"stream":false,"tools":[)"
       R"({"type":"function","function":{"name":"f","parameters":{"type":"object"}}},)"
       R"({"type":"function","function":{"name":"ns__g","description":"d"}}],"tool_choice":"required"})",
       R"([{"role":"user","content":"Hi"}])"},
      {R"({"input":"Hi","tools":[{"type":"function","name":"f"}],"tool_choice":{"type":"function","name":"f"}})",
       R"({"model":null,"messages":[{"role":"user","content":"Hi"}],"stream":false,"tools":[{"type":"function","function":{"name":"f"}}],)"
       R"("tool_choice":{"type":"function","function":{"name":"f"}}})",
       R"([{"role":"user","content":"Hi"}])"},
      {R"({"input":"Hi","tools":[],"tool_choice":"none"})",
       R"({"model":null,"messages":[{"role":"user","content":"Hi"}],"stream":false,"tool_choice":"none"})",
       R"([{"role":"user","content":"Hi"}])"},
      // Reasoning effort.
      {R"({"input":"Hi","reasoning":{"effort":"none"}})",
       R"({"model":null,"messages":[{"role":"user","content":"Hi"}],"stream":false,"chat_template_kwargs":{"enable_thinking":false}})",
       R"([{"role":"user","content":"Hi"}])"},
      {R"({"input":"Hi","reasoning":{"effort":"high"},"chat_template_kwargs":{"enable_thinking":false,"x":1}})",
       R"({"model":null,"messages":[{"role":"user","content":"Hi"}],"stream":false,"chat_template_kwargs":{"enable_thinking":false,"x":1},"reasoning_effort":"high"})",
       R"([{"role":"user","content":"Hi"}])"},
      {R"({"input":"Hi","reasoning":{"effort":"low"},"chat_template_kwargs":{"x":1}})",
       R"({"model":null,"messages":[{"role":"user","content":"Hi"}],"stream":false,"chat_template_kwargs":{"x":1,"enable_thinking":true},"reasoning_effort":"low"})",
       R"([{"role":"user","content":"Hi"}])"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(converted(c.body), dump_json(Json::array({parse_json(c.chat), parse_json(c.history)}))) << c.body;
  }
}

TEST(ResponsesInput, ItemsBecomeChatMessages) {
  const struct {
    std::string input;
    std::string history;
  } cases[] = {
      {R"([{"role":"user","content":[{"type":"input_text","text":"a"},{"type":"input_text","text":"b"}]},)"
       R"({"type":"message","role":"system","content":[{"type":"input_text","text":"a"},{"type":"text","text":5},{"type":"refusal","refusal":"r"}]},)"
       R"({"role":"developer","content":[]},{"role":"user","content":[]}])",
       R"([{"role":"user","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]},{"role":"system","content":"a5r"},)"
       R"({"role":"developer","content":""},{"role":"user","content":[]}])"},
      {R"([{"role":"user","content":[{"type":"input_image","image_url":"data:image/png;base64,QUJD"},{"type":"input_text"}]}])",
       R"([{"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/png;base64,QUJD"}},{"type":"text","text":""}]}])"},
      // Reasoning then a call join one assistant message; a second call joins it too.
      {R"([{"role":"user","content":"q"},{"type":"reasoning","summary":[{"type":"summary_text","text":"s"}],)"
       R"("content":[{"type":"reasoning_text","text":"t1"},{"type":"reasoning_text","text":"t2"}]},)"
       R"({"type":"function_call","call_id":"c1","name":"f","arguments":"{\"a\":1}"},)"
       R"({"type":"function_call","call_id":"c2","namespace":"ns","name":"g"},)"
       R"({"type":"function_call_output","call_id":"c1","output":"ok"},)"
       R"({"type":"function_call_output","output":[{"type":"output_text","text":"x"},{"type":"input_text","text":"y"}]}])",
       R"([{"role":"user","content":"q"},{"role":"assistant","content":"","reasoning_content":"t1","tool_calls":[)"
       R"({"id":"c1","type":"function","function":{"name":"f","arguments":"{\"a\":1}"}},)"
       R"({"id":"c2","type":"function","function":{"name":"ns__g","arguments":"{}"}}]},)"
       R"({"role":"tool","tool_call_id":"c1","content":"ok"},{"role":"tool","tool_call_id":null,"content":"xy"}])"},
      // Reasoning then an assistant message: the empty content "" is set, so a second message follows.
      {R"([{"role":"user","content":"q"},{"type":"reasoning","summary":[{"text":"s"}]},)"
       R"({"role":"assistant","content":[{"type":"output_text","text":"A"}]},{"type":"reasoning","content":[{"type":"other"}]}])",
       R"([{"role":"user","content":"q"},{"role":"assistant","content":"","reasoning_content":"s"},)"
       R"({"role":"assistant","content":"A","reasoning_content":""}])"},
      // Parts of a role other than user join into one text; the empty text is set, so the
      // next assistant item makes a message of its own; an empty name is a name.
      {R"([{"role":"user","content":"q"},{"role":"assistant","content":[]},{"role":"assistant","content":"B"},)"
       R"({"type":"function_call","name":""}])",
       R"([{"role":"user","content":"q"},{"role":"assistant","content":""},{"role":"assistant","content":"B",)"
       R"("tool_calls":[{"id":null,"type":"function","function":{"name":"","arguments":"{}"}}]}])"},
  };
  for (const auto& c : cases) {
    Json history = Json::array();
    append_input(parse_json(c.input), history);
    EXPECT_EQ(dump_json(history), dump_json(parse_json(c.history))) << c.input;
  }
}

TEST(ResponsesInput, AStoredAnswerWithoutTextIsFilledByTheNextAssistantItem) {
  Json history = parse_json(
      R"([{"role":"user","content":"q"},{"role":"assistant","content":null,"tool_calls":[{"id":"c"}]}])");
  append_input(parse_json(R"([{"role":"assistant","content":[{"type":"output_text","text":"B"}]},)"
                          R"({"type":"reasoning","content":[{"type":"reasoning_text","text":"r"}]}])"),
               history);
  EXPECT_EQ(dump_json(history),
            R"([{"role":"user","content":"q"},{"role":"assistant","content":"B","tool_calls":[{"id":"c"}],"reasoning_content":"r"}])");
}

TEST(ResponsesInput, RenderingDropsReasoningBeforeTheLastUserMessage) {
  const Json history = parse_json(
      R"([{"role":"user","content":"a"},{"role":"assistant","content":"b","reasoning_content":"r1"},)"
      R"({"role":"user","content":"c"},{"role":"assistant","content":"","reasoning_content":"r2","tool_calls":[]},)"
      R"({"role":"tool","tool_call_id":"x","content":"y"}])");
  EXPECT_EQ(dump_json(rendering_copy(history)),
            R"([{"role":"user","content":"a"},{"role":"assistant","content":"b"},)"
            R"({"role":"user","content":"c"},{"role":"assistant","content":"","reasoning_content":"r2","tool_calls":[]},)"
            R"({"role":"tool","tool_call_id":"x","content":"y"}])");
  // Without a user message past the first, nothing is removed.
  for (const char* kept : {R"([{"role":"user","content":"a"},{"role":"assistant","content":"","reasoning_content":"r"}])",
                           R"([{"role":"assistant","content":"","reasoning_content":"r"}])"}) {
    EXPECT_EQ(dump_json(rendering_copy(parse_json(kept))), kept);
  }
}

TEST(ResponsesBody, Refusals) {
  const struct {
    std::string body;
    Refusal expected;
  } cases[] = {
      {R"({"input":"Hi","background":true})", invalid("background", "background is not supported by this server")},
      {R"({"input":"Hi","prompt":{"id":"p"},"conversation":"c"})", invalid("conversation", "conversation is not supported by this server")},
      {R"({"input":"Hi","context_management":[1],"moderation":false})",
       invalid("context_management", "context_management is not supported by this server")},
      {R"({"input":"Hi","moderation":false,"store":1})", invalid("moderation", "moderation is not supported by this server")},
      {R"({"input":"Hi","store":1,"background":0})", invalid("store", "store must be a boolean (true or false)")},
      {R"({"input":"Hi","background":0})", invalid("background", "background must be a boolean (true or false)")},
      {R"({"input":"Hi","max_tool_calls":-1})", invalid("max_tool_calls", "max_tool_calls is outside the supported range")},
      {R"({"input":"Hi","max_tool_calls":1.5})", invalid("max_tool_calls", "max_tool_calls must be an integer")},
      {R"({"input":"Hi","truncation":"auto"})",
       invalid("truncation", "truncation 'auto' is not supported (the conversation is never cut)")},
      {R"({"input":"Hi","include":"message.output_text.logprobs"})", invalid("include", "include must be a list of strings")},
      {R"({"input":"Hi","include":["file_search_call.results"]})", invalid("include", "include entry is not supported")},
      // Every entry is checked, also those after the log-probabilities.
      {R"({"input":"Hi","include":["message.output_text.logprobs","file_search_call.results"]})",
       invalid("include", "include entry is not supported")},
      {R"({"input":"Hi","text":"json"})", invalid("text", "text must be an object")},
      {R"({"input":"Hi","text":{"format":"json"}})", invalid("text.format", "text.format must be an object")},
      {R"({"input":"Hi","text":{"format":{"type":null}}})",
       invalid("text.format", "text.format type must be text, json_object or json_schema")},
      {R"({"input":"Hi","text":{"verbosity":"low"}})",
       invalid("text.verbosity", "verbosity is not supported by this engine (only medium)")},
      {R"({"input":"Hi","previous_response_id":7})", invalid("previous_response_id", "previous_response_id must be a string")},
      {R"({"input":"Hi","previous_response_id":"resp_2"})",
       Refusal{404, "invalid_request_error", "previous_response_id", "", "Previous response with id 'resp_2' not found."}},
      // The input is checked before stream and instructions.
      {R"({"input":[],"stream":"yes"})", invalid("input", "input must be a text or a non-empty list of items")},
      {R"({"stream":"yes"})", invalid("input", "input must be a text or a non-empty list of items")},
      {R"({"input":{"role":"user"}})", invalid("input", "input must be a text or a non-empty list of items")},
      {R"({"input":["Hi"]})", invalid("input[0]", "input[0] must be an object")},
      {R"({"input":[{"role":"user","content":"a"},{"content":"b"}]})", invalid("input[1].role", "input[1]: role is not supported")},
      {R"({"input":[{"role":"tool","content":"b"}]})", invalid("input[0].role", "input[0]: role is not supported")},
      {R"({"input":[{"role":"user"}]})", invalid("input[0]", "input[0].content must be a string or a list of parts")},
      {R"({"input":[{"role":"assistant","content":[{"type":"input_image","image_url":"data:x"}]}]})",
       invalid("input[0]", "input[0]: content part is not supported")},
      {R"({"input":[{"role":"user","content":[{"type":"input_image","file_id":"f"}]}]})",
       invalid("input[0]", "input[0]: input_image needs image_url (a base64 data: URL); file_id is not supported")},
      {R"({"input":[{"role":"user","content":["a"]}]})", invalid("input[0]", "input[0]: content part is not supported")},
      {R"({"input":[{"type":"function_call","name":null}]})", invalid("input[0]", "input[0]: a function_call needs a name")},
      {R"({"input":[{"type":"function_call_output","call_id":"c"}]})",
       invalid("input[0]", "input[0].content must be a string or a list of parts")},
      {R"({"input":[{"type":"item_reference","id":"x"}]})", invalid("input[0]", "input[0]: input item type is not supported")},
      {R"({"input":[{"type":3}]})", invalid("input[0]", "input[0]: input item type is not supported")},
      {R"({"input":"Hi","stream":"yes","instructions":5})", invalid("stream", "stream must be a boolean (true or false)")},
      {R"({"input":"Hi","instructions":5,"tools":[1]})", invalid("instructions", "instructions must be a text")},
      {R"({"input":"Hi","tools":[1]})", invalid("tools", "send function tools")},
      {R"({"input":"Hi","tools":[{"type":"web_search"}]})",
       invalid("tools", "no hosted or custom tools run on this server (send function tools)")},
      {R"({"input":"Hi","tools":[{"name":"f"}]})", invalid("tools", "no hosted or custom tools run on this server (send function tools)")},
      {R"({"input":"Hi","tools":[{"type":"namespace","name":"ns","tools":[{"type":"custom","name":"g"}]}]})",
       invalid("tools", "no hosted or custom tools run on this server")},
      {R"({"input":"Hi","tools":[{"type":"function","name":"f"}],"tool_choice":{"type":"allowed_tools"}})",
       invalid("tool_choice", "tool_choice is not supported")},
      {R"({"input":"Hi","tool_choice":"required"})", invalid("tool_choice", "tool_choice without tools")},
      {R"({"input":"Hi","tool_choice":{"type":"function","name":"f"}})", invalid("tool_choice", "tool_choice without tools")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal([&] { responses_body(parse_json(c.body), store()); }), c.expected) << c.body;
  }
}

}  // namespace
