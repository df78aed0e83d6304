// The grammar set over small made-up vocabularies.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "engine/grammar/core/free_later.hpp"
#include "engine/grammar/grammar_set.hpp"

namespace vorn::engine {
namespace {

constexpr std::int64_t kStop = 0;
constexpr std::int64_t kThinkEnd = 256;

// Id 0 stops, ids 1..255 are the bytes, 256 is "</think>".
grammar::TokenizerInfo byte_vocab() {
  std::vector<std::string> v{"</s>"};
  for (int c = 1; c < 256; ++c) v.emplace_back(1, static_cast<char>(c));
  v.emplace_back("</think>");
  return grammar::TokenizerInfo(v, grammar::VocabType::RAW, 260, std::vector<std::int32_t>{0},
                                false, {static_cast<std::int32_t>(kThinkEnd)});
}

GrammarSet make_set(std::size_t capacity = 8, bool think_end = true, std::int64_t compiler_bytes = -1) {
  GrammarSetModel m;
  m.tokenizer = byte_vocab;
  m.capacity = capacity;
  if (think_end) m.think_end = kThinkEnd;
  m.compiler_cache_bytes = compiler_bytes;
  return GrammarSet(std::move(m));
}

bool allowed(std::span<const std::uint32_t> mask, std::int64_t id) {
  return (mask[static_cast<std::size_t>(id / 32)] >> (id % 32)) & 1U;
}

// Feeds text byte by byte; false at the first refused byte.
bool feed(Matcher& m, const std::string& text) {
  for (unsigned char c : text) {
    if (!m.accept(c)) return false;
  }
  return true;
}

Json schema_grammar(const std::string& schema) {
  return Json{{"type", "json_schema"}, {"schema", parse_json(schema)}};
}

std::string compile_error(GrammarSet& set, const Json& grammar) {
  try {
    set.matcher(grammar);
  } catch (const GrammarError& e) {
    return e.what();
  }
  return "(compiled)";
}

TEST(GrammarSet, JsonObjectConstrainsAndTerminates) {
  auto set = make_set();
  auto m = set.matcher(Json{{"type", "json_object"}});
  ASSERT_TRUE(m->active());
  auto mask = m->mask();
  ASSERT_EQ(mask.size(), (260U + 31) / 32);
  EXPECT_TRUE(allowed(mask, '{'));
  EXPECT_FALSE(allowed(mask, '['));
  EXPECT_FALSE(allowed(mask, kStop));
  EXPECT_FALSE(m->accept('x'));
  ASSERT_TRUE(feed(*m, R"({"a": [1, true]})"));
  EXPECT_TRUE(allowed(m->mask(), kStop));
  EXPECT_FALSE(m->accept(-1));
  EXPECT_FALSE(m->accept(2147483648LL));
  EXPECT_FALSE(m->accept(300));  // beyond the vocabulary
  ASSERT_TRUE(m->accept(kStop));
  EXPECT_TRUE(m->mask().empty());
  EXPECT_TRUE(m->accept('x'));
  EXPECT_TRUE(m->accept(-5));
}

// A json_object answer takes at most 20 whitespace characters in a row, so a model cannot
// loop on blanks inside its object.
TEST(GrammarSet, JsonObjectLimitsWhitespaceRuns) {
  auto set = make_set();
  const std::string ws20(20, ' ');
  const std::string ws21(21, ' ');
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"{\"a\"" + ws20 + ":" + ws20 + "1" + ws20 + "}", true},
      {"{\"a\"" + ws21 + ":1}", false},
      {"{\"a\":" + ws20 + "1}", true},
      {"{\"a\":" + ws21 + "1}", false},
      {"{\"a\": [1," + std::string(10, '\n') + std::string(10, ' ') + "2]}", true},
      {"{\"a\": [1," + std::string(11, '\n') + std::string(10, ' ') + "2]}", false},
      {"{\"a\": {\"b\":" + ws21 + "null}}", false},
  };
  for (const auto& c : cases) {
    auto m = set.matcher(Json{{"type", "json_object"}});
    EXPECT_EQ(feed(*m, c.text) && m->accept(kStop), c.ok) << c.text;
  }
}

TEST(GrammarSet, ThinkingDelaysTheGrammarUntilTheThinkEnd) {
  struct Case {
    Json thinking;
    bool starts_active;
  } cases[] = {{nullptr, true}, {false, true},           {0, true},     {0.0, true},
               {Json::object(), true}, {Json::array(), true}, {true, false}, {1, false},
               {"", false},     {Json::array({0}), false}};
  for (const auto& c : cases) {
    auto set = make_set();
    Json g{{"type", "json_object"}, {"thinking", c.thinking}};
    auto m = set.matcher(g);
    EXPECT_EQ(m->active(), c.starts_active) << dump_json(c.thinking);
    EXPECT_EQ(m->think_end(), std::optional<std::int64_t>(kThinkEnd));
    if (c.starts_active) continue;
    EXPECT_TRUE(m->mask().empty());
    EXPECT_TRUE(feed(*m, "reasoning [not json]"));
    EXPECT_TRUE(m->accept(kThinkEnd));
    EXPECT_TRUE(m->active());
    EXPECT_FALSE(m->mask().empty());
    EXPECT_FALSE(m->accept('x'));
  }
  // Without a think-end token a thinking request is constrained at once.
  auto set = make_set(8, false);
  auto m = set.matcher(Json{{"type", "json_object"}, {"thinking", true}});
  EXPECT_TRUE(m->active());
  EXPECT_FALSE(m->think_end());
}

TEST(GrammarSet, CacheKeysIgnoreThinkingAndEvictTheLeastRecent) {
  auto set = make_set(2);
  const auto a = schema_grammar(R"({"type":"integer"})");
  const auto b = schema_grammar(R"({"type":"boolean"})");
  const auto c = schema_grammar(R"({"type":"null"})");
  auto a_thinking = a;
  a_thinking["thinking"] = true;
  set.matcher(a);
  set.matcher(a_thinking);
  EXPECT_EQ(set.compilations(), 1U);
  set.matcher(b);
  set.matcher(a);
  set.matcher(c);  // evicts b, the least recently used
  EXPECT_EQ(set.compilations(), 3U);
  set.matcher(a);
  EXPECT_EQ(set.compilations(), 3U);
  set.matcher(b);
  EXPECT_EQ(set.compilations(), 4U);

  auto none = make_set(0);
  auto m = none.matcher(a);
  none.matcher(a);
  EXPECT_EQ(none.compilations(), 2U);
  EXPECT_EQ(none.cached(), 0U);
  EXPECT_TRUE(feed(*m, "-12"));
  EXPECT_TRUE(m->accept(kStop));
}

// Distinct schemas must not pile up in the compiler's own cache for the life of the worker.
TEST(GrammarSet, CompilerCacheStaysUnderItsCap) {
  constexpr std::int64_t kCap = 256 << 10;
  auto set = make_set(4, true, kCap);
  for (int i = 0; i < 1000; ++i) {
    set.matcher(schema_grammar(R"({"type":"object","properties":{"p)" + std::to_string(i) +
                               R"(":{"type":"integer"}},"required":["p)" + std::to_string(i) + R"("]})"));
    ASSERT_LE(set.compiler_cache_bytes(), kCap) << "after " << i + 1 << " schemas";
  }
  EXPECT_EQ(set.compilations(), 1000U);
  EXPECT_GT(set.compiler_cache_bytes(), 0);
}

TEST(GrammarSet, RefusalsCarryTheirMessages) {
  auto set = make_set();
  const std::string prefix = "the grammar does not compile: ";
  struct Case {
    Json grammar;
    std::string message;
  } cases[] = {
      {Json::array(), "grammar type must be json_object, json_schema or tool_calls"},
      {Json{{"type", "regex"}}, "grammar type must be json_object, json_schema or tool_calls"},
      {Json{{"schema", true}}, "grammar type must be json_object, json_schema or tool_calls"},
      {Json{{"type", "json_schema"}, {"schema", "x"}}, "a json_schema grammar needs its schema object"},
      {Json{{"type", "json_schema"}}, "a json_schema grammar needs its schema object"},
      {Json{{"type", "tool_calls"},
            {"tools", Json::array({Json{{"type", "function"}, {"function", {{"name", "f"}}}}})},
            {"answer", {{"type", "tool_calls"}}}},
       "an answer grammar must be json_object or json_schema"},
      {Json{{"type", "tool_calls"}, {"tools", Json::array()}}, "a tool_calls grammar needs its tools"},
      {Json{{"type", "tool_calls"},
            {"tools", Json::array({Json{{"type", "function"}, {"function", {{"name", "f"}}}}})},
            {"tool_choice", "none"}},
       "tool_choice must be auto, required or a function among the tools"},
      {Json{{"type", "tool_calls"},
            {"tools", Json::array({Json{{"type", "code_interpreter"}}})},
            {"tool_choice", "required"}},
       "required tool choice needs a function"},
      {Json{{"type", "tool_calls"},
            {"tools", Json::array({Json{{"type", "function"},
                                        {"function", {{"name", "f"}, {"parameters", parse_json(R"({"type":"object","properties":{"a>b":{}}})")}}}}})}},
       "qwen_xml parameter name \"a>b\" cannot be read back from a call"},
  };
  for (const auto& c : cases) EXPECT_EQ(compile_error(set, c.grammar), prefix + c.message) << dump_json(c.grammar);
  EXPECT_EQ(set.cached(), 0U);
  EXPECT_EQ(compile_error(set, Json{{"type", "json_schema"}, {"schema", true}}), "(compiled)");
}

// Languages with no text at all fail when the matcher is made, not as an all-zero mask.
TEST(GrammarSet, EmptyLanguagesFailAtTheMatcher) {
  auto set = make_set();
  for (const char* schema : {"false", R"({"enum":[]})", R"({"type":"string","minLength":5,"maxLength":2})",
                             R"({"type":"array","minItems":3,"maxItems":1})"}) {
    auto error = compile_error(set, schema_grammar(schema));
    EXPECT_EQ(error.rfind("the grammar does not compile: ", 0), 0U) << schema << ": " << error;
  }
}

// A vocabulary that cannot spell what the grammar needs next: the mask fails for this job.
TEST(GrammarSet, MaskFailsWhenNoTokenFits) {
  GrammarSetModel m;
  m.tokenizer = [] {
    return grammar::TokenizerInfo({"</s>", "{", "}", "\"", " ", "a"}, grammar::VocabType::RAW, -1,
                                  std::vector<std::int32_t>{0});
  };
  GrammarSet set(std::move(m));
  auto matcher = set.matcher(schema_grammar(R"({"type":"object","properties":{"n":{"type":"integer"}},"required":["n"]})"));
  ASSERT_TRUE(matcher->accept(1));   // {
  ASSERT_TRUE(matcher->accept(3));   // "
  EXPECT_FALSE(matcher->accept(5));  // a: the key is "n"
  std::string error;
  try {
    matcher->mask();
  } catch (const GrammarError& e) {
    error = e.what();
  }
  EXPECT_EQ(error, "the grammar allows no token of the vocabulary here: grammar: no token can follow in this state");
}

// A cap reached while a mask is made, or while a token is followed, is no empty mask: the
// error is a GrammarError that keeps the cap's own words. Caps from tight to loose make both
// happen somewhere along one text.
TEST(GrammarSet, CapsReachedInAFillKeepTheirOwnMessage) {
  int masks = 0;
  int follows = 0;
  for (const std::uint64_t cap : {5, 10, 20, 30, 40, 60, 80, 120, 160}) {
    GrammarSetModel m;
    m.tokenizer = byte_vocab;
    m.fill_step_cap = cap;
    GrammarSet set(std::move(m));
    auto matcher = set.matcher(Json{{"type", "json_object"}});
    const std::string cap_text = "grammar: parser step cap of " + std::to_string(cap) + " reached at byte offset ";
    for (const unsigned char c : std::string(R"({"a": 1, "b": [true, "x"]})")) {
      try {
        matcher->mask();
      } catch (const GrammarError& e) {
        EXPECT_EQ(std::string(e.what()).rfind(cap_text, 0), 0U) << e.what();
        ++masks;
        break;
      }
      try {
        ASSERT_TRUE(matcher->accept(c));
      } catch (const GrammarError& e) {
        EXPECT_EQ(std::string(e.what()).rfind(cap_text, 0), 0U) << e.what();
        ++follows;
        break;
      }
    }
  }
  EXPECT_GT(masks, 0);
  EXPECT_GT(follows, 0);
}

Json tool(const std::string& name, const Json& parameters = nullptr) {
  Json f{{"name", name}};
  if (!parameters.is_null()) f["parameters"] = parameters;
  return Json{{"type", "function"}, {"function", f}};
}

TEST(GrammarSet, ToolTagIsByteExact) {
  const auto weather = parse_json(R"({"type":"object","properties":{"city":{"type":"string"}},"required":["city"]})");
  Json g{{"type", "tool_calls"},
         {"tools", Json::array({tool("get_weather", weather), Json{{"type", "other"}},
                                Json{{"type", "function"}, {"function", {{"name", "now"}, {"strict", false},
                                                                          {"parameters", weather}}}}})},
         {"parallel_tool_calls", false}};
  EXPECT_EQ(
      dump_json(GrammarSet::tool_tag(g)),
      R"({"type":"structural_tag","format":{"type":"triggered_tags","triggers":["<tool_call>\n<function="],"tags":[)"
      R"({"type":"tag","begin":"<tool_call>\n<function=get_weather>\n","content":{"type":"json_schema","json_schema":)"
      R"({"type":"object","properties":{"city":{"type":"string"}},"required":["city"]},"style":"qwen_xml","any_order":false,)"
      R"("max_whitespace_cnt":null,"excludes":[]},"end":"\n</function>\n</tool_call>"},)"
      R"({"type":"tag","begin":"<tool_call>\n<function=now>\n","content":{"type":"json_schema","json_schema":true,)"
      R"("style":"qwen_xml","any_order":false,"max_whitespace_cnt":null,"excludes":[]},"end":"\n</function>\n</tool_call>"}],)"
      R"("at_least_one":false,"stop_after_first":true,"excludes":["<think>","</think>"]}})");

  Json named{{"type", "tool_calls"},
             {"tools", Json::array({tool("a"), tool("b")})},
             {"tool_choice", {{"type", "function"}, {"function", {{"name", "b"}}}}}};
  EXPECT_EQ(dump_json(GrammarSet::tool_tag(named)),
            R"({"type":"structural_tag","format":{"type":"tag","begin":"<tool_call>\n<function=b>\n","content":)"
            R"({"type":"json_schema","json_schema":true,"style":"qwen_xml","any_order":false,"max_whitespace_cnt":null,)"
            R"("excludes":[]},"end":"\n</function>\n</tool_call>"}})");

  Json only_other{{"type", "tool_calls"}, {"tools", Json::array({Json{{"type", "other"}}})}};
  EXPECT_EQ(dump_json(GrammarSet::tool_tag(only_other)),
            R"({"type":"structural_tag","format":{"type":"any_text","excludes":["<think>","</think>"],)"
            R"("max_tokens":null,"max_chars":null}})");

  Json answer{{"type", "tool_calls"}, {"tools", Json::array({tool("a")})}, {"answer", nullptr}};
  auto tag = GrammarSet::tool_tag(answer);
  EXPECT_EQ(tag["format"]["at_least_one"], true);
  EXPECT_EQ(tag["format"]["stop_after_first"], false);
  Json missing{{"type", "tool_calls"}, {"tools", Json::array({tool("a"), tool("b")})},
               {"tool_choice", {{"type", "function"}, {"function", {{"name", "c"}}}}}};
  EXPECT_THROW(GrammarSet::tool_tag(missing), GrammarError);
}

// A name the call parser cannot read back would turn a forced call into plain text.
TEST(GrammarSet, ToolNamesTheParserCannotReadAreRefused) {
  for (const std::string& name : std::vector<std::string>{"a<b", "a>b", "line\nfeed", " lead", "trail\t", std::string(257, 'n')}) {
    Json g{{"type", "tool_calls"}, {"tools", Json::array({tool("ok"), tool(name)})}, {"tool_choice", "required"}};
    try {
      GrammarSet::tool_tag(g);
      ADD_FAILURE() << "accepted " << name;
    } catch (const GrammarError& e) {
      EXPECT_NE(std::string(e.what()).find(dump_json(Json(name))), std::string::npos) << e.what();
    }
  }
  Json fine{{"type", "tool_calls"}, {"tools", Json::array({tool(std::string(256, 'n')), tool("in ner")})}};
  EXPECT_NO_THROW(GrammarSet::tool_tag(fine));
}

// A clock that reads 0 when the compile starts and far past any cap at every later reading:
// the compile must stop at the first step that looks at the clock.
std::function<std::int64_t()> jumping_clock() {
  auto readings = std::make_shared<int>(0);
  return [readings] { return (*readings)++ == 0 ? std::int64_t{0} : std::int64_t{1} << 40; };
}

// With `jump` the cap is 20 ms on the jumping clock; without, the usual cap on the steady clock.
GrammarSet capped_set(bool jump) {
  GrammarSetModel m;
  m.tokenizer = byte_vocab;
  if (jump) {
    m.compile_cap = std::chrono::milliseconds(20);
    m.clock = jumping_clock();
  }
  return GrammarSet(std::move(m));
}

Json tool_list(int count, const std::string& last_name) {
  Json tools = Json::array();
  for (int i = 0; i < count; ++i) {
    tools.push_back(tool("t" + std::to_string(i), parse_json(R"({"type":"object","properties":{"n":{"type":"integer"}}})")));
  }
  tools.push_back(tool(last_name));
  return tools;
}

// The cap covers the steps before the compiler proper: building the tool tag and checking
// the schemas' numbers. Each case ends in a fault those steps would report; with the cap
// spent at the start, the cap's error comes first. Without it the fault shows (the control).
TEST(GrammarSet, CompileCapCoversTheStepsBeforeTheCompiler) {
  std::string big_enum = "[";
  for (int i = 0; i < 5000; ++i) big_enum += std::to_string(i) + ",";
  big_enum += "123456789012345678901234567890]";
  const struct {
    const char* name;
    Json grammar;
    const char* fault;
  } cases[] = {
      {"unreadable last tool name", Json{{"type", "tool_calls"}, {"tools", tool_list(5000, "bad<name")}},
       "bad<name"},
      {"integer lost at the end of a long enum", schema_grammar(R"({"enum":)" + big_enum + "}"),
       "123456789012345678901234567890"},
  };
  const std::string cap = "the grammar does not compile: grammar: compile time cap of 20 ms reached";
  for (const auto& c : cases) {
    auto spent = capped_set(true);
    EXPECT_EQ(compile_error(spent, c.grammar), cap) << c.name;
    auto steady = capped_set(false);
    EXPECT_NE(compile_error(steady, c.grammar).find(c.fault), std::string::npos) << c.name;
  }
}

// What a long tool list made before the cap stopped it is freed off the request's thread;
// a small grammar's structures are freed in place.
TEST(GrammarSet, LongListsStoppedByTheCapAreFreedElsewhere) {
  grammar::drain_frees();
  grammar::hold_frees(true);
  auto small = make_set();
  small.matcher(Json{{"type", "json_object"}});
  EXPECT_EQ(grammar::frees_waiting(), 0U);
  auto spent = capped_set(true);
  EXPECT_NE(compile_error(spent, Json{{"type", "tool_calls"}, {"tools", tool_list(3000, "last")}}).find("cap"),
            std::string::npos);
  EXPECT_GT(grammar::frees_waiting(), 0U);
  grammar::hold_frees(false);
  grammar::drain_frees();
  EXPECT_EQ(grammar::frees_waiting(), 0U);
}

// A clock that reads 0 for its first `fresh` readings and far past any cap after; it counts
// its readings (from every compile thread).
struct CountingClock {
  std::shared_ptr<std::atomic<int>> readings = std::make_shared<std::atomic<int>>(0);
  int fresh = 0;
  std::function<std::int64_t()> clock() const {
    return [readings = readings, fresh = fresh] {
      return readings->fetch_add(1) < fresh ? std::int64_t{0} : std::int64_t{1} << 40;
    };
  }
};

GrammarSet clocked_set(const CountingClock& clock) {
  GrammarSetModel m;
  m.tokenizer = byte_vocab;
  m.compile_cap = std::chrono::milliseconds(20);
  m.clock = clock.clock();
  return GrammarSet(std::move(m));
}

// However far a compile has got (tool tag, key, tag conversion, flattening, token passes),
// a cap passed is noticed at the first reading that shows it: the refusal follows within
// a couple of readings per compile thread (a thread in the middle of a reading finishes
// it; a check reads the clock of the compiler's budget and of the set's), each reading
// being at most a stride of checks of work, never a step carried on past the cap.
TEST(GrammarSet, TheCapIsNoticedAtTheFirstReadingPastItAtEveryStep) {
  constexpr int kCompileThreads = 8;
  const Json grammar{{"type", "tool_calls"}, {"tools", tool_list(300, "last")}};
  CountingClock still{std::make_shared<std::atomic<int>>(0), std::numeric_limits<int>::max()};
  auto whole = clocked_set(still);
  ASSERT_EQ(compile_error(whole, grammar), "(compiled)");
  const int total = still.readings->load();
  ASSERT_GT(total, 32);
  const std::string cap = "the grammar does not compile: grammar: compile time cap of 20 ms reached";
  // Jumps spread over the compile, short of its end: the count of readings varies a little
  // with how the helper threads share the work.
  for (int step = 0; step < 32; ++step) {
    const CountingClock jump{std::make_shared<std::atomic<int>>(0), 1 + (total - 1) * step / 40};
    auto set = clocked_set(jump);
    EXPECT_EQ(compile_error(set, grammar), cap) << "clock jumps after reading " << jump.fresh;
    EXPECT_LE(jump.readings->load(), jump.fresh + 2 * kCompileThreads) << "clock jumps after reading " << jump.fresh;
  }
}

// The key and tag texts of a list far longer than the megabyte pieces they are written in
// come out whole: the list compiles, its second request hits the cache, and a call to the
// last tool follows its parameters.
TEST(GrammarSet, ToolListsLongerThanATextPieceCompileWhole) {
  // The whole compile is what is tested, not its cap: a sanitizer build on a loaded machine takes
  // many times the usual second.
  GrammarSetModel model;
  model.tokenizer = byte_vocab;
  model.capacity = 8;
  model.think_end = kThinkEnd;
  model.compile_cap = std::chrono::minutes(10);
  GrammarSet set(std::move(model));
  const Json grammar{{"type", "tool_calls"}, {"tools", tool_list(12000, "last")}};
  auto m = set.matcher(grammar);
  set.matcher(grammar);
  EXPECT_EQ(set.compilations(), 1U);
  EXPECT_TRUE(feed(*m, "<tool_call>\n<function=t11999>\n<parameter=n>\n7\n</parameter>\n</function>\n</tool_call>"));
  auto other = set.matcher(grammar);
  EXPECT_FALSE(feed(*other, "<tool_call>\n<function=t12000>"));
}

TEST(GrammarSet, ToolCallsFollowTheChoice) {
  auto set = make_set();
  const auto params = parse_json(R"({"type":"object","properties":{"n":{"type":"integer"}},"required":["n"]})");
  const std::string call = "<tool_call>\n<function=f>\n<parameter=n>\n42\n</parameter>\n</function>\n</tool_call>";
  struct Case {
    Json grammar;
    std::string text;
    bool ok;
  } cases[] = {
      {Json{{"type", "tool_calls"}, {"tools", Json::array({tool("f", params)})}}, "Sure. " + call, true},
      {Json{{"type", "tool_calls"}, {"tools", Json::array({tool("f", params)})}}, "no call at all", true},
      {Json{{"type", "tool_calls"}, {"tools", Json::array({tool("f", params)})}, {"tool_choice", "required"}},
       "no call at all", false},
      {Json{{"type", "tool_calls"}, {"tools", Json::array({tool("f", params)})}, {"tool_choice", "required"}}, call,
       true},
      {Json{{"type", "tool_calls"}, {"tools", Json::array({tool("f", params)})}, {"answer", {{"type", "json_object"}}}},
       R"({"x": 1})", true},
      {Json{{"type", "tool_calls"}, {"tools", Json::array({tool("f", params)})}, {"answer", {{"type", "json_object"}}}},
       call, true},
      {Json{{"type", "tool_calls"}, {"tools", Json::array({tool("f", params)})}, {"answer", {{"type", "json_object"}}}},
       "plain", false},
      {Json{{"type", "tool_calls"}, {"tools", Json::array({tool("f", params)})}},
       "<tool_call>\n<function=f>\n<parameter=n>\nx\n</parameter>\n</function>\n</tool_call>", false},
  };
  for (const auto& c : cases) {
    auto m = set.matcher(c.grammar);
    bool ok = feed(*m, c.text) && m->accept(kStop);
    EXPECT_EQ(ok, c.ok) << dump_json(c.grammar) << "\n" << c.text;
  }
}

}  // namespace
}  // namespace vorn::engine
