#include "engine/text/utf8/utf8.hpp"

#include <gtest/gtest.h>

namespace {

using namespace vorn::text;

const std::string kFffd = "\xEF\xBF\xBD";

TEST(Utf8, RepairReplacesMaximalSubparts) {
  // The example of the Unicode Standard, chapter 3 ("U+FFFD Substitution of Maximal Subparts").
  struct Case {
    std::string in, out;
  } cases[] = {
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + kFffd + kFffd + kFffd + "b" + kFffd + "c" + kFffd + kFffd + "d"},
      {"\xC0\xAF", kFffd + kFffd},                          // overlong
      {"\xED\xA0\x80", kFffd + kFffd + kFffd},              // surrogate
      {"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},  // beyond U+10FFFF
      {"\xE2\x82", kFffd},                                  // cut short at the end
      {"ok \xE2\x82\xAC", "ok \xE2\x82\xAC"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8::repair(c.in), c.out) << c.in;
}

TEST(Utf8, FindInvalidReportsOffsetAndSequence) {
  EXPECT_FALSE(utf8::find_invalid("plain \xC3\xA9 text"));
  const std::string text = "abc\xC3(def";
  const auto bad = utf8::find_invalid(text);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->offset, 3u);
  EXPECT_EQ(bad->length, 1u);
  EXPECT_EQ(utf8::describe(text, *bad), "invalid UTF-8 sequence 0xC3 at byte offset 3");
}

TEST(Utf8, CutStopsAtCharacterBoundary) {
  const std::string text = "a\xC3\xA9\xF0\x9F\x98\x80z";  // a é 😀 z: 1 + 2 + 4 + 1 bytes
  const std::size_t expected[] = {0, 1, 1, 3, 3, 3, 3, 7, 8, 8};
  for (std::size_t n = 0; n < std::size(expected); ++n) {
    const auto cut = utf8::cut(text, n);
    EXPECT_EQ(cut.size(), expected[n]) << n;
    EXPECT_TRUE(utf8::valid(cut));
  }
}

}  // namespace
