// The XML tool-calling styles as accept/reject tables: each schema is converted through the
// library's style dispatch and each text is run through a matcher over a byte vocabulary.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/grammar/core/compiler.hpp"
#include "engine/grammar/core/matcher.hpp"
#include "engine/grammar/core/structural_tag.hpp"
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

}  // namespace
}  // namespace vorn::grammar
