#include "engine/text/jsonvalue/json.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vorn::text::json {
namespace {

std::string error_of(std::string_view text) {
  try {
    parse(text);
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

TEST(TextJson, KeepsNumberTextAndMemberOrder) {
  const Value v = parse(
      " {\"z\": 1, \"a\": [1.50, -0, 1E+2, 123456789012345678901234567890123], \"z\": 2e-3}\n");
  ASSERT_TRUE(v.is_object());
  const auto& members = v.as_object().members();
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].first, "z");
  EXPECT_EQ(members[0].second.as_number().text, "2e-3");
  EXPECT_EQ(members[1].first, "a");
  std::vector<std::string> texts;
  for (const Value& item : members[1].second.as_array()) texts.push_back(item.as_number().text);
  EXPECT_EQ(texts,
            (std::vector<std::string>{"1.50", "-0", "1E+2", "123456789012345678901234567890123"}));
  EXPECT_EQ(write(v), R"({"z":2e-3,"a":[1.50,-0,1E+2,123456789012345678901234567890123]})");
}

TEST(TextJson, DuplicateKeysInLargeObjectsKeepTheirFirstPlace) {
  std::string text = "{";
  for (int i = 0; i < 40; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += "\"k3\":\"again\",\"k39\":null}";
  const Value v = parse(text);
  const auto& members = v.as_object().members();
  ASSERT_EQ(members.size(), 40u);
  EXPECT_EQ(members[3].second.as_string(), "again");
  EXPECT_TRUE(members[39].second.is_null());
}

TEST(TextJson, StringsAndEscapes) {
  const Value v = parse(R"(["a\"b\\c\/\b\f\n\r\t", "\u00e9\ud83d\ude00", "é😀", "\u0001"])");
  const auto& items = v.as_array();
  EXPECT_EQ(items[0].as_string(), "a\"b\\c/\b\f\n\r\t");
  EXPECT_EQ(items[1].as_string(), "\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(items[2].as_string(), "\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(
      write(v),
      "[\"a\\\"b\\\\c/"
      "\\b\\f\\n\\r\\t\",\"\xC3\xA9\xF0\x9F\x98\x80\",\"\xC3\xA9\xF0\x9F\x98\x80\",\"\\u0001\"]");
}

TEST(TextJson, RefusesWhatStrictJsonRefuses) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"// c\n1", "expected value at line 1 column 1"},
      {"NaN", "expected value at line 1 column 1"},
      {"[Infinity]", "expected value at line 1 column 2"},
      {"01", "trailing characters at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trUe", "expected ident at line 1 column 3"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\nb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 8"},
      {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"[\n1,\n]", "trailing comma at line 3 column 1"},
      {"\"\xff\"", "invalid UTF-8 in JSON text at line 1 column 2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(c.text), c.message) << c.text;
  }
}

TEST(TextJson, DeepNestingFailsCleanly) {
  EXPECT_EQ(error_of(std::string(100000, '[')), "recursion limit exceeded at line 1 column 513");
  EXPECT_NE(error_of(std::string(100000, '{')), "");
  const std::string at_limit = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  EXPECT_EQ(write(parse(at_limit)), at_limit);
}

TEST(TextJson, WritesWithAFormat) {
  const Value v = parse(R"({"a":[1,{"b":null}],"c":"x"})");
  Format spaced;
  spaced.item_separator = ", ";
  spaced.key_separator = ": ";
  EXPECT_EQ(write(v, spaced), R"({"a": [1, {"b": null}], "c": "x"})");
  EXPECT_EQ(write(parse("[]")), "[]");
  EXPECT_EQ(write(parse("{}")), "{}");
}

}  // namespace
}  // namespace vorn::text::json
