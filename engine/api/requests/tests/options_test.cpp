// The option stages fed directly: each row is a body and the worker request members it
// gives (as JSON text), or the refusal it meets first.
#include "engine/api/requests/options.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/api/requests/tests/refusal.hpp"

namespace {

using vorn::engine::dump_json;
using vorn::engine::Json;
using vorn::engine::parse_json;
using namespace vorn::engine::api;
using vorn::engine::api::testing::invalid;
using vorn::engine::api::testing::refusal;

struct Row {
  const char* body;
  const char* out;      // the request's members, or "" for a refusal
  const char* param = "";
  const char* message = "";
};

std::string decoded(const Json& body, const Json& length, std::int64_t vocabulary,
                    std::vector<std::string>* stop = nullptr) {
  Json request = Json::object();
  std::vector<std::string> own;
  decoding(body, request, length, stop == nullptr ? own : *stop, vocabulary);
  return dump_json(request);
}

TEST(Decoding, LengthLimit) {
  const struct {
    const char* length;
    const char* out;
    const char* message;
  } cases[] = {
      {"null", "{}", ""},
      {"2147483647", R"({"maxTokens":2147483647})", ""},
      {"1", R"({"maxTokens":1})", ""},
      {"2147483648", "", "max_tokens is too large: 2147483648"},
      {"9223372036854775807", "", "max_tokens is too large: 9223372036854775807"},
      {"9223372036854775808", "", "max_tokens must be a positive integer"},
      {"0", "", "max_tokens must be a positive integer"},
      {"-5", "", "max_tokens must be a positive integer"},
      {"12.0", "", "max_tokens must be a positive integer"},
      {R"("12")", "", "max_tokens must be a positive integer"},
      {"true", "", "max_tokens must be a positive integer"},
  };
  for (const auto& c : cases) {
    const Json length = parse_json(c.length);
    if (*c.out != '\0') {
      EXPECT_EQ(decoded(Json::object(), length, 0), c.out) << c.length;
    } else {
      EXPECT_EQ(refusal([&] { decoded(Json::object(), length, 0); }), invalid("max_tokens", c.message))
          << c.length;
    }
  }
}

TEST(Decoding, SamplingAndStopsTable) {
  const Row rows[] = {
      {R"({})", R"({})"},
      {R"({"temperature":0,"top_p":1,"top_k":-1,"seed":-1})",
       R"({"sampling":{"temperature":0,"top_p":1,"top_k":0,"seed":18446744073709551615}})"},
      {R"({"seed":7,"top_k":5,"top_p":0.25,"temperature":0.0})",
       R"({"sampling":{"temperature":0.0,"top_p":0.25,"top_k":5,"seed":7}})"},
      {R"({"temperature":null,"seed":18446744073709551615})", R"({"sampling":{"seed":18446744073709551615}})"},
      {R"({"temperature":3.4e38})", R"({"sampling":{"temperature":3.4e+38}})"},
      {R"({"ignore_eos":true,"return_token_ids":true,"stop_token_ids":[3,0]})",
       R"({"ignoreEos":true,"returnTokenIds":true,"stopTokenIds":[3,0]})"},
      {R"({"ignore_eos":false,"return_token_ids":null,"stop_token_ids":[]})", R"({})"},
      {R"({"stop_token_ids":{}})", R"({})"},
      {R"({"stop_token_ids":0})", R"({})"},
      {R"({"stop_token_ids":false})", R"({})"},
      {R"({"stop_token_ids":[999]})", R"({"stopTokenIds":[999]})"},
      {R"({"temperature":-0.1})", "", "temperature", "temperature must be non-negative"},
      {R"({"temperature":1e39})", "", "temperature", "temperature must be a finite number"},
      {R"({"temperature":"1"})", "", "temperature", "temperature must be a number"},
      {R"({"temperature":18446744073709551616})", "", "temperature", "temperature must be a finite number"},
      {R"({"seed":18446744073709551616})", "", "seed", "seed is outside the supported range"},
      {R"({"seed":-9223372036854775809})", "", "seed", "seed is outside the supported range"},
      {R"({"top_p":0})", "", "top_p", "top_p must be in (0, 1]"},
      {R"({"top_p":1.5})", "", "top_p", "top_p must be in (0, 1]"},
      {R"({"top_k":-2})", "", "top_k", "top_k is outside the supported range"},
      {R"({"top_k":1.0})", "", "top_k", "top_k must be an integer"},
      {R"({"seed":1.5})", "", "seed", "seed must be an integer"},
      {R"({"seed":"1"})", "", "seed", "seed must be an integer"},
      {R"({"ignore_eos":1})", "", "ignore_eos", "ignore_eos must be a boolean (true or false)"},
      {R"({"stop_token_ids":5})", "", "stop_token_ids", "stop_token_ids must be a list of token ids"},
      {R"({"stop_token_ids":"5"})", "", "stop_token_ids", "stop_token_ids must be a list of token ids"},
      {R"({"stop_token_ids":[1.0]})", "", "stop_token_ids", "stop_token_ids must be a list of token ids"},
      {R"({"stop_token_ids":[-1]})", "", "stop_token_ids", "stop_token_ids must be a list of token ids"},
      {R"({"stop_token_ids":[1000]})", "", "stop_token_ids", "stop_token_ids: token id 1000 is out of vocabulary"},
      {R"({"stop":5})", "", "stop", "stop must be a string or a list of strings"},
      {R"({"stop":["a",1]})", "", "stop", "stop must be a string or a list of strings"},
      {R"({"stop":{"a":1}})", "", "stop", "stop must be a string or a list of strings"},
      // The first bad field in the stages' order wins, whatever the body's order.
      {R"({"stop":5,"seed":"x","temperature":-1})", "", "temperature", "temperature must be non-negative"},
  };
  for (const Row& row : rows) {
    const Json body = parse_json(row.body);
    if (*row.out != '\0') {
      EXPECT_EQ(decoded(body, nullptr, 1000), row.out) << row.body;
    } else {
      EXPECT_EQ(refusal([&] { decoded(body, nullptr, 1000); }), invalid(row.param, row.message)) << row.body;
    }
  }
  // Vocabulary 0: any non-negative id passes.
  EXPECT_EQ(decoded(parse_json(R"({"stop_token_ids":[123456789]})"), nullptr, 0),
            R"({"stopTokenIds":[123456789]})");
}

TEST(Decoding, StopStringsGoToThePlanOnly) {
  const struct {
    const char* body;
    std::vector<std::string> stop;
  } cases[] = {
      {R"({"stop":"a"})", {"a"}},          {R"({"stop":["b","a","b"]})", {"b", "a", "b"}},
      {R"({"stop":""})", {""}},            {R"({"stop":[]})", {}},
      {R"({"stop":null})", {}},            {R"({"stop":0})", {}},
      {R"({"stop":false})", {}},           {R"({"stop":{}})", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> stop = {"kept"};
    EXPECT_EQ(decoded(parse_json(c.body), nullptr, 0, &stop), "{}");
    std::vector<std::string> want = {"kept"};
    want.insert(want.end(), c.stop.begin(), c.stop.end());
    EXPECT_EQ(stop, want) << c.body;
  }
}

RequestSettings with_features(const char* features) {
  RequestSettings settings;
  settings.features = parse_json(features);
  settings.tool_call_parser = "qwen3_coder";
  return settings;
}

std::string device(const Json& body, Json request, bool completion, const RequestSettings& settings,
                   bool grammar = false) {
  device_options(body, request, completion, 1000, grammar, settings);
  return dump_json(request);
}

TEST(DeviceOptions, MembersTable) {
  const RequestSettings all = with_features(
      R"({"logprobs":true,"prompt_logprobs":true,"thinking_budget":true,"bias":true,"penalties":true,"min_p":true})");
  const Row chat[] = {
      {R"({"logprobs":true})", R"({"logprobs":0})"},
      {R"({"logprobs":true,"top_logprobs":5})", R"({"logprobs":5})"},
      {R"({"logprobs":"yes","top_logprobs":null})", R"({"logprobs":0})"},
      {R"({"logprobs":false,"top_logprobs":0})", R"({})"},
      {R"({"prompt_logprobs":0})", R"({"promptLogprobs":0})"},
      {R"({"prompt_logprobs":2,"stream":false})", R"({"promptLogprobs":2})"},
      {R"({"presence_penalty":0})", R"({"penalties":[0.0,0.0,1.0]})"},
      {R"({"presence_penalty":2,"frequency_penalty":-2,"repetition_penalty":2})", R"({"penalties":[2.0,-2.0,2.0]})"},
      {R"({"frequency_penalty":0.5})", R"({"penalties":[0.0,0.5,1.0]})"},
      {R"({"thinking_token_budget":0})", R"({"thinkingBudget":0})"},
      {R"({"logit_bias":{"12":5," 7":-1}})", R"({"logitBias":[[7,-1.0],[12,5.0]]})"},
      {R"({"logit_bias":{"7":1,"07":2.5,"+3":100,"4 ":-100}})", R"({"logitBias":[[3,100.0],[4,-100.0],[7,2.5]]})"},
      {R"({"logit_bias":{}})", R"({})"},
      {R"({"logit_bias":null})", R"({})"},
      {R"({"min_tokens":0,"min_p":0})", R"({})"},
      {R"({"min_tokens":3,"min_p":1})", R"({"minTokens":3,"sampling":{"min_p":1.0}})"},
      {R"({"logprobs":false,"top_logprobs":3})", "", "top_logprobs", "top_logprobs needs logprobs=true"},
      {R"({"logprobs":false,"top_logprobs":21})", "", "top_logprobs", "top_logprobs is outside the supported range"},
      {R"({"prompt_logprobs":2,"stream":true})", "", "prompt_logprobs",
       "`prompt_logprobs` are not available when `stream=True`."},
      {R"({"presence_penalty":2.5})", "", "presence_penalty", "presence_penalty must be in -2..2"},
      {R"({"presence_penalty":"1"})", "", "presence_penalty", "presence_penalty must be a finite number"},
      {R"({"repetition_penalty":0})", "", "repetition_penalty", "repetition_penalty must be in (0, 2]"},
      {R"({"thinking_token_budget":-1})", "", "thinking_token_budget", "thinking_token_budget is outside the supported range"},
      {R"({"logit_bias":[1]})", "", "logit_bias", "logit_bias takes at most 1024 token ids"},
      {R"({"logit_bias":{"7a":1}})", "", "logit_bias", "logit_bias key is not a token id of this model"},
      {R"({"logit_bias":{"-7":1}})", "", "logit_bias", "logit_bias key is not a token id of this model"},
      {R"({"logit_bias":{"":1}})", "", "logit_bias", "logit_bias key is not a token id of this model"},
      {R"({"logit_bias":{"1000":1}})", "", "logit_bias", "logit_bias key is not a token id of this model"},
      {R"({"logit_bias":{"99999999999999999999":1}})", "", "logit_bias", "logit_bias key is not a token id of this model"},
      {R"({"logit_bias":{"7":101}})", "", "logit_bias", "logit_bias values must be numbers in -100..100"},
      {R"({"logit_bias":{"7":"1"}})", "", "logit_bias", "logit_bias values must be numbers in -100..100"},
      {R"({"max_tokens":5,"min_tokens":10})", "", "min_tokens", "min_tokens must not exceed max_tokens"},
      {R"({"min_p":1.01})", "", "min_p", "min_p must be a number in [0, 1]"},
  };
  for (const Row& row : chat) {
    const Json body = parse_json(row.body);
    Json request = Json::object();
    if (body.contains("max_tokens")) request["maxTokens"] = body["max_tokens"];
    if (*row.out != '\0') {
      EXPECT_EQ(device(body, request, false, all), row.out) << row.body;
    } else {
      EXPECT_EQ(refusal([&] { device(body, request, false, all); }), invalid(row.param, row.message)) << row.body;
    }
  }
  Json many = Json::object();
  for (int i = 0; i < 1024; ++i) many[std::to_string(i % 1000) + std::string(static_cast<std::size_t>(i / 1000), ' ')] = 1;
  EXPECT_NO_THROW(device(Json{{"logit_bias", many}}, Json::object(), false, all));
  many["999  "] = 1;
  EXPECT_EQ(refusal([&] { device(Json{{"logit_bias", many}}, Json::object(), false, all); }),
            invalid("logit_bias", "logit_bias takes at most 1024 token ids"));
}

TEST(DeviceOptions, TextCompletionLogprobsAreACount) {
  const RequestSettings all = with_features(R"({"logprobs":true,"prompt_logprobs":true})");
  EXPECT_EQ(device(parse_json(R"({"logprobs":3,"echo":true})"), Json::object(), true, all),
            R"({"logprobs":3,"promptLogprobs":3})");
  EXPECT_EQ(device(parse_json(R"({"logprobs":3,"echo":true,"prompt_logprobs":0})"), Json::object(), true, all),
            R"({"logprobs":3,"promptLogprobs":0})");
  EXPECT_EQ(device(parse_json(R"({"logprobs":2,"top_logprobs":50})"), Json::object(), true, all),
            R"({"logprobs":2})");
  EXPECT_EQ(refusal([&] { device(parse_json(R"({"logprobs":true})"), Json::object(), true, all); }),
            invalid("logprobs", "logprobs must be an integer 0..20"));
  EXPECT_EQ(refusal([&] { device(parse_json(R"({"logprobs":21})"), Json::object(), true, all); }),
            invalid("logprobs", "logprobs is outside the supported range"));
}

TEST(DeviceOptions, SupportChecksComeAfterEveryValueCheck) {
  const RequestSettings none = with_features("{}");
  const RequestSettings penalties_only = with_features(R"({"penalties":true})");
  const Row rows[] = {
      {R"({"logprobs":1})", "", "logprobs", "logprobs is not supported by this engine"},
      {R"({"prompt_logprobs":0})", "", "prompt_logprobs", "prompt_logprobs is not supported by this engine"},
      {R"({"thinking_token_budget":5})", "", "thinking_token_budget", "thinking_token_budget is not supported by this engine"},
      {R"({"logit_bias":{"1":1}})", "", "logit_bias", "logit_bias is not supported by this engine"},
      {R"({"logprobs":true,"logit_bias":{"1":1},"min_p":2})", "", "min_p", "min_p must be a number in [0, 1]"},
      {R"({"logit_bias":{"1":1},"logprobs":true})", "", "logprobs", "logprobs is not supported by this engine"},
      {R"({"frequency_penalty":0.5})", "", "frequency_penalty", "penalties are not supported by this engine"},
      {R"({"presence_penalty":0.5,"frequency_penalty":0.5})", "", "presence_penalty", "penalties are not supported by this engine"},
      {R"({"repetition_penalty":1.5})", "", "repetition_penalty", "penalties are not supported by this engine"},
      {R"({"presence_penalty":0})", R"({})"},
      {R"({"min_p":0.1})", "", "min_p", "min_p is not supported by this engine"},
      {R"({"min_tokens":5})", "", "min_tokens", "min_tokens needs a supported engine or ignore_eos without stop_token_ids"},
  };
  for (const Row& row : rows) {
    const Json body = parse_json(row.body);
    if (*row.out != '\0') {
      EXPECT_EQ(device(body, Json::object(), false, none), row.out) << row.body;
    } else {
      EXPECT_EQ(refusal([&] { device(body, Json::object(), false, none); }), invalid(row.param, row.message)) << row.body;
    }
  }
  EXPECT_EQ(device(parse_json(R"({"presence_penalty":0})"), Json::object(), false, penalties_only),
            R"({"penalties":[0.0,0.0,1.0]})");
  // min_tokens without the bias feature: only with ignore_eos and no stop ids.
  EXPECT_EQ(device(parse_json(R"({"min_tokens":5})"), Json{{"ignoreEos", true}}, false, none),
            R"({"ignoreEos":true,"minTokens":5})");
  EXPECT_EQ(refusal([&] {
              device(parse_json(R"({"min_tokens":5})"), Json{{"ignoreEos", true}, {"stopTokenIds", {1}}}, false, none);
            }),
            invalid("min_tokens", "min_tokens needs a supported engine or ignore_eos without stop_token_ids"));
}

TEST(ResponseFormat, GrammarRequests) {
  const RequestSettings qwen = with_features("{}");
  RequestSettings glm = qwen;
  glm.tool_call_parser = "glm47";
  const Json tools = parse_json(R"([{"type":"function","function":{"name":"f"}}])");
  const auto format = [&](const char* body, Json request, const RequestSettings& settings, bool grammar) {
    response_format(parse_json(body), request, grammar, settings);
    return dump_json(request);
  };
  const Json plain = Json{{"messages", Json::array()}};
  EXPECT_EQ(format(R"({"response_format":{"type":"text"}})", plain, qwen, false), R"({"messages":[]})");
  EXPECT_EQ(format(R"({"response_format":null})", plain, qwen, false), R"({"messages":[]})");
  EXPECT_EQ(format(R"({"response_format":{"type":"json_object"}})", plain, qwen, true),
            R"({"messages":[],"grammar":{"type":"json_object"}})");
  EXPECT_EQ(format(R"({"response_format":{"type":"json_schema","json_schema":{"name":"n","schema":true}}})", plain, qwen, true),
            R"({"messages":[],"grammar":{"type":"json_schema","schema":true}})");
  EXPECT_EQ(format(R"({"response_format":{"type":"json_schema","json_schema":{"schema":{"type":"object","properties":{"a":{"type":"integer"}}}}}})",
                   plain, qwen, true),
            R"({"messages":[],"grammar":{"type":"json_schema","schema":{"type":"object","properties":{"a":{"type":"integer"}}}}})");
  // Tools without a tool-call grammar: one is made for qwen3_coder, with the instruction.
  Json with_tools = parse_json(R"({"messages":[{"role":"system","content":"Be brief."},{"role":"user","content":"hi"}]})");
  with_tools["tools"] = tools;
  EXPECT_EQ(format(R"({"response_format":{"type":"json_object"},"parallel_tool_calls":false})", with_tools, qwen, true),
            R"({"messages":[{"role":"system","content":"Be brief.\n\nWhen you answer without calling a function, the answer is a JSON object and nothing else."},{"role":"user","content":"hi"}],)"
            R"("tools":[{"type":"function","function":{"name":"f"}}],"grammar":{"type":"tool_calls","tools":[{"type":"function","function":{"name":"f"}}],"tool_choice":"auto","parallel_tool_calls":false,"answer":{"type":"json_object"}}})");
  EXPECT_EQ(format(R"({"response_format":{"type":"json_object"}})", with_tools, glm, true),
            R"({"messages":[{"role":"system","content":"Be brief."},{"role":"user","content":"hi"}],)"
            R"("tools":[{"type":"function","function":{"name":"f"}}],"grammar":{"type":"json_object"}})");
  // An existing auto tool-call grammar gains the answer; the instruction leads a new system
  // message when the first message is no system text.
  Json auto_grammar = parse_json(R"({"messages":[{"role":"system","content":[{"type":"text","text":"x"}]}],"grammar":{"type":"tool_calls","tool_choice":"auto"}})");
  EXPECT_EQ(format(R"({"response_format":{"type":"json_schema","json_schema":{"schema":{"const":1}}}})", auto_grammar, qwen, true),
            R"({"messages":[{"role":"system","content":"When you answer without calling a function, the answer is a JSON object and nothing else, valid against this JSON schema:\n{\"const\":1}"},)"
            R"({"role":"system","content":[{"type":"text","text":"x"}]}],"grammar":{"type":"tool_calls","tool_choice":"auto","answer":{"type":"json_schema","schema":{"const":1}}}})");
  Json empty_system = parse_json(R"({"messages":[{"role":"system","content":""}],"grammar":{"type":"tool_calls","tool_choice":"auto"}})");
  EXPECT_EQ(format(R"({"response_format":{"type":"json_object"}})", empty_system, qwen, true),
            R"({"messages":[{"role":"system","content":"When you answer without calling a function, the answer is a JSON object and nothing else."}],)"
            R"("grammar":{"type":"tool_calls","tool_choice":"auto","answer":{"type":"json_object"}}})");
}

TEST(ResponseFormat, Refusals) {
  const RequestSettings qwen = with_features("{}");
  const auto refused = [&](const char* body, const char* request, bool grammar) {
    Json built = parse_json(request);
    return refusal([&] { response_format(parse_json(body), built, grammar, qwen); });
  };
  const char* type_message = "response_format type must be text, json_object or json_schema";
  const char* schema_message = "response_format json_schema needs json_schema.schema, a JSON schema object";
  EXPECT_EQ(refused(R"({"response_format":"json_object"})", "{}", true), invalid("response_format", type_message));
  EXPECT_EQ(refused(R"({"response_format":{}})", "{}", true), invalid("response_format", type_message));
  EXPECT_EQ(refused(R"({"response_format":{"type":"yaml"}})", "{}", false), invalid("response_format", type_message));
  EXPECT_EQ(refused(R"({"response_format":{"type":"json_object"}})", "{}", false),
            invalid("response_format", "structured output (response_format) is not supported by this worker"));
  EXPECT_EQ(refused(R"({"response_format":{"type":"json_schema"}})", "{}", true), invalid("response_format", schema_message));
  EXPECT_EQ(refused(R"({"response_format":{"type":"json_schema","json_schema":{"schema":"{}"}}})", "{}", true),
            invalid("response_format", schema_message));
  EXPECT_EQ(refused(R"({"response_format":{"type":"json_object"}})",
                    R"({"messages":[],"grammar":{"type":"tool_calls","tool_choice":"required"}})", true),
            invalid("response_format",
                    "response_format cannot constrain an answer that tool_choice required or a named function makes a call"));
  // A schema the grammar library refuses is reported with its reason.
  const auto bad = refused(R"({"response_format":{"type":"json_schema","json_schema":{"schema":{"$ref":"#/nowhere"}}}})", "{}", true);
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(std::get<2>(*bad), "response_format");
  EXPECT_TRUE(std::get<4>(*bad).starts_with("response_format json_schema: ")) << std::get<4>(*bad);
}

}  // namespace
