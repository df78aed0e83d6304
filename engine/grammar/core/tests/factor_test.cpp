// Long choices of sequences that start with byte strings (tool lists, keyword rules) are
// left-factored: the language stays that of the alternatives, and a parser set holds a
// few items per distinct next byte instead of one per alternative.

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "engine/grammar/core/earley.hpp"
#include "engine/grammar/core/flat_grammar.hpp"
#include "engine/grammar/core/grammar.hpp"

namespace vorn::grammar {
namespace {

std::string quoted(const std::string& bytes) {
  std::string out = "\"";
  for (unsigned char c : bytes) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "\\x%02X", c);
    out += hex;
  }
  return out + "\"";
}

// Feeds `text` byte by byte; `alive` tells whether every byte was taken (the text is a
// prefix of the language), the result whether the grammar can end there. The parser's
// set cap throws when a set grows past `widest`.
bool run(const FlatGrammar& flat, const std::string& text, std::size_t widest, bool& alive) {
  EarleyParser parser(flat, widest);
  alive = true;
  for (char ch : text) {
    if (!parser.push_byte(static_cast<unsigned char>(ch))) {
      alive = false;
      return false;
    }
  }
  return parser.can_end();
}

// One alternative: byte strings in a row (a name, written in pieces), then a character
// class of two digits, then a tail; alternatives that start with a class are not factored.
struct Alt {
  std::vector<std::string> pieces;
  std::string tail;
  bool class_first = false;
};

TEST(Factoring, LongChoicesOfSequencesAcceptExactlyTheirTexts) {
  // Names that are prefixes of others, equal names with different tails, empty and
  // multi-byte names, names in pieces, long shared prefixes, and a few that start with a
  // class; then many names that share their first bytes.
  std::vector<Alt> alts{{{""}, "e"},           {{"a"}, "."},           {{"ab"}, "."},
                        {{"abc"}, "."},        {{"a", "bc"}, "!"},     {{"ab"}, "?"},
                        {{"\xC3\xA9"}, "."},   {{"\xC3\xA9t\xC3\xA9"}, "."},
                        {{"x"}, "", true},     {{"ab"}, "", true},     {{std::string(300, 'p')}, "."},
                        {{std::string(300, 'p'), "q"}, "."},           {{std::string(299, 'p')}, "."}};
  for (int i = 0; i < 3000; ++i) alts.push_back({{"fn_", std::to_string(i * 7919 % 100000)}, i % 3 == 0 ? "." : ";"});
  // The language as a set of texts, made from the alternatives, not from the grammar.
  std::set<std::string> members;
  std::string ebnf = "root ::= ";
  for (std::size_t i = 0; i < alts.size(); ++i) {
    const auto& a = alts[i];
    std::string name;
    for (const auto& p : a.pieces) name += p;
    ebnf += i == 0 ? "" : " | ";
    if (a.class_first) ebnf += "[01] ";
    for (const auto& p : a.pieces) ebnf += quoted(p) + " ";
    if (!a.class_first) ebnf += "[01] ";
    ebnf += quoted(a.tail);
    for (const char* digit : {"0", "1"}) members.insert(a.class_first ? digit + name + a.tail : name + digit + a.tail);
  }
  auto grammar = Grammar::FromEBNF(ebnf);
  FlattenLimits unfactored;
  unfactored.min_factored_choice = SIZE_MAX;
  auto flat = flatten(grammar);
  auto plain = flatten(grammar, unfactored);
  // Candidates: every text, each of its prefixes, each with a byte more or one changed.
  std::set<std::string> texts;
  for (const auto& w : members) {
    for (std::size_t n = 0; n <= w.size(); ++n) texts.insert(w.substr(0, n));
    for (const char* more : {".", "0", "\xC3"}) texts.insert(w + more);
    if (!w.empty()) texts.insert(w.substr(0, w.size() - 1) + "#");
  }
  auto is_prefix = [&](const std::string& t) {
    auto it = members.lower_bound(t);
    return it != members.end() && it->compare(0, t.size(), t) == 0;
  };
  for (const auto& text : texts) {
    bool alive = false;
    EXPECT_EQ(run(flat, text, 64, alive), members.count(text) == 1) << text;
    EXPECT_EQ(alive, is_prefix(text)) << text;
  }
  // Unfactored, the names' shared first bytes keep an item per alternative.
  bool alive = false;
  EXPECT_THROW(run(plain, "fn_1", 64, alive), FatalError);
}

std::string tool_list_tag(int count) {
  std::string tags;
  for (int i = 0; i < count; ++i) {
    tags += std::string(i == 0 ? "" : ",") + R"({"begin":"<tool_call>\n<function=t)" + std::to_string(i) +
            R"(>\n","content":{"type":"json_schema","json_schema":{"type":"object","properties":{"n":{"type":"integer"}}}},"end":"\n</function>\n</tool_call>"})";
  }
  return R"({"type":"structural_tag","format":{"type":"triggered_tags","triggers":["<tool_call>\n<function="],"tags":[)" +
         tags + "]}}";
}

// The tool tag puts one alternative per tool after the trigger: as rules, the set after
// the trigger held one item per tool and kept thousands for the bytes the names share.
TEST(Factoring, ALongToolListKeepsTheParserSetsSmall) {
  auto made = Grammar::FromStructuralTag(tool_list_tag(12000));
  ASSERT_TRUE(std::holds_alternative<Grammar>(made));
  const auto& grammar = std::get<Grammar>(made);
  auto flat = flatten(grammar);
  const std::string call = "<tool_call>\n<function=t11999>\n{\"n\": 7}\n</function>\n</tool_call>";
  struct Case {
    std::string text;
    bool ends;
    bool alive;
  } cases[] = {
      {"hi " + call + " and " + call, true, true},
      {"<tool_call>\n<function=t1199>\n{}\n</function>\n</tool_call>", true, true},
      {"<tool_call>\n<function=t12000>", false, false},
      {"<tool_call>\n<function=t0", false, true},
      {"<tool_call>\n<function=t01>", false, false},
  };
  for (const auto& c : cases) {
    bool alive = false;
    EXPECT_EQ(run(flat, c.text, 64, alive), c.ends) << c.text;
    EXPECT_EQ(alive, c.alive) << c.text;
  }
  FlattenLimits unfactored;
  unfactored.min_factored_choice = SIZE_MAX;
  bool alive = false;
  EXPECT_THROW(run(flatten(grammar, unfactored), "<tool_call>\n<function=t1", 4096, alive), FatalError);
}

}  // namespace
}  // namespace vorn::grammar
