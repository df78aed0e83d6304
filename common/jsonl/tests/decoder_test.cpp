#include "common/jsonl/decoder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace vorn::jsonl {
namespace {

std::string parse_error(std::string_view text) {
  try {
    parse(text);
  } catch (const JsonError& e) {
    return e.what();
  }
  return "ok";
}

// Messages and positions as the protocol peers' reader reports them.
TEST(Decoder, SyntaxErrorsCarryTextLineAndColumn) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nux", "expected ident at line 1 column 3"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"[,1]", "expected value at line 1 column 2"},
      {"\"\\q\"", "invalid escape at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"-x", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"\"\\u12zz\"", "invalid escape at line 1 column 7"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"[\n1\n,", "EOF while parsing a value at line 3 column 1"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.in), c.want) << c.in;
}

TEST(Decoder, NestingLimitRefusesTheHundredAndTwentyEighthLevel) {
  const std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_EQ(parse_error(ok), "ok");
  const std::string deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(parse_error(deep), "recursion limit exceeded at line 1 column 128");
  const std::string objects = std::string(64, '[') + "{\"a\":" + std::string(64, '[');
  EXPECT_EQ(parse_error(objects), "recursion limit exceeded at line 1 column 132");
}

TEST(Decoder, NumbersKeepTheirKind) {
  EXPECT_TRUE(parse("7").is_number_unsigned());
  EXPECT_EQ(parse("18446744073709551615").get<std::uint64_t>(), 18446744073709551615ull);
  EXPECT_TRUE(parse("18446744073709551616").is_number_float());
  EXPECT_EQ(parse("-9223372036854775808").get<std::int64_t>(), INT64_MIN);
  EXPECT_TRUE(parse("-9223372036854775809").is_number_float());
  EXPECT_TRUE(parse("-0").is_number_float());
  EXPECT_TRUE(std::signbit(parse("-0").get<double>()));
  EXPECT_EQ(parse("1.5").get<double>(), 1.5);
  EXPECT_EQ(parse("2.5e-3").get<double>(), 0.0025);
  EXPECT_EQ(parse("1E2").get<double>(), 100.0);
  EXPECT_EQ(parse("1e-400").get<double>(), 0.0);
  EXPECT_EQ(parse("123.456e1").get<double>(), 1234.56);
}

TEST(Decoder, StringsAndDuplicates) {
  EXPECT_EQ(parse(R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")").get<std::string>(),
            "a\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(parse(R"({"a":1,"a":2})")["a"], 2);
  EXPECT_EQ(parse(" {\"a\" : [ 1 , {} ] } ").dump(), R"({"a":[1,{}]})");
}

std::string typed_error(std::string_view text, const std::function<void(Decoder&)>& read) {
  try {
    Decoder d(text);
    read(d);
    d.end();
  } catch (const JsonError& e) {
    return e.what();
  }
  return "ok";
}

// A record with a required u32 `n`, an optional string `s` and an enum `op`.
void read_record(Decoder& d) {
  bool has_n = false, has_s = false, has_op = false;
  d.object("struct Record", [&](const std::string& key) {
    if (key == "n") {
      if (has_n) d.fail(duplicate_field("n"));
      has_n = true;
      d.integer<std::uint32_t>();
      return true;
    }
    if (key == "s") {
      if (has_s) d.fail(duplicate_field("s"));
      has_s = true;
      if (!d.null()) d.string();
      return true;
    }
    if (key == "op") {
      if (has_op) d.fail(duplicate_field("op"));
      has_op = true;
      d.variant({"watch", "unwatch", "quit"});
      return true;
    }
    return false;
  });
  if (!has_n) d.fail(missing_field("n"));
}

TEST(Decoder, TypedRecordErrors) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {R"({"n":1})", "ok"},
      {R"({"n":1,"x":[1,{"y":2}],"s":null})", "ok"},
      {R"({})", "missing field `n` at line 1 column 2"},
      {R"({"n":1,"n":2})", "duplicate field `n` at line 1 column 10"},
      {R"({"n":"x"})", "invalid type: string \"x\", expected u32 at line 1 column 8"},
      {R"({"n":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 7"},
      {R"({"n":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 15"},
      {R"({"n":1.5})", "invalid type: floating point `1.5`, expected u32 at line 1 column 8"},
      {R"({"n":1e20})",
       "invalid type: floating point `100000000000000000000.0`, expected u32 at line 1 column 9"},
      {R"({"n":true})", "invalid type: boolean `true`, expected u32 at line 1 column 9"},
      {R"({"n":null})", "invalid type: null, expected u32 at line 1 column 9"},
      {R"({"n":[1]})", "invalid type: sequence, expected u32 at line 1 column 5"},
      {R"({"n":{}})", "invalid type: map, expected u32 at line 1 column 5"},
      {R"({"n":1,"s":5})", "invalid type: integer `5`, expected a string at line 1 column 12"},
      {R"({"n":1,"op":"jump"})",
       "unknown variant `jump`, expected one of `watch`, `unwatch`, `quit` at line 1 column 18"},
      {R"(5)", "invalid type: integer `5`, expected struct Record at line 1 column 1"},
      {R"("x")", "invalid type: string \"x\", expected struct Record at line 1 column 3"},
      {R"({"n":1} 2)", "trailing characters at line 1 column 9"},
  };
  for (const auto& c : cases) EXPECT_EQ(typed_error(c.in, read_record), c.want) << c.in;
}

TEST(Decoder, VariantListsReadAsThePeersWriteThem) {
  EXPECT_EQ(unknown_variant("x", {"a"}), "unknown variant `x`, expected `a`");
  EXPECT_EQ(unknown_variant("x", {"a", "b"}), "unknown variant `x`, expected `a` or `b`");
  EXPECT_EQ(unknown_variant("x", {}), "unknown variant `x`, there are no variants");
  EXPECT_EQ(unknown_field("x", {"a", "b", "c"}),
            "unknown field `x`, expected one of `a`, `b`, `c`");
}

TEST(Decoder, TypedArraysAndIntegers) {
  Decoder d("[1, -2, 3]");
  std::vector<std::int64_t> got;
  d.array("a sequence", [&] { got.push_back(d.integer<std::int8_t>()); });
  d.end();
  EXPECT_EQ(got, (std::vector<std::int64_t>{1, -2, 3}));
  EXPECT_EQ(
      typed_error("[300]",
                  [](Decoder& d) { d.array("a sequence", [&] { d.integer<std::int8_t>(); }); }),
      "invalid value: integer `300`, expected i8 at line 1 column 4");
}

}  // namespace
}  // namespace vorn::jsonl
