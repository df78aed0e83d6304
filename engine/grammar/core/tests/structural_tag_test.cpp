#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <variant>

#include "engine/grammar/core/compiler.hpp"
#include "engine/grammar/core/flat_grammar.hpp"
#include "engine/grammar/core/matcher.hpp"
#include "engine/grammar/core/structural_tag.hpp"
#include "engine/grammar/core/token_cache.hpp"

namespace vorn::grammar {
namespace {

TokenizerInfo byte_vocab() {
  std::vector<std::string> v{"</s>"};
  for (int c = 1; c < 256; ++c) v.emplace_back(1, static_cast<char>(c));
  return TokenizerInfo(v, VocabType::RAW, -1, std::vector<std::int32_t>{0});
}

const char* const kToolTag = R"({"type":"structural_tag","format":{"type":"triggered_tags",
  "triggers":["<tool_call>\n<function="],
  "tags":[{"type":"tag","begin":"<tool_call>\n<function=get_weather>\n",
           "content":{"type":"json_schema","json_schema":{"type":"object","properties":{"city":{"type":"string"}},"required":["city"]},
                      "style":"json","any_order":false,"max_whitespace_cnt":null,"excludes":[]},
           "end":"\n</function>\n</tool_call>"},
          {"type":"tag","begin":"<tool_call>\n<function=now>\n","content":{"type":"const_string","value":"{}"},
           "end":"\n</function>\n</tool_call>"}],
  "at_least_one":AT_LEAST_ONE,"stop_after_first":STOP_AFTER_FIRST,"excludes":["<think>","</think>"]}})";

std::string tool_tag(bool at_least_one, bool stop_after_first) {
  std::string s = kToolTag;
  s.replace(s.find("AT_LEAST_ONE"), 12, at_least_one ? "true" : "false");
  s.replace(s.find("STOP_AFTER_FIRST"), 16, stop_after_first ? "true" : "false");
  return s;
}

bool accepts(GrammarCompiler& c, const std::string& tag, const std::string& text) {
  GrammarMatcher m(c.CompileStructuralTag(tag));
  return m.AcceptString(text) && m.CanEnd();
}

TEST(StructuralTag, TriggeredTagsFollowTheirFlags) {
  GrammarCompiler c(byte_vocab(), 1, true);
  const std::string call = "<tool_call>\n<function=get_weather>\n{\"city\": \"Paris\"}\n</function>\n</tool_call>";
  const std::string now = "<tool_call>\n<function=now>\n{}\n</function>\n</tool_call>";
  struct Case {
    bool at_least_one, stop_after_first;
    std::string text;
    bool ok;
  } cases[] = {
      {false, false, "Sure. " + call + " and " + now + " done", true},
      {false, false, "plain text only", true},
      {false, false, "a <think> b", false},
      {false, false, "<tool_call>\n<function=get_weather>\n{\"town\": 1}\n</function>\n</tool_call>", false},
      {false, false, "<tool_call>\n<function=other>\n{}", false},
      {false, true, "text " + call, true},
      {false, true, "text " + call + " more", false},
      {true, false, "text " + call, false},
      {true, false, call + " text " + now, true},
      {true, true, now, true},
      {true, true, now + now, false},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(accepts(c, tool_tag(k.at_least_one, k.stop_after_first), k.text), k.ok)
        << k.at_least_one << k.stop_after_first << " " << k.text;
  }
}

TEST(StructuralTag, FormatErrorsAreTagErrors) {
  struct Case {
    const char* format;
    const char* message;
  } cases[] = {
      {R"({"type":"json_schema"})", "JSON schema format must have a json_schema field with a object or boolean value"},
      {R"({"type":"json_schema","json_schema":{},"style":"yaml"})",
       "style must be \"json\", \"qwen_xml\", \"minimax_xml\", \"minimax_m3_xml\", \"deepseek_xml\", \"glm_xml\", \"cohere_xml\", \"kimi_k3_xml\", or \"deepseek_v4_1_xml\""},
      {R"({"type":"json_schema","json_schema":{},"any_order":1})", "any_order must be a boolean"},
      {R"({"type":"json_schema","json_schema":{},"max_whitespace_cnt":2.5})", "max_whitespace_cnt must be an integer or null"},
      {R"({"type":"json_schema","json_schema":{},"max_whitespace_cnt":"2"})", "max_whitespace_cnt must be an integer or null"},
      {R"({"type":"json_schema","json_schema":{},"excludes":["a",""]})", "JSONSchema format's excludes must be an array of non-empty strings"},
      {R"({"type":"any_text","max_chars":5})", "max_chars limits are not supported"},
      {R"({"type":"triggered_tags","triggers":["<a"],"tags":[{"begin":"<b>","content":{"type":"any_text"},"end":"</b>"}]})",
       "the tag <b> does not begin with any trigger"},
  };
  for (const auto& k : cases) {
    auto g = Grammar::FromStructuralTag(std::string(R"({"type":"structural_tag","format":)") + k.format + "}");
    ASSERT_TRUE(std::holds_alternative<InvalidStructuralTagError>(g)) << k.format;
    EXPECT_STREQ(std::get<InvalidStructuralTagError>(g).what(), k.message);
  }
  GrammarCompiler c(byte_vocab(), 1, false);
  EXPECT_THROW(c.CompileStructuralTag("{\"format\":"), InvalidStructuralTagError);
}

TEST(StructuralTag, ParsedSchemaFormatsAreNormalised) {
  auto f = ParseJSONSchemaFormat(Json::parse(R"({"json_schema":true,"style":5,"excludes":["b","a","b"],"max_whitespace_cnt":null})"));
  const auto& jf = std::get<JSONSchemaFormat>(f);
  EXPECT_EQ(jf.style, "json");
  EXPECT_EQ(jf.excludes, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(jf.max_whitespace_cnt.has_value());
  auto q = ParseJSONSchemaFormat(Json::parse(R"({"json_schema":{},"style":"glm_xml"})"), "qwen_xml");
  EXPECT_EQ(std::get<JSONSchemaFormat>(q).style, "qwen_xml");
}

TEST(StructuralTag, OtherStylesUseTheirRegisteredConverter) {
  const std::string tag = R"({"type":"structural_tag","format":{"type":"qwen_xml_parameter","json_schema":{"type":"object"}}})";
  GrammarCompiler c(byte_vocab(), 1, false);
  RegisterJSONSchemaStyle(JSONFormat::GlmXml, nullptr);
  EXPECT_THROW(c.CompileStructuralTag(R"({"format":{"json_schema":{},"style":"glm_xml"}})"), CheckError);
  RegisterJSONSchemaStyle(JSONFormat::QwenXml, [](const std::string&, const JSONSchemaSettings& s, JSONFormat style) {
    EXPECT_EQ(style, JSONFormat::QwenXml);
    EXPECT_TRUE(s.any_whitespace);
    EXPECT_TRUE(s.strict_mode);
    return Grammar::FromEBNF(R"(root ::= "<parameter=" [a-z]+ ">" [^<]* "</parameter>")");
  });
  EXPECT_TRUE(accepts(c, tag, "<parameter=city>Paris</parameter>"));
}

// A tool list of `count` tools, each with one string parameter of a bound of its own.
std::string bounded_tool_list(int count) {
  std::string tags;
  for (int i = 0; i < count; ++i) {
    tags += std::string(i == 0 ? "" : ",") + R"({"begin":"<tool_call>\n<function=t)" + std::to_string(i) +
            R"(>\n","content":{"type":"json_schema","json_schema":{"type":"object","properties":{"s":{"type":"string","maxLength":)" +
            std::to_string(10 + i) + R"(}},"required":["s"]}},"end":"\n</function>\n</tool_call>"})";
  }
  return R"({"type":"structural_tag","format":{"type":"triggered_tags","triggers":["<tool_call>\n<function="],"tags":[)" + tags +
         "]}}";
}

bool shares(const AlikeClasses& a) {
  return std::any_of(a.of.begin(), a.of.end(), [](std::int32_t c) { return c >= 0; });
}

// A tool list of bounded strings has positions to share, found by a pass that reads the
// grammar's rules again while their classes change. Given too few positions to read, it
// stops and shares nothing: positions never share by classes the pass left half-made.
TEST(StructuralTag, AlikePositionsShareAllOrNone) {
  auto info = byte_vocab();
  GrammarCompiler compiler(info, 1, false);
  auto compiled = compiler.CompileStructuralTag(bounded_tool_list(40));
  const auto& flat = compiled.flat();
  const auto follow = follow_bytes(flat);
  const auto positions = flat.seq.size();
  // Unbounded: the copies of the bounded string share.
  auto full = alike_positions(flat, follow, std::size_t{1} << 40);
  ASSERT_TRUE(shares(full));
  ASSERT_EQ(full.of.size(), positions);
  EXPECT_GE(full.read, 2 * positions);  // a first round over every rule, then the last pass
  // Every allowance short of that and beyond: all the classes, or none.
  bool skipped = false;
  for (std::size_t allowed = 0; allowed <= full.read + 30 * positions; allowed += positions / 7 + 1) {
    auto a = alike_positions(flat, follow, allowed);
    ASSERT_LE(a.read, allowed) << allowed;
    ASSERT_EQ(a.of.size(), positions);
    if (shares(a)) {
      EXPECT_EQ(a.of, full.of) << allowed;
    } else {
      EXPECT_LT(allowed, full.read) << allowed;
      skipped = true;
    }
  }
  EXPECT_TRUE(skipped);
  EXPECT_TRUE(shares(alike_positions(flat, follow, full.read)));
}

// The rounds of a long tool list settle after a few, each reading only the rules whose
// callees changed class: the list shares reading its positions a few times, not once per
// round (the XML tests hold a list of thousands of tools that shared nothing before).
TEST(StructuralTag, LongToolListsSharePositions) {
  // The grammar as the compiler flattens it (a whole compile builds mask entries too).
  auto grammar = Grammar::FromStructuralTag(bounded_tool_list(1000));
  ASSERT_TRUE(std::holds_alternative<Grammar>(grammar));
  const auto flat = flatten(std::get<Grammar>(grammar));
  const auto positions = flat.seq.size();
  auto alike = alike_positions(flat, follow_bytes(flat));
  ASSERT_TRUE(shares(alike));
  EXPECT_LE(alike.read, 5 * positions);
  // The characters of the tools' strings share a few classes, whatever their bounds.
  std::set<std::int32_t> classes;
  std::size_t bounded = 0;
  for (std::size_t p = 0; p < positions; ++p) {
    const auto& el = flat.seq[p];
    if ((el.kind != ElemKind::ClassRepeat && el.kind != ElemKind::Repeat) || el.max < 10) continue;
    ++bounded;
    classes.insert(alike.of[p]);
  }
  EXPECT_GE(bounded, 1000u);
  EXPECT_LE(classes.size(), 4u);
  EXPECT_EQ(classes.count(-1), 0u);
}

}  // namespace
}  // namespace vorn::grammar
