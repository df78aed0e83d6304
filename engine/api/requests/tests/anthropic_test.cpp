#include "engine/api/requests/anthropic.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "engine/api/requests/tests/refusal.hpp"

namespace {

using vorn::engine::dump_json;
using vorn::engine::Json;
using vorn::engine::parse_json;
using vorn::engine::api::anthropic_body;
using vorn::engine::api::RequestSettings;
using vorn::engine::api::testing::invalid;
using vorn::engine::api::testing::Refusal;
using vorn::engine::api::testing::refusal;

RequestSettings settings(const std::string& family = "qwen3_5", bool budgets = false) {
  RequestSettings s;
  s.family = family;
  s.features = Json::object();
  if (budgets) s.features["thinking_budget"] = true;
  return s;
}

// A body made of `extra` members followed by a one-message user conversation.
std::string with_hi(const std::string& extra) {
  return R"({"model":"m",)" + extra + R"(,"messages":[{"role":"user","content":"Hi"}]})";
}

const std::string kHi = R"("messages":[{"role":"user","content":"Hi"}])";

struct Conversion {
  std::string body;
  std::string chat;
  std::string family = "qwen3_5";
  bool budgets = false;
};

TEST(AnthropicBody, ConvertsTheFieldsAroundTheConversation) {
  const Conversion cases[] = {
      {R"({"model":"m","max_tokens":256,"messages":[{"role":"user","content":"Hi"}]})",
       R"({"model":"m",)" + kHi + R"(,"stream":false,"max_tokens":256})"},
      // Absent model, null stream, string max_tokens left to the chat plan, unknown keys.
      {R"({"stream":null,"max_tokens":"100","metadata":{"user_id":"u"},"zzz":1,)" + kHi + "}",
       R"({"model":null,)" + kHi + R"(,"stream":false,"max_tokens":"100"})"},
      {with_hi(R"("stream":true,"temperature":null,"top_k":5,"top_p":0.5,"stop_sequences":["END"])"),
       R"({"model":"m",)" + kHi + R"(,"stream":true,"top_p":0.5,"top_k":5,"stop":["END"]})"},
      {with_hi(R"("stop_sequences":[],"mcp_servers":[],"container":null,"context_management":{})"),
       R"({"model":"m",)" + kHi + R"(,"stream":false})"},
      // Tools: a missing type is added at the end, a present one keeps its place.
      {with_hi(R"("tools":[{"name":"f","input_schema":{"properties":{}}},)"
               R"({"name":"g","description":"d","input_schema":{"type":"object","x":1}}])"),
       R"({"model":"m",)" + kHi +
           R"(,"stream":false,"tools":[)"
           R"({"type":"function","function":{"name":"f","description":null,"parameters":{"properties":{},"type":"object"}}},)"
           R"({"type":"function","function":{"name":"g","description":"d","parameters":{"type":"object","x":1}}}]})"},
      // Tools given as an object: its member values, in order.
      {with_hi(R"("tools":{"a":{"input_schema":{}}})"),
       R"({"model":"m",)" + kHi +
           R"(,"stream":false,"tools":[{"type":"function","function":{"name":null,"description":null,"parameters":{"type":"object"}}}]})"},
      {with_hi(R"("tools":[])"), R"({"model":"m",)" + kHi + R"(,"stream":false})"},
      {with_hi(R"("tool_choice":{"type":"any"})"),
       R"({"model":"m",)" + kHi + R"(,"stream":false,"tool_choice":"required"})"},
      {with_hi(R"("tool_choice":{"type":"tool","name":"f"})"),
       R"({"model":"m",)" + kHi +
           R"(,"stream":false,"tool_choice":{"type":"function","function":{"name":"f"}}})"},
      {with_hi(R"("tool_choice":{})"),
       R"({"model":"m",)" + kHi + R"(,"stream":false,"tool_choice":"auto"})"},
      {with_hi(R"("tool_choice":{"type":"none","disable_parallel_tool_use":false})"),
       R"({"model":"m",)" + kHi + R"(,"stream":false,"tool_choice":"none"})"},
      {with_hi(R"("tool_choice":{"type":"auto","disable_parallel_tool_use":true})"),
       R"({"model":"m",)" + kHi +
           R"(,"stream":false,"tool_choice":"auto","parallel_tool_calls":false})"},
      // Effort: lower-cased; "max" kept only for the deepseek and glm families.
      {with_hi(R"("output_config":{"effort":"High"})"),
       R"({"model":"m",)" + kHi +
           R"(,"stream":false,"reasoning_effort":"high","chat_template_kwargs":{"enable_thinking":true}})"},
      {with_hi(R"("output_config":{"effort":"max"})"),
       R"({"model":"m",)" + kHi +
           R"(,"stream":false,"reasoning_effort":"xhigh","chat_template_kwargs":{"enable_thinking":true}})"},
      {with_hi(R"("output_config":{"effort":"MAX"})"),
       R"({"model":"m",)" + kHi +
           R"(,"stream":false,"reasoning_effort":"max","chat_template_kwargs":{"enable_thinking":true}})",
       "deepseek_v4"},
      {with_hi(R"("output_config":{"effort":"max"})"),
       R"({"model":"m",)" + kHi +
           R"(,"stream":false,"reasoning_effort":"max","chat_template_kwargs":{"enable_thinking":true}})",
       "glm53"},
      // A non-string effort goes on as its JSON text, for the chat plan to judge.
      {with_hi(R"("output_config":{"effort":3})"),
       R"({"model":"m",)" + kHi +
           R"(,"stream":false,"reasoning_effort":"3","chat_template_kwargs":{"enable_thinking":true}})"},
      {with_hi(R"("output_config":null,"output_format":{})"),
       R"({"model":"m",)" + kHi + R"(,"stream":false})"},
      // Thinking.
      {with_hi(R"("max_tokens":4096,"thinking":{"type":"enabled","budget_tokens":2048})"),
       R"({"model":"m",)" + kHi +
           R"(,"stream":false,"max_tokens":4096,"chat_template_kwargs":{"enable_thinking":true}})"},
      {with_hi(R"("max_tokens":4096,"thinking":{"type":"enabled","budget_tokens":2048})"),
       R"({"model":"m",)" + kHi +
           R"(,"stream":false,"max_tokens":4096,"thinking_token_budget":2048,"chat_template_kwargs":{"enable_thinking":true}})",
       "qwen3_5", true},
      // Without budget_tokens no budget is sent, even where the model takes budgets.
      {with_hi(R"("max_tokens":4096,"thinking":{"type":"enabled"})"),
       R"({"model":"m",)" + kHi +
           R"(,"stream":false,"max_tokens":4096,"chat_template_kwargs":{"enable_thinking":true}})",
       "qwen3_5", true},
      // A max_tokens with a fraction part skips the comparison.
      {with_hi(R"("max_tokens":1000.5,"thinking":{"type":"enabled","budget_tokens":2048})"),
       R"({"model":"m",)" + kHi +
           R"(,"stream":false,"max_tokens":1000.5,"chat_template_kwargs":{"enable_thinking":true}})"},
      {with_hi(R"("output_config":{"effort":"low"},"thinking":{"type":"disabled"})"),
       R"({"model":"m",)" + kHi +
           R"(,"stream":false,"reasoning_effort":"low","chat_template_kwargs":{"enable_thinking":false}})"},
      {with_hi(R"("thinking":{"type":"adaptive"})"), R"({"model":"m",)" + kHi + R"(,"stream":false})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dump_json(anthropic_body(parse_json(c.body), settings(c.family, c.budgets))),
              dump_json(parse_json(c.chat)))
        << c.body;
  }
}

TEST(AnthropicBody, ConvertsTheConversation) {
  const struct {
    std::string body;
    std::string messages;
  } cases[] = {
      {R"({"system":"S","messages":[{"role":"user","content":"H"}]})",
       R"([{"role":"system","content":"S"},{"role":"user","content":"H"}])"},
      {R"({"system":[{"type":"text","text":"A"},{"type":"text","text":"x-anthropic-billing-header: 1"},)"
       R"({"type":"text","text":"B"}],"messages":[{"role":"user","content":"H"}]})",
       R"([{"role":"system","content":"AB"},{"role":"user","content":"H"}])"},
      {R"({"system":[{"type":"text","text":"x-anthropic-billing-header"}],"messages":[{"role":"user","content":"H"}]})",
       R"([{"role":"user","content":"H"}])"},
      {R"({"system":{},"messages":[{"role":"user","content":"H"}]})", R"([{"role":"user","content":"H"}])"},
      // A text member that is not a string goes on as its compact JSON text, null as no text,
      // in the system prompt and in a turn alike.
      {R"({"system":[{"type":"text","text":{"a":1}},{"type":"text","text":null},{"type":"text","text":[2]}],)"
       R"("messages":[{"role":"user","content":[{"type":"text","text":{"b":"c"}},{"type":"text","text":null},)"
       R"({"type":"text","text":7},{"type":"text","text":false}]}]})",
       R"([{"role":"system","content":"{\"a\":1}[2]"},{"role":"user","content":[{"type":"text","text":"{\"b\":\"c\"}"},)"
       R"({"type":"text","text":"7"},{"type":"text","text":"false"}]}])"},
      // Empty user content gives no message at all.
      {R"({"messages":[{"role":"user","content":""},{"role":"user","content":[]},{"role":"user","content":"H"}]})",
       R"([{"role":"user","content":"H"}])"},
      // Two text blocks stay two parts; text and image make a list; empty texts vanish.
      {R"({"messages":[{"role":"user","content":[{"type":"text","text":"a"},{"type":"text","text":""},{"type":"text","text":"b"}]}]})",
       R"([{"role":"user","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]}])"},
      {R"({"messages":[{"role":"user","content":[{"type":"text","text":"look"},)"
       R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"QUJD"}}]}]})",
       R"([{"role":"user","content":[{"type":"text","text":"look"},{"type":"image_url","image_url":{"url":"data:image/png;base64,QUJD"}}]}])"},
      // Tool results go before their turn's user message, in order.
      {R"({"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":"ra"},)"
       R"({"type":"text","text":"go on"},{"type":"tool_result","tool_use_id":"b",)"
       R"("content":[{"type":"text","text":"x"},{"type":"text","text":""},{"type":"other"},{"type":"text","text":"y"}]},)"
       R"({"type":"tool_result"}]}]})",
       R"([{"role":"tool","tool_call_id":"a","content":"ra"},{"role":"tool","tool_call_id":"b","content":"x\n\ny"},)"
       R"({"role":"tool","tool_call_id":null,"content":""},{"role":"user","content":"go on"}])"},
      // An assistant turn that is not last; signatures and redacted thinking are dropped.
      {R"({"messages":[{"role":"user","content":"q"},{"role":"assistant","content":[)"
       R"({"type":"thinking","thinking":"x","signature":"sig"},{"type":"redacted_thinking","data":"z"},)"
       R"({"type":"text","text":"y"},{"type":"tool_use","id":"t1","name":"f","input":{"a":[1,2]}},)"
       R"({"type":"tool_use"}]},{"role":"user","content":"r"}]})",
       R"([{"role":"user","content":"q"},{"role":"assistant","content":"y","reasoning_content":"x","tool_calls":[)"
       R"({"id":"t1","type":"function","function":{"name":"f","arguments":"{\"a\":[1,2]}"}},)"
       R"({"id":null,"type":"function","function":{"name":"","arguments":"{}"}}]},{"role":"user","content":"r"}])"},
      // An empty assistant turn in the middle stays; an empty last one is dropped.
      {R"({"messages":[{"role":"user","content":"q"},{"role":"assistant","content":[]},{"role":"user","content":"r"},)"
       R"({"role":"assistant","content":[{"type":"redacted_thinking","data":"z"}]}]})",
       R"([{"role":"user","content":"q"},{"role":"assistant","content":""},{"role":"user","content":"r"}])"},
      // A system message keeps its place; an empty one is dropped.
      {R"({"messages":[{"role":"user","content":"q"},{"role":"system","content":[{"type":"text","text":"S"}]},)"
       R"({"role":"system","content":""},{"role":"user","content":"r"}]})",
       R"([{"role":"user","content":"q"},{"role":"system","content":"S"},{"role":"user","content":"r"}])"},
  };
  for (const auto& c : cases) {
    const Json chat = anthropic_body(parse_json(c.body), settings());
    EXPECT_EQ(dump_json(chat["messages"]), dump_json(parse_json(c.messages))) << c.body;
  }
}

TEST(AnthropicBody, RefusesWithTheFirstFailingCheck) {
  const struct {
    std::string body;
    Refusal expected;
  } cases[] = {
      {with_hi(R"("mcp_servers":[{"url":"x"}])"),
       invalid("mcp_servers", "mcp_servers is not supported by this server")},
      // The refused keys are checked before the conversation, container first.
      {R"({"context_management":1,"container":"c","messages":[]})",
       invalid("container", "container is not supported by this server")},
      {R"({"context_management":true,"messages":[]})",
       invalid("context_management", "context_management is not supported by this server")},
      {R"({"messages":[]})", invalid("messages", "messages must be a non-empty list")},
      {R"({"messages":{"role":"user"}})", invalid("messages", "messages must be a non-empty list")},
      // The conversation is checked before stream.
      {R"({"stream":"yes","messages":[{"role":"tool","content":"x"}]})",
       invalid("messages[0].role", "messages[0]: role is not supported (user or assistant)")},
      {with_hi(R"("stream":"yes")"), invalid("stream", "stream must be a boolean (true or false)")},
      {R"({"system":42,)" + kHi + "}",
       invalid("system", "system must be a string or a list of content blocks")},
      {R"({"system":[{"type":"image"}],)" + kHi + "}",
       invalid("system", "system: blocks are not supported here (text only)")},
      {R"({"system":["x"],)" + kHi + "}",
       invalid("system", "system must be a string or a list of content blocks")},
      {R"({"messages":[{"role":"user","content":"a"},{"role":"user","content":"b"},{"role":"assistant","content":""},)"
       R"({"role":"tool","content":"x"}]})",
       invalid("messages[3].role", "messages[3]: role is not supported (user or assistant)")},
      {R"({"messages":["hello"]})",
       invalid("messages[0].role", "messages[0]: role is not supported (user or assistant)")},
      {R"({"messages":[{"role":"user"}]})",
       invalid("messages[0].content", "messages[0].content must be a string or a list of content blocks")},
      {R"({"messages":[{"role":"system","content":[{"type":"image"}]},{"role":"user","content":"x"}]})",
       invalid("messages[0].content", "messages[0].content: blocks are not supported here (text only)")},
      {R"({"messages":[{"role":"user","content":"a"},{"role":"user","content":[{"type":"tool_result",)"
       R"("content":[{"type":"text","text":"t"},{"type":"image"}]}]}]})",
       invalid("messages[1].tool_result",
               "messages[1].tool_result: images in tool results are not supported (images go in a user turn)")},
      {R"({"messages":[{"role":"user","content":[{"type":"tool_result","content":42}]}]})",
       invalid("messages[0].tool_result",
               "messages[0].tool_result must be a string or a list of content blocks")},
      {R"({"messages":[{"role":"assistant","content":[{"type":"tool_use","input":null}]},{"role":"user","content":"x"}]})",
       invalid("messages[0].content", "messages[0]: tool_use input must be an object")},
      {R"({"messages":[{"role":"user","content":[{"type":"image","source":{"type":"url","url":"http://x"}}]}]})",
       invalid("messages[0].content",
               "messages[0]: image blocks come as base64 sources (url and file sources are not supported)")},
      {R"({"messages":[{"role":"user","content":[{"type":"image"}]}]})",
       invalid("messages[0].content",
               "messages[0]: image blocks come as base64 sources (url and file sources are not supported)")},
      // Blocks in the wrong role, and unknown blocks.
      {R"({"messages":[{"role":"user","content":[{"type":"redacted_thinking"}]}]})",
       invalid("messages[0].content", "messages[0]: content block is not supported")},
      {R"({"messages":[{"role":"user","content":[{"type":"tool_use","input":{}}]}]})",
       invalid("messages[0].content", "messages[0]: content block is not supported")},
      {R"({"messages":[{"role":"assistant","content":[{"type":"image"}]},{"role":"user","content":"x"}]})",
       invalid("messages[0].content", "messages[0]: content block is not supported")},
      {R"({"messages":[{"role":"assistant","content":[{"type":"tool_result"}]},{"role":"user","content":"x"}]})",
       invalid("messages[0].content", "messages[0]: content block is not supported")},
      {R"({"messages":[{"role":"user","content":[{"text":"no type"}]}]})",
       invalid("messages[0].content", "messages[0]: content block is not supported")},
      {R"({"messages":[{"role":"user","content":"q"},{"role":"assistant","content":"prefill"}]})",
       invalid("messages[1]",
               "messages[1]: prefilling the assistant's answer is not supported (the final turn must be a user turn)")},
      {R"({"messages":[{"role":"user","content":"q"},{"role":"assistant","content":[{"type":"thinking","thinking":"t"}]}]})",
       invalid("messages[1]",
               "messages[1]: prefilling the assistant's answer is not supported (the final turn must be a user turn)")},
      // Tools, tool choice and output configuration, in that order.
      {with_hi(R"("tools":[{"type":"web_search_20250305","name":"web_search"}],"tool_choice":"auto")"),
       invalid("tools", "only custom tools with an input_schema are supported")},
      {with_hi(R"("tools":["f"])"), invalid("tools", "only custom tools with an input_schema are supported")},
      {with_hi(R"("tools":{"name":"f"})"), invalid("tools", "only custom tools with an input_schema are supported")},
      {with_hi(R"("tool_choice":"auto","output_config":[])"),
       invalid("tool_choice", "tool_choice must be an object")},
      {with_hi(R"("tool_choice":{"type":null})"), invalid("tool_choice", "tool_choice is not supported")},
      {with_hi(R"("tool_choice":{"type":"function"})"), invalid("tool_choice", "tool_choice is not supported")},
      {with_hi(R"("output_config":[],"output_format":{"type":"json_schema"})"),
       invalid("output_config", "output_config must be an object")},
      {with_hi(R"("output_config":{"format":{"type":"json_schema"}},"output_format":{"type":"x"})"),
       invalid("output_config.format",
               "structured output (output_config.format) is not supported by this engine yet")},
      {with_hi(R"("output_format":{"type":"json_schema"},"thinking":"enabled")"),
       invalid("output_format", "structured output (output_format) is not supported by this engine yet")},
      // Thinking.
      {with_hi(R"("max_tokens":4096,"thinking":{"type":"enabled","budget_tokens":512})"),
       invalid("budget_tokens", "budget_tokens is outside the supported range")},
      {with_hi(R"("max_tokens":4096,"thinking":{"type":"enabled","budget_tokens":"2048"})"),
       invalid("budget_tokens", "budget_tokens must be an integer")},
      {with_hi(R"("max_tokens":2048,"thinking":{"type":"enabled","budget_tokens":2048})"),
       invalid("thinking.budget_tokens", "thinking.budget_tokens must be less than max_tokens")},
      {with_hi(R"("thinking":{"type":"auto"})"),
       invalid("thinking", "thinking type is not supported (enabled, adaptive or disabled)")},
      {with_hi(R"("thinking":"enabled")"),
       invalid("thinking", "thinking type is not supported (enabled, adaptive or disabled)")},
      {with_hi(R"("thinking":{})"),
       invalid("thinking", "thinking type is not supported (enabled, adaptive or disabled)")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal([&] { anthropic_body(parse_json(c.body), settings()); }), c.expected) << c.body;
  }
}

TEST(AnthropicBody, AMaxTokensBeyondSignedRangeFailsTheComparisonWithTheReadersError) {
  const Json body = parse_json(
      with_hi(R"("max_tokens":18446744073709551615,"thinking":{"type":"enabled","budget_tokens":2048})"));
  EXPECT_THROW(anthropic_body(body, settings()), std::invalid_argument);
}

}  // namespace
