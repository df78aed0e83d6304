// Messages and Responses bodies through their conversion and the chat plan: what the
// worker is finally asked for.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/api/requests/anthropic.hpp"
#include "engine/api/requests/plans.hpp"
#include "engine/api/requests/responses.hpp"

namespace {

using vorn::engine::dump_json;
using vorn::engine::Json;
using vorn::engine::parse_json;
using namespace vorn::engine::api;

constexpr const char* kReady =
    R"({"grammar":true,"promptIds":1000,"topK":64,)"
    R"("options":["maxTokens","sampling","ignoreEos","stopTokenIds","effort","tools","promptIds"]})";

Identifiers counter() {
  auto next = std::make_shared<int>(0);
  return [next](std::string_view prefix) { return std::string(prefix) + "r" + std::to_string((*next)++); };
}

RequestSettings budgets() {
  RequestSettings s;
  s.family = "qwen3_5";
  s.tool_call_parser = "qwen3_coder";
  s.features = parse_json(R"({"thinking_budget":true})");
  return s;
}

Json first_request(const Json& chat, const RequestSettings& s) {
  return chat_plan(chat, s, parse_json(kReady), counter()).requests.at(0);
}

TEST(DialectPlans, ThinkingWithoutABudgetIsPlannedWithoutOne) {
  const RequestSettings s = budgets();
  const Json open = first_request(
      anthropic_body(parse_json(R"({"max_tokens":4096,"thinking":{"type":"enabled"},)"
                                R"("messages":[{"role":"user","content":"Hi"}]})"),
                     s),
      s);
  EXPECT_FALSE(open.contains("thinkingBudget")) << dump_json(open);
  EXPECT_EQ(open.at("thinking"), true);
  const Json bounded = first_request(
      anthropic_body(parse_json(R"({"max_tokens":4096,"thinking":{"type":"enabled","budget_tokens":2048},)"
                                R"("messages":[{"role":"user","content":"Hi"}]})"),
                     s),
      s);
  EXPECT_TRUE(bounded.contains("thinkingBudget")) << dump_json(bounded);
}

TEST(DialectPlans, ConvertedConversationsAreAcceptedByTheChatPlan) {
  const RequestSettings s = budgets();
  // A tool round trip in either dialect passes the chat plan's history checks.
  const Json messages = anthropic_body(
      parse_json(R"({"max_tokens":100,"tools":[{"name":"f","input_schema":{"properties":{}}}],"messages":[)"
                 R"({"role":"user","content":"q"},)"
                 R"({"role":"assistant","content":[{"type":"tool_use","id":"call_1","name":"f","input":{}}]},)"
                 R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"call_1","content":"r"}]}]})"),
      s);
  EXPECT_NO_THROW(first_request(messages, s)) << dump_json(messages);
  const auto [chat, history] = responses_body(
      parse_json(R"({"input":[{"role":"user","content":"q"},)"
                 R"({"type":"function_call","call_id":"call_1","name":"f","arguments":"{}"},)"
                 R"({"type":"function_call_output","call_id":"call_1","output":"r"}],)"
                 R"("tools":[{"type":"function","name":"f","parameters":{"type":"object"}}]})"),
      nullptr);
  EXPECT_NO_THROW(first_request(chat, s)) << dump_json(chat);
}

}  // namespace
