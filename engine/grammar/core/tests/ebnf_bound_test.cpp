// Ambiguous and recursive EBNF grammars against the fill step cap: each is refused at
// compile with a message naming its rule, or its fills stay within the cap (their own
// parser steps, and the steps of the entries they build within the build allowance) or
// fail with a FatalError that leaves the matcher where it was. The grammars are shapes the
// random EBNF hunt met: rules used twice in a row, left recursion before a class, words
// with optional separators repeated, runs of one class twice in a row, and repetitions of
// repetitions.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/grammar/core/compiler.hpp"
#include "engine/grammar/core/matcher.hpp"
#include "engine/grammar/core/token_cache.hpp"

using namespace vorn::grammar;

namespace {

// Single bytes, runs of letters and spaces that take many characters of a class at once,
// and two thousand words: enough tokens that a fill parsing each of them meets the cap.
TokenizerInfo mixed_vocab() {
  std::vector<std::string> v{"</s>"};
  for (int c = 1; c < 128; ++c) v.emplace_back(1, static_cast<char>(c));
  for (const char* s :
       {"ab", "abc", "abcd", "aaaaaaaa", "a b", " a", "b ", "xx", "x x x", "ing", "quick"})
    v.emplace_back(s);
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; ++i) {
    std::string w = "w" + std::to_string(i);
    for (int k = 0, n = 1 + static_cast<int>(rng() % 6); k < n; ++k)
      w += static_cast<char>('a' + rng() % 26);
    v.push_back(std::move(w));
  }
  return TokenizerInfo(v, VocabType::RAW, -1, std::vector<std::int32_t>{0});
}

TEST(EbnfBound, AmbiguousGrammarsAreRefusedOrFailCleanlyWithinTheStepCap) {
  const char* const cases[] = {
      R"(root ::= root root | "a")",
      R"(root ::= root "b" root | "a")",
      R"(root ::= r "x" r | "a"
r ::= root)",
      R"(root ::= root [^"\\] | "x")",
      R"(root ::= r [a-z] | "x"
r ::= root)",
      R"(root ::= ([a-z]+ " "?)*)",
      R"(root ::= [a-z]* [a-z]* [a-z]* "!")",
      R"(root ::= ("a" | "a" "b" | "ab" | r)* "."
r ::= "a"+ | "b"*)",
      // A repetition of a rule that is itself a repetition: every split of the text into
      // rounds is a parse, and the parser's sets keep an item per earlier byte.
      R"(root ::= a* "."
a ::= b*
b ::= [a-z])",
  };
  CompileLimits limits;
  limits.max_fill_steps = 1u << 12;  // small, so that long texts reach it
  limits.mask_cache_slice = std::chrono::milliseconds(0);
  GrammarCompiler compiler(mixed_vocab(), 1, false, -1, limits);
  const std::uint64_t build_cap = TokenCache::build_allowance(limits.max_fill_steps);
  int refused = 0, failed_fills = 0, walked = 0;
  for (const char* ebnf : cases) {
    std::optional<CompiledGrammar> compiled;
    try {
      compiled = compiler.CompileGrammar(Grammar::FromEBNF(ebnf));
    } catch (const FatalError& e) {
      // Refused by the rule check or by the compile's probe of fills: the message names
      // one of the grammar's own rules.
      const std::string what = e.what();
      EXPECT_TRUE(what.find("rule root") != std::string::npos ||
                  what.find("rule r ") != std::string::npos ||
                  what.find("rule a ") != std::string::npos)
          << what;
      ++refused;
      continue;
    }
    for (std::uint32_t seed = 1; seed <= 4; ++seed) {
      std::mt19937 rng(seed);
      GrammarMatcher m(*compiled);
      std::vector<std::uint32_t> words((static_cast<std::size_t>(m.GetVocabSize()) + 31) / 32);
      // Long walks: the parser's sets of an ambiguous grammar grow with the text.
      for (int step = 0; step < 300 && !m.IsTerminated(); ++step) {
        try {
          m.FillNextTokenBitmask(words.data(), words.size());
        } catch (const FatalError& e) {
          ++failed_fills;
          EXPECT_NE(std::string(e.what()).find("cap"), std::string::npos)
              << ebnf << ": " << e.what();
          // The failed fill leaves the matcher usable: one token back, the fill that
          // passed there passes again.
          if (step > 0) {
            m.Rollback(1);
            EXPECT_NO_THROW(m.FillNextTokenBitmask(words.data(), words.size())) << ebnf;
          }
          break;
        }
        EXPECT_LE(m.StepsOfLastFill(), limits.max_fill_steps) << ebnf;
        EXPECT_LE(m.BuildStepsOfLastFill(), build_cap) << ebnf;
        std::vector<std::int32_t> allowed;
        for (std::size_t id = 1; id < static_cast<std::size_t>(m.GetVocabSize()); ++id) {
          if ((words[id >> 5] >> (id & 31)) & 1) allowed.push_back(static_cast<std::int32_t>(id));
        }
        if (allowed.empty()) break;
        const auto id = allowed[rng() % allowed.size()];
        bool took = false;
        try {
          took = m.AcceptToken(id);
        } catch (const FatalError&) {
          break;  // a token's own steps past the cap: refused cleanly
        }
        ASSERT_TRUE(took) << ebnf << ": an allowed token was refused";
        ++walked;
      }
    }
  }
  // Both ends of the promise are met by the table: refusals, and fills that fail or pass.
  EXPECT_GE(refused, 2);
  EXPECT_GT(walked, 0);
  std::printf("%d refused, %d fills failed at the cap, %d tokens walked\n", refused, failed_fills,
              walked);
}

}  // namespace
