// Left recursion through several rules or behind parts that can match nothing, rewritten at
// compile into repetition: masks against std::regex of each language, and the parser steps
// of a fill, which the rules as written spend on every token the class after them takes.
// Also rules the root never reaches, which cost nothing once dropped.

// g++ 12 warns of an uninitialised member inside std::regex's own code when built with the
// sanitizers (a false alarm in the library, not in this file).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "engine/grammar/core/compiler.hpp"
#include "engine/grammar/core/matcher.hpp"

namespace vorn::grammar {
namespace {

bool bit(const std::vector<std::uint32_t>& w, std::size_t id) {
  return ((w[id >> 5] >> (id & 31)) & 1) != 0;
}

// Every string of up to three of the pieces: a few hundred tokens.
std::vector<std::string> piece_vocab(const std::vector<std::string>& pieces) {
  std::vector<std::string> words{"</s>"};
  for (const auto& p : pieces) {
    words.push_back(p);
    for (const auto& q : pieces) {
      words.push_back(p + q);
      for (const auto& r : pieces) words.push_back(p + q + r);
    }
  }
  return words;
}

std::vector<std::string> piece_vocab() {
  return piece_vocab({"a", "b", "x", "y", "0", ",", "-", "+", " ", "\"", "\\"});
}

// Walks 24 tokens of `ebnf`, each picked at random among those its mask allows, checking
// every mask bit against `viable` (a start of a word), the end bit against `word`, and the
// parser steps of every fill after the first against `steps`. A walk with no token left
// ends, or fails when `endless` (the language has no longest word).
void walk_masks(GrammarCompiler& compiler, const std::vector<std::string>& words,
                const std::string& ebnf, std::uint64_t steps, std::uint32_t seed,
                const std::function<bool(const std::string&)>& viable,
                const std::function<bool(const std::string&)>& word, bool endless) {
  GrammarMatcher m(compiler.CompileGrammar(Grammar::FromEBNF(ebnf)));
  std::mt19937 pick(seed);
  std::string text;
  for (int step = 0; step < 24; ++step) {
    std::vector<std::uint32_t> mask((words.size() + 31) / 32);
    m.FillNextTokenBitmask(mask.data(), mask.size());
    if (!text.empty()) {
      EXPECT_LE(m.StepsOfLastFill(), steps) << ebnf << " after " << text;
    }
    std::vector<std::size_t> allowed;
    for (std::size_t id = 1; id < words.size(); ++id) {
      ASSERT_EQ(bit(mask, id), viable(text + words[id]))
          << ebnf << " after " << text << " + " << words[id];
      if (bit(mask, id)) allowed.push_back(id);
    }
    ASSERT_EQ(bit(mask, 0), word(text)) << ebnf << " after " << text;
    if (allowed.empty()) {
      EXPECT_FALSE(endless) << ebnf << " after " << text;
      return;
    }
    const auto& token = words[allowed[pick() % allowed.size()]];
    ASSERT_TRUE(m.AcceptString(token)) << ebnf << " after " << text;
    text += token;
  }
}

TEST(LeftRecursion, DirectRecursionFillsLikeRepetitionsWithTheirMasks) {
  // Each token a left-recursive rule before a class would parse on every fill.
  const auto words = piece_vocab({"a", "b", "c", "x", "y", "\"", "\\", "<", "\xc3\xa9"});
  GrammarCompiler compiler(TokenizerInfo(words, VocabType::RAW, -1, std::vector<std::int32_t>{0}),
                           1, false);
  // Each language written as a regular expression over bytes; a text is a start of one of
  // its words when it or it and "b" is a word. `steps`: the most parser steps of a fill
  // after the first byte (the rule as written took 472 to 1,614 where a class follows it, a
  // parse of most of the vocabulary; a tail of byte strings takes a few dozen either way).
  struct Case {
    const char* ebnf;
    const char* language;
    std::uint64_t steps;
  } cases[] = {
      {R"(root ::= root [^"\\] | "x")", R"(x[^"\\]*)", 16},
      {"root ::= r [^\"\\\\] | \"x\"\nr ::= root", R"(x[^"\\]*)", 16},
      {"root ::= r [^\"\\\\] | \"x\"\nr ::= s\ns ::= root", R"(x[^"\\]*)", 16},
      {R"(root ::= root [a-z] | "x")", "x[a-z]*", 16},
      {"root ::= \"<\" e\ne ::= e [abc] | e \"\\\"\" | [by]", R"(<[by][abc"]*)", 16},
      {R"(root ::= root "ab" | root "c" | "x" | "y")", "[xy](ab|c)*", 128},
      {R"(root ::= root "ab" | "x"?)", "x?(ab)*", 128},
      // A tail that can be empty (767 steps as written).
      {R"(root ::= root "a"? "b" | root "c"? | root | "x")", "x(ab|b|c)*", 400},
  };
  for (const auto& c : cases) {
    const std::regex language(c.language);
    auto word = [&](const std::string& s) { return std::regex_match(s, language); };
    auto viable = [&](const std::string& s) { return word(s) || word(s + "b"); };
    walk_masks(compiler, words, c.ebnf, c.steps, 7, viable, word, true);
  }
}

TEST(LeftRecursion, GroupsAndHiddenRecursionFillLikeRepetitionsWithTheirMasks) {
  const auto words = piece_vocab();
  GrammarCompiler compiler(TokenizerInfo(words, VocabType::RAW, -1, std::vector<std::int32_t>{0}),
                           1, false);
  // Each language as a regular expression over bytes; a text is a start of one of its words
  // when it followed by one of `ends` is a word. `steps`: the most parser steps of a fill
  // after the first byte. As written, the recursion completes once more after every byte
  // and a class after it sends most of the vocabulary through the parser: 2,484, 256, 3,492,
  // 46 and 256 steps; the group whose rule can be empty is here for its masks.
  struct Case {
    const char* ebnf;
    const char* language;
    std::vector<std::string> ends;
    std::uint64_t steps;
  };
  const std::vector<Case> cases{
      // Through a second rule.
      {"root ::= r | \"x\"\nr ::= root [^\"\\\\]", R"(x[^"\\]*)", {"", "x"}, 16},
      {"root ::= r \",\" | \"x\"\nr ::= root [^\"\\\\] | \"y\"",
       R"((x|y,)([^"\\],)*)",
       {"", ",", "a,"},
       200},
      // Behind a part that matches only the empty text, over three rules.
      {"root ::= a\na ::= b | \"x\"\nb ::= s a [^\"\\\\]\ns ::= \"-\"{0,0}",
       R"(x[^"\\]*)",
       {"", "x"},
       16},
      // A rule of the group that can be empty.
      {"root ::= e \"x\"\ne ::= f \"a\" | \"\"\nf ::= e \"b\"", "(ba)*x", {"", "x", "ax"}, 64},
      // The recursion inside a nested choice, beside an optional part.
      {"root ::= (root \"+\" | \"-\"?) [^\"\\\\] | \"x\"",
       R"((x|-?[^"\\])(\+[^"\\])*)",
       {"", "a", "+a"},
       200},
  };
  for (const auto& c : cases) {
    const std::regex language(c.language);
    auto viable = [&](const std::string& s) {
      for (const auto& end : c.ends) {
        if (std::regex_match(s + end, language)) return true;
      }
      return false;
    };
    auto word = [&](const std::string& s) { return std::regex_match(s, language); };
    walk_masks(compiler, words, c.ebnf, c.steps, 11, viable, word, false);
  }
}

TEST(LeftRecursion, DoubledRulesThatCanBeEmptyAreStillRefused) {
  GrammarCompiler compiler(
      TokenizerInfo(piece_vocab(), VocabType::RAW, -1, std::vector<std::int32_t>{0}), 1, false);
  for (const char* ebnf :
       {R"(root ::= root root | "a" | "")", R"(root ::= root "," root | "a" | "")",
        "root ::= r \"-\" | \"x\"\nr ::= root root | \"\""}) {
    try {
      compiler.CompileGrammar(Grammar::FromEBNF(ebnf));
      ADD_FAILURE() << ebnf << " compiled";
    } catch (const FatalError& e) {
      EXPECT_NE(std::string(e.what()).find("splits its texts in more ways"), std::string::npos)
          << ebnf << ": " << e.what();
    }
  }
}

TEST(LeftRecursion, RulesTheRootNeverReachesCostNoCompileWork) {
  GrammarCompiler compiler(
      TokenizerInfo(piece_vocab(), VocabType::RAW, -1, std::vector<std::int32_t>{0}), 1, false);
  const std::string root = "root ::= \"a\" [b-z]*\n";
  // Optional parts in a row that take the same characters: costly mask cache entries.
  std::string unused = "u ::= (";
  for (int i = 0; i < 12; ++i) unused += " [a-z]?";
  unused += " \",\")+ u\n";
  const auto alone = compiler.CompileGrammar(Grammar::FromEBNF(root));
  const auto beside = compiler.CompileGrammar(Grammar::FromEBNF(root + unused));
  EXPECT_LE(beside.compile_work(), alone.compile_work() + alone.compile_work() / 10)
      << alone.compile_work() << " units alone";
}

}  // namespace
}  // namespace vorn::grammar
