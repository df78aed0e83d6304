// Tool-call extraction and the content filter over literal model outputs (fixtures/*.txt,
// expected results written by hand in fixtures/expected.json), and the value rules' tables.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/grammar/toolcalls/content_filter.hpp"
#include "engine/grammar/toolcalls/tool_calls.hpp"
#include "engine/grammar/toolcalls/values.hpp"

namespace vorn::engine::api {
namespace {

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(VORN_TOOLCALL_FIXTURES) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string identifier(std::string_view prefix) {
  static std::uint64_t n = 0;
  char buf[40];
  std::snprintf(buf, sizeof buf, "%016llx%016llx", 0x0123456789abcdefULL, static_cast<unsigned long long>(++n));
  return std::string(prefix) + buf;
}

const Json& tools() {
  static const Json kTools = parse_json(fixture("tools.json"));
  return kTools;
}

TEST(ToolCalls, FixtureOutputsGiveTheirCalls) {
  const auto expected = parse_json(fixture("expected.json"));
  ASSERT_GT(expected.size(), 15U);
  auto call_id = [](const std::string& id) {
    return id.size() == 29 && id.rfind("call_", 0) == 0 &&
           id.find_first_not_of("0123456789abcdef", 5) == std::string::npos;
  };
  for (const auto& [name, want] : expected.items()) {
    const auto text = fixture(name + ".txt");
    auto got = tool_calls(text, tools(), want["parser"].get<std::string>(), identifier);
    EXPECT_EQ(got.content, want["content"].get<std::string>()) << name;
    EXPECT_EQ(got.incomplete, want["incomplete"].get<bool>()) << name;
    ASSERT_EQ(got.calls.size(), want["calls"].size()) << name << ": " << dump_json(got.calls);
    for (std::size_t i = 0; i < got.calls.size(); ++i) {
      const auto& c = got.calls[i];
      EXPECT_TRUE(call_id(c["id"].get<std::string>())) << c["id"];
      EXPECT_EQ(c["type"], "function");
      EXPECT_EQ(c["function"]["name"], want["calls"][i][0]) << name;
      EXPECT_EQ(c["function"]["arguments"], want["calls"][i][1]) << name;
    }
  }
}

// Fed in any two pieces, or one character at a time, the filter shows the same text and keeps
// the same tail as when fed the whole output; shown text and tail make up the output.
TEST(ContentFilter, AnySplitShowsTheSameTextAndTail) {
  const auto expected = parse_json(fixture("expected.json"));
  for (const auto& [name, want] : expected.items()) {
    const auto text = fixture(name + ".txt");
    const auto parser = want["parser"].get<std::string>();
    FilterPlan plan{{}, false, &tools()};
    auto run = [&](const std::vector<std::string>& pieces) {
      ContentFilter f(plan, true, parser, true);
      std::string shown;
      for (const auto& p : pieces) shown += f.feed(p, false);
      shown += f.feed("", true);
      return std::pair{shown, f.tail().value_or("")};
    };
    const auto whole = run({text});
    EXPECT_EQ(whole.first + whole.second, text) << name;
    // The tail is what the parser is given: parsing it alone yields the same calls.
    auto from_tail = tool_calls(whole.second, tools(), parser, identifier);
    EXPECT_EQ(from_tail.calls.size(), want["calls"].size()) << name;
    for (std::size_t k = 1; k < text.size(); ++k) {
      if ((static_cast<unsigned char>(text[k]) & 0xC0) == 0x80) continue;
      ASSERT_EQ(run({text.substr(0, k), text.substr(k)}), whole) << name << " split at " << k;
    }
    std::vector<std::string> characters;
    for (std::size_t k = 0; k < text.size(); ++k) {
      if ((static_cast<unsigned char>(text[k]) & 0xC0) == 0x80) characters.back() += text[k];
      else characters.emplace_back(1, text[k]);
    }
    EXPECT_EQ(run(characters), whole) << name;
  }
}

struct FilterCase {
  std::string parser;
  bool parse_tools;
  std::vector<std::string> stops;
  bool include_stop;
  std::vector<std::string> pieces;
  std::vector<std::string> shown;  // per piece, then the final feed
  std::string tail;
  std::string stop_hit;
};

TEST(ContentFilter, EdgeCases) {
  const std::string call = "<tool_call>\n<function=search>\n<parameter=query>\nx\n</parameter>\n</function>\n</tool_call>";
  const std::vector<FilterCase> cases = {
      {"", false, {"END"}, false, {"abc E", "ND more"}, {"abc ", "", ""}, "", "END"},
      {"", false, {"END"}, true, {"abc E", "ND more"}, {"abc ", "END", ""}, "", "END"},
      {"qwen3_coder", true, {"END"}, false, {"abc E", "ND more"}, {"abc", " ", ""}, "", "END"},
      // A proper prefix of the opener waits; at the end it is text.
      {"qwen3_coder", true, {}, false, {"see <tool", "s"}, {"see", " <tools", ""}, "", ""},
      {"qwen3_coder", true, {}, false, {"see <tool"}, {"see", " <tool"}, "", ""},
      // An undecided opener waits for its function; an offered one diverts the rest.
      {"qwen3_coder", true, {}, false, {"a <tool_call>\n<function=", "search>\nrest"}, {"a", "", ""},
       " <tool_call>\n<function=search>\nrest", ""},
      {"qwen3_coder", true, {}, false, {"a <tool_call>\n<function=", "nope>\nrest"}, {"a", " <tool_call>\n<function=nope>\nrest", ""}, "", ""},
      // Inside a code fence a complete call is text.
      {"qwen3_coder", true, {}, false, {"```\n", call, "\n```\n", call}, {"```", "\n" + call, "\n```", "", ""}, "\n" + call, ""},
      // Backticks at a piece's end wait for the next piece.
      {"qwen3_coder", true, {}, false, {"a ``", "`x"}, {"a", " ```x", ""}, "", ""},
      // GLM and DSML divert at the first opener, fence or not.
      {"glm47", true, {}, false, {"```\n<tool_call>x", "y"}, {"```", "", ""}, "\n<tool_call>xy", ""},
      {"deepseek_v4", true, {}, false, {"a\n<\xEF\xBD\x9C" "DSML\xEF\xBD\x9C" "x"}, {"a\n", ""}, "<\xEF\xBD\x9C" "DSML\xEF\xBD\x9C" "x", ""},
      // Whitespace before an accepted opener moves to the tail; at the end it is shown.
      {"qwen3_coder", true, {}, false, {"Done.\n\n", call}, {"Done.", "", ""}, "\n\n" + call, ""},
      {"glm47", true, {}, false, {"Done.\n\n"}, {"Done.", "\n\n"}, "", ""},
      // A stop string after an undecided opener waits until the opener is decided.
      {"qwen3_coder", true, {"STOP"}, false, {"a <tool_call>\n<function=nope STOP", ">"},
       {"a", " <tool_call>\n<function=nope ", ""}, "", "STOP"},
      // A decided opener that is no call does not hold the stop string back.
      {"qwen3_coder", true, {"STOP"}, false, {"a <tool_call> STOP"}, {"a <tool_call> ", ""}, "", "STOP"},
  };
  for (const auto& c : cases) {
    Json tools_value = tools();
    FilterPlan plan{c.stops, c.include_stop, &tools_value};
    ContentFilter f(plan, c.parse_tools, c.parser, true);
    std::vector<std::string> shown;
    for (const auto& p : c.pieces) shown.push_back(f.feed(p, false));
    shown.push_back(f.feed("", true));
    std::string label = c.parser;
    for (const auto& p : c.pieces) label += " | " + p;
    EXPECT_EQ(shown, c.shown) << label;
    EXPECT_EQ(f.tail().value_or(""), c.tail) << label;
    EXPECT_EQ(f.stop_hit().value_or(""), c.stop_hit) << label;
  }
  // Without stop watching (a minimum token count) the stop strings pass.
  Json none;
  ContentFilter f(FilterPlan{{"END"}, false, &none}, false, "", false);
  EXPECT_EQ(f.feed("a END b", false) + f.feed("", true), "a END b");
}

TEST(ToolCallValues, QwenTyping) {
  auto props = parse_json(R"({"i":{"type":"integer"},"n":{"type":"number"},"b":{"type":"boolean"},
    "s":{"type":"string"},"o":{"type":"object"},"a":{"type":"array"},"t":{"type":["integer","null"]},
    "u":{"anyOf":[{"type":"integer"},{"type":"null"}]},"e":{"type":"string","enum":["red"]}})");
  struct Case {
    std::string name, raw, json;
  } cases[] = {
      {"i", " 007 ", "7"}, {"i", "1_000", "1000"}, {"i", "-0", "0"}, {"i", "12.0", "\"12.0\""},
      {"i", "0x10", "\"0x10\""}, {"i", std::string(40, '9'), std::string(40, '9')},
      {"n", "3", "3"}, {"n", "3.0", "3.0"}, {"n", "1e3", "1000.0"}, {"n", "2.5", "2.5"},
      {"n", "abc", "\"abc\""}, {"n", "1_000", "\"1_000\""}, {"n", "inf", "\"inf\""},
      {"b", "True", "true"}, {"b", "yes", "false"}, {"b", " true", "true"}, {"b", "true\n", "true"},
      {"s", "42", "\"42\""}, {"undeclared", "42", "\"42\""}, {"s", "NULL", "null"}, {"i", " null ", "null"},
      {"o", "{'a': (1, 2), 'b': None}", R"({"a":[1,2],"b":null})"},
      {"o", "{'a': (1, 2), 'b': None,}", R"("{'a': (1, 2), 'b': None,}")"},
      {"a", "[True, False]", "[true,false]"}, {"t", "5", "5"}, {"u", "5", "5"}, {"u", "null", "null"},
      {"e", " red ", "\" red \""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dump_json(values::qwen_value(c.raw, c.name, props)), c.json) << c.name << ": " << c.raw;
  }
}

TEST(ToolCallValues, GlmAndDsmlTyping) {
  EXPECT_EQ(values::glm_value("42", parse_json(R"(["string","null"])")), Json("42"));
  EXPECT_EQ(dump_json(values::glm_value(" 42 ", nullptr)), "42");
  EXPECT_EQ(values::glm_value("True", nullptr), Json(true));
  EXPECT_EQ(values::glm_value("hello", nullptr), Json("hello"));
  EXPECT_EQ(values::dsml_value("abc", "true"), Json("abc"));
  EXPECT_THROW(values::dsml_value("abc", "True"), std::exception);
}

TEST(ToolCallValues, LiteralErrors) {
  for (const char* bad : {"", "-", "_1", "1_", "1__0", "1_a", "1.0", "0x1"}) {
    try {
      values::integer_literal(bad);
      ADD_FAILURE() << bad;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "not an integer literal");
    }
  }
  auto message = [](const std::string& s) {
    try {
      values::python_literal(s);
    } catch (const std::invalid_argument& e) {
      return std::string(e.what());
    } catch (const std::exception&) {
      return std::string("json");
    }
    return std::string("ok");
  };
  EXPECT_EQ(message("'abc"), "unterminated literal");
  EXPECT_EQ(message("'abc\\"), "unterminated literal");
  EXPECT_EQ(message("[yes]"), "unsupported literal");
  EXPECT_EQ(message("{a: 1}"), "unsupported literal");
  EXPECT_EQ(message(""), "json");
  EXPECT_EQ(message("[1,]"), "json");
}

TEST(ToolCalls, FenceRunsAndOpenerDecisions) {
  EXPECT_EQ(fence_runs("``"), 0U);
  EXPECT_EQ(fence_runs("```"), 1U);
  EXPECT_EQ(fence_runs("``````"), 1U);
  EXPECT_EQ(fence_runs("```a```"), 2U);
  const std::string o = "<tool_call>";
  struct Case {
    std::string rest;
    int result;
  } cases[] = {
      {"", -1}, {" \n<func", -1}, {"<fun>", 0}, {"hello there", 0}, {"<function=", -1},
      {"<function=sea", -1}, {"<function=search>", 1}, {"<function= search >", 1}, {"<function=nope>", 0},
      {"<function=a\nb>", 0}, {"<function=a<b", 0}, {"<function=" + std::string(257, 'a'), 0},
      {"<function=" + std::string(256, 'a'), -1}, {"<function=" + std::string(257, 'a') + ">", 0},
      {"<function=" + std::string(256, 'a') + ">", 0}, {"<function=search" + std::string(250, ' ') + ">", 1},
      {"<function=" + std::string(300, 'a') + "<", 0}, {"<function=" + std::string(300, 'a') + "\n>", 0},
      {"<function=>", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(qwen_call_opens(o + c.rest, 0, tools()), c.result) << c.rest;
}

// Bytes that are not UTF-8 in generated names and values come back as U+FFFD: the calls are
// JSON text, and the parse never throws.
TEST(ToolCalls, TextThatIsNotUtf8IsRepaired) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string parser, text, name, arguments;
  } cases[] = {
      {"qwen3_coder",
       "<tool_call>\n<function=get_weather>\n<parameter=city>\nab\xff" "cd\n</parameter>\n<parameter=\xc3>\n1\n"
       "</parameter>\n</function>\n</tool_call>",
       "get_weather", "{\"city\":\"ab" + fffd + "cd\",\"" + fffd + "\":\"1\"}"},
      {"qwen3_coder",
       "<tool_call>\n<function=store>\n<parameter=data>\n{'k\xe2\x82': ['\xc0\xaf']}\n</parameter>\n</function>\n</tool_call>",
       "store", "{\"data\":\"{'k" + fffd + "': ['" + fffd + fffd + "']}\"}"},
      {"glm47", "<tool_call>search<arg_key>query</arg_key><arg_value>q\xe2\x82</arg_value></tool_call>", "search",
       "{\"query\":\"q" + fffd + "\"}"},
      {"deepseek_v4",
       "<\xEF\xBD\x9C" "DSML\xEF\xBD\x9Cinvoke name=\"search\"><\xEF\xBD\x9C" "DSML\xEF\xBD\x9Cparameter name=\"query\" "
       "string=\"true\">\x80</\xEF\xBD\x9C" "DSML\xEF\xBD\x9Cparameter></\xEF\xBD\x9C" "DSML\xEF\xBD\x9Cinvoke>",
       "search", "{\"query\":\"" + fffd + "\"}"},
  };
  for (const auto& c : cases) {
    ToolCalls got;
    ASSERT_NO_THROW(got = tool_calls(c.text, tools(), c.parser, identifier)) << c.parser;
    ASSERT_EQ(got.calls.size(), 1U) << c.parser;
    EXPECT_EQ(got.calls[0]["function"]["name"], c.name);
    EXPECT_EQ(got.calls[0]["function"]["arguments"], c.arguments) << c.parser;
  }
}

std::string repeat(const std::string& piece, std::size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += piece;
  return out;
}

// Tails of about a megabyte built so that a search from each element for a later closer
// reads the rest of the text: the parse must stay linear (this target's timeout catches a
// quadratic one, which took half a minute per case) and give the results the markup rules
// give.
TEST(ToolCalls, HostileTailsParseInOnePass) {
  constexpr std::size_t kSize = std::size_t{1} << 20;
  const std::string dsml = "<\xEF\xBD\x9C" "DSML\xEF\xBD\x9C";
  // Qwen3-Coder: no "</parameter>" is followed by another element, so each value ends at
  // its first closer and the text after it is skipped.
  {
    const std::string params = repeat("<parameter=city>v</parameter>x", kSize);
    auto got = tool_calls("<tool_call>\n<function=get_weather>\n" + params + "</function>\n</tool_call>", tools(),
                          "qwen3_coder", identifier);
    ASSERT_EQ(got.calls.size(), 1U);
    EXPECT_EQ(got.calls[0]["function"]["arguments"], "{\"city\":\"v\"}");
    EXPECT_FALSE(got.incomplete);
    EXPECT_EQ(got.content, "");
  }
  // Qwen3-Coder: only the last closer is followed by an element, so the first value holds
  // all the others.
  {
    const std::string params = repeat("<parameter=city>v</parameter>x", kSize);
    auto got = tool_calls("<tool_call>\n<function=get_weather>\n" + params +
                              "<parameter=days>5</parameter></function>\n</tool_call>",
                          tools(), "qwen3_coder", identifier);
    ASSERT_EQ(got.calls.size(), 1U);
    const std::string value = params.substr(16) + "<parameter=days>5";
    EXPECT_EQ(got.calls[0]["function"]["arguments"], dump_json(Json{{"city", value}}));
  }
  // Qwen3-Coder: openers whose name region runs on to one far '>'.
  {
    const std::string text = repeat("<tool_call><function=get_weather", kSize) + "x>";
    auto got = tool_calls(text, tools(), "qwen3_coder", identifier);
    EXPECT_TRUE(got.calls.empty());
    EXPECT_TRUE(got.content == text);
  }
  // GLM 4.7: no "</arg_key>" is followed by "<arg_value>".
  {
    const std::string text = "<tool_call>get_weather" + repeat("<arg_key>city</arg_key>x", kSize) + "</tool_call>";
    auto got = tool_calls(text, tools(), "glm47", identifier);
    ASSERT_EQ(got.calls.size(), 1U);
    EXPECT_EQ(got.calls[0]["function"]["arguments"], "{}");
  }
  // DSML: openers whose tag runs on to one far '>', invoke tags without a name.
  for (const std::string& piece : {dsml, dsml + "invoke ", dsml + "invoke name=\""}) {
    const std::string text = repeat(piece, kSize) + ">";
    auto got = tool_calls(text, tools(), "deepseek_v4", identifier);
    EXPECT_TRUE(got.calls.empty());
    EXPECT_TRUE(got.content == text);
  }
}

}  // namespace
}  // namespace vorn::engine::api
