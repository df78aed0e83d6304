#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transcriber/pelko/parakeet/vocabulary.hpp"

namespace {

using vorn::parakeet::decoder::Step;
using vorn::parakeet::vocabulary::Timed;
using vorn::parakeet::vocabulary::Vocabulary;

Vocabulary vocab(const std::string& json) {
  auto v = Vocabulary::parse(json);
  EXPECT_TRUE(v) << v.error().text();
  return std::move(*v);
}

// Ids: 0 ▁Hello, 1 ",", 2 ▁world, 3 ".", 4 null, 5 ▁, 6 a▁b, 7 "¿", 8 "$", 9 ▁x, 10 "—",
// 11 ▁,.
const char* const kPieces =
    "[\"\u2581Hello\", \",\", \"\u2581world\", \".\", null, \"\u2581\", \"a\u2581b\", "
    "\"\u00bf\", \"$\", \"\u2581x\", \"\u2014\", \"\u2581,\"]";
constexpr std::uint32_t kBlank = 8192;

TEST(Vocabulary, Decode) {
  const Vocabulary v = vocab(kPieces);
  struct Case {
    std::vector<std::uint32_t> ids;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{
           {{0, 2}, "Hello world"},
           {{2}, "world"},
           {{0, 1, 2, 3}, "Hello, world."},
           {{4, 99, kBlank, 0}, "Hello"},  // null entries and ids past the table: nothing
           {{6}, "ab"},                   // a mark inside the first piece is removed
           {{0, 6}, "Helloa b"},          // and becomes a space in a later piece
           {{}, ""},
       }) {
    EXPECT_EQ(v.decode(c.ids), c.text);
  }
}

TEST(Vocabulary, Words) {
  const Vocabulary v = vocab(kPieces);
  struct Case {
    std::vector<Step> steps;
    std::vector<Timed> words;
  };
  for (const Case& c : std::vector<Case>{
           // Hello and a comma; a blank of three frames; world and a full stop.
           {{{0, 2}, {1, 1}, {kBlank, 3}, {2, 1}, {3, 0}},
            {{"Hello,", 0.0, 0.24}, {"world.", 0.48, 0.56}}},
           // Punctuation before any word is dropped; after a word it joins it.
           {{{1, 1}, {0, 1}, {3, 2}}, {{"Hello.", 0.08, 0.32}}},
           // A word mark with punctuation closes the word and then joins it.
           {{{0, 1}, {11, 2}}, {{"Hello,", 0.0, 0.24}}},
           // A lone word mark closes a word and opens an empty one that is never added.
           {{{0, 1}, {5, 2}}, {{"Hello", 0.0, 0.08}}},
           // Nulls and ids past the table add no text, but their frames count.
           {{{4, 2}, {77, 3}, {9, 1}}, {{"x", 0.40, 0.48}}},
           // ¿ and — are punctuation; $ is not, so it starts a word of its own.
           {{{0, 1}, {7, 1}, {10, 1}, {8, 1}}, {{"Hello\u00bf\u2014$", 0.0, 0.32}}},
           {{{kBlank, 5}}, {}},
       }) {
    const auto got = v.words(c.steps);
    ASSERT_EQ(got.size(), c.words.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].text, c.words[i].text);
      EXPECT_NEAR(got[i].start, c.words[i].start, 1e-12);
      EXPECT_NEAR(got[i].end, c.words[i].end, 1e-12);
    }
  }
}

TEST(Vocabulary, ParseRefusals) {
  for (const char* bad : {"{}", "[1]", "[\"a\"] x", "[\"a\",", "\"a\""}) {
    const auto v = Vocabulary::parse(bad);
    ASSERT_FALSE(v) << bad;
    EXPECT_EQ(v.error().text().rfind("format: vocabulary: ", 0), 0u) << v.error().text();
  }
  EXPECT_EQ(Vocabulary::parse("[\"a\",").error().text().find("line 1, column 6") !=
                std::string::npos,
            true)
      << Vocabulary::parse("[\"a\",").error().text();
  EXPECT_TRUE(Vocabulary::parse(" [null, \"a\"]\n"));
}

}  // namespace
