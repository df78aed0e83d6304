// The XML tool-calling styles as accept/reject tables: each schema is converted through the
// library's style dispatch and each text is run through a matcher over a byte vocabulary.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "engine/grammar/core/compiler.hpp"
#include "engine/grammar/core/flat_grammar.hpp"
#include "engine/grammar/core/matcher.hpp"
#include "engine/grammar/core/structural_tag.hpp"
#include "engine/grammar/core/token_cache.hpp"
#include "engine/grammar/xml/minimax_m3.hpp"
#include "engine/grammar/xml/xml_converter.hpp"

namespace vorn::grammar {
namespace {

// U+FF5C, the bar of the DeepSeek markup.
const std::string kBar = "\xEF\xBD\x9C";

TokenizerInfo byte_vocab() {
  std::vector<std::string> v{"</s>"};
  for (int c = 1; c < 256; ++c) v.emplace_back(1, static_cast<char>(c));
  return TokenizerInfo(v, VocabType::RAW, -1, std::vector<std::int32_t>{0});
}

GrammarCompiler& compiler() {
  static GrammarCompiler c(byte_vocab(), 1, false);
  return c;
}

Grammar convert(const std::string& schema, JSONFormat style, std::vector<std::string> excludes = {},
                bool any_order = false) {
  register_xml_styles();
  return JSONSchemaToGrammar(schema, true, std::nullopt, std::nullopt, true, std::nullopt, any_order, style,
                             excludes);
}

bool accepts(const Grammar& g, const std::string& text) {
  GrammarMatcher m(compiler().CompileGrammar(g));
  return m.AcceptString(text) && m.CanEnd();
}

struct Case {
  std::string schema;
  JSONFormat style;
  std::string text;
  bool ok;
};

void run(const std::vector<Case>& cases, const std::vector<std::string>& excludes = {}) {
  for (const auto& c : cases) {
    auto g = convert(c.schema, c.style, excludes);
    EXPECT_EQ(accepts(g, c.text), c.ok) << c.schema << " style " << static_cast<int>(c.style) << "\n"
                                         << c.text << "\n"
                                         << g.ToString();
  }
}

const char* const kCity = R"({"type":"object","properties":{"city":{"type":"string"}},"required":["city"]})";
const char* const kDays = R"({"type":"object","properties":{"days":{"type":"integer"}},"required":["days"]})";

TEST(XmlConverter, QwenParametersTakeRawStringsAndJsonValues) {
  const auto q = JSONFormat::QwenXml;
  const std::string obj = R"({"type":"object","properties":{"p":{"type":"object","properties":{"s":{"type":"string"}},"required":["s"]}},"required":["p"]})";
  run({
      {kCity, q, "<parameter=city>Paris</parameter>", true},
      {kCity, q, "<parameter=city>line one\nline <two> & more</parameter>", true},
      {kCity, q, "<parameter=city>a</parameter>b</parameter>", false},
      {kCity, q, "", false},
      {kCity, q, "<parameter=town>Paris</parameter>", false},
      {kDays, q, "<parameter=days> 3\n</parameter>", true},
      {kDays, q, "<parameter=days>3</parameter>", true},
      {kDays, q, "<parameter=days>three</parameter>", false},
      {kDays, q, "<parameter=days>3.5</parameter>", false},
      {obj, q, "<parameter=p>{\"s\": \"x\"}</parameter>", true},
      {obj, q, "<parameter=p>{\"s\": x}</parameter>", false},
      // The root {} takes any parameters with names of the variable-name form.
      {"{}", q, "<parameter=a_1>x</parameter>\n<parameter=b>[1, 2]</parameter>", true},
      {"{}", q, "<parameter=1a>x</parameter>", false},
      {"{}", q, "", true},
      // Two declared members come in order, separated by whitespace.
      {R"({"type":"object","properties":{"a":{"type":"string"},"b":{"type":"boolean"}},"required":["a","b"]})", q,
       "<parameter=a>x</parameter>\n<parameter=b>true</parameter>", true},
      {R"({"type":"object","properties":{"a":{"type":"string"},"b":{"type":"boolean"}},"required":["a","b"]})", q,
       "<parameter=b>true</parameter><parameter=a>x</parameter>", false},
  });
}

// The call parser strips one line feed on each side of a value and keeps the rest: string
// values that are not raw text are written exactly so, never with free whitespace.
TEST(XmlConverter, QwenNonRawStringsStandBetweenLineFeeds) {
  const auto q = JSONFormat::QwenXml;
  const std::string color = R"({"type":"object","properties":{"c":{"type":"string","enum":["red","blue"]}},"required":["c"]})";
  const std::string code = R"({"type":"object","properties":{"c":{"type":"string","pattern":"[a-z]{2}"}},"required":["c"]})";
  const std::string len = R"({"type":"object","properties":{"c":{"type":"string","maxLength":3}},"required":["c"]})";
  const std::string described = R"({"type":"object","properties":{"c":{"type":"string","description":"any"}},"required":["c"]})";
  run({
      {color, q, "<parameter=c>\nred\n</parameter>", true},
      {color, q, "<parameter=c> red </parameter>", false},
      {color, q, "<parameter=c>red</parameter>", false},
      {code, q, "<parameter=c>\nab\n</parameter>", true},
      {code, q, "<parameter=c>ab</parameter>", false},
      {len, q, "<parameter=c>\nabc\n</parameter>", true},
      {len, q, "<parameter=c>\nabcd\n</parameter>", false},
      // A described string is still raw text.
      {described, q, "<parameter=c>free text</parameter>", true},
  });
}

TEST(XmlConverter, OtherStylesWriteTheirOwnElements) {
  const std::string ds = "<" + kBar + "DSML" + kBar + "parameter name=\"";
  const std::string ds_end = "</" + kBar + "DSML" + kBar + "parameter>";
  const std::string ds8 = "<" + kBar + "DSML" + kBar + " parameter name=\"";
  const std::string ds8_end = "</" + kBar + "DSML" + kBar + " parameter>";
  const std::string two = R"({"type":"object","properties":{"e":{"enum":["x",1]}},"required":["e"]})";
  const std::string either = R"({"type":"object","properties":{"e":{"anyOf":[{"type":"string"},{"type":"integer"}]}},"required":["e"]})";
  const std::string quoted = R"({"type":"object","properties":{"a\"b":{"type":"integer"}},"required":["a\"b"]})";
  run({
      {kCity, JSONFormat::MiniMaxXml, "<parameter name=\"city\">Paris</parameter>", true},
      {kCity, JSONFormat::GlmXml, "<arg_key>city</arg_key>\n<arg_value>Paris</arg_value>", true},
      {kCity, JSONFormat::GlmXml, "<arg_key>city</arg_key><arg_value>Paris</arg_value>", true},
      {kDays, JSONFormat::GlmXml, "<arg_key>days</arg_key> <arg_value> 3 </arg_value>", true},
      {kCity, JSONFormat::DeepSeekXml, ds + "city\" string=\"true\">Paris" + ds_end, true},
      {kCity, JSONFormat::DeepSeekXml, ds + "city\" string=\"false\">Paris" + ds_end, false},
      {kDays, JSONFormat::DeepSeekXml, ds + "days\" string=\"false\"> 3 " + ds_end, true},
      {kDays, JSONFormat::DeepSeekXml, ds + "days\" string=\"true\">3" + ds_end, false},
      {kDays, JSONFormat::DeepSeekV41Xml, ds8 + "days\" string=\"false\">3" + ds8_end, true},
      {kDays, JSONFormat::DeepSeekV41Xml, ds + "days\" string=\"false\">3" + ds_end, false},
      {two, JSONFormat::DeepSeekXml, ds + "e\" string=\"true\">x" + ds_end, true},
      {two, JSONFormat::DeepSeekXml, ds + "e\" string=\"false\">1" + ds_end, true},
      {two, JSONFormat::DeepSeekXml, ds + "e\" string=\"true\">1" + ds_end, false},
      {either, JSONFormat::DeepSeekXml, ds + "e\" string=\"true\">hello" + ds_end, true},
      {either, JSONFormat::DeepSeekXml, ds + "e\" string=\"false\">12" + ds_end, true},
      {R"({"type":"object","properties":{"e":{}},"required":["e"]})", JSONFormat::DeepSeekXml,
       ds + "e\" string=\"false\">[1]" + ds_end, true},
      {R"({"type":"object","properties":{"e":{}},"required":["e"]})", JSONFormat::DeepSeekXml,
       ds + "e\" string=\"true\">text" + ds_end, true},
      {quoted, JSONFormat::KimiK3Xml, "<|open|>argument key=\"a&quot;b\" type=\"number\"<|sep|>5<|close|>argument<|sep|>", true},
      {quoted, JSONFormat::KimiK3Xml, "<|open|>argument key=\"a\"b\" type=\"number\"<|sep|>5<|close|>argument<|sep|>", false},
      {quoted, JSONFormat::KimiK3Xml, "<|open|>argument key=\"a&quot;b\" type=\"integer\"<|sep|>5<|close|>argument<|sep|>", false},
  });
}

// A string value with length bounds or a pattern never holds its element's closing text:
// the call parsers end the value there and read what follows as other arguments. Bounded
// text may hold any other text ('<' included); a pattern's classes lose the closing text's
// first character.
TEST(XmlConverter, BoundedAndPatternValuesNeverHoldTheirClosingText) {
  const std::string bounded =
      R"({"type":"object","properties":{"s":{"type":"string","maxLength":40},"n":{"type":"integer"}},"required":["s"]})";
  const std::string pattern =
      R"({"type":"object","properties":{"s":{"type":"string","pattern":"^.*$"},"n":{"type":"integer"}},"required":["s"]})";
  const std::string ds = "<" + kBar + "DSML" + kBar;
  const std::string ds_end = "</" + kBar + "DSML" + kBar;
  struct Style {
    JSONFormat style;
    std::string open, close;
  } styles[] = {
      {JSONFormat::QwenXml, "<parameter=s>\n", "\n</parameter>"},
      {JSONFormat::MiniMaxXml, "<parameter name=\"s\">", "</parameter>"},
      {JSONFormat::DeepSeekXml, ds + "parameter name=\"s\" string=\"true\">", ds_end + "parameter>"},
      {JSONFormat::GlmXml, "<arg_key>s</arg_key><arg_value>", "</arg_value>"},
      {JSONFormat::CohereXml, "<cofl:value name=\"s\" type=\"raw\">", "</cofl:value>"},
      {JSONFormat::KimiK3Xml, "<|open|>argument key=\"s\" type=\"string\"<|sep|>", "<|close|>argument<|sep|>"},
      {JSONFormat::DeepSeekV41Xml, ds + " parameter name=\"s\" string=\"true\">", ds_end + " parameter>"},
  };
  for (const auto& st : styles) {
    // The closing text without the Qwen style's line feed, as it would stand in a value.
    const std::string closer = st.close.substr(st.close[0] == '\n' ? 1 : 0);
    for (const auto& schema : {bounded, pattern}) {
      GrammarMatcher m(compiler().CompileGrammar(convert(schema, st.style)));
      EXPECT_FALSE(m.AcceptString(st.open + "a" + closer + "x")) << schema << " style " << static_cast<int>(st.style);
      m.Reset();
      EXPECT_TRUE(m.AcceptString(st.open + "ab" + st.close) && m.CanEnd()) << schema << " style " << static_cast<int>(st.style);
      m.Reset();
      const bool less_than = m.AcceptString(st.open + "a<b" + st.close) && m.CanEnd();
      EXPECT_EQ(less_than, schema == bounded) << schema << " style " << static_cast<int>(st.style);
    }
  }
  // Bounds still count characters beside the excluded closing text.
  const std::string two = R"({"type":"object","properties":{"s":{"type":"string","minLength":2,"maxLength":3}},"required":["s"]})";
  run({
      {two, JSONFormat::GlmXml, "<arg_key>s</arg_key><arg_value>a</arg_value>", false},
      {two, JSONFormat::GlmXml, "<arg_key>s</arg_key><arg_value>ab</arg_value>", true},
      {two, JSONFormat::GlmXml, "<arg_key>s</arg_key><arg_value>a\xC3\xA9<</arg_value>", true},
      {two, JSONFormat::GlmXml, "<arg_key>s</arg_key><arg_value>abcd</arg_value>", false},
  });
  // With excluded strings the bounds now hold too.
  run({{two, JSONFormat::GlmXml, "<arg_key>s</arg_key><arg_value>abcd</arg_value>", false},
       {two, JSONFormat::GlmXml, "<arg_key>s</arg_key><arg_value>a<think></arg_value>", false},
       {two, JSONFormat::GlmXml, "<arg_key>s</arg_key><arg_value>abc</arg_value>", true}},
      {"<think>"});
}

// A raw value's pattern takes the classes a schema validator gives it (what ECMA-262 and
// Python's re both take), as a JSON string's pattern does: no U+00A0 in \S, no "\r" in ".".
TEST(XmlConverter, RawPatternValuesTakeSchemaClasses) {
  const std::string words =
      R"({"type":"object","properties":{"s":{"type":"string","pattern":"^\\S+$"}},"required":["s"]})";
  const std::string line =
      R"({"type":"object","properties":{"s":{"type":"string","pattern":"^.+$"}},"required":["s"]})";
  const auto m = JSONFormat::MiniMaxXml;
  run({
      {words, m, "<parameter name=\"s\">a\xC3\xA9" "b</parameter>", true},
      {words, m, "<parameter name=\"s\">a\xC2\xA0" "b</parameter>", false},
      {line, m, "<parameter name=\"s\">a\xC2\xA0" "b</parameter>", true},
      {line, m, "<parameter name=\"s\">a\rb</parameter>", false},
      {line, m, "<parameter name=\"s\">a\xE2\x80\xA8" "b</parameter>", false},
  });
}

// A raw value of a pattern of several unbounded parts (an address) with a maximum: the
// count of its characters beside the pattern's states holds in every style, and the value
// still never holds its closing text.
TEST(XmlConverter, AddressValuesWithAMaximumHoldItInEveryStyle) {
  const std::string schema =
      R"({"type":"object","properties":{"s":{"type":"string","format":"email","maxLength":40}},"required":["s"]})";
  const std::string ds = "<" + kBar + "DSML" + kBar;
  const std::string ds_end = "</" + kBar + "DSML" + kBar;
  const std::pair<JSONFormat, std::pair<std::string, std::string>> styles[] = {
      {JSONFormat::QwenXml, {"<parameter=s>\n", "\n</parameter>"}},
      {JSONFormat::MiniMaxXml, {"<parameter name=\"s\">", "</parameter>"}},
      {JSONFormat::DeepSeekXml, {ds + "parameter name=\"s\" string=\"true\">", ds_end + "parameter>"}},
      {JSONFormat::GlmXml, {"<arg_key>s</arg_key><arg_value>", "</arg_value>"}},
      {JSONFormat::KimiK3Xml, {"<|open|>argument key=\"s\" type=\"string\"<|sep|>", "<|close|>argument<|sep|>"}},
  };
  // 40 characters: a local part of 15, "@", labels of 20 and 3.
  const std::string at_max = std::string(15, 'l') + "@" + std::string(20, 'd') + ".com";
  std::vector<Case> cases;
  for (const auto& [style, wrap] : styles) {
    cases.push_back({schema, style, wrap.first + at_max + wrap.second, true});
    cases.push_back({schema, style, wrap.first + "m" + at_max + wrap.second, false});
    cases.push_back({schema, style, wrap.first + "a@b.c" + wrap.second, true});
    cases.push_back({schema, style, wrap.first + "a@b.c" + wrap.second.substr(wrap.second[0] == '\n' ? 1 : 0) + "x@y.z" +
                                        wrap.second, false});
  }
  run(cases);
}

// A bounded raw value past the first bytes of its closer: every character count in those
// states finds its mask without a walk of the vocabulary (compilation walked each state
// once), and the masks agree with the parser token by token.
TEST(XmlConverter, BoundedValuesInsideTheirClosersCountWithoutWalks) {
  std::vector<std::string> v{"</s>"};
  for (int c = 1; c < 256; ++c) v.emplace_back(1, static_cast<char>(c));
  for (const char* t : {"</", "</p", "</par", "ameter>", "eter>", "ab", "abc", "abcdef", "a</", "x</parameter>",
                        "\xC3\xA9", "\xC3\xA9\xC3\xA9", "<a", "<<", "a\xC3", "\xA9z", "ab</", "abcdefghijk",
                        "r>", "</parameter>", "</parameter></invoke>"}) {
    v.emplace_back(t);
  }
  GrammarCompiler multi(TokenizerInfo(v, VocabType::RAW, -1, std::vector<std::int32_t>{0}), 1, false);
  const std::string schema =
      R"({"type":"object","properties":{"s":{"type":"string","minLength":3,"maxLength":9}},"required":["s"]})";
  auto compiled = multi.CompileGrammar(convert(schema, JSONFormat::MiniMaxXml));
  const auto& cache = compiled.token_cache();
  const auto passes = cache.vocabulary_passes();
  const std::string open = "<parameter name=\"s\">";
  // Characters and bytes of the closer in turn: the later states of the value's automaton
  // at many counts, up to the maximum.
  const std::vector<std::string> pieces{"<", "/", "a", "<", "/", "p", "\xC3\xA9", "<", "/"};
  GrammarMatcher m(compiled);
  ASSERT_TRUE(m.AcceptString(open));
  std::vector<std::uint32_t> words((m.GetVocabSize() + 31) / 32);
  std::string held = open;
  auto agrees_with_parser = [&] {
    m.FillNextTokenBitmask(words.data(), words.size());
    for (std::int32_t id = 1; id < m.GetVocabSize(); ++id) {
      GrammarMatcher probe(compiled);
      const bool takes = probe.AcceptString(held) && probe.AcceptToken(id);
      EXPECT_EQ((words[static_cast<std::size_t>(id) >> 5] >> (id & 31)) & 1u, takes ? 1u : 0u)
          << "after '" << held << "' token '" << v[static_cast<std::size_t>(id)] << "'";
    }
  };
  for (const auto& piece : pieces) {
    agrees_with_parser();
    ASSERT_TRUE(m.AcceptString(piece)) << held << piece;
    held += piece;
  }
  agrees_with_parser();
  EXPECT_EQ(cache.vocabulary_passes(), passes);
}

// Pattern properties and property names reach the MiniMax M3 converter, which refuses them
// with its own message before the library's refusal.
TEST(MiniMaxM3Converter, PatternPropertiesAndPropertyNamesAreRefused) {
  for (const char* schema :
       {R"({"type":"object","properties":{"a":{"type":"string"}},"patternProperties":{"^x":{"type":"string"}}})",
        R"({"type":"object","properties":{"a":{"type":"string"}},"propertyNames":{"maxLength":3}})"}) {
    std::string message;
    try {
      convert(schema, JSONFormat::MiniMaxM3Xml);
    } catch (const std::exception& e) {
      message = e.what();
    }
    EXPECT_EQ(message,
              "minimax_m3_xml requires fixed object property names; additionalProperties, unevaluatedProperties, "
              "patternProperties, and propertyNames are not supported")
        << schema;
  }
}

TEST(XmlConverter, ExcludedStringsBarNamesAndRawText) {
  const auto q = JSONFormat::QwenXml;
  const std::string schema =
      R"({"type":"object","properties":{"a<think>":{"type":"string"},"b":{"type":"string"}}})";
  run({
          {schema, q, "<parameter=b>fine</parameter>", true},
          {schema, q, "<parameter=b>no <think> here</parameter>", false},
          {schema, q, "<parameter=a<think>>x</parameter>", false},
      },
      {"<think>"});
  EXPECT_THROW(convert(kCity, q, {" x"}), CheckError);
  try {
    convert(kCity, q, {"x\n"});
  } catch (const CheckError& e) {
    EXPECT_STREQ(e.what(), "XML JSONSchemaFormat.excludes must not start or end with formatting whitespace");
  }
}

TEST(XmlConverter, ExcludedStringsBarFreeParameterNames) {
  // Parameters of free names (the schema {} at the root) never spell an excluded string
  // made of name characters, wherever it stands and however the words overlap; an excluded
  // string with other characters cannot occur in a name at all.
  const auto q = JSONFormat::QwenXml;
  auto param = [](const std::string& name) { return "<parameter=" + name + ">x</parameter>"; };
  const std::vector<std::string> excludes{"TODO", "abab", "<think>"};
  struct Named {
    std::string name;
    bool ok;
  } names[] = {
      {"TODO", false}, {"myTODOlist", false}, {"x_TODO", false}, {"TOD", true},  {"TODx", true},
      {"ODOT", true},  {"abab", false},       {"aabab", false}, {"ababa", false}, {"aba", true},
      {"abba", true},  {"_a1", true},          {"1a", false},    {"a", true},     {"To_Do", true},
  };
  for (const auto& n : names) {
    EXPECT_EQ(accepts(convert("{}", q, excludes), param(n.name)), n.ok) << n.name;
  }
  EXPECT_TRUE(accepts(convert("{}", q, excludes), param("TOD") + param("O")));  // names apart
  EXPECT_TRUE(accepts(convert("{}", q), param("myTODOlist")));
}

TEST(XmlConverter, ReferencesToThemselvesEnd) {
  const std::string self = R"({"type":"object","properties":{"n":{"$ref":"#/$defs/node"}},"required":["n"],
    "$defs":{"node":{"anyOf":[{"type":"integer"},{"type":"array","items":{"$ref":"#/$defs/node"}}]}}})";
  const std::string ds = "<" + kBar + "DSML" + kBar + "parameter name=\"";
  const std::string ds_end = "</" + kBar + "DSML" + kBar + "parameter>";
  run({
      {self, JSONFormat::QwenXml, "<parameter=n>[1, [2, []]]</parameter>", true},
      {self, JSONFormat::DeepSeekXml, ds + "n\" string=\"false\">[1,[2]]" + ds_end, true},
      {self, JSONFormat::DeepSeekXml, ds + "n\" string=\"true\">[1]" + ds_end, false},
  });
}

// The structural tag's JSON-schema formats reach the XML converters through the style words.
TEST(XmlDispatch, StyleWordsSelectTheConverters) {
  register_xml_styles();
  auto tag_accepts = [](const std::string& format, const std::string& text) {
    auto parsed = GrammarFromStructuralTag(R"({"type":"structural_tag","format":)" + format + "}");
    if (std::holds_alternative<InvalidStructuralTagError>(parsed)) return false;
    return accepts(std::get<Grammar>(parsed), text);
  };
  // A qwen_xml_parameter format is the Qwen style whatever its own "style" says.
  const std::string qwen = R"({"type":"qwen_xml_parameter","style":"glm_xml","json_schema":)" + std::string(kCity) + "}";
  EXPECT_TRUE(tag_accepts(qwen, "<parameter=city>Rome</parameter>"));
  EXPECT_FALSE(tag_accepts(qwen, "<arg_key>city</arg_key><arg_value>Rome</arg_value>"));
  const std::string glm = R"({"type":"json_schema","style":"glm_xml","json_schema":)" + std::string(kCity) + "}";
  EXPECT_TRUE(tag_accepts(glm, "<arg_key>city</arg_key><arg_value>Rome</arg_value>"));
  // The schema true gives any value, in every style but MiniMax M3, which has no free-form values.
  for (const auto& [word, style] : kNameToFormat()) {
    if (style != JSONFormat::MiniMaxM3Xml) {
      EXPECT_NO_THROW(convert("true", style)) << word;
    }
  }
  EXPECT_TRUE(accepts(convert("true", JSONFormat::QwenXml), "<parameter=a>x</parameter>"));
  EXPECT_TRUE(accepts(convert("true", JSONFormat::Json), "[1, {\"a\": null}]"));
}

TEST(XmlDispatch, LongToolListsKeepOnlyWhatEachToolNeeds) {
  // A tool list in the Qwen style: tools with their own parameters, then as many again
  // with one shared schema. Each tool brings its own small rules only: no copy of the
  // free-form value rules its object does not use, one free-text table for all string
  // values, one conversion per distinct schema.
  register_xml_styles();
  auto tag_of = [](int distinct, int same) {
    std::string tags;
    auto add = [&](const std::string& name, const std::string& schema) {
      if (!tags.empty()) tags += ",";
      tags += R"({"type":"tag","begin":"<tool_call>\n<function=)" + name + R"(>\n","content":{"type":"json_schema",)"
              R"("style":"qwen_xml","json_schema":)" + schema + R"(},"end":"\n</function>\n</tool_call>"})";
    };
    for (int i = 0; i < distinct; ++i) {
      add("f" + std::to_string(i), R"({"type":"object","properties":{"p)" + std::to_string(i) +
                                       R"(":{"type":"string"}},"required":["p)" + std::to_string(i) + R"("]})");
    }
    for (int i = 0; i < same; ++i) add("g" + std::to_string(i), kCity);
    return R"({"type":"structural_tag","format":{"type":"triggered_tags","triggers":["<tool_call>\n<function="],"tags":[)" +
           tags + R"(],"at_least_one":false,"stop_after_first":false,"excludes":["<think>"]}})";
  };
  auto grammar_of = [](const std::string& tag) {
    auto parsed = GrammarFromStructuralTag(tag);
    EXPECT_TRUE(std::holds_alternative<Grammar>(parsed));
    return std::get<Grammar>(parsed);
  };
  auto exprs = [&](int distinct, int same) {
    return static_cast<double>(grammar_of(tag_of(distinct, same)).data().exprs.size());
  };
  // A schema converted alone carries every free-form value rule.
  auto alone = static_cast<double>(convert(kCity, JSONFormat::QwenXml).data().exprs.size());
  auto own = exprs(1, 1) - exprs(0, 1);  // what one distinct tool adds
  EXPECT_LT(own, alone / 3) << own << " of " << alone;
  EXPECT_LT((exprs(400, 0) - exprs(1, 0)) / 399, alone / 3);
  // A repeated schema is converted once: a further tool adds its tag and a call.
  EXPECT_LT((exprs(0, 400) - exprs(0, 1)) / 399, 8);
  // The tag's free text and the string values: the same tables however many tools.
  auto many = flatten(grammar_of(tag_of(400, 400)));
  EXPECT_EQ(many.dispatches.size(), flatten(grammar_of(tag_of(1, 1))).dispatches.size());
  // And the grammar still takes a call of each kind and refuses unknown ones.
  GrammarMatcher m(compiler().CompileStructuralTag(tag_of(400, 400)));
  EXPECT_TRUE(m.AcceptString("x <tool_call>\n<function=f399>\n<parameter=p399>\nv\n</parameter>\n</function>\n</tool_call>"
                             "<tool_call>\n<function=g7>\n<parameter=city>\nRome\n</parameter>\n</function>\n</tool_call>"));
  EXPECT_TRUE(m.CanEnd());
  GrammarMatcher bad(compiler().CompileStructuralTag(tag_of(400, 400)));
  EXPECT_FALSE(bad.AcceptString("<tool_call>\n<function=f3>\n<parameter=p4>"));
}

std::string refusal(const std::string& schema, JSONFormat style, std::vector<std::string> excludes = {}) {
  try {
    convert(schema, style, std::move(excludes));
  } catch (const FatalError& e) {
    return e.what();
  }
  return "";
}

TEST(CohereConverter, ElementsCarryTheirTypes) {
  const auto c = JSONFormat::CohereXml;
  const std::string trip = R"({"type":"object","properties":{"city":{"type":"string"},"days":{"type":"integer"},
    "tags":{"type":"array","items":{"type":"string"}}},"required":["city","days","tags"]})";
  const std::string quoted = R"({"type":"object","properties":{"a\"b&c":{"type":"integer"}},"required":["a\"b&c"]})";
  const std::string mixed = R"({"type":"object","properties":{"e":{"enum":["x",2]}},"required":["e"]})";
  const std::string strings = R"({"type":"object","properties":{"e":{"enum":["x","y"]}},"required":["e"]})";
  const std::string either = R"({"type":"object","properties":{"e":{"oneOf":[{"type":"string"},{"type":"integer"}]}},"required":["e"]})";
  const std::string nested = R"({"type":"object","properties":{"o":{"type":"object","properties":{"k":{"type":"boolean"}},"required":["k"]}},"required":["o"]})";
  const std::string two = R"({"type":"object","properties":{"l":{"type":"array","items":{"type":"string"},"minItems":2}},"required":["l"]})";
  const std::string open = R"({"type":"object","properties":{"a":{"type":"integer"},"ab":{"type":"integer"}},"additionalProperties":{"type":"integer"}})";
  const std::string dated = R"({"type":"object","properties":{"d":{"type":"string","format":"phone"}},"required":["d"]})";
  const std::string tuple = R"({"type":"object","properties":{"t":{"type":"array","prefixItems":[{"type":"integer"},{"type":"integer"},{"type":"integer"}],"maxItems":2}},"required":["t"]})";
  auto el = [](const std::string& name, const std::string& type, const std::string& content) {
    return "<cofl:value name=\"" + name + "\" type=\"" + type + "\">" + content + "</cofl:value>";
  };
  auto item = [](const std::string& type, const std::string& content) {
    return "<cofl:value type=\"" + type + "\">" + content + "</cofl:value>";
  };
  run({
      {trip, c, el("city", "raw", "Paris") + "\n" + el("days", "json", " 3 ") + " " + el("tags", "list", "\n" + item("raw", "a") + item("raw", "b") + "\n"), true},
      {trip, c, el("city", "raw", "Paris") + el("days", "raw", "3") + el("tags", "list", ""), false},
      {trip, c, el("city", "raw", "Paris") + el("days", "json", "3") + el("tags", "list", item("raw", "a") + " " + item("raw", "b")), false},
      {quoted, c, el("a&quot;b&amp;c", "json", "1"), true},
      {quoted, c, el("a\"b&c", "json", "1"), false},
      {mixed, c, el("e", "raw", " x "), true},
      {mixed, c, el("e", "json", "2"), true},
      {mixed, c, el("e", "raw", "2"), false},
      {strings, c, el("e", "raw", "y"), true},
      {strings, c, el("e", "json", "y"), false},
      {either, c, el("e", "raw", "hi there"), true},
      {either, c, el("e", "json", "42"), true},
      {nested, c, el("o", "dict", el("k", "json", "true")), true},
      {nested, c, el("o", "json", "{\"k\": true}"), false},
      {two, c, el("l", "list", item("raw", "a") + item("raw", "b") + item("raw", "c")), true},
      {two, c, el("l", "list", item("raw", "a")), false},
      {open, c, el("b", "json", "1") + el("abc", "json", "2") + el("a&amp;b", "json", "3"), true},
      {open, c, el("a", "json", "1") + el("ab", "json", "2") + el("b", "json", "3"), true},
      {open, c, el("a", "json", "1") + el("a", "json", "2"), false},
      {open, c, el("", "json", "1"), false},
      {dated, c, el("d", "raw", "\"example.org\""), true},
      {dated, c, el("d", "raw", "example.org"), false},
      {tuple, c, el("t", "list", item("json", "1") + item("json", "2")), true},
      {tuple, c, el("t", "list", item("json", "1") + item("json", "2") + item("json", "3")), false},
      {"{}", c, el("any", "dict", el("x", "list", item("json", "null"))), true},
      {"true", c, el("a", "raw", "text"), true},
  });
  EXPECT_EQ(refusal(R"({"type":"object","properties":{"a\u0000":{"type":"integer"}}})", c),
            "Cohere property names cannot contain NUL");
  EXPECT_EQ(refusal("{}", c, {"x"}), "JSONSchemaFormat.excludes is not supported for cohere_xml");
}

TEST(MiniMaxM3Converter, ElementsBehindTheMarker) {
  const auto m = JSONFormat::MiniMaxM3Xml;
  const std::string mark = kMiniMaxM3Namespace;
  auto el = [&](const std::string& name, const std::string& content) {
    return mark + "<" + name + ">" + content + mark + "</" + name + ">";
  };
  const std::string trip = R"({"type":"object","properties":{"city":{"type":"string"},"days":{"type":"integer"}},"required":["city","days"]})";
  const std::string ints = R"({"type":"object","properties":{"l":{"type":"array","items":{"type":"integer"}}},"required":["l"]})";
  const std::string none = R"({"type":"object","properties":{"l":{"type":"array","items":{"type":"integer"},"maxItems":0}},"required":["l"]})";
  const std::string tuple = R"({"type":"object","properties":{"t":{"type":"array","prefixItems":[{"type":"integer"},{"type":"string"}],"minItems":1,"items":false}},"required":["t"]})";
  const std::string constant = R"({"type":"object","properties":{"c":{"const":{"a":[1,"x"]}}},"required":["c"]})";
  const std::string spaced = R"({"type":"object","properties":{"two words":{"type":"boolean"}},"required":["two words"]})";
  run({
      {trip, m, el("city", "Paris </b> <x>\nline") + "\n" + el("days", "3"), true},
      {trip, m, el("city", "a" + mark + "b") + el("days", "3"), false},
      {trip, m, el("days", "3") + el("city", "x"), false},
      {ints, m, el("l", ""), true},
      {ints, m, el("l", " " + el("item", "1") + "\n" + el("item", "2") + " "), true},
      {ints, m, el("l", el("item", "x")), false},
      {none, m, el("l", ""), true},
      {none, m, el("l", " " + el("item", "1") + " "), false},
      {tuple, m, el("t", " " + el("item", "1") + " "), true},
      {tuple, m, el("t", " " + el("item", "1") + " " + el("item", "x") + " "), true},
      {tuple, m, el("t", " " + el("item", "1") + " " + el("item", "x") + " " + el("item", "y") + " "), false},
      {constant, m, el("c", el("a", el("item", "1") + el("item", "x"))), true},
      {constant, m, el("c", el("a", el("item", "1") + " " + el("item", "x"))), false},
      {spaced, m, el("two words", "true"), true},
  });
  struct Refusal {
    std::string schema;
    std::string message;
  } refusals[] = {
      {R"({"type":"object","properties":{"c":{"const":"a]<]minimax[>[b"}},"required":["c"]})",
       "A minimax_m3_xml string literal cannot contain the namespace marker"},
      {"{}", "minimax_m3_xml does not support unconstrained schemas"},
      {R"({"type":"object","additionalProperties":true})",
       "minimax_m3_xml requires fixed object property names; additionalProperties, unevaluatedProperties, "
       "patternProperties, and propertyNames are not supported"},
      {R"({"type":"object","properties":{"s":{"type":"string","minLength":1}}})",
       "String pattern, recognized format, and length constraints are not supported by minimax_m3_xml because they "
       "cannot be combined with the namespace-marker exclusion"},
      {R"({"type":"object","properties":{" ":{"type":"integer"}}})", "minimax_m3_xml element names cannot be blank"},
      {R"({"type":"object","properties":{"/a":{"type":"integer"}}})", "Invalid minimax_m3_xml element name: /a"},
      {R"({"type":"object","properties":{"a>b":{"type":"integer"}}})", "Invalid minimax_m3_xml element name: a>b"},
      {R"({"type":"object","properties":{"a":{"type":"integer"}},"required":["b"]})",
       "minimax_m3_xml required property has no fixed schema: b"},
      {R"({"type":"object","properties":{"l":{"type":"array"}},"required":["l"]})",
       "minimax_m3_xml requires a fixed schema for array items"},
  };
  for (const auto& r : refusals) EXPECT_EQ(refusal(r.schema, m), r.message) << r.schema;
  EXPECT_EQ(refusal(R"({"type":"object","properties":{"s":{"type":"string","format":"phone"}}})", m), "");
  EXPECT_EQ(refusal(trip, m, {"x"}), "JSONSchemaFormat.excludes is not supported for minimax_m3_xml");
}

// References, lists of objects, member-name exclusion with entities and non-ASCII names,
// any order and the whitespace limit in the element style.
TEST(CohereConverter, ReferencesKeysAndLists) {
  const auto c = JSONFormat::CohereXml;
  auto el = [](const std::string& name, const std::string& type, const std::string& content) {
    return "<cofl:value name=\"" + name + "\" type=\"" + type + "\">" + content + "</cofl:value>";
  };
  auto item = [](const std::string& type, const std::string& content) {
    return "<cofl:value type=\"" + type + "\">" + content + "</cofl:value>";
  };
  const std::string chain = R"({"$defs":{"n":{"type":"object","properties":{"v":{"type":"integer"},"next":{"$ref":"#/$defs/n"}},"required":["v"]}},"type":"object","properties":{"head":{"$ref":"#/$defs/n"}},"required":["head"]})";
  const std::string tree = R"({"type":"object","properties":{"v":{"type":"integer"},"kids":{"type":"array","items":{"$ref":"#"}},"opt":{"anyOf":[{"$ref":"#"},{"type":"null"}]}}})";
  const std::string rows = R"({"type":"object","properties":{"l":{"type":"array","items":{"type":"object","properties":{"k":{"type":"string"}},"required":["k"]}}},"required":["l"]})";
  const std::string tuple = R"({"type":"object","properties":{"t":{"type":"array","prefixItems":[{"type":"string"}],"items":{"type":"integer"},"minItems":2,"maxItems":3}},"required":["t"]})";
  const std::string amp = R"({"type":"object","properties":{"a&b":{"type":"integer"}},"additionalProperties":{"type":"integer"}})";
  const std::string wide = R"({"type":"object","properties":{"é":{"type":"integer"},"\"":{"type":"integer"},"😀x":{"type":"integer"}},"additionalProperties":{"type":"integer"}})";
  const std::string fixed = R"({"type":"object","properties":{"s":{"const":"x"},"n":{"const":5},"p":{"type":"string","pattern":"[a-c]+"}},"required":["s","n","p"]})";
  run({
      {chain, c, el("head", "dict", el("v", "json", "1") + el("next", "dict", el("v", "json", "2"))), true},
      {chain, c, el("head", "dict", el("v", "json", "1") + el("next", "json", "{\"v\": 2}")), false},
      {tree, c, el("v", "json", "1") + el("kids", "list", item("dict", el("v", "json", "2")) + item("dict", "")) + el("opt", "dict", el("opt", "json", "null")), true},
      {tree, c, el("kids", "list", item("json", "2")), false},
      {tree, c, el("opt", "raw", "x"), false},
      {rows, c, el("l", "list", item("dict", el("k", "raw", "a")) + item("dict", el("k", "raw", "b"))), true},
      {rows, c, el("l", "list", item("json", "{\"k\": \"a\"}")), false},
      {tuple, c, el("t", "list", item("raw", "a") + item("json", "1")), true},
      {tuple, c, el("t", "list", item("raw", "a")), false},
      {tuple, c, el("t", "list", item("raw", "a") + item("json", "1") + item("json", "2") + item("json", "3")), false},
      {amp, c, el("a&amp;b", "json", "1") + el("a&amp;bc", "json", "2") + el("a&amp;", "json", "3") + el("a&lt;b", "json", "4"), true},
      {amp, c, el("a&amp;b", "json", "1") + el("a&amp;b", "json", "2"), false},
      {amp, c, el("a&b", "json", "1"), false},
      {amp, c, el("&foo;", "json", "1"), false},
      {wide, c, el("é", "json", "1") + el("&quot;", "json", "1") + el("😀x", "json", "1"), true},
      {wide, c, el("ê", "json", "1") + el("éa", "json", "1") + el("😀", "json", "1") + el("😀xx", "json", "1") + el("😁x", "json", "1") + el("&quot;&quot;", "json", "1"), true},
      {wide, c, el("é", "json", "1") + el("é", "json", "2"), false},
      {wide, c, el("&quot;", "json", "1") + el("&quot;", "json", "2"), false},
      {wide, c, el("😀x", "json", "1") + el("😀x", "json", "2"), false},
      {wide, c, el("a\"b", "json", "1"), false},
      {fixed, c, el("s", "raw", " x ") + el("n", "json", "5") + el("p", "raw", " abc "), true},
      {fixed, c, el("s", "json", "x") + el("n", "json", "5") + el("p", "raw", "abc"), false},
      {fixed, c, el("s", "raw", "\"x\"") + el("n", "json", "5") + el("p", "raw", "abc"), false},
      {fixed, c, el("s", "raw", "x") + el("n", "json", "5") + el("p", "raw", "abd"), false},
  });
  const std::string pair = R"({"type":"object","properties":{"a":{"type":"integer"},"b":{"type":"string"}},"required":["a","b"]})";
  auto any_order = convert(pair, c, {}, true);
  EXPECT_TRUE(accepts(any_order, el("b", "raw", "x") + " " + el("a", "json", "1")));
  EXPECT_FALSE(accepts(any_order, el("b", "raw", "x") + el("a", "json", "1") + el("a", "json", "1")));
  auto limited = JSONSchemaToGrammar(pair, true, std::nullopt, std::nullopt, true, 2, false, c, {});
  EXPECT_TRUE(accepts(limited, el("a", "json", "  1  ") + "\n\n" + el("b", "raw", "x")));
  EXPECT_FALSE(accepts(limited, el("a", "json", "   1") + el("b", "raw", "x")));
  EXPECT_FALSE(accepts(limited, el("a", "json", "1") + "   " + el("b", "raw", "x")));
}

// Literal member order, literals of each JSON kind and tuple bounds in the marker style.
TEST(MiniMaxM3Converter, LiteralsAndTuples) {
  const auto m = JSONFormat::MiniMaxM3Xml;
  const std::string mark = kMiniMaxM3Namespace;
  auto el = [&](const std::string& name, const std::string& content) {
    return mark + "<" + name + ">" + content + mark + "</" + name + ">";
  };
  const std::string ordered = R"({"type":"object","properties":{"c":{"const":{"b":1,"a":0.5,"z":null}}},"required":["c"]})";
  const std::string kinds = R"({"type":"object","properties":{"e":{"enum":[{"k":true},"s",[2]]}},"required":["e"]})";
  const std::string tuple = R"({"type":"object","properties":{"t":{"type":"array","prefixItems":[{"type":"integer"}],"minItems":2,"maxItems":3,"items":{"type":"boolean"}}},"required":["t"]})";
  const std::string nested = R"({"type":"object","properties":{"o":{"type":"object","properties":{"x":{"type":"number"}},"required":["x"]},"l":{"type":"array","items":{"type":"array","items":{"type":"null"}}}},"required":["o","l"]})";
  run({
      {ordered, m, el("c", el("b", "1") + el("a", "0.5") + el("z", "null")), true},
      {ordered, m, el("c", el("a", "0.5") + el("b", "1") + el("z", "null")), false},
      {kinds, m, el("e", el("k", "true")), true},
      {kinds, m, el("e", "s"), true},
      {kinds, m, el("e", el("item", "2")), true},
      {kinds, m, el("e", "\"s\""), false},
      {tuple, m, el("t", el("item", "1") + el("item", "true")), true},
      {tuple, m, el("t", el("item", "1") + " " + el("item", "true") + "\n" + el("item", "false")), true},
      {tuple, m, el("t", el("item", "1")), false},
      {tuple, m, el("t", el("item", "1") + el("item", "true") + el("item", "false") + el("item", "true")), false},
      {nested, m, el("o", el("x", "1.5")) + " " + el("l", el("item", el("item", "null") + el("item", "null")) + el("item", "")), true},
      {nested, m, el("o", "{\"x\": 1.5}") + el("l", ""), false},
  });
  EXPECT_EQ(refusal(R"({"type":"object","properties":{"a":{}},"required":["a"]})", m),
            "minimax_m3_xml does not support unconstrained schemas");
  EXPECT_EQ(refusal(R"({"type":"object","properties":{"a":{"const":{"/x":1}}},"required":["a"]})", m),
            "Invalid minimax_m3_xml element name: /x");
}

}  // namespace
}  // namespace vorn::grammar

namespace vorn::grammar {
namespace {

// Root constants, plain objects as parameters, empty enumerations, length-bounded strings and
// the Kimi K3 type words, worked by hand from the element forms of each style.
TEST(XmlConverter, ConstantsObjectsAndTypeWords) {
  const auto q = JSONFormat::QwenXml;
  const auto g = JSONFormat::GlmXml;
  const auto k = JSONFormat::KimiK3Xml;
  auto arg = [](const std::string& name, const std::string& value) {
    return "<arg_key>" + name + "</arg_key><arg_value>" + value + "</arg_value>";
  };
  auto kimi = [](const std::string& name, const std::string& type, const std::string& value) {
    return "<|open|>argument key=\"" + name + "\" type=\"" + type + "\"<|sep|>" + value + "<|close|>argument<|sep|>";
  };
  const std::string plain_obj = R"({"type":"object","properties":{"p":{"type":"object"}},"required":["p"]})";
  const std::string root_const = R"({"const":{"a":1,"b":"x y"}})";
  const std::string no_values = R"({"type":"object","properties":{"e":{"enum":[]}},"required":["e"]})";
  const std::string bounded = R"({"type":"object","properties":{"s":{"type":"string","minLength":1,"maxLength":2}},"required":["s"]})";
  const std::string typed = R"({"type":"object","properties":{"s":{"type":"string"},"c":{"const":5},"m":{"enum":["a",1]},"b":{"enum":[true,false]}},"required":["s","c","m","b"]})";
  const std::string open = R"({"type":"object","additionalProperties":{"type":"integer"}})";
  run({
      // A parameter whose schema is just an object is any JSON object, not a list of elements.
      {plain_obj, q, "<parameter=p>{\"x\": [1, {\"y\": null}]}</parameter>", true},
      {plain_obj, q, "<parameter=p>{}</parameter>", true},
      {plain_obj, q, "<parameter=p><parameter=x>1</parameter></parameter>", false},
      {plain_obj, q, "<parameter=p>[1]</parameter>", false},
      {R"({"type":"object","properties":{"l":{"type":"array"}},"required":["l"]})", q,
       "<parameter=l>[1, \"a\", {\"b\": []}]</parameter>", true},
      // Inside a JSON value too: an object member whose schema is just an object.
      {R"({"type":"object","properties":{"p":{"type":"object","properties":{"q":{"type":"object"}},"required":["q"]}},"required":["p"]})",
       q, "<parameter=p>{\"q\": {\"r\": 1}}</parameter>", true},
      // A constant object at the root: its members in order, each fixed.
      {root_const, g, arg("a", "1") + arg("b", "x y"), true},
      {root_const, g, arg("a", " 1 ") + "\n" + arg("b", "\nx y "), true},
      {root_const, g, arg("b", "x y") + arg("a", "1"), false},
      {root_const, g, arg("a", "1"), false},
      {root_const, g, arg("a", "2") + arg("b", "x y"), false},
      {root_const, g, arg("a", "1") + arg("b", "\"x y\""), false},
      // No values: the empty text.
      {no_values, g, arg("e", ""), true},
      {no_values, g, arg("e", "x"), false},
      // Length bounds count characters (two of them here, one of four bytes).
      {bounded, g, arg("s", "ab"), true},
      {bounded, g, arg("s", "\xF0\x9F\x98\x80z"), true},
      {bounded, g, arg("s", "abc"), false},
      {bounded, g, arg("s", ""), false},
      // Kimi K3 type words: a constant's JSON type, an enumeration's common type, else any word.
      {typed, k, kimi("s", "string", "t") + kimi("c", "number", "5") + kimi("m", "array", "1") + kimi("b", "boolean", "true"), true},
      {typed, k, kimi("s", "string", "t") + kimi("c", "number", "5") + kimi("m", "null", "a") + kimi("b", "boolean", "false"), true},
      {typed, k, kimi("s", "string", "t") + kimi("c", "integer", "5") + kimi("m", "string", "a") + kimi("b", "boolean", "true"), false},
      {typed, k, kimi("s", "string", "t") + kimi("c", "number", "5") + kimi("m", "text", "a") + kimi("b", "boolean", "true"), false},
      {typed, k, kimi("s", "string", "t") + kimi("c", "number", "5") + kimi("m", "string", "a") + kimi("b", "string", "true"), false},
      // Other properties: names of the variable-name form, typed by the value schema.
      {open, k, kimi("n_1", "number", "3") + kimi("m", "number", "-4"), true},
      {open, k, kimi("n", "integer", "3"), false},
      {open, k, kimi("1n", "number", "3"), false},
      {open, k, kimi("n", "number", "3.5"), false},
      // In the Qwen style a free string value is raw text too, and a declared name may come
      // again as an other property (declared names are not taken out of the key rule).
      {R"({"type":"object","additionalProperties":{"type":"string"}})", q, "<parameter=zz>free <text></parameter>", true},
      {R"({"type":"object","additionalProperties":{"type":"string"}})", q, "<parameter=z z>x</parameter>", false},
      {R"({"type":"object","properties":{"a":{"type":"integer"}},"additionalProperties":{"type":"string"}})", q,
       "<parameter=a>text</parameter>", true},
      {R"({"type":"object","properties":{"a":{"type":"integer"}},"additionalProperties":false})", q,
       "<parameter=a>text</parameter>", false},
  });
}


// The Qwen call parser reads a parameter's name up to the first '>' and trims blanks off its
// ends; a declared name it would read differently is refused, naming the parameter, instead
// of letting a call come back with a different argument.
TEST(XmlConverter, QwenRefusesParameterNamesTheParserCannotReadBack) {
  const auto q = JSONFormat::QwenXml;
  auto schema = [](const std::string& name) {
    Json s = Json::object();
    s["type"] = "object";
    s["properties"][name] = Json{{"type", "integer"}};
    return s.dump();
  };
  for (const std::string name : {"a>b", ">", " a", "a ", "\ta", "a\n", "a\v", "\fa", "a\r"}) {
    const auto message = refusal(schema(name), q);
    EXPECT_EQ(message, "qwen_xml parameter name " + Json(name).dump() + " cannot be read back from a call") << name;
  }
  for (const std::string name : {"a<b", "a b", "a\nb", "\xC3\xA9t\xC3\xA9", "x"}) {
    EXPECT_EQ(refusal(schema(name), q), "") << name;
    EXPECT_TRUE(accepts(convert(schema(name), q), "<parameter=" + name + ">\n7\n</parameter>")) << name;
  }
  // Other styles close the name with other text.
  EXPECT_TRUE(accepts(convert(schema("a>b"), JSONFormat::GlmXml), "<arg_key>a>b</arg_key><arg_value>7</arg_value>"));
}

// A tool list of thousands of tools in the XML styles: its raw string values with bounds of
// their own share their mask-cache entries, found by a pass whose rounds read again only
// the rules whose callees changed class. Its rule graph is over a dozen levels high while
// the classes settle after a few rounds; an allowance of a round per level over every
// position skipped such lists, and each tool's values built entries of their own.
TEST(XmlDispatch, ToolListsTakeTheLanguageOfEachSchemaConvertedAlone) {
  // A tag's schemas of one style share their basic rules in the tag's grammar. The
  // reference converts each schema on its own and imports it: along random walks both
  // grammars allow the same bytes at every step and may end at the same places.
  register_xml_styles();
  const std::vector<std::string> schemas{
      kCity,
      kDays,
      R"({"type":"object","properties":{"e":{"enum":["red","green",3,null]},"b":{"type":"boolean"}},"required":["e"]})",
      R"({"type":"object","properties":{"n":{"type":"integer","minimum":-5,"maximum":120},"x":{"type":"number"}}})",
      R"({"type":"object","properties":{"o":{"type":"object","properties":{"k":{"type":"array","items":{"type":"string"}}}},"f":{}}})",
      R"({"type":"object","properties":{"u":{"anyOf":[{"type":"integer"},{"$ref":"#/$defs/d"}]}},"$defs":{"d":{"type":"object"}}})",
      R"({"type":"object","properties":{"s":{"type":"string","maxLength":3},"p":{"type":"string","pattern":"^[a-c]{2}\\d$"}},"required":["p"]})",
      R"({"type":"object","additionalProperties":{"type":"integer"}})",
      // Definitions named as the basic rules are, and a schema that refers to itself.
      R"({"type":"object","properties":{"x":{"$ref":"#/$defs/basic_string"},"n":{"$ref":"#"},"v":{"$ref":"#/$defs/value"}},
          "$defs":{"basic_string":{"type":"integer"},"root":{"type":"boolean"},"value":{"$ref":"#/$defs/root"}}})",
  };
  for (const auto& [word, style] : kNameToFormat()) {
    SCOPED_TRACE(word);
    std::string elements;
    GrammarBuilder reference;
    auto root = reference.ReserveRule("root");
    std::vector<std::int32_t> alts;
    for (std::size_t i = 0; i < schemas.size(); ++i) {
      const std::string begin = "<f" + std::to_string(i) + ">";
      const std::string element = R"({"type":"tag","begin":")" + begin +
                                  R"(","content":{"type":"json_schema","style":")" + word +
                                  R"(","json_schema":)" + schemas[i] + R"(},"end":"</f>"})";
      std::optional<Grammar> alone;
      try {
        alone = convert(schemas[i], style);
      } catch (const FatalError& e) {
        // A schema the style refuses (MiniMax M3: free values, bounds, patterns) is refused
        // in a tag too, with the same message.
        EXPECT_THROW(
            {
              try {
                compiler().CompileStructuralTag(R"({"type":"structural_tag","format":)" + element +
                                                "}");
              } catch (const FatalError& in_tag) {
                EXPECT_STREQ(in_tag.what(), e.what());
                throw;
              }
            },
            FatalError);
        continue;
      }
      if (!elements.empty()) elements += ",";
      elements += element;
      auto imported = reference.ImportGrammar(*alone);
      alts.push_back(
          reference.AddSequence({reference.AddByteString(begin), reference.AddRuleRef(imported),
                                 reference.AddByteString("</f>")}));
    }
    reference.SetRuleBody(root, reference.AddChoice(alts));
    auto shared = compiler().CompileStructuralTag(
        R"({"type":"structural_tag","format":{"type":"or","elements":[)" + elements + "]}}");
    auto expected = compiler().CompileGrammar(reference.Build(root));
    const auto words =
        static_cast<std::size_t>((expected.GetTokenizerInfo().GetVocabSize() + 31) / 32);
    std::vector<std::uint32_t> got(words), want(words);
    std::mt19937 rng(static_cast<std::uint32_t>(style) + 1);
    for (int walk = 0; walk < 40; ++walk) {
      GrammarMatcher a(shared), b(expected);
      for (int step = 0; step < 160 && !b.IsTerminated(); ++step) {
        a.FillNextTokenBitmask(got.data(), got.size());
        b.FillNextTokenBitmask(want.data(), want.size());
        ASSERT_EQ(got, want) << "walk " << walk << " step " << step;
        std::vector<std::int32_t> allowed;
        for (std::size_t w = 0; w < words; ++w) {
          for (auto bits = want[w]; bits != 0; bits &= bits - 1) {
            allowed.push_back(
                static_cast<std::int32_t>(w * 32 + static_cast<std::size_t>(__builtin_ctz(bits))));
          }
        }
        if (allowed.empty()) break;
        const auto token = allowed[rng() % allowed.size()];
        ASSERT_TRUE(a.AcceptToken(token));
        ASSERT_TRUE(b.AcceptToken(token));
      }
    }
  }
}

TEST(XmlConverter, ThousandsOfToolsSharePositions) {
  for (const char* style : {"cohere_xml"}) {
    SCOPED_TRACE(style);
    std::string tags;
    for (int i = 0; i < 3000; ++i) {
      tags += std::string(i == 0 ? "" : ",") + R"({"begin":"<tool_call>\n<function=t)" + std::to_string(i) +
              R"(>\n","content":{"type":"json_schema","json_schema":{"type":"object","properties":{"s":{"type":"string","maxLength":)" +
              std::to_string(10 + i % 390) + R"(},"p":{"type":"string","pattern":"^[A-Z]{2}-\\d{)" +
              std::to_string(1 + i % 9) + R"(}$"},"e":{"enum":["v_)" + std::to_string(i % 11) +
              R"(","w"]},"n)" + std::to_string(i % 7) + R"(":{"type":"integer","minimum":0,"maximum":)" +
              std::to_string(1 + i) + R"(}},"required":["s"]},"style":")" + style +
              R"("},"end":"\n</function>\n</tool_call>"})";
    }
    register_xml_styles();
    // The grammar as the compiler flattens it (a whole compile builds mask entries too).
    auto grammar = Grammar::FromStructuralTag(
        R"({"type":"structural_tag","format":{"type":"triggered_tags","triggers":["<tool_call>\n<function="],"tags":[)" +
        tags + "]}}");
    ASSERT_TRUE(std::holds_alternative<Grammar>(grammar));
    const auto flat = flatten(std::get<Grammar>(grammar));
    const auto positions = flat.seq.size();
    auto alike = alike_positions(flat, follow_bytes(flat));
    EXPECT_LE(alike.read, 5 * positions);
    // Every bounded raw value shares one class.
    std::set<std::int32_t> classes;
    for (std::size_t p = 0; p < positions; ++p) {
      const auto& el = flat.seq[p];
      if (el.kind == ElemKind::Dispatch && el.max >= 0) classes.insert(alike.of[p]);
    }
    ASSERT_EQ(classes.size(), 1u);
    EXPECT_GE(*classes.begin(), 0);
  }
}

}  // namespace
}  // namespace vorn::grammar
