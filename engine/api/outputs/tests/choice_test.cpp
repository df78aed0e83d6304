#include "engine/api/outputs/choice.hpp"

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

Plan chat_plan_of(const char* request, const char* tools = "[]") {
  Plan plan;
  plan.requests.push_back(parse_json(request));
  plan.tools = parse_json(tools);
  plan.echoes.emplace_back(nullptr);
  plan.prompt_index.push_back(0);
  plan.echo_only.push_back(false);
  plan.prompt_logprobs_only.push_back(false);
  return plan;
}

Plan completion_plan_of(const char* request, Json echo) {
  Plan plan = chat_plan_of(request);
  plan.completion = true;
  plan.echoes[0] = std::move(echo);
  return plan;
}

RequestSettings reasoning_settings(const char* parser, const char* field = "both") {
  RequestSettings settings;
  settings.reasoning_parser = parser;
  settings.reasoning_field = field;
  settings.tool_call_parser = "qwen3_coder";
  return settings;
}

TEST(Choice, EchoOnlyCompletionReleasesThePromptOnce) {
  const Plan plan = completion_plan_of(R"({"id":"a","maxTokens":1})", "Once upon");
  const RequestSettings settings;
  Choice choice(0, plan, settings, stand_in());
  EXPECT_EQ(dump_json(choice.emit("", "", false)), R"({"content":"Once upon"})");
  EXPECT_EQ(choice.content, "Once upon");
  EXPECT_EQ(dump_json(choice.emit("", " a", false)), R"({"content":" a"})");
  EXPECT_EQ(choice.content, "Once upon a");
}

TEST(Choice, ReasoningFieldPlacesReasoningText) {
  const struct {
    const char* field;
    const char* delta;
  } cases[] = {{"reasoning", R"({"reasoning":"hmm"})"},
               {"reasoning_content", R"({"reasoning_content":"hmm"})"},
               {"both", R"({"reasoning_content":"hmm","reasoning":"hmm"})"}};
  const Plan plan = chat_plan_of(R"({"id":"a","thinking":true})");
  for (const auto& c : cases) {
    const RequestSettings settings = reasoning_settings("qwen3", c.field);
    Choice choice(0, plan, settings, stand_in());
    EXPECT_EQ(dump_json(choice.emit("hmm", "", false)), c.delta) << c.field;
    EXPECT_EQ(dump_json(choice.emit("", "Yes", false)), R"({"content":"Yes"})");
    EXPECT_EQ(choice.reasoning, "hmm");
  }
}

TEST(Choice, LeadingNewlinesOfTheAnswerAreTrimmedOnlyAfterThinking) {
  const RequestSettings settings = reasoning_settings("qwen3");
  const Plan thinking = chat_plan_of(R"({"id":"a","thinking":true})");
  Choice choice(0, thinking, settings, stand_in());
  EXPECT_EQ(dump_json(choice.emit("", "\n", false)), "{}");
  EXPECT_EQ(dump_json(choice.emit("", "\n\nWord\n", false)), R"({"content":"Word\n"})");
  EXPECT_EQ(dump_json(choice.emit("", "\nmore", false)), R"({"content":"\nmore"})");
  // Only the line feed counts: carriage returns and spaces stay.
  Choice spaced(0, thinking, settings, stand_in());
  EXPECT_EQ(dump_json(spaced.emit("", "\n \r\nx", false)), R"({"content":" \r\nx"})");
  const Plan plain = chat_plan_of(R"({"id":"a","thinking":false})");
  Choice direct(0, plain, settings, stand_in());
  EXPECT_EQ(dump_json(direct.emit("", "\nx", false)), R"({"content":"\nx"})");
}

TEST(Choice, WithoutAReasoningParserTheThinkTagIsInserted) {
  const RequestSettings settings = reasoning_settings("");
  const Plan thinking = chat_plan_of(R"({"id":"a","thinking":true})");
  Choice choice(0, thinking, settings, stand_in());
  EXPECT_EQ(dump_json(choice.emit("Let me see", "", false)), R"({"content":"Let me see"})");
  EXPECT_EQ(dump_json(choice.emit("", "Four.", false)), R"({"content":"</think>Four."})");
  EXPECT_EQ(dump_json(choice.emit("", " Done", false)), R"({"content":" Done"})");
  const Plan plain = chat_plan_of(R"({"id":"a","thinking":false})");
  Choice direct(0, plain, settings, stand_in());
  EXPECT_EQ(dump_json(direct.emit("", "Four.", false)), R"({"content":"Four."})");
}

TEST(Choice, FinishReasons) {
  const struct {
    const char* request;
    const char* stop_reason;
    std::uint64_t completion_tokens;
    const char* answer;
    const char* finish;
  } cases[] = {
      {R"({"id":"a"})", "length", 3, "", "length"},
      {R"({"id":"a"})", "stop", 3, "", "stop"},
      {R"({"id":"a"})", "cancelled", 3, "", "stop"},
      {R"({"id":"a","ignoreEos":true})", "stop", 3, "", "length"},
      {R"({"id":"a","maxTokens":3})", "", 3, "", "length"},
      {R"({"id":"a","maxTokens":3})", "", 2, "", "stop"},
      {R"({"id":"a","maxTokens":3})", "stop", 3, "", "stop"},
      {R"({"id":"a"})", "", 9, "", "stop"},
      {R"({"id":"a"})", "stop", 3, "<tool_call>f</tool_call>", "tool_calls"},
      {R"({"id":"a"})", "length", 3, "<tool_call>f</tool_call>", "length"},
  };
  const RequestSettings settings = reasoning_settings("qwen3");
  for (const auto& c : cases) {
    const Plan plan = chat_plan_of(c.request, R"([{"type":"function","function":{"name":"f"}}])");
    Choice choice(0, plan, settings, stand_in());
    choice.emit("", c.answer, false);
    choice.stop_reason = c.stop_reason;
    choice.completion_tokens = c.completion_tokens;
    choice.close();
    EXPECT_EQ(choice.finish_reason, c.finish) << c.request << " " << c.stop_reason << " " << c.answer;
  }
}

TEST(Choice, ToolCallsAtTheClose) {
  const RequestSettings settings = reasoning_settings("qwen3");
  Plan plan = chat_plan_of(R"({"id":"a"})", R"([{"function":{"name":"f"}}])");
  {
    Choice choice(0, plan, settings, stand_in());
    EXPECT_EQ(dump_json(choice.emit("", "  <tool_", false)), R"({"content":"  "})");
    EXPECT_EQ(dump_json(choice.emit("", "call>f</tool_call>\n<tool_call>g</tool_call>\n", false)), "{}");
    // Blanks the parser leaves outside the markup are dropped when calls were found.
    EXPECT_EQ(dump_json(choice.close()), "{}");
    EXPECT_EQ(dump_json(choice.tool_calls),
              R"([{"id":"call_f","type":"function","function":{"name":"f","arguments":"{}"}},{"id":"call_g","type":"function","function":{"name":"g","arguments":"{}"}}])");
    EXPECT_EQ(choice.content, "  ");
    EXPECT_EQ(dump_json(choice.text()), "null");
    EXPECT_EQ(dump_json(choice.message()),
              R"({"role":"assistant","content":null,"reasoning_content":null,"reasoning":null,"tool_calls":[{"id":"call_f","type":"function","function":{"name":"f","arguments":"{}"}},{"id":"call_g","type":"function","function":{"name":"g","arguments":"{}"}}]})");
  }
  plan.no_parallel_tool_calls = true;
  {
    Choice choice(0, plan, settings, stand_in());
    choice.emit("", "Sure. <tool_call>f</tool_call> then <tool_call>g</tool_call> ok", false);
    EXPECT_EQ(dump_json(choice.close()), R"({"content":" then  ok"})");
    EXPECT_EQ(choice.tool_calls.size(), 1U);
    EXPECT_EQ(choice.content, "Sure.  then  ok");
    EXPECT_EQ(dump_json(choice.text()), R"("Sure.  then  ok")");
    EXPECT_EQ(choice.finish_reason, "tool_calls");
  }
  // Without a tool-call parser the opener is plain text.
  RequestSettings plain = settings;
  plain.tool_call_parser.clear();
  Choice choice(0, plan, plain, stand_in());
  EXPECT_EQ(dump_json(choice.emit("", "<tool_call>f</tool_call>", false)), R"({"content":"<tool_call>f</tool_call>"})");
  choice.close();
  EXPECT_EQ(choice.finish_reason, "stop");
}

TEST(Choice, StopStringsWaitForMinTokens) {
  RequestSettings settings;
  Plan plan = chat_plan_of(R"({"id":"a","thinking":false,"minTokens":5})");
  plan.stop = {"END"};
  Choice waiting(0, plan, settings, stand_in());
  EXPECT_EQ(dump_json(waiting.emit("", "xEND", false)), R"({"content":"xEND"})");
  waiting.filter->activate_stops();
  EXPECT_EQ(dump_json(waiting.emit("", "yEN", false)), R"({"content":"y"})");
  EXPECT_EQ(dump_json(waiting.emit("", "D", false)), "{}");
  EXPECT_TRUE(waiting.filter->stopped());
  plan.requests[0] = parse_json(R"({"id":"a","thinking":false})");
  Choice active(0, plan, settings, stand_in());
  EXPECT_EQ(dump_json(active.emit("", "xE", false)), R"({"content":"x"})");
  EXPECT_EQ(dump_json(active.emit("", "ND more", false)), "{}");
  EXPECT_TRUE(active.filter->stopped());
}

constexpr const char* kEntries =
    R"([{"token":"é","logprob":-0.5,"top_logprobs":[{"token":"é","logprob":-0.5},{"token":"e","logprob":-1.5},{"token":"e","logprob":-2.5}]},)"
    R"({"token":"ab","logprob":-0.25,"top_logprobs":null},{"token":"😀","logprob":0,"top_logprobs":[]}])";

TEST(Choice, TakeLogprobsInBothShapes) {
  const RequestSettings settings;
  const Plan without = chat_plan_of(R"({"id":"a"})");
  Choice none(0, without, settings, stand_in());
  none.add_logprobs(parse_json(kEntries), "", "éab😀");
  EXPECT_EQ(dump_json(none.take_logprobs(false)), "null");

  const Plan chat = chat_plan_of(R"({"id":"a","logprobs":0})");
  Choice choice(0, chat, settings, stand_in());
  EXPECT_EQ(dump_json(choice.take_logprobs(true)), "null");
  EXPECT_EQ(dump_json(choice.take_logprobs(false)), R"({"content":[]})");
  choice.add_logprobs(parse_json(kEntries), "", "éab😀");
  EXPECT_EQ(dump_json(choice.take_logprobs(true)), std::string(R"({"content":)") + kEntries + "}");
  EXPECT_EQ(dump_json(choice.take_logprobs(true)), "null");  // the pending entries were taken

  const Plan completion = completion_plan_of(R"({"id":"a","logprobs":2})", nullptr);
  Choice legacy(0, completion, settings, stand_in());
  legacy.add_logprobs(parse_json(kEntries), "", "éab😀");
  EXPECT_EQ(dump_json(legacy.take_logprobs(true)),
            R"({"tokens":["é","ab","😀"],"token_logprobs":[-0.5,-0.25,0],"top_logprobs":[{"é":-0.5,"e":-2.5},null,{}],"text_offset":[0,1,3]})");
  legacy.add_logprobs(parse_json(R"([{"token":"z","logprob":-1,"top_logprobs":null}])"), "", "z");
  // Offsets keep counting characters across chunks.
  EXPECT_EQ(dump_json(legacy.take_logprobs(true)),
            R"({"tokens":["z"],"token_logprobs":[-1],"top_logprobs":[null],"text_offset":[4]})");
}

TEST(Choice, AnswerTokensOfADeltaThatEndsReasoning) {
  const RequestSettings settings = reasoning_settings("qwen3");
  const Plan plan = chat_plan_of(R"({"id":"a","thinking":true,"logprobs":0})");
  Choice choice(0, plan, settings, stand_in());
  const Json entries = parse_json(
      R"([{"token":"so","logprob":-1,"top_logprobs":null},{"token":"</think>","logprob":-2,"top_logprobs":null},)"
      R"({"token":"\n\n","logprob":-3,"top_logprobs":null},{"token":"Hi","logprob":-4,"top_logprobs":null}])");
  choice.add_logprobs(entries, "so", "\n\nHi");
  EXPECT_EQ(dump_json(choice.content_logprobs),
            R"([{"token":"\n\n","logprob":-3,"top_logprobs":null},{"token":"Hi","logprob":-4,"top_logprobs":null}])");
  EXPECT_EQ(choice.logprobs.size(), 4U);
  choice.add_logprobs(parse_json(R"([{"token":"hm","logprob":-1,"top_logprobs":null}])"), "hm", "");
  EXPECT_EQ(choice.content_logprobs.size(), 2U);
  choice.add_logprobs(parse_json(R"([{"token":"!","logprob":-1,"top_logprobs":null}])"), "", "!");
  EXPECT_EQ(choice.content_logprobs.size(), 3U);
  EXPECT_EQ(choice.fresh_content_logprobs.size(), 3U);
}

TEST(Choice, EchoedCompletionLogprobsStartWithThePrompt) {
  const RequestSettings settings;
  const Plan plan = completion_plan_of(R"({"id":"a","logprobs":1})", "Hi there");
  Choice choice(0, plan, settings, stand_in());
  choice.add_logprobs(parse_json(R"([{"token":"!","logprob":-0.5,"top_logprobs":null}])"), "", "!");
  const Json prompt = parse_json(
      R"([{"id":9,"token":"Hi","logprob":null,"top_logprobs":null},)"
      R"({"id":3,"token":" there","logprob":-2,"rank":4,"top_logprobs":[{"id":5,"token":" here","logprob":-1}]}])");
  choice.add_prompt_logprobs(prompt);
  EXPECT_EQ(dump_json(choice.prompt_entries), dump_json(prompt));
  EXPECT_EQ(dump_json(choice.take_logprobs(true)),
            R"({"tokens":["Hi"," there","!"],"token_logprobs":[null,-2,-0.5],)"
            R"("top_logprobs":[null,{" there":-2," here":-1},null],"text_offset":[0,2,8]})");
}

TEST(PromptLogprobs, KeyedByTokenIdAndClamped) {
  const Json entries = parse_json(
      R"([{"id":1,"token":"A","logprob":null,"top_logprobs":null},)"
      R"({"id":2,"token":"B","logprob":-100000,"rank":3,"top_logprobs":[{"id":7,"token":"x","logprob":-0.5},{"id":2,"token":"B","logprob":-100000},{"id":8,"token":"y","logprob":-99999.5}]},)"
      R"({"id":4,"token":"C","logprob":-0.25,"top_logprobs":null}])");
  EXPECT_EQ(dump_json(prompt_logprobs(entries)),
            R"([null,{"2":{"logprob":-9999.0,"rank":3,"decoded_token":"B"},"7":{"logprob":-0.5,"rank":1,"decoded_token":"x"},)"
            R"("8":{"logprob":-9999.0,"rank":3,"decoded_token":"y"}},{"4":{"logprob":-0.25,"rank":null,"decoded_token":"C"}}])");
}

}  // namespace
