#include "engine/text/utf8/utf8.hpp"

#include <string>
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

}  // namespace
}  // namespace vorn::text::utf8
