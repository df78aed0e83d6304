#include "common/jsonl/text.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace vorn::jsonl {
namespace {

TEST(Utf8, ErrorTextsNameTheValidPrefixAndTheBadSequence) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"ab\xff", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xe2\x82", "incomplete utf-8 byte sequence from index 0"},
      {"a\xe2\x82x", "invalid utf-8 sequence of 2 bytes from index 1"},
      {"\xf0\x9f\x98x", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
      {"\xc0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},      // overlong
  };
  for (const auto& c : cases) {
    auto e = check_utf8(c.in);
    ASSERT_TRUE(e) << c.in;
    EXPECT_EQ(utf8_error_text(*e), c.want);
  }
  EXPECT_FALSE(check_utf8("h\xc3\xa9llo \xf0\x9f\x98\x80"));
}

TEST(Utf8, LossyReplacesEachMaximalInvalidPart) {
  EXPECT_EQ(lossy_utf8("a\xff"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(lossy_utf8("\xe2\x82x"), "\xEF\xBF\xBDx");
  EXPECT_EQ(lossy_utf8("\xf0\x9f"), "\xEF\xBF\xBD");
  EXPECT_EQ(lossy_utf8("\xc0\xaf"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Utf8, StreamJoinsCharactersSplitBetweenChunks) {
  Utf8Stream s;
  EXPECT_EQ(s.decode("a\xe2\x82"), "a");
  EXPECT_TRUE(s.has_pending());
  EXPECT_EQ(s.decode("\xac"
                     "b"),
            "\xe2\x82\xac"
            "b");
  EXPECT_FALSE(s.has_pending());
  EXPECT_EQ(s.decode("\xf0"), "");
  EXPECT_EQ(s.decode("\x9f"), "");
  EXPECT_EQ(s.decode("\x98"), "");
  EXPECT_EQ(s.decode("\x80!"), "\xf0\x9f\x98\x80!");
  EXPECT_EQ(s.decode("\xe2x"), "\xEF\xBF\xBDx");
}

TEST(Quoted, EscapesLikeADebugString) {
  EXPECT_EQ(quoted("ping"), "\"ping\"");
  EXPECT_EQ(quoted("a\"b\\c\n\t\r"), R"("a\"b\\c\n\t\r")");
  EXPECT_EQ(quoted(std::string_view("\0\x01\x7f", 3)), R"("\0\u{1}\u{7f}")");
  EXPECT_EQ(quoted("caf\xc3\xa9 '"), "\"caf\xc3\xa9 '\"");
  EXPECT_EQ(quoted("x\xff\xfe"), R"("x\xFF\xFE")");
}

TEST(Floats, JsonFormMatchesTheShortestRoundTripWriter) {
  struct Case {
    double v;
    std::string_view want;
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {12.3, "12.3"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {1e20, "1e20"},
      {123456789.125, "123456789.125"},
      {0.001, "0.001"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {-2.5, "-2.5"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
  };
  for (const auto& c : cases) EXPECT_EQ(float_json(c.v), c.want) << c.v;
}

TEST(Floats, PlainFormHasNoExponent) {
  EXPECT_EQ(float_plain(1e20), "100000000000000000000");
  EXPECT_EQ(float_plain(1.5e-7), "0.00000015");
  EXPECT_EQ(float_plain(1.0), "1");
  EXPECT_EQ(float_plain(123.25), "123.25");
}

TEST(IntParse, TextsAndRules) {
  EXPECT_EQ(std::get<std::uint32_t>(parse_int<std::uint32_t>("+42")), 42u);
  EXPECT_EQ(std::get<std::uint64_t>(parse_int<std::uint64_t>("18446744073709551615")),
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(std::get<std::int32_t>(parse_int<std::int32_t>("-2147483648")), INT32_MIN);
  struct Case {
    std::variant<std::uint32_t, IntErrorKind> got;
    std::string_view want;
  } cases[] = {
      {parse_int<std::uint32_t>(""), "cannot parse integer from empty string"},
      {parse_int<std::uint32_t>("-1"), "invalid digit found in string"},
      {parse_int<std::uint32_t>("+"), "invalid digit found in string"},
      {parse_int<std::uint32_t>(" 1"), "invalid digit found in string"},
      {parse_int<std::uint32_t>("12a"), "invalid digit found in string"},
      {parse_int<std::uint32_t>("4294967296"), "number too large to fit in target type"},
      {parse_nonzero<std::uint32_t>("0"), "number would be zero for non-zero type"},
  };
  for (const auto& c : cases) EXPECT_EQ(int_error_text(std::get<IntErrorKind>(c.got)), c.want);
  EXPECT_EQ(std::get<IntErrorKind>(parse_int<std::int32_t>("-2147483649")),
            IntErrorKind::NegOverflow);
  EXPECT_EQ(std::get<IntErrorKind>(parse_int<std::int32_t>("2147483648")),
            IntErrorKind::PosOverflow);
}

TEST(Trim, UnicodeAndAscii) {
  EXPECT_EQ(trim_unicode(" \t\xc2\xa0QQ==\xe3\x80\x80\n"), "QQ==");
  EXPECT_EQ(trim_unicode("\xe2\x80\x8bx"), "\xe2\x80\x8bx");  // zero-width space is not white space
  EXPECT_EQ(trim_ascii("\v 12 \f"), "12");
}

}  // namespace
}  // namespace vorn::jsonl
