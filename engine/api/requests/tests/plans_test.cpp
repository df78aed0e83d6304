// Whole plans: a body, the settings and a ready record give worker envelopes, compared as
// literal JSON text, or the refusal that wins among several bad fields.
#include "engine/api/requests/plans.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "engine/api/requests/tests/refusal.hpp"
#include "engine/textio/text.hpp"

namespace {

using vorn::engine::dump_json;
using vorn::engine::Json;
using vorn::engine::parse_json;
using vorn::engine::Text;
using namespace vorn::engine::api;
using vorn::engine::api::testing::invalid;
using vorn::engine::api::testing::refusal;

// The worker as built today: no grammar, no logprobs, no tools or effort.
constexpr const char* kReadyWorker =
    R"({"slots":4,"family":"qwen3","features":{"logprobs":false,"prompt_logprobs":false,"min_p":true,"penalties":true},)"
    R"("capacity":4096,"thinking":true,"grammar":false,"promptIds":1000,"topK":64,)"
    R"("options":["maxTokens","sampling","ignoreEos","stopTokenIds","promptIds","tokenize","penalties"]})";
// A worker offering everything.
constexpr const char* kReadyFull =
    R"({"images":true,"videos":true,"grammar":true,"promptIds":1000,"topK":64,)"
    R"("options":["maxTokens","sampling","ignoreEos","stopTokenIds","effort","tools","promptIds"]})";

Identifiers counter() {
  auto next = std::make_shared<int>(0);
  return [next](std::string_view prefix) { return std::string(prefix) + "r" + std::to_string((*next)++); };
}

RequestSettings settings(const char* features = "{}") {
  RequestSettings s;
  s.family = "qwen3_5";
  s.tool_call_parser = "qwen3_coder";
  s.features = parse_json(features);
  return s;
}

std::string requests(const Plan& plan) {
  Json list = Json::array();
  for (const auto& r : plan.requests) list.push_back(r);
  return dump_json(list);
}

std::string chat(const char* body, const char* ready = kReadyFull, const RequestSettings& s = settings()) {
  return requests(chat_plan(parse_json(body), s, parse_json(ready), counter()));
}

std::optional<vorn::engine::api::testing::Refusal> chat_refusal(const char* body, const char* ready = kReadyFull,
                                                                const RequestSettings& s = settings()) {
  return refusal([&] { chat_plan(parse_json(body), s, parse_json(ready), counter()); });
}

constexpr const char* kHi = R"("messages":[{"role":"user","content":"hi"}])";

std::string with_hi(const std::string& rest) { return std::string("{") + kHi + (rest.empty() ? "" : ",") + rest + "}"; }

TEST(ChatPlan, EnvelopesTable) {
  const struct {
    std::string body;
    const char* envelopes;
    const char* features = "{}";
  } rows[] = {
      {with_hi(""),
       R"([{"type":"generate","id":"r1","messages":[{"role":"user","content":"hi"}],"thinking":true,"effort":null}])"},
      {with_hi(R"("n":3,"temperature":1,"top_p":0.5,"top_k":-1,"seed":7,"max_tokens":50,"stop":"x","ignore_eos":true,"stop_token_ids":[5,6])"),
       R"([{"type":"generate","id":"r1","messages":[{"role":"user","content":"hi"}],"thinking":true,"effort":null,"maxTokens":50,"sampling":{"temperature":1,"top_p":0.5,"top_k":64,"seed":7},"ignoreEos":true,"stopTokenIds":[5,6]},)"
       R"({"type":"generate","id":"r2","messages":[{"role":"user","content":"hi"}],"thinking":true,"effort":null,"maxTokens":50,"sampling":{"temperature":1,"top_p":0.5,"top_k":64,"seed":8},"ignoreEos":true,"stopTokenIds":[5,6]},)"
       R"({"type":"generate","id":"r3","messages":[{"role":"user","content":"hi"}],"thinking":true,"effort":null,"maxTokens":50,"sampling":{"temperature":1,"top_p":0.5,"top_k":64,"seed":9},"ignoreEos":true,"stopTokenIds":[5,6]}])"},
      {with_hi(R"("seed":-1,"temperature":0,"top_k":0)"),
       R"([{"type":"generate","id":"r1","messages":[{"role":"user","content":"hi"}],"thinking":true,"effort":null,"sampling":{"temperature":0,"top_k":0,"seed":18446744073709551615}}])"},
      {with_hi(R"("temperature":0.0,"top_k":65)"),
       R"([{"type":"generate","id":"r1","messages":[{"role":"user","content":"hi"}],"thinking":true,"effort":null,"sampling":{"temperature":0.0,"top_k":65}}])"},
      {with_hi(R"("max_completion_tokens":null,"max_tokens":50)"),
       R"([{"type":"generate","id":"r1","messages":[{"role":"user","content":"hi"}],"thinking":true,"effort":null}])"},
      {with_hi(R"("max_tokens":50,"max_completion_tokens":10)"),
       R"([{"type":"generate","id":"r1","messages":[{"role":"user","content":"hi"}],"thinking":true,"effort":null,"maxTokens":10}])"},
      {with_hi(R"("chat_template_kwargs":{"enable_thinking":false},"thinking":{"type":"enabled"},"reasoning_effort":"High")"),
       R"([{"type":"generate","id":"r1","messages":[{"role":"user","content":"hi"}],"thinking":true,"effort":"xhigh"}])"},
      {with_hi(R"("thinking":{"type":"enabled"},"reasoning_effort":"NONE")"),
       R"([{"type":"generate","id":"r1","messages":[{"role":"user","content":"hi"}],"thinking":false,"effort":null}])"},
      {with_hi(R"("chat_template_kwargs":{"reasoning_effort":null},"reasoning_effort":"high")"),
       R"([{"type":"generate","id":"r1","messages":[{"role":"user","content":"hi"}],"thinking":true,"effort":null}])"},
      {with_hi(R"("chat_template_kwargs":{"reasoning_effort":"low"},"reasoning_effort":"high")"),
       R"([{"type":"generate","id":"r1","messages":[{"role":"user","content":"hi"}],"thinking":true,"effort":"low"}])"},
      {with_hi(R"("chat_template_kwargs":null,"thinking_token_budget":2)"),
       R"([{"type":"generate","id":"r1","messages":[{"role":"user","content":"hi"}],"thinking":true,"effort":null,"thinkingBudget":1}])",
       R"({"thinking_budget":true})"},
      {with_hi(R"("thinking_token_budget":1)"),
       R"([{"type":"generate","id":"r1","messages":[{"role":"user","content":"hi"}],"thinking":false,"effort":null}])",
       R"({"thinking_budget":true})"},
      {with_hi(R"("thinking_token_budget":0,"logprobs":true,"top_logprobs":2,"prompt_logprobs":1,"logit_bias":{"9":1},"presence_penalty":0.5,"min_tokens":2,"min_p":0.5,"seed":3,"max_tokens":9)"),
       R"([{"type":"generate","id":"r1","messages":[{"role":"user","content":"hi"}],"thinking":false,"effort":null,"maxTokens":9,"sampling":{"seed":3,"min_p":0.5},"logprobs":2,"promptLogprobs":1,"penalties":[0.5,0.0,1.0],"logitBias":[[9,1.0]],"minTokens":2}])",
       R"({"thinking_budget":true,"logprobs":true,"prompt_logprobs":true,"bias":true,"penalties":true,"min_p":true})"},
      {with_hi(R"("tools":[{"type":"function","function":{"name":"f"}},{"function":{"name":"g","strict":false}}],"tool_choice":{"type":"function","function":{"name":"g"}},"parallel_tool_calls":false)"),
       R"([{"type":"generate","id":"r1","messages":[{"role":"user","content":"hi"}],"thinking":true,"effort":null,)"
       R"("grammar":{"type":"tool_calls","tools":[{"type":"function","function":{"name":"f"}},{"function":{"name":"g","strict":false}}],"tool_choice":{"type":"function","function":{"name":"g"}},"parallel_tool_calls":false},)"
       R"("tools":[{"type":"function","function":{"name":"f"}},{"function":{"name":"g","strict":false}}]}])"},
      {with_hi(R"("tools":[{"type":"function","function":{"name":"f","strict":true}}],"parallel_tool_calls":null)"),
       R"([{"type":"generate","id":"r1","messages":[{"role":"user","content":"hi"}],"thinking":true,"effort":null,)"
       R"("grammar":{"type":"tool_calls","tools":[{"type":"function","function":{"name":"f","strict":true}}],"tool_choice":"auto","parallel_tool_calls":true},)"
       R"("tools":[{"type":"function","function":{"name":"f","strict":true}}]}])"},
      {with_hi(R"("tools":[{"type":"function","function":{"name":"f"}}],"tool_choice":"something")"),
       R"([{"type":"generate","id":"r1","messages":[{"role":"user","content":"hi"}],"thinking":true,"effort":null,"tools":[{"type":"function","function":{"name":"f"}}]}])"},
      {with_hi(R"("tools":[{"type":"function","function":{"name":"f"}}],"tool_choice":"none","response_format":{"type":"json_object"})"),
       R"([{"type":"generate","id":"r1","messages":[{"role":"user","content":"hi"}],"thinking":true,"effort":null,"grammar":{"type":"json_object"}}])"},
      {with_hi(R"("tools":[{"function":{"name":"a"}},{"function":{"name":"b"}},{"function":{"name":"c"}}],)"
               R"("tool_choice":{"type":"allowed_tools","allowed_tools":{"mode":"auto","tools":[{"type":"function","name":"c"},{"type":"function","function":{"name":"a"}}]}})"),
       R"([{"type":"generate","id":"r1","messages":[{"role":"user","content":"hi"}],"thinking":true,"effort":null,"tools":[{"function":{"name":"a"}},{"function":{"name":"c"}}]}])"},
      {with_hi(R"("tools":[],"tool_choice":"none","stream":true,"stream_options":{"include_usage":true},"modalities":[],"function_call":"auto","best_of":1,"model":"vorn")"),
       R"([{"type":"generate","id":"r1","messages":[{"role":"user","content":"hi"}],"thinking":true,"effort":null}])"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(chat(row.body.c_str(), kReadyFull, settings(row.features)), row.envelopes) << row.body;
  }
}

TEST(ChatPlan, PlanFactsBesideTheEnvelopes) {
  const Plan plan = chat_plan(
      parse_json(with_hi(R"("n":2,"stop":["a","b"],"include_stop_str_in_output":true,"parallel_tool_calls":false,"tools":[{"function":{"name":"f"}}])")),
      settings(), parse_json(kReadyFull), counter());
  EXPECT_FALSE(plan.completion);
  EXPECT_EQ(plan.owner, 0U);
  EXPECT_TRUE(plan.include_stop_str_in_output);
  EXPECT_TRUE(plan.no_parallel_tool_calls);
  EXPECT_EQ(plan.stop, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(dump_json(plan.tools), R"([{"function":{"name":"f"}}])");
  EXPECT_EQ(dump_json(Json(plan.echoes)), "[null,null]");
  EXPECT_EQ(plan.prompt_index, (std::vector<std::uint64_t>{0, 0}));
  EXPECT_EQ(plan.echo_only, (std::vector<bool>{false, false}));
  EXPECT_EQ(plan.prompt_logprobs_only, (std::vector<bool>{false, false}));
  EXPECT_TRUE(plan.prompt_tokens.empty());
  const Plan none = chat_plan(parse_json(with_hi(R"("tools":[{"function":{"name":"f"}}],"tool_choice":"none")")),
                              settings(), parse_json(kReadyFull), counter());
  EXPECT_EQ(dump_json(none.tools), "[]");
  EXPECT_FALSE(none.no_parallel_tool_calls);
}

TEST(ChatPlan, RefusalsAndWhichCheckWins) {
  using R = vorn::engine::api::testing::Refusal;
  const struct {
    std::string body;
    R refused;
    const char* ready = kReadyFull;
  } rows[] = {
      // Fields refused by the first gate come before everything else.
      {R"({"audio":false,"logprobs":"x","messages":[]})", invalid("audio", "audio is not supported by this engine")},
      {R"({"prediction":{},"audio":1})", invalid("prediction", "prediction is not supported by this engine")},
      {R"({"functions":[{}],"verbosity":"low"})", invalid("verbosity", "verbosity is not supported by this engine")},
      {R"({"suffix":"","chat_template":"x"})", invalid("suffix", "suffix is not supported by this engine")},
      {R"({"add_generation_prompt":false,"documents":[1]})",
       invalid("continue_final_message", "the worker renders messages with the generation prompt only")},
      {R"({"continue_final_message":true})",
       invalid("continue_final_message", "the worker renders messages with the generation prompt only")},
      {R"({"return_tokens_as_token_ids":true,"documents":[1]})", invalid("documents", "documents is not supported by this server")},
      {R"({"function_call":{"name":"f"},"stream":"yes"})",
       invalid("function_call", "the deprecated function_call is not supported (send tools and tool_choice instead)")},
      {R"({"stream":"yes"})", invalid("stream", "stream must be a boolean (true or false)")},
      {R"({"continue_final_message":0,"store":1})", invalid("store", "store must be a boolean (true or false)")},
      {R"({"stream_options":{"include_usage":1},"stream":true})",
       invalid("stream_options.include_usage", "stream_options.include_usage must be a boolean (true or false)")},
      {R"({"stream_options":[]})", invalid("stream_options", "stream_options must be an object")},
      {R"({"stream_options":{"include_usage":true}})",
       invalid("stream_options", "Stream options can only be defined when `stream=True`.")},
      {R"({"modalities":["text","audio"]})", invalid("modalities", R"(only text output (modalities ["text"]) is supported)")},
      {R"({"skip_special_tokens":false,"spaces_between_special_tokens":false})",
       invalid("skip_special_tokens", "skip_special_tokens=false is not supported")},
      {R"({"n":65})", invalid("n", "n is outside the supported range")},
      {R"({"n":0})", invalid("n", "n is outside the supported range")},
      {R"({"n":3,"best_of":4})", invalid("best_of", "only best_of = n is supported")},
      {R"({"best_of":2})", invalid("best_of", "only best_of = n is supported")},
      // The model check is the first gate's last.
      {R"({"model":"other","n":70})", invalid("n", "n is outside the supported range")},
      {R"({"model":"other","messages":[]})",
       R{404, "invalid_request_error", "model", "model_not_found", "The requested model does not exist."}},
      {R"({"chat_template_kwargs":[],"messages":[]})",
       invalid("chat_template_kwargs", "chat_template_kwargs must be an object")},
      {R"({"chat_template_kwargs":{"enable_thinking":"yes"}})",
       invalid("chat_template_kwargs.enable_thinking", "chat_template_kwargs.enable_thinking must be a boolean (true or false)")},
      {R"({"logprobs":"x","messages":[]})", invalid("logprobs", "logprobs must be a boolean (true or false)")},
      {R"({"messages":[],"thinking":{}})", invalid("messages", "messages must be a non-empty list")},
      {with_hi(R"("thinking":{},"tools":{"a":1})"), invalid("thinking", "thinking.type must be enabled or disabled")},
      {with_hi(R"("thinking":null)"), invalid("thinking", "thinking.type must be enabled or disabled")},
      {with_hi(R"("reasoning_effort":"minimal","tools":{"a":1})"), invalid("tools", "tools must be a list of function tools")},
      {with_hi(R"("reasoning_effort":"","tools":{"a":1})"),
       invalid("reasoning_effort", "reasoning_effort is not supported by this model")},
      {with_hi(R"("tools":[{"type":"web"}],"tool_choice":"required")"), invalid("tools", "tools must be a list of function tools")},
      {with_hi(R"("tools":[{"function":{"name":"f"}},{"function":{"name":"g"}},{"type":"function","function":{"name":"f"}}])"),
       invalid("tools", R"(tools must have distinct names: "f" appears more than once)")},
      {with_hi(R"("tools":[{"function":{"name":"f"}},{"function":{"name":"f"}}],"tool_choice":{"type":"allowed_tools","allowed_tools":{"mode":"auto","tools":[{"name":"g"}]}})"),
       invalid("tools", R"(tools must have distinct names: "f" appears more than once)")},
      {with_hi(R"("tool_choice":"required")"), invalid("tool_choice", "When using `tool_choice`, `tools` must be set.")},
      {with_hi(R"("tools":[],"tool_choice":{"type":"function","function":{"name":"f"}})"),
       invalid("tool_choice", "When using `tool_choice`, `tools` must be set.")},
      {with_hi(R"("tools":[{"function":{"name":"f"}}],"tool_choice":"required")"),
       invalid("tool_choice", "tool_choice needs structured output and --tool-call-parser qwen3_coder"), kReadyWorker},
      {with_hi(R"("tools":[{"function":{"name":"f"}}],"tool_choice":{"type":"function","function":{"name":"g"}})"),
       invalid("tool_choice", "tool_choice must name a function among the tools")},
      {with_hi(R"("tools":[{"function":{"name":"f"}}],"tool_choice":{"type":"allowed_tools","allowed_tools":{"mode":"required"}})"),
       invalid("tool_choice", "tool_choice allowed_tools: only mode auto is supported")},
      {with_hi(R"("tools":[{"function":{"name":"f"}}],"tool_choice":{"type":"allowed_tools","allowed_tools":{"mode":"auto","tools":[{"name":"g"}]}})"),
       invalid("tool_choice", "tool_choice allowed_tools lists none of the request's tools")},
      {with_hi(R"("tools":[{"function":{"name":"f"}}],"tool_choice":"required","response_format":{"type":"json_object"})"),
       invalid("response_format", "response_format cannot constrain an answer that tool_choice required or a named function makes a call")},
      {with_hi(R"("tools":[{"function":{"name":"f"}}],"max_tokens":0)"), invalid("max_tokens", "max_tokens must be a positive integer")},
      {with_hi(R"("max_tokens":0,"temperature":"a")"), invalid("max_tokens", "max_tokens must be a positive integer")},
      {with_hi(R"("top_k":65,"temperature":0.5)"),
       invalid("top_k", "top_k is not supported by this engine: it samples from at most 64 candidates")},
      {with_hi(R"("n":2,"seed":-1)"), invalid("seed", "seed plus choice index exceeds the native range")},
      {with_hi(R"("logprobs":true,"presence_penalty":3)"), invalid("presence_penalty", "presence_penalty must be in -2..2")},
      {with_hi(R"("logprobs":true)"), invalid("logprobs", "logprobs is not supported by this engine")},
      {with_hi(R"("tools":[{"function":{"name":"f"}}])"), invalid("tools", "tools is not supported by this worker"), kReadyWorker},
      {with_hi(R"("reasoning_effort":"low")"), invalid("reasoning_effort", "reasoning_effort is not supported by this worker"), kReadyWorker},
      {with_hi(R"("stop_token_ids":[1])"), invalid("stop_token_ids", "stop_token_ids is not supported by this worker"), "{}"},
      {with_hi(R"("response_format":{"type":"json_object"})"),
       invalid("response_format", "structured output (response_format) is not supported by this worker"), kReadyWorker},
      {R"({"messages":[{"role":"user","content":[{"type":"image_url","image_url":"data:image/png;base64,AAAA"}]}]})",
       invalid("messages[0].content", "messages[0]: this model does not take images (text only)"), kReadyWorker},
  };
  for (const auto& row : rows) EXPECT_EQ(chat_refusal(row.body.c_str(), row.ready), row.refused) << row.body;
  // The worker as built takes sampling fields.
  EXPECT_NO_THROW(chat(with_hi(R"("temperature":0.7,"top_k":40,"presence_penalty":1)").c_str(), kReadyWorker,
                       settings(R"({"penalties":true})")));
}

const Text& no_text() { throw std::runtime_error("no tokenizer for this model"); }

std::string completion(const char* body, const RequestSettings& s = settings(), const char* ready = kReadyFull) {
  return requests(completion_plan(parse_json(body), s, parse_json(ready), no_text, counter()));
}

TEST(CompletionPlan, EnvelopesOfTokenIdPrompts) {
  EXPECT_EQ(completion(R"({"prompt":[1,2,3]})"),
            R"([{"type":"generate","id":"r1","messages":[],"thinking":false,"promptIds":[1,2,3],"maxTokens":16}])");
  EXPECT_EQ(completion(R"({"prompt":[[1,2],[3]],"max_tokens":null,"n":2,"seed":4,"temperature":1})"),
            R"([{"type":"generate","id":"r1","messages":[],"thinking":false,"promptIds":[1,2],"sampling":{"temperature":1,"seed":4}},)"
            R"({"type":"generate","id":"r2","messages":[],"thinking":false,"promptIds":[1,2],"sampling":{"temperature":1,"seed":5}},)"
            R"({"type":"generate","id":"r4","messages":[],"thinking":false,"promptIds":[3],"sampling":{"temperature":1,"seed":4}},)"
            R"({"type":"generate","id":"r5","messages":[],"thinking":false,"promptIds":[3],"sampling":{"temperature":1,"seed":5}}])");
  EXPECT_EQ(completion(R"({"prompt":[5],"thinking_token_budget":1,"max_tokens":3})", settings(R"({"thinking_budget":true})")),
            R"([{"type":"generate","id":"r1","messages":[],"thinking":false,"promptIds":[5],"maxTokens":3,"thinkingBudget":0}])");
  EXPECT_EQ(completion(R"({"prompt":[5],"thinking_token_budget":7,"max_tokens":3})", settings(R"({"thinking_budget":true})")),
            R"([{"type":"generate","id":"r1","messages":[],"thinking":false,"promptIds":[5],"maxTokens":3,"thinkingBudget":6}])");
}

TEST(CompletionPlan, PerChoiceListsAndPromptCounts) {
  const Plan plan = completion_plan(parse_json(R"({"prompt":[[1,2,3,4,5],[1,2,3,4,5,6,7,8,9]],"n":2})"), settings(),
                                    parse_json(kReadyFull), no_text, counter());
  EXPECT_TRUE(plan.completion);
  EXPECT_EQ(plan.prompt_index, (std::vector<std::uint64_t>{0, 0, 1, 1}));
  EXPECT_EQ(plan.prompt_tokens, (std::map<std::uint64_t, std::uint64_t>{{0, 5}, {1, 9}}));
  EXPECT_EQ(dump_json(Json(plan.echoes)), "[null,null,null,null]");
  EXPECT_EQ(plan.echo_only, (std::vector<bool>(4, false)));
}

TEST(CompletionPlan, TokenizerFailureReachesTheCallerUnchanged) {
  // Text prompts, and echoed token-id prompts, need the tokenizer; plain token ids do not.
  for (const char* body : {R"({"prompt":[1],"echo":true,"max_tokens":0})", R"({"prompt":"a"})"}) {
    try {
      completion(body);
      ADD_FAILURE() << body;
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "no tokenizer for this model") << body;
    }
  }
}

TEST(CompletionPlan, Refusals) {
  using R = vorn::engine::api::testing::Refusal;
  RequestSettings small = settings();
  small.capacity = 8;
  const struct {
    const char* body;
    R refused;
    const char* ready = kReadyFull;
  } rows[] = {
      {R"({"prompt":7,"audio":1})", invalid("prompt", "/v1/completions needs a worker that takes token-id prompts"), R"({"promptIds":0})"},
      {R"({"prompt":7})", invalid("prompt", "/v1/completions needs a worker that takes token-id prompts"), "{}"},
      {R"({"prompt":7,"audio":1})", invalid("audio", "audio is not supported by this engine")},
      {R"({"prompt":7})", invalid("prompt", "prompt must be a text, a list of texts, a list of token ids or a list of such lists")},
      {R"({})", invalid("prompt", "prompt must be a text, a list of texts, a list of token ids or a list of such lists")},
      {R"({"prompt":[]})", invalid("prompt", "prompt must be a text, a list of texts, a list of token ids or a list of such lists")},
      {R"({"prompt":["a",[1]]})", invalid("prompt", "prompt must be a text, a list of texts, a list of token ids or a list of such lists")},
      {R"({"prompt":[1,2.0]})", invalid("prompt", "prompt must be a text, a list of texts, a list of token ids or a list of such lists")},
      {R"({"prompt":[[1],[2],[3]],"n":22})", invalid("n", "prompts x n exceed 64 choices per request")},
      {R"({"prompt":["","a"],"n":33})", invalid("n", "prompts x n exceed 64 choices per request")},
      {R"({"prompt":""})", invalid("prompt", "a text prompt must not be empty")},
      {R"({"prompt":[[]]})", invalid("prompt", "a token-id prompt must be a non-empty list of token ids")},
      {R"({"prompt":[[-1]]})", invalid("prompt", "a token-id prompt must be a non-empty list of token ids")},
      {R"({"prompt":[[1.5]]})", invalid("prompt", "a token-id prompt must be a non-empty list of token ids")},
      {R"({"prompt":[[1],["a"]]})", invalid("prompt", "a token-id prompt must be a non-empty list of token ids")},
      {R"({"prompt":[999,1000]})", invalid("prompt", "Token id is out of vocabulary")},
      {R"({"prompt":[1],"max_tokens":0})", invalid("max_tokens", "max_tokens must be a positive integer")},
      {R"({"prompt":[1],"logprobs":true})", invalid("logprobs", "logprobs must be an integer 0..20")},
      {R"({"prompt":[1],"logprobs":2})", invalid("logprobs", "logprobs is not supported by this engine")},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(refusal([&] { completion(row.body, settings(), row.ready); }), row.refused) << row.body;
  }
  EXPECT_NO_THROW(completion(R"({"prompt":[[1],[2]],"n":32})"));
  EXPECT_NO_THROW(completion(R"({"prompt":[1,2,3,4,5,6,7]})", small));
  EXPECT_EQ(refusal([&] { completion(R"({"prompt":[1,2,3,4,5,6,7,8]})", small); }),
            (R{400, "invalid_request_error", "prompt", "context_length_exceeded",
               "This model's maximum context length is 8 tokens. However, your prompt resulted in 8 tokens. Please reduce the length of the prompt."}));
  try {
    completion(R"({"prompt":[[18446744073709551615]]})");
    FAIL();
  } catch (const Error&) {
    FAIL() << "translated";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "request integer is out of range");
  }
}

}  // namespace
