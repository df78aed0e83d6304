#include "engine/text/utf8/utf8.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace vorn::text::utf8 {
namespace {

TEST(Utf8, FindsTheFirstInvalidSequence) {
  struct Case {
    std::string text;
    bool valid;
    std::size_t offset;
    std::size_t length;
  };
  const std::vector<Case> cases = {
      {"", true, 0, 0},
      {"plain ascii", true, 0, 0},
      {"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF", true, 0, 0},
      {"ab\xFF", false, 2, 1},
      {"\x80", false, 0, 1},              // stray continuation
      {"\xC0\xAF", false, 0, 1},          // overlong slash
      {"\xC1\xBF", false, 0, 1},          // overlong
      {"\xE0\x80\xAF", false, 0, 1},      // overlong three-byte
      {"\xED\xA0\x80", false, 0, 1},      // surrogate
      {"\xF0\x8F\xBF\xBF", false, 0, 1},  // overlong four-byte
      {"\xF4\x90\x80\x80", false, 0, 1},  // above U+10FFFF
      {"\xF5\x80\x80\x80", false, 0, 1},
      {"x\xE2\x82", false, 1, 2},  // cut short
      {"x\xE2\x82y", false, 1, 2},
      {"\xF0\x9F\x98", false, 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto invalid = find_invalid(c.text);
    ASSERT_EQ(!invalid.has_value(), c.valid);
    if (!c.valid) {
      EXPECT_EQ(invalid->offset, c.offset);
      EXPECT_EQ(invalid->length, c.length);
    }
  }
  EXPECT_EQ(error_text("ok"), "");
  EXPECT_EQ(error_text("ab\xE2\x82z"), "invalid UTF-8 sequence 0xE2 0x82 at byte 2");
}

TEST(Utf8, PrefixNeverSplitsACharacter) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // a é € 😀
  const std::vector<std::pair<std::size_t, std::size_t>> expected = {
      {0, 0}, {1, 1}, {2, 1}, {3, 3}, {4, 3},   {5, 3},
      {6, 6}, {7, 6}, {8, 6}, {9, 6}, {10, 10}, {99, 10}};
  for (const auto& [budget, length] : expected) {
    EXPECT_EQ(prefix(text, budget).size(), length) << budget;
    EXPECT_TRUE(is_valid(prefix(text, budget)));
  }
}

// The edges of RFC 3629's table of well-formed sequences: each lead byte's first and last
// allowed second byte, the bytes just outside, stray continuations and cut-off sequences.
TEST(Utf8, ValidLengthFollowsTheWellFormedTable) {
  const struct {
    std::string_view text;
    std::size_t length;
  } cases[] = {
      {"a", 1},          {"\x7F", 1},          {"\x80", 0},          {"\xC1\xBF", 0},
      {"\xC2\x80", 2},   {"\xDF\xBF", 2},      {"\xC2\x7F", 0},      {"\xC2\xC0", 0},
      {"\xE0\x9F\xBF", 0}, {"\xE0\xA0\x80", 3}, {"\xED\x9F\xBF", 3},  {"\xED\xA0\x80", 0},
      {"\xEF\xBF\xBF", 3}, {"\xE2\x82", 0},     {"\xF0\x8F\xBF\xBF", 0}, {"\xF0\x90\x80\x80", 4},
      {"\xF4\x8F\xBF\xBF", 4}, {"\xF4\x90\x80\x80", 0}, {"\xF5\x80\x80\x80", 0}, {"\xF0\x9F\x98", 0},
      {"\xFF", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_length(c.text, 0), c.length) << testing::PrintToString(c.text);
  // The position counts: the same bytes later in a text.
  EXPECT_EQ(valid_length("ab\xE2\x82\xAC", 2), 3U);
  EXPECT_EQ(valid_length("ab\xE2\x82\xAC", 3), 0U);
}

// Each byte that begins no valid character becomes its own U+FFFD, unlike `repair`, which
// gives one per maximal bad run; the budget counts characters, a replacement as one.
TEST(Utf8, RepairEachByteReplacesBytesAndCountsCharacters) {
  const std::string bad = "\xE2\x82x";  // a cut-off euro sign, then x
  EXPECT_EQ(repair(bad), "\xEF\xBF\xBDx");
  EXPECT_EQ(repair_each_byte(bad, 99), "\xEF\xBF\xBD\xEF\xBF\xBDx");
  EXPECT_EQ(repair_each_byte(bad, 2), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(repair_each_byte("a\xF0\x9F\x98\x80" "b", 2), "a\xF0\x9F\x98\x80");
  EXPECT_EQ(repair_each_byte("\xED\xA0\x80", 99), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(repair_each_byte("", 5), "");
  EXPECT_EQ(repair_each_byte("abc", 0), "");
}

}  // namespace
}  // namespace vorn::text::utf8
