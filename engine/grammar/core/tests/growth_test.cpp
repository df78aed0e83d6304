// Grammars whose parser sets grow with the text. Ambiguous rules (each set holds an item
// per earlier byte, and completions multiply) stop with the parser step cap at a bounded
// length, with masks exact up to there; unambiguous recursion (right-recursive lists, long
// JSON arrays) keeps its sets and fills flat however long the text is.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/grammar/core/compiler.hpp"
#include "engine/grammar/core/fill_probe.hpp"
#include "engine/grammar/core/matcher.hpp"
#include "engine/grammar/core/tests/letter_words.hpp"
#include "engine/grammar/core/token_cache.hpp"

namespace vorn::grammar {
namespace {

const std::vector<std::string> kVocab{"</s>", "-", "--", "a", "aa", "x", "+", "x+", "(", ")", "()", "[", "]",
                                      "1", ",", "1,", " ", "b", "{", "}", "\"", ":"};
constexpr std::int32_t kStop = 0;

TokenizerInfo vocab() { return TokenizerInfo(kVocab, VocabType::RAW, -1, std::vector<std::int32_t>{kStop}); }

std::vector<std::uint32_t> fill(GrammarMatcher& m) {
  std::vector<std::uint32_t> words((static_cast<std::size_t>(m.GetVocabSize()) + 31) / 32);
  m.FillNextTokenBitmask(words.data(), words.size());
  return words;
}

bool bit(const std::vector<std::uint32_t>& w, std::size_t id) { return ((w[id >> 5] >> (id & 31)) & 1) != 0; }

// Parentheses left open after s; -1 when s is no prefix of balanced parentheses.
int open_after(const std::string& s) {
  int depth = 0;
  for (char c : s) {
    if (c != '(' && c != ')') return -1;
    depth += c == '(' ? 1 : -1;
    if (depth < 0) return -1;
  }
  return depth;
}

// Whether s alternates x and + from an x.
bool alternates(const std::string& s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != (i % 2 == 0 ? 'x' : '+')) return false;
  }
  return true;
}

// The byte offset a cap's message names.
std::size_t offset_in(const std::string& message) {
  auto at = message.find("byte offset ");
  EXPECT_NE(at, std::string::npos) << message;
  return at == std::string::npos ? 0 : std::stoul(message.substr(at + 12));
}

// The hex digits of a \u escape, then tokens after the escape's first digit: mostly
// letters, as in a real vocabulary, a few that close the string, and long runs.
const std::string kHexDigits = "0123456789abcdef";
std::vector<std::string> with_hex_tokens(std::vector<std::string> words) {
  for (char h : kHexDigits) {
    for (char c = 'a'; c <= 'z'; ++c) {
      for (char d = 'a'; d <= 'z'; ++d) words.push_back(std::string{h, c, d});
    }
    words.push_back(std::string{h, '"'});
    words.push_back(std::string{h, 'q', '"'});
    words.push_back(std::string(1, h) + std::string(36, 'x'));
    words.push_back(std::string(1, h) + std::string(20, 'y') + "\"");
  }
  return words;
}

TEST(Growth, AmbiguousRulesStopAtTheStepCapWithExactMasksUntilThen) {
  // Each grammar's language is known in closed form: the mask after each prefix allows
  // exactly the tokens that keep a word of it reachable, and the stop where it is one.
  struct Case {
    const char* ebnf;
    const char* unit;                  // the text repeats it
    bool (*viable)(const std::string&);  // a prefix of some word of the language
    bool (*word)(const std::string&);
  } cases[] = {
      // The doubled shapes written through a second rule, which the compiler does not
      // refuse (DoubledRulesAreRefusedByName).
      {"root ::= root tail | \"-\"\ntail ::= root", "-",
       [](const std::string& s) { return s.find_first_not_of('-') == std::string::npos; },
       [](const std::string& s) { return !s.empty() && s.find_first_not_of('-') == std::string::npos; }},
      {"root ::= root plus root | \"x\"\nplus ::= \"+\"", "x+",
       [](const std::string& s) { return alternates(s); },
       [](const std::string& s) { return alternates(s) && s.size() % 2 == 1; }},
      {"root ::= pair | \"(\" root \")\" | \"\"\npair ::= root root", "()",
       [](const std::string& s) { return open_after(s) >= 0; }, [](const std::string& s) { return open_after(s) == 0; }},
  };
  constexpr std::uint64_t kCap = 1u << 16;
  CompileLimits limits;
  limits.max_fill_steps = kCap;
  // The compile-time probe refuses these grammars (HostileGrammarsAreRefusedOrCapped);
  // what a request meets past it is tested here.
  limits.max_probe_steps = 0;
  GrammarCompiler compiler(vocab(), 1, false, -1, limits);
  for (const auto& c : cases) {
    GrammarMatcher m(compiler.CompileGrammar(Grammar::FromEBNF(c.ebnf)));
    std::string text;
    std::string error;
    // Every step fed, then filled; the cap must stop one or the other well before this.
    for (int i = 0; i < 4000 && error.empty(); ++i) {
      std::vector<std::uint32_t> words((kVocab.size() + 31) / 32, 0xFFFFFFFFu);
      try {
        ASSERT_TRUE(m.AcceptString(c.unit)) << c.ebnf << " at " << text.size();
        text += c.unit;
        m.FillNextTokenBitmask(words.data(), words.size());
      } catch (const FatalError& e) {
        error = e.what();
        // Never a partial mask: a fill stopped by the cap leaves none.
        for (auto w : words) EXPECT_TRUE(w == 0 || w == 0xFFFFFFFFu) << c.ebnf;
        break;
      }
      for (std::size_t id = 1; id < kVocab.size(); ++id) {
        EXPECT_EQ(bit(words, id), c.viable(text + kVocab[id])) << c.ebnf << " after " << text << " + " << kVocab[id];
      }
      EXPECT_EQ(bit(words, kStop), c.word(text)) << c.ebnf << " after " << text;
    }
    ASSERT_FALSE(error.empty()) << c.ebnf << ": no cap within " << text.size() << " bytes";
    EXPECT_NE(error.find("parser step cap of " + std::to_string(kCap)), std::string::npos) << error;
    // The offset is that of the byte being parsed: past the text, within the unit or token
    // being tried.
    auto at = offset_in(error);
    EXPECT_GE(at + 1, text.size()) << error;
    EXPECT_LE(at, text.size() + 2 * std::string(c.unit).size()) << error;
    // A cap of this size stops each of them within a thousand bytes (sets of n items take
    // about n * n / 2 steps per byte).
    EXPECT_LT(text.size(), 1000u) << c.ebnf;
    // The matcher is left as before the failed call: what it accepted rolls back.
    m.Rollback(1);
    EXPECT_EQ(m.CanEnd(), c.word(text.substr(0, text.size() - std::string(c.unit).size()))) << c.ebnf;
  }
}

TEST(Growth, CompletionsOverFarSetsCountWhatTheyCost) {
  // With the default cap, a completion of an ambiguous grammar visits a waiting item in
  // every earlier set; past a few thousand items back each visit misses the caches and
  // counts as such, so the cap stops these texts within 1,000 bytes (counting each visit
  // as one step, they ran past 1,400 and 2,000, an accept of tens of milliseconds).
  const char* grammars[] = {"root ::= root plus root | \"x\"\nplus ::= \"+\"",
                            "root ::= pair | \"(\" root \")\" | \"\"\npair ::= root root"};
  const char* units[] = {"x+", "()"};
  // Without the compile-time probe, which refuses them: the default cap is what is tested.
  CompileLimits limits;
  limits.max_probe_steps = 0;
  GrammarCompiler compiler(vocab(), 1, false, -1, limits);
  for (int g = 0; g < 2; ++g) {
    GrammarMatcher m(compiler.CompileGrammar(Grammar::FromEBNF(grammars[g])));
    std::string text, error;
    while (error.empty() && text.size() < 4000) {
      try {
        ASSERT_TRUE(m.AcceptString(units[g])) << grammars[g];
        text += units[g];
      } catch (const FatalError& e) {
        error = e.what();
      }
    }
    EXPECT_NE(error.find("parser step cap of " + std::to_string(CompileLimits{}.max_fill_steps)),
              std::string::npos)
        << grammars[g] << ": " << error;
    EXPECT_LT(text.size(), 1000u) << grammars[g];
  }
}

TEST(Growth, UnambiguousLongInputsStayUnderTheCap) {
  // Default caps; every fill of a 10,000-byte text takes a bounded number of parser steps.
  struct Case {
    const char* ebnf;  // empty: the schema
    const char* schema;
    const char* head;
    const char* unit;
    const char* tail;
  } cases[] = {
      {R"(root ::= "a" root | "")", nullptr, "", "a", ""},
      {R"(root ::= root "a" | "")", nullptr, "", "a", ""},
      {"root ::= \"[\" items \"]\"\nitems ::= \"1\" (\",\" items)?", nullptr, "[", "1,", "1]"},
      {"root ::= \"[\" items \"]\"\nitems ::= \"1\" | \"1\" \",\" items", nullptr, "[", "1,", "1]"},
      {"", R"({"type":"array","items":{"type":"integer"}})", "[", "1, ", "1]"},
      {"", R"({"type":"array","items":{"type":"object","properties":{"a":{"type":"string"}}}})", "[",
       R"({"a": "xx"}, )", "{}]"},
  };
  GrammarCompiler compiler(vocab(), 1, false);
  for (const auto& c : cases) {
    auto compiled = *c.ebnf != 0 ? compiler.CompileGrammar(Grammar::FromEBNF(c.ebnf))
                                 : compiler.CompileJSONSchema(c.schema, false);
    GrammarMatcher m(compiled);
    ASSERT_TRUE(m.AcceptString(c.head)) << c.ebnf;
    std::uint64_t most = 0;
    std::size_t widest = 0;
    auto next = static_cast<std::size_t>(std::find(kVocab.begin(), kVocab.end(), std::string(c.unit, 1)) - kVocab.begin());
    for (int i = 0; i < 10000 / static_cast<int>(std::string(c.unit).size()); ++i) {
      ASSERT_TRUE(m.AcceptString(c.unit)) << c.ebnf << c.schema;
      if (i % 97 == 0) {
        auto words = fill(m);
        EXPECT_TRUE(bit(words, next)) << c.ebnf << c.schema;
        most = std::max(most, m.StepsOfLastFill());
        widest = std::max(widest, m.ParserSetSize());
      }
    }
    ASSERT_TRUE(m.AcceptString(c.tail)) << c.ebnf << c.schema;
    EXPECT_TRUE(m.CanEnd()) << c.ebnf << c.schema;
    EXPECT_LT(most, 4096u) << c.ebnf << c.schema;
    // Right recursion completes a chain of one item per element at every byte unless
    // the chain is taken in one step.
    EXPECT_LE(widest, 32u) << c.ebnf << c.schema;
  }
}

TEST(Growth, UnitCyclesBesideRecursionKeepFewItemsPerByte) {
  // Each grammar's language is x*. A unit cycle waits for the recursive rule in every set,
  // so completing it there has two waiters; the sets must still not keep an item per
  // earlier byte (that grew the parser's memory with the square of the text).
  const char* cases[] = {
      "root ::= a\na ::= b | \"x\" a | \"\"\nb ::= a",
      "root ::= a\na ::= a | \"x\" a | \"\"",
      "root ::= a\na ::= c | \"x\" a | \"\"\nb ::= a\nc ::= b",
      "root ::= a\na ::= \"x\" a | \"x\" b | \"\"\nb ::= a",
      "root ::= a\na ::= b | \"x\" a \"\" | \"\"\nb ::= \"\" a \"\"",
      "root ::= a\na ::= b | a \"x\" | \"\"\nb ::= a",
      "root ::= a (\"y\")?\na ::= b | \"x\" a | \"\"\nb ::= a",
  };
  GrammarCompiler compiler(vocab(), 1, false);
  const auto x = static_cast<std::size_t>(std::find(kVocab.begin(), kVocab.end(), "x") - kVocab.begin());
  const auto a = static_cast<std::size_t>(std::find(kVocab.begin(), kVocab.end(), "a") - kVocab.begin());
  for (const char* ebnf : cases) {
    GrammarMatcher m(compiler.CompileGrammar(Grammar::FromEBNF(ebnf)));
    for (std::size_t n = 1; n <= 3000; ++n) {
      ASSERT_TRUE(m.AcceptString("x")) << ebnf << " at " << n;
      if (n % 100 != 0) continue;
      auto words = fill(m);
      EXPECT_TRUE(bit(words, x) && bit(words, kStop) && !bit(words, a)) << ebnf << " after " << n;
      ASSERT_LE(m.ParserSetSize(), 32u) << ebnf << " after " << n;
      ASSERT_LE(m.ParserItems(), 32 * (n + 1)) << ebnf << " after " << n;
    }
    EXPECT_TRUE(m.CanEnd()) << ebnf;
    EXPECT_FALSE(m.AcceptString("a")) << ebnf;
  }
}

TEST(Growth, ParserItemsStopAtTheirCapAndTheMatcherGoesOn) {
  // An ambiguous right recursion keeps an item per earlier byte in every set: n bytes hold
  // about n^2 items. With no step cap, the item cap stops it at a bounded byte, and the
  // matcher stays usable: the call changed nothing, masks stay exact, rollback works.
  constexpr std::size_t kCap = 1u << 16;
  CompileLimits limits;
  limits.max_fill_steps = 0;
  limits.max_probe_steps = 0;
  limits.max_parser_items = kCap;
  GrammarCompiler compiler(vocab(), 1, false, -1, limits);
  GrammarMatcher m(compiler.CompileGrammar(Grammar::FromEBNF("root ::= a\na ::= \"x\" a | \"x\" \"x\" a | \"\"")));
  const auto x = static_cast<std::size_t>(std::find(kVocab.begin(), kVocab.end(), "x") - kVocab.begin());
  std::string error;
  std::size_t accepted = 0;
  std::size_t items = 0;
  while (accepted < 2000 && error.empty()) {
    items = m.ParserItems();
    try {
      ASSERT_TRUE(m.AcceptToken(static_cast<std::int32_t>(x)));
      ++accepted;
    } catch (const FatalError& e) {
      error = e.what();
    }
  }
  ASSERT_EQ(error.rfind("grammar: parser item cap of " + std::to_string(kCap) + " items reached at byte offset ", 0), 0u)
      << error;
  EXPECT_EQ(offset_in(error), accepted);
  // Quadratic: about sqrt(2^16) bytes, far fewer than a linear growth would reach.
  EXPECT_LT(accepted, 1000u);
  EXPECT_EQ(m.ParserItems(), items);
  EXPECT_TRUE(m.CanEnd());
  m.Rollback(20);
  EXPECT_LT(m.ParserItems(), items);
  auto words = fill(m);
  EXPECT_TRUE(bit(words, x) && bit(words, kStop));
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(m.AcceptString("x"));
  // A flat grammar stays far below the same cap over a longer text.
  GrammarMatcher flat(compiler.CompileGrammar(Grammar::FromEBNF("root ::= \"x\" root | \"\"")));
  for (int i = 0; i < 4000; ++i) ASSERT_TRUE(flat.AcceptString("x"));
  EXPECT_LT(flat.ParserItems(), kCap);
}

TEST(Growth, DoubledRulesAreRefusedByName) {
  GrammarCompiler compiler(vocab(), 1, false);
  struct Case {
    const char* ebnf;
    const char* message;  // empty: compiles
  } cases[] = {
      {R"(root ::= root root | "-")", "rule root has the alternative root root,"},
      {R"(root ::= "[" a "]")" "\n" R"(a ::= a "+" a | "x")", R"(rule a has the alternative a "+" a,)"},
      {R"g(root ::= root root | "(" root ")" | "")g", "rule root has the alternative root root,"},
      {R"(root ::= "<" e ">")" "\n" R"(e ::= e "\"" e | [a-z])", R"(rule e has the alternative e "\"" e,)"},
      // Only the empty text: nothing to split.
      {R"(root ::= "a" e "b")" "\n" R"(e ::= e e | "")", ""},
      // Not reached from the root.
      {R"(root ::= "a")" "\n" R"(e ::= e e | "x")", ""},
      // Unambiguous look-alikes.
      {R"g(root ::= "(" root root ")" | "x")g", ""},
      {R"(root ::= root "+" "x" | "x")", ""},
      {R"(root ::= "x" "+" root | "x")", ""},
  };
  for (const auto& c : cases) {
    std::string error;
    try {
      compiler.CompileGrammar(Grammar::FromEBNF(c.ebnf));
    } catch (const FatalError& e) {
      error = e.what();
    }
    if (*c.message == 0) {
      EXPECT_EQ(error, "") << c.ebnf;
    } else {
      EXPECT_NE(error.find(c.message), std::string::npos) << c.ebnf << ": " << error;
    }
  }
}

TEST(Growth, AcceptedTokenTakesOneAllowanceForAllItsBytes) {
  // A long token of an ambiguous grammar: each of its bytes alone stays under the cap long
  // after the token as a whole has passed it.
  const std::vector<std::string> words{"</s>", "x", "+", "x+x+x+x+x+x+x+x+"};
  constexpr std::int32_t kLong = 3;
  constexpr std::uint64_t kCap = 1u << 16;
  CompileLimits limits;
  limits.max_fill_steps = kCap;
  limits.max_probe_steps = 0;  // the probe refuses the grammar; a request's bound is tested
  GrammarCompiler compiler(TokenizerInfo(words, VocabType::RAW, -1, std::vector<std::int32_t>{0}), 1, false, -1,
                           limits);
  GrammarMatcher m(compiler.CompileGrammar(Grammar::FromEBNF("root ::= root plus root | \"x\"\nplus ::= \"+\"")));
  ASSERT_TRUE(m.AcceptToken(1));
  ASSERT_TRUE(m.AcceptToken(2));
  std::size_t accepted = 2;
  std::string error;
  while (error.empty() && accepted < 4000) {
    auto before = m.StepsTaken();
    try {
      ASSERT_TRUE(m.AcceptToken(kLong));
      accepted += words[kLong].size();
      EXPECT_LE(m.StepsTaken() - before, kCap) << "a token of 16 bytes at byte " << accepted;
    } catch (const FatalError& e) {
      error = e.what();
      // The step that passed the limit is the last: a far visit counts 16.
      EXPECT_LE(m.StepsTaken() - before, kCap + 16);
    }
  }
  ASSERT_NE(error, "") << "no cap within " << accepted << " bytes";
  EXPECT_NE(error.find("parser step cap of " + std::to_string(kCap) + " reached at byte offset "), std::string::npos)
      << error;
  auto at = offset_in(error);
  EXPECT_GE(at, accepted);
  EXPECT_LT(at, accepted + words[kLong].size());
  // Nothing of the refused token stays: the text so far ("x+" and whole tokens) goes on
  // with an "x" and can end there, not after a "+".
  EXPECT_FALSE(m.CanEnd());
  EXPECT_FALSE(m.AcceptString("+"));
  ASSERT_TRUE(m.AcceptString("x"));
  EXPECT_TRUE(m.CanEnd());
}

// Languages of the hostile shapes, in closed form.
bool all_of_char(const std::string& s, char c) { return s.find_first_not_of(c) == std::string::npos; }

// ((y?){3} x)*: between two x, at most three y.
bool few_y_between_x(const std::string& s) {
  int run = 0;
  for (char c : s) {
    if (c == 'x') {
      run = 0;
    } else if (c != 'y' || ++run > 3) {
      return false;
    }
  }
  return true;
}

TEST(Growth, HostileGrammarsAreRefusedAtCompileOrKeepExactMasks) {
  // Each grammar is either refused at compile, naming the rule that fills the parser's
  // sets, or kept; a kept one runs a long text with exact masks and fills far below the
  // cap (or, at worst, the cap's error at a bounded byte; never a wrong mask).
  const std::vector<std::string> words{"</s>", "-", "--", "----", "x", "+", "x+", "x+x+", "(", ")",
                                       "()", "()()", "a", "aa", "aaaa", "y", "yx", "b"};
  struct Case {
    const char* ebnf;   // or, when it starts with "regex:", a regular expression
    const char* unit;   // the text repeats it
    bool (*viable)(const std::string&);
    bool (*word)(const std::string&);
    const char* refused;  // the rule the refusal names; null: kept
  } cases[] = {
      // Ambiguity through two or three rules, which only the probe sees.
      {"root ::= root tail | \"-\"\ntail ::= root", "-", [](const std::string& s) { return all_of_char(s, '-'); },
       [](const std::string& s) { return !s.empty() && all_of_char(s, '-'); }, "root"},
      {"root ::= root plus root | \"x\"\nplus ::= \"+\"", "x+", [](const std::string& s) { return alternates(s); },
       [](const std::string& s) { return alternates(s) && s.size() % 2 == 1; }, "root"},
      {"root ::= pair | \"(\" root \")\" | \"\"\npair ::= root root", "()",
       [](const std::string& s) { return open_after(s) >= 0; }, [](const std::string& s) { return open_after(s) == 0; },
       "root"},
      {"root ::= root r2 | \"-\"\nr2 ::= r3 root\nr3 ::= root | \"\"", "-",
       [](const std::string& s) { return all_of_char(s, '-'); },
       [](const std::string& s) { return !s.empty() && all_of_char(s, '-'); }, "root"},
      // Unit cycles, alone or beside a right recursion, nullable chains and ambiguous
      // repetitions: flat sets, kept.
      {"root ::= a\na ::= b | \"x\" a | \"\"\nb ::= a", "x", [](const std::string& s) { return all_of_char(s, 'x'); },
       [](const std::string& s) { return all_of_char(s, 'x'); }, nullptr},
      {"root ::= (a)*\na ::= b | \"x\"\nb ::= a | \"y\" | \"\"", "x", few_y_between_x,
       [](const std::string& s) { return few_y_between_x(s); }, nullptr},
      {"root ::= (a a a \"x\")*\na ::= b | \"\"\nb ::= c\nc ::= \"y\" | \"\"", "yx", few_y_between_x,
       [](const std::string& s) { return few_y_between_x(s) && (s.empty() || s.back() == 'x'); }, nullptr},
      {"root ::= (\"a\" | \"aa\")*", "a", [](const std::string& s) { return all_of_char(s, 'a'); },
       [](const std::string& s) { return all_of_char(s, 'a'); }, nullptr},
      {"regex:(a|aa)*", "a", [](const std::string& s) { return all_of_char(s, 'a'); },
       [](const std::string& s) { return all_of_char(s, 'a'); }, nullptr},
      {"regex:(a*)*", "aa", [](const std::string& s) { return all_of_char(s, 'a'); },
       [](const std::string& s) { return all_of_char(s, 'a'); }, nullptr},
      {"root ::= (\"a\"?)*", "a", [](const std::string& s) { return all_of_char(s, 'a'); },
       [](const std::string& s) { return all_of_char(s, 'a'); }, nullptr},
      // A repetition of a rule that ends in a repetition of the same characters (through a
      // left recursion too): every split of a run is a reading, and a set held an item per
      // earlier byte until the probe refused the grammar. The rounds that start at different
      // bytes complete alike, so they are one item.
      {"root ::= w+\nw ::= [ab]+", "a",
       [](const std::string& s) { return s.find_first_not_of("ab") == std::string::npos; },
       [](const std::string& s) {
         return !s.empty() && s.find_first_not_of("ab") == std::string::npos;
       },
       nullptr},
      {"root ::= w+\nw ::= w [ab] | \"a\"", "a",
       [](const std::string& s) {
         return s.empty() || (s[0] == 'a' && s.find_first_not_of("ab") == std::string::npos);
       },
       [](const std::string& s) {
         return !s.empty() && s[0] == 'a' && s.find_first_not_of("ab") == std::string::npos;
       },
       nullptr},
  };
  // A cap a sixteenth of the default's: the probe meets it sooner, the flat grammars stay
  // far below it.
  constexpr std::uint64_t kCap = 1u << 16;
  CompileLimits limits;
  limits.max_fill_steps = kCap;
  GrammarCompiler compiler(TokenizerInfo(words, VocabType::RAW, -1, std::vector<std::int32_t>{0}), 1, false, -1,
                           limits);
  for (const auto& c : cases) {
    std::string ebnf = c.ebnf;
    std::string error;
    std::optional<CompiledGrammar> compiled;
    try {
      compiled = ebnf.rfind("regex:", 0) == 0 ? compiler.CompileGrammar(Grammar::FromRegex(ebnf.substr(6)))
                                               : compiler.CompileGrammar(Grammar::FromEBNF(ebnf));
    } catch (const FatalError& e) {
      error = e.what();
    }
    if (c.refused != nullptr) {
      bool capped = error.rfind("grammar: parser step cap of " + std::to_string(kCap) + " reached by ", 0) == 0 &&
                    error.find(" of a text the grammar generates, with rule " + std::string(c.refused) + " holding") !=
                        std::string::npos;
      EXPECT_TRUE(capped) << ebnf << ": " << error;
      continue;
    }
    ASSERT_TRUE(compiled) << ebnf << ": " << error;
    GrammarMatcher m(*compiled);
    std::string text;
    std::uint64_t most = 0;
    // Past the probe's walks.
    std::string capped;
    while (text.size() < 1200 && capped.empty()) {
      std::vector<std::uint32_t> mask((words.size() + 31) / 32, 0);
      try {
        ASSERT_TRUE(m.AcceptString(c.unit)) << ebnf << " at " << text.size();
        text += c.unit;
        m.FillNextTokenBitmask(mask.data(), mask.size());
      } catch (const FatalError& e) {
        capped = e.what();
        break;
      }
      most = std::max(most, m.StepsOfLastFill());
      for (std::size_t id = 1; id < words.size(); ++id) {
        ASSERT_EQ(bit(mask, id), c.viable(text + words[id])) << ebnf << " after " << text.size() << " + " << words[id];
      }
      ASSERT_EQ(bit(mask, kStop), c.word(text)) << ebnf << " after " << text.size();
    }
    EXPECT_EQ(capped, "") << ebnf;
    EXPECT_LT(most, 4096u) << ebnf;
    // Flat: a few items a byte, however long the text.
    EXPECT_LE(m.ParserSetSize(), 32u) << ebnf;
    EXPECT_LE(m.ParserItems(), 32 * (text.size() + 1)) << ebnf;
  }
}

TEST(Growth, ANarrowSetBehindALiteralWhoseFillParsesTheVocabularyIsRefusedAtCompile) {
  // After "</tag>" the set holds a few items, but what follows r1 depends on callers
  // through root and r1 again, so the fill runs every token that starts with a character
  // other than a lowercase letter through the parser. Its sets are narrow and its bytes
  // cheap, so the compile's walks never filled there, and every request that got there
  // failed at the step cap.
  std::vector<std::string> words{"</s>", "</tag>", "{", "dc", "a", "b", "ab"};
  for (char x = 'A'; x <= 'Z'; ++x) {
    for (char y = 'a'; y <= 'z'; ++y) words.push_back(std::string{x, y});
  }
  const TokenizerInfo info(words, VocabType::RAW, -1, std::vector<std::int32_t>{0});
  const std::string ebnf =
      "root ::= \"</tag>\" r1? | \"{\"\nr1 ::= [^a-z] | \"dc\" root | r1 [ab]\n";
  constexpr std::uint64_t kCap = 1u << 12;
  CompileLimits limits;
  limits.max_fill_steps = kCap;
  // Without the probe the grammar compiles, and the fill there fails.
  CompileLimits unprobed = limits;
  unprobed.max_probe_steps = 0;
  auto kept = GrammarCompiler(info, 1, false, -1, unprobed).CompileGrammar(Grammar::FromEBNF(ebnf));
  GrammarMatcher m(kept);
  ASSERT_TRUE(m.AcceptString("</tag>"));
  std::vector<std::uint32_t> mask((words.size() + 31) / 32);
  try {
    m.FillNextTokenBitmask(mask.data(), mask.size());
    ADD_FAILURE() << "the fill after </tag> stayed within the cap: " << m.WorkOfLastFill();
  } catch (const FatalError& e) {
    EXPECT_EQ(std::string(e.what()).rfind(
                  "grammar: parser step cap of " + std::to_string(kCap) + " reached", 0),
              0u)
        << e.what();
  }
  // With it the grammar is refused, naming the bytes before the fill.
  std::string error;
  try {
    GrammarCompiler(info, 1, false, -1, limits).CompileGrammar(Grammar::FromEBNF(ebnf));
  } catch (const FatalError& e) {
    error = e.what();
  }
  EXPECT_EQ(
      error.rfind(
          "grammar: parser step cap of " + std::to_string(kCap) + " reached by a fill after ", 0),
      0u)
      << error;
  EXPECT_NE(error.find(" of a text the grammar generates, with rule "), std::string::npos) << error;
}

TEST(Growth, EveryTokenAMaskAllowsIsAcceptedOrTheGrammarIsRefused) {
  // A token is accepted under one step allowance for all its bytes. A right recursion that
  // splits its text in two ways costs more per byte the longer the text: one byte at a time
  // stays under the cap over the probe's walks, a long token does not. Either the compile
  // refuses the grammar, naming the token, or every token a mask allows is accepted.
  const std::vector<std::string> words{"</s>", " ", "  ", "a", std::string(64, ' '), std::string(128, ' ')};
  // Spaces, then at most one "a" at the very end.
  auto viable = [](const std::string& s) {
    auto a = s.find('a');
    return s.find_first_not_of(" a") == std::string::npos && (a == std::string::npos || a == s.size() - 1);
  };
  struct Case {
    const char* ebnf;
    bool refused;
  } cases[] = {
      {"root ::= s \"a\"\ns ::= \" \" s | \"  \" s | \"\"", true},
      {"root ::= (\" \" | \"  \")* \"a\"", false},
  };
  GrammarCompiler compiler(TokenizerInfo(words, VocabType::RAW, -1, std::vector<std::int32_t>{0}), 1, false);
  for (const auto& c : cases) {
    std::optional<CompiledGrammar> compiled;
    std::string error;
    try {
      compiled = compiler.CompileGrammar(Grammar::FromEBNF(c.ebnf));
    } catch (const FatalError& e) {
      error = e.what();
    }
    if (c.refused) {
      EXPECT_NE(error.find(" reached by a token of "), std::string::npos) << c.ebnf << ": " << error;
      EXPECT_NE(error.find(" of a text the grammar generates, with rule s holding"), std::string::npos) << error;
      if (!compiled) continue;
    }
    ASSERT_TRUE(compiled) << c.ebnf << ": " << error;
    GrammarMatcher m(*compiled);
    std::string text;
    while (text.size() < kWalkBytes) {
      std::vector<std::uint32_t> mask(1, 0);
      m.FillNextTokenBitmask(mask.data(), mask.size());
      for (std::size_t id = 1; id < words.size(); ++id) {
        ASSERT_EQ(bit(mask, id), viable(text + words[id])) << c.ebnf << " after " << text.size() << " + " << id;
        if (!bit(mask, id)) continue;
        try {
          ASSERT_TRUE(m.AcceptToken(static_cast<std::int32_t>(id)));
          m.Rollback(1);
        } catch (const FatalError& e) {
          FAIL() << c.ebnf << ": the mask allows token " << id << " after " << text.size() << " bytes: " << e.what();
        }
      }
      ASSERT_TRUE(m.AcceptString(std::string(8, ' ')));
      text += std::string(8, ' ');
    }
  }
}

TEST(Growth, ProbeKeepsWhatItsBudgetDoesNotReach) {
  // The probe refuses only what it has seen: with a budget spent before the ambiguity
  // costs anything, the grammar is kept and its requests meet the cap instead.
  const char* ebnf = "root ::= root plus root | \"x\"\nplus ::= \"+\"";
  CompileLimits limits;
  limits.max_fill_steps = 1u << 16;
  GrammarCompiler probing(vocab(), 1, false, -1, limits);
  EXPECT_THROW(probing.CompileGrammar(Grammar::FromEBNF(ebnf)), FatalError);
  limits.max_probe_steps = 1000;
  GrammarCompiler brief(vocab(), 1, false, -1, limits);
  GrammarMatcher m(brief.CompileGrammar(Grammar::FromEBNF(ebnf)));
  std::string error;
  for (std::size_t bytes = 0; bytes < 4000 && error.empty(); bytes += 2) {
    try {
      ASSERT_TRUE(m.AcceptString("x+"));
    } catch (const FatalError& e) {
      error = e.what();
    }
  }
  EXPECT_NE(error.find("parser step cap of 65536 reached at byte offset "), std::string::npos) << error;
}

// The probe's count holds its own work around the parser too: the search for a mask's
// longest tokens reads the mask's words, more of them for a larger vocabulary, where the
// parser's work and the entries built stay alike.
TEST(Growth, ProbeCountsItsOwnBookkeeping) {
  const auto g = Grammar::FromEBNF(R"(root ::= [a-c]* ".")");
  std::vector<ProbeCount> counts;
  std::vector<std::size_t> words;
  for (std::size_t longest : {4, 8}) {
    std::vector<std::string> strings{".", "</s>"};
    for (auto& w : testing::letter_words(longest)) strings.push_back(std::move(w));
    CompileLimits limits;
    limits.max_probe_steps = 0;  // run below, alone
    GrammarCompiler c(TokenizerInfo(strings, VocabType::RAW, -1, std::vector<std::int32_t>{1}), 1,
                      false, -1, limits);
    const auto compiled = c.CompileGrammar(g);
    counts.push_back(probe_fills(compiled, std::uint64_t{1} << 30, 0));
    words.push_back((strings.size() + 31) / 32);
  }
  EXPECT_GT(counts[0].own, 0u);
  // At least the first fill's pass over the mask, a step per 16 words.
  EXPECT_GE(counts[1].own, counts[0].own + (words[1] - words[0]) / 16);
}

TEST(Growth, TheEndOfAValueBeforeManyOptionalMembersCostsLikeBeforeFew) {
  // A fill inside a string value runs the tokens that close it through the parser. The set
  // after the closing quote is what may follow the member: with every later member
  // optional, it once held an item per later member, and each such token built it again.
  const std::vector<std::string> words{"</s>", "a", "a\"", "\"", "\"}", "\"x", "b\"}", "\"]", "ab\"", "\\\""};
  GrammarCompiler compiler(TokenizerInfo(words, VocabType::RAW, -1, std::vector<std::int32_t>{0}), 1, false);
  auto steps_with = [&](int members) {
    std::string schema = R"({"type":"object","properties":{)";
    for (int i = 0; i < members; ++i) schema += (i ? ",\"" : "\"") + std::string("key_") + std::to_string(i) + R"(":{"type":"string"})";
    auto compiled = compiler.CompileJSONSchema(schema + "}}", false);
    GrammarMatcher m(compiled);
    EXPECT_TRUE(m.AcceptString(R"({"key_0": "a)"));
    auto mask = fill(m);
    // Closing the string and the object, or going on with it, is allowed; a byte after the
    // closing quote that no object has there is not.
    for (std::size_t id : {1, 2, 3, 4, 6, 8, 9}) EXPECT_TRUE(bit(mask, id)) << members << " members: " << words[id];
    for (std::size_t id : {0, 5, 7}) EXPECT_FALSE(bit(mask, id)) << members << " members: " << words[id];
    return m.StepsOfLastFill();
  };
  auto few = steps_with(10);
  auto many = steps_with(400);
  EXPECT_LT(many, few * 2) << "10 members: " << few << " steps, 400 members: " << many;
}

TEST(Growth, EscapesBelowAStringsMinimumShareTheWorkOfTheirMasks) {
  // Inside a \u escape almost every token leaves the string's character unfinished, so a
  // fill decides its tokens with the string's count. Each count below minLength was once
  // classified from scratch by the fill that met it first; now the counts 0 and at the
  // minimum are, and each count between takes only the tokens those two part on.
  const auto words = with_hex_tokens({"</s>", "\"", "a", "\\u00e"});
  constexpr int kMin = 30, kMax = 300;
  // No entry built at compile: the fills build them all.
  CompileLimits limits;
  limits.mask_cache_slice = std::chrono::milliseconds(0);
  limits.mask_cache_sure_work = 0;
  GrammarCompiler compiler(TokenizerInfo(words, VocabType::RAW, -1, std::vector<std::int32_t>{0}), 1, false, -1,
                           limits);
  auto compiled = compiler.CompileJSONSchema(
      R"({"type":"string","minLength":)" + std::to_string(kMin) + R"(,"maxLength":)" + std::to_string(kMax) + "}", false);
  // Whether `tok` may follow `count` characters and the first three hex digits of an
  // escape: one more hex digit, letters, then at most the closing quote at the very end,
  // with the characters of the string within the bounds.
  auto viable = [&](int count, const std::string& tok) {
    if (tok.empty() || kHexDigits.find(tok[0]) == std::string::npos) return false;
    int chars = count + 1;
    for (std::size_t i = 1; i < tok.size(); ++i) {
      if (tok[i] == '"') return i + 1 == tok.size() && chars >= kMin && chars <= kMax;
      if (tok[i] < 'a' || tok[i] > 'z') return false;
      ++chars;
    }
    return chars <= kMax;
  };
  // An escape past the minimum first, then one at each count below it.
  std::vector<int> counts{kMin + 10};
  for (int count = 2; count < kMin; ++count) counts.push_back(count);
  std::uint64_t first = 0, rest = 0;
  for (int count : counts) {
    GrammarMatcher m(compiled);
    ASSERT_TRUE(m.AcceptString("\"" + std::string(static_cast<std::size_t>(count), 'a') + "\\u00e"));
    auto mask = fill(m);
    for (std::size_t id = 0; id < words.size(); ++id) {
      ASSERT_EQ(bit(mask, id), id != 0 && viable(count, words[id])) << count << " characters, then " << words[id];
    }
    (count == counts.front() ? first : rest) += m.BuildStepsOfLastFill();
  }
  EXPECT_GT(first, 0u);
  // The 28 counts below the minimum, together: the chain at count 0 and little more.
  EXPECT_LT(rest, 2 * first) << "past the minimum: " << first << " steps, the 28 counts below: " << rest;
}

TEST(Growth, TheFirstFillIsCoveredByTheRootsAlternatives) {
  // A repetition of a group at the start: the group's rule ends after each character, so
  // the items that scan leave every longer token uncertain. The start set is covered by the
  // root's first items instead, whose entries decide the tokens.
  std::vector<std::string> words{"</s>"};
  for (const char* l : {"", "a", "zq", "abcdefghijklmnopqrstuvwxyzabcdefgh"}) {
    for (const char* d : {"", "1", "12", "123", "1234"}) {
      for (const char* t : {"", "-", "-4", "-456", "-4567"}) {
        if (*l != 0 || *d != 0 || *t != 0) words.push_back(std::string(l) + d + t);
      }
    }
  }
  GrammarCompiler compiler(TokenizerInfo(words, VocabType::RAW, -1, std::vector<std::int32_t>{0}), 1, false);
  GrammarMatcher m(compiler.CompileGrammar(Grammar::FromRegex(R"(([a-z]{1}){0,30}(\d{3}-){0,4}\d{3})")));
  // Whether s is [a-z]{0,30}(\d{3}-){0,4} and then at least `digits` and at most 3 digits:
  // with 0 the prefixes of the language, with 3 the language (read by hand, not by the
  // grammar engine).
  auto in_language = [](const std::string& s, std::size_t digits) {
    std::size_t i = 0;
    while (i < s.size() && s[i] >= 'a' && s[i] <= 'z') ++i;
    if (i > 30) return false;
    auto is_digit = [&](std::size_t at) { return at < s.size() && s[at] >= '0' && s[at] <= '9'; };
    int groups = 0;
    while (is_digit(i) && is_digit(i + 1) && is_digit(i + 2) && i + 3 < s.size() && s[i + 3] == '-') {
      i += 4;
      ++groups;
    }
    if (groups > 4) return false;
    const auto rest = s.size() - i;
    for (std::size_t j = i; j < s.size(); ++j) {
      if (!is_digit(j)) return false;
    }
    return rest >= digits && rest <= 3;
  };
  std::string text;
  for (const char* next : {"", "zq", "123-", "1"}) {
    ASSERT_TRUE(m.AcceptString(next));
    text += next;
    auto mask = fill(m);
    if (text.empty()) {
      EXPECT_EQ(m.TokensParsedByLastFill(), 0u);
    }
    for (std::size_t id = 1; id < words.size(); ++id) {
      EXPECT_EQ(bit(mask, id), in_language(text + words[id], 0)) << "after '" << text << "': " << words[id];
    }
    EXPECT_EQ(bit(mask, 0), in_language(text, 3)) << text;
  }
}

TEST(Growth, RepetitionsOfOneClassSideBySideReadEachTextOnce) {
  // Each text of `[^"]{0,61}[^"]{0,63}...` splits between the repetitions in many ways; the
  // parser's sets held an item per split, and a fill built an entry for each count near a
  // bound. Read as one repetition, a set holds one item wherever the text is.
  std::vector<std::string> words{"</s>", "a", "aa", "aaa", "aaaa", "a\"", "\"", "\\", "é", "aé", std::string(16, 'a')};
  CompileLimits limits;
  limits.mask_cache_slice = std::chrono::milliseconds(0);
  limits.mask_cache_sure_work = 0;
  GrammarCompiler compiler(TokenizerInfo(words, VocabType::RAW, -1, std::vector<std::int32_t>{0}), 1, false, -1,
                           limits);
  auto compiled = compiler.CompileGrammar(Grammar::FromRegex(R"([^"\\]{0,61}[^"\\]{0,63}[^"\\]{0,168}[^"\\]{0,130})"));
  constexpr std::size_t kMax = 61 + 63 + 168 + 130;
  // Whether `tok` may follow `count` characters (read by hand: characters that are no quote
  // or backslash, at most kMax of them, counted as code points).
  auto viable = [&](std::size_t count, const std::string& tok) {
    if (tok.find_first_of("\"\\") != std::string::npos) return false;
    std::size_t chars = 0;
    for (unsigned char c : tok) chars += (c & 0xC0) != 0x80;
    return count + chars <= kMax;
  };
  auto fill_after = [&](std::size_t count) {
    GrammarMatcher m(compiled);
    EXPECT_TRUE(m.AcceptString(std::string(count, 'a')));
    auto mask = fill(m);
    for (std::size_t id = 1; id < words.size(); ++id) {
      EXPECT_EQ(bit(mask, id), viable(count, words[id])) << count << " characters, then " << words[id];
    }
    EXPECT_TRUE(bit(mask, 0));
  };
  const std::vector<std::size_t> counts{3, 50, 120, 200, 300, 410, 418, 420, 421, 422};
  for (auto count : counts) fill_after(count);
  // One repetition: at most an entry per count met (its far counts share one). Split, the
  // items of every split near a bound had theirs: 85 entries.
  EXPECT_LE(compiled.token_cache().num_built(), counts.size());
}

TEST(Growth, EscapesInsideManyBoundedStringsFindTheirEntriesBuiltAtCompile) {
  // Inside a \u escape the fill decides most tokens with the string's count, through an
  // entry of the escape's item in the context of its string (a few per string rule: one
  // per hex digit, at the counts far from the bounds). Those are built at compile: a
  // schema of many strings with different bounds once spent the compile's share of such
  // entries on counts near the strings' maxima, which the fills make from the far ones.
  const auto words = with_hex_tokens({"</s>", "\"", "a", "\\u00e", "\\u00", "\\u", "\\u0", ", \"", "\"}"});
  constexpr int kStrings = 40;
  // First a string whose count 7 stands as far from its bounds, as the tokens reach, as
  // count 0 of s3 does: the two share an entry, which the compile builds as the far one.
  std::string schema = R"({"type":"object","properties":{"a":{"type":"string","minLength":10,"maxLength":200},)";
  for (int i = 0; i < kStrings; ++i) {
    schema += (i ? ",\"s" : "\"s") + std::to_string(i) + R"(":{"type":"string","minLength":)" + std::to_string(i % 7) +
              R"(,"maxLength":)" + std::to_string(40 + 3 * i) + "}";
  }
  schema += "}}";
  // Whether the string's content `s` (and what may follow its quote in one token) can go
  // on to a value within the bounds: read by hand, \u escapes of four hex digits, one
  // character each.
  auto viable = [&](const std::string& s, int min, int max) {
    int chars = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '"') {
        const auto rest = s.substr(i + 1);
        return chars >= min && chars <= max && (rest.empty() || rest == "}");
      }
      if (s[i] == '\\') {
        if (i + 1 < s.size() && s[i + 1] != 'u') return false;
        std::size_t digits = 0;
        for (std::size_t j = i + 2; j < s.size() && digits < 4; ++j, ++digits) {
          if (kHexDigits.find(static_cast<char>(std::tolower(static_cast<unsigned char>(s[j])))) == std::string::npos) {
            return false;
          }
        }
        ++chars;
        if (i + 2 + digits >= s.size()) return chars <= max;  // the escape is still open
        i += 1 + digits;
        continue;
      }
      ++chars;
    }
    return chars <= max;
  };
  // The most parser steps one fill spends building entries, with the compile's share of
  // entries (all the time it needs, loaded machine or not) or none.
  auto most_built_by_a_fill = [&](std::chrono::milliseconds slice) {
    CompileLimits limits;
    limits.mask_cache_slice = slice;
    if (slice.count() == 0) limits.mask_cache_sure_work = 0;
    GrammarCompiler compiler(TokenizerInfo(words, VocabType::RAW, -1, std::vector<std::int32_t>{0}), 1, false, -1,
                             limits);
    auto compiled = compiler.CompileJSONSchema(schema, false);
    std::uint64_t most = 0;
    for (int i : {0, 3, 13, 39}) {
      // (After a first digit 0: no surrogate halves to read by hand.)
      for (const char* escape : {"\\u0", "\\u00", "\\u00e"}) {
        GrammarMatcher m(compiled);
        const std::string content = std::string("ab") + escape;
        EXPECT_TRUE(m.AcceptString(R"({"s)" + std::to_string(i) + R"(": ")" + content));
        auto mask = fill(m);
        for (std::size_t id = 1; id < words.size(); ++id) {
          EXPECT_EQ(bit(mask, id), viable(content + words[id], i % 7, 40 + 3 * i))
              << "s" << i << " after " << content << ": " << words[id];
        }
        most = std::max(most, m.BuildStepsOfLastFill());
      }
    }
    return most;
  };
  const auto alone = most_built_by_a_fill(std::chrono::milliseconds(0));
  const auto with_compile = most_built_by_a_fill(std::chrono::minutes(10));
  EXPECT_LT(with_compile * 20, alone);
}

TEST(Growth, EscapesNearAStringsMaximumShareTheWorkOfTheirMasks) {
  // Inside a \u escape a fill decides most tokens with the string's count. Counts within a
  // token's reach of maxLength each take their own entry: once each parsed every token the
  // escape leaves open, as the first did. Now each is made from the entry far from the
  // bound, parsing only the tokens longer than the two agree on.
  const auto words = with_hex_tokens({"</s>", "\"", "a", "\\u00e"});
  constexpr int kMax = 60;
  const std::string schema = R"({"type":"string","maxLength":)" + std::to_string(kMax) + "}";
  auto compile = [&] {
    CompileLimits limits;
    limits.mask_cache_slice = std::chrono::milliseconds(0);  // the fills build every entry
    limits.mask_cache_sure_work = 0;
    GrammarCompiler compiler(TokenizerInfo(words, VocabType::RAW, -1, std::vector<std::int32_t>{0}), 1, false, -1,
                             limits);
    return compiler.CompileJSONSchema(schema, false);
  };
  // Whether `tok` may follow `count` characters and the first three hex digits of an
  // escape (read by hand, as in the test of counts below a minimum).
  auto viable = [&](int count, const std::string& tok) {
    if (tok.empty() || kHexDigits.find(tok[0]) == std::string::npos) return false;
    int chars = count + 1;
    for (std::size_t i = 1; i < tok.size(); ++i) {
      if (tok[i] == '"') return i + 1 == tok.size() && chars <= kMax;
      if (tok[i] < 'a' || tok[i] > 'z') return false;
      ++chars;
    }
    return chars <= kMax;
  };
  // The steps the fills at `counts` spend building entries, on a fresh grammar.
  auto build_steps = [&](const std::vector<int>& counts) {
    auto compiled = compile();
    std::uint64_t steps = 0;
    for (int count : counts) {
      GrammarMatcher m(compiled);
      EXPECT_TRUE(m.AcceptString("\"" + std::string(static_cast<std::size_t>(count), 'a') + "\\u00e"));
      auto mask = fill(m);
      for (std::size_t id = 0; id < words.size(); ++id) {
        EXPECT_EQ(bit(mask, id), id != 0 && viable(count, words[id])) << count << " characters, then " << words[id];
      }
      steps += m.BuildStepsOfLastFill();
    }
    return steps;
  };
  const auto far = build_steps({2});
  std::vector<int> near;
  for (int count = 22; count < kMax; count += 3) near.push_back(count);
  const auto all_near = build_steps(near);
  EXPECT_GT(far, 0u);
  // The 13 counts near the maximum, met first, together: the far entry and little more.
  EXPECT_LT(all_near, 2 * far) << "far from the bound: " << far << " steps, the counts near it: " << all_near;
}

TEST(Growth, CountsInsideASplitCharacterShareTheirEntries) {
  // Inside a character split across tokens only the tokens that go on with it may follow,
  // and those are a few bytes long: counts further than that from the bounds take one
  // entry, however long the vocabulary's longest token (which made every count below 200
  // characters from the maximum take its own).
  const std::string e_acute = "\xC3\xA9";
  const std::vector<std::string> words{"</s>", "a", e_acute, "\xC3", "\xA9", "\xA9" "a", "\xA9" "aa",
                                       std::string(200, 'a')};
  CompileLimits limits;
  limits.mask_cache_slice = std::chrono::milliseconds(0);  // the fills build every entry
  limits.mask_cache_sure_work = 0;
  GrammarCompiler compiler(TokenizerInfo(words, VocabType::RAW, -1, std::vector<std::int32_t>{0}), 1, false, -1,
                           limits);
  constexpr std::size_t kMax = 120;
  auto compiled = compiler.CompileGrammar(Grammar::FromRegex("[^\"]{0,120}"));
  const auto built = compiled.token_cache().num_built();
  for (std::size_t count = 0; count < kMax; count += 7) {
    GrammarMatcher m(compiled);
    ASSERT_TRUE(m.AcceptString(std::string(count, 'a') + "\xC3"));
    auto mask = fill(m);
    // The character ends with the continuation byte; then letters while they fit.
    for (std::size_t id = 0; id < words.size(); ++id) {
      const auto& w = words[id];
      const bool goes_on = !w.empty() && w[0] == '\xA9' && count + w.size() <= kMax;
      EXPECT_EQ(bit(mask, id), goes_on) << count << " characters and a lead byte, then " << id;
    }
  }
  // The far counts' entry, and those within three characters of the maximum.
  EXPECT_LE(compiled.token_cache().num_built() - built, 4u);
}

// The entries a compile builds ahead of the fills are bounded by an allowance of work, not
// by time: with one thread, a clock that never moves and one that jumps two seconds at any
// point of the compile (past the old slice of one second, within the cap) leave the same
// entries, the same work and the same memory; a smaller allowance leaves fewer.
TEST(Growth, EntriesBuiltAtCompileDependOnTheAllowanceNotOnTheClock) {
  std::vector<std::string> words{"</s>", "\"", "{", "}", ":", ",", " ", "\\", "\\u00"};
  for (char a = 'a'; a <= 'z'; ++a) {
    words.emplace_back(1, a);
    for (char b = 'a'; b <= 'z'; ++b) words.push_back(std::string{a, b});
  }
  const auto info = TokenizerInfo(with_hex_tokens(words), VocabType::RAW, -1, std::vector<std::int32_t>{0});
  std::string schema = R"({"type":"object","properties":{)";
  for (int i = 0; i < 12; ++i) {
    schema += (i == 0 ? "" : ",") + std::string(R"("s)") + std::to_string(i) + R"(":{"type":"string","minLength":)" +
              std::to_string(i) + R"(,"maxLength":)" + std::to_string(20 + 7 * i) + "}";
  }
  schema += R"(,"p":{"type":"string","pattern":"^[a-z]{2,9}-[0-9]{1,3}$"}}})";
  struct Built {
    std::size_t entries;
    std::uint64_t work;
    std::size_t bytes;
    std::size_t readings;
  };
  // `jump_at`: the reading from which the clock stands two seconds later (0: never).
  auto compile = [&](std::uint64_t allowance, std::size_t jump_at) {
    auto readings = std::make_shared<std::size_t>(0);
    CompileLimits limits;
    limits.mask_cache_work = allowance;
    limits.clock = [readings, jump_at] {
      ++*readings;
      return jump_at != 0 && *readings >= jump_at ? std::int64_t{2000} : std::int64_t{0};
    };
    GrammarCompiler compiler(info, 1, false, -1, limits);
    auto compiled = compiler.CompileJSONSchema(schema, false);
    const auto& cache = compiled.token_cache();
    return Built{cache.num_built(), cache.work(), cache.memory_bytes(), *readings};
  };
  const auto all = compile(CompileLimits{}.mask_cache_work, 0);
  ASSERT_GT(all.entries, 0U);
  for (auto allowance : {CompileLimits{}.mask_cache_work, all.work / 3}) {
    const auto still = compile(allowance, 0);
    if (allowance < all.work) {
      EXPECT_LT(still.entries, all.entries);
      EXPECT_LT(still.work, all.work);
    }
    for (std::size_t part = 1; part < 10; ++part) {
      const auto jumped = compile(allowance, 1 + still.readings * part / 10);
      EXPECT_EQ(jumped.entries, still.entries) << "allowance " << allowance << ", jump at " << part << "/10";
      EXPECT_EQ(jumped.work, still.work) << "allowance " << allowance << ", jump at " << part << "/10";
      EXPECT_EQ(jumped.bytes, still.bytes) << "allowance " << allowance << ", jump at " << part << "/10";
    }
  }
}

TEST(Growth, TwoFillsThatMeetAnEntryAtOnceBuildItOnce) {
  // Two matchers of one grammar fill at the same state, the second arriving while the first
  // builds the state's first missing entry: it waits for that entry instead of building it
  // too. The first builder holds on until the second has either begun to wait or begun a
  // build of its own, so the two overlap whatever the scheduling.
  std::vector<std::string> words{"</s>", "\"", "\\", "\\n", "\\u00", "\"}", "ab", "abc"};
  for (char a = 'a'; a <= 'z'; ++a) words.emplace_back(1, a);
  words.push_back(std::string(9, 'q'));
  words.push_back(std::string(14, 'r') + "\"");
  const auto info = TokenizerInfo(with_hex_tokens(words), VocabType::RAW, -1, std::vector<std::int32_t>{0});
  CompileLimits limits;
  limits.mask_cache_slice = std::chrono::milliseconds(0);  // the fills build every entry
  limits.mask_cache_sure_work = 0;
  GrammarCompiler compiler(info, 4, false, -1, limits);
  auto compiled = compiler.CompileJSONSchema(R"({"type":"string","minLength":3,"maxLength":40})", false);
  auto& cache = const_cast<TokenCache&>(compiled.token_cache());
  const std::string text = "\"" + std::string(33, 'a');  // within a token's reach of the maximum

  std::mutex mutex;
  std::condition_variable changed;
  std::thread::id first_builder;
  bool second_arrived = false;
  std::size_t starts = 0, waits = 0;
  cache.observe_builds([&](TokenCache::BuildEvent event) {
    std::unique_lock lock(mutex);
    if (event == TokenCache::BuildEvent::Wait) {
      ++waits;
      second_arrived = true;
      changed.notify_all();
      return;
    }
    ++starts;
    if (first_builder == std::thread::id{}) {
      first_builder = std::this_thread::get_id();
      changed.notify_all();
      // A guard against a hang only; nothing here depends on how long anything takes.
      EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(120), [&] { return second_arrived; }));
    } else if (std::this_thread::get_id() != first_builder) {
      second_arrived = true;
      changed.notify_all();
    }
  });
  const auto built_before = cache.num_built();
  std::vector<std::uint32_t> first_mask, second_mask;
  std::thread first([&] {
    GrammarMatcher m(compiled);
    ASSERT_TRUE(m.AcceptString(text));
    first_mask = fill(m);
  });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(120), [&] { return first_builder != std::thread::id{}; }));
  }
  std::thread second([&] {
    GrammarMatcher m(compiled);
    ASSERT_TRUE(m.AcceptString(text));
    second_mask = fill(m);
  });
  first.join();
  second.join();
  cache.observe_builds(nullptr);
  // Every build kept: no entry was built twice, and the second fill waited once at least.
  EXPECT_EQ(starts, cache.num_built() - built_before);
  EXPECT_GE(waits, 1U);
  EXPECT_EQ(first_mask, second_mask);
  // The mask read by hand: seven characters fit before the maximum; a quote closes.
  const auto& vocab = info.GetDecodedVocab();
  for (std::size_t id = 0; id < vocab.size(); ++id) {
    const auto& w = vocab[id];
    std::size_t chars = 0;
    bool ok = !w.empty() && id != 0;
    bool closed = false;
    for (std::size_t j = 0; j < w.size() && ok; ++j) {
      if (closed) {
        ok = false;
      } else if (w[j] == '"') {
        closed = true;
      } else if (w[j] == '\\') {
        // An escape is one character; a lone backslash or "\u00" leaves the rest to come.
        const auto rest = w.substr(j);
        ok = rest == "\\" || rest.starts_with("\\n") || rest == "\\u00";
        j += rest.size() == 1 ? 0 : rest[1] == 'n' ? 1 : 3;
        ++chars;
      } else if (w[j] == '}') {
        ok = false;
      } else {
        ++chars;
      }
    }
    ok = ok && 33 + chars <= 40;
    EXPECT_EQ(bit(first_mask, id), ok) << "token " << id << " \"" << w << "\"";
  }
}

TEST(Growth, WordsNearAStringsMaximumBeforeARunOfLettersAreTakenWithoutAParse) {
  // A pattern's free characters (any but a quote or a backslash) up to a maximum, then a
  // long run of letters. Near the maximum, a word may stop the characters anywhere among its
  // first letters and the letters take the rest: every word was parsed at each count, a
  // reading per place the characters may stop (3 million parser steps for one count on a
  // real vocabulary). The letters after the characters take such a word whole from some
  // place the count allows: it is accepted without a parse.
  std::vector<std::string> words{"</s>", "\"", "#", "##", "###", "#a", "a#", "ab#c", "#\"", "a\""};
  const std::vector<std::string> stems{"cle", "word", "neck", "gardens", "likewise", "endeavour", "inadequate"};
  for (const auto& w : stems) {
    for (const auto* lead : {"", " ", "#", "##", "A", "Ab", " a"}) {
      words.push_back(lead + w);
      words.push_back(w + lead);
    }
  }
  for (char a = 'a'; a <= 'z'; ++a) words.emplace_back(1, a);
  // Enough words that the counts near the maximum are made from the far count's entry.
  for (char a = 'a'; a <= 'j'; ++a) {
    for (char b = 'a'; b <= 'j'; ++b) {
      for (char c = 'a'; c <= 'j'; ++c) {
        words.push_back(std::string{' ', a, b, c});
        for (char d = 'a'; d <= 'j'; ++d) words.push_back(std::string{a, b, c, d});
      }
    }
  }
  const auto info = TokenizerInfo(words, VocabType::RAW, -1, std::vector<std::int32_t>{0});
  CompileLimits limits;
  limits.mask_cache_slice = std::chrono::milliseconds(0);  // the fills build every entry
  limits.mask_cache_sure_work = 0;
  GrammarCompiler compiler(info, 1, false, -1, limits);
  constexpr std::size_t kMax = 181;
  auto compiled = compiler.CompileJSONSchema(
      R"({"type":"string","pattern":"^[^\"\\\\]{0,181}[a-z]{17,218}$"})", false);
  const auto& vocab = info.GetDecodedVocab();
  auto letter = [](char c) { return c >= 'a' && c <= 'z'; };
  for (std::size_t count : {kMax - 3, kMax - 2, kMax - 1}) {
    GrammarMatcher m(compiled);
    ASSERT_TRUE(m.AcceptString("\"" + std::string(count, '#')));
    const auto mask = fill(m);
    // Read by hand: no quote (too few letters to close), and the token's characters before
    // its last non-letter fit in what is left of the maximum.
    const std::size_t left = kMax - count;
    for (std::size_t id = 1; id < vocab.size(); ++id) {
      const auto& w = vocab[id];
      std::size_t free = 0;  // characters up to and including the last non-letter
      for (std::size_t j = 0; j < w.size(); ++j) {
        if (!letter(w[j])) free = j + 1;
      }
      const bool ok = w.find('"') == std::string::npos && free <= left;
      EXPECT_EQ(bit(mask, id), ok) << count << " characters, then \"" << w << "\"";
    }
    // Each four-letter word was parsed: thousands of steps a count.
    EXPECT_LE(m.BuildStepsOfLastFill(), 100U) << count << " characters";
  }
}

TEST(Growth, ALongCountedClassBeforeAStructuredRestCostsAnEntryPerCountAndState) {
  // As one deterministic automaton `[^"\\]{0,134}[0-9a-f]{8}-[0-9a-f]{4}` paired every
  // count of the class with every state of the rest, and the compile built a mask cache
  // entry for each pair near the count's bound. Split, the count is one item's and the rest
  // an automaton of its own: entries for the counts near the bound and the rest's states.
  std::vector<std::string> words{"</s>", "a",  "s",  "-",  "\"", "0",  "9",  "f",
                                 "g",    "ab", "12", "f0", "-1", "a-", "\"a"};
  words.push_back("0123abcd");
  words.push_back("0123abcd-");
  words.push_back("1-abcd");
  words.push_back(std::string(12, 'x'));
  words.push_back(std::string(12, 'a'));
  CompileLimits limits;
  limits.mask_cache_slice = std::chrono::milliseconds(60000);  // the compile builds every entry
  GrammarCompiler compiler(TokenizerInfo(words, VocabType::RAW, -1, std::vector<std::int32_t>{0}),
                           1, false, -1, limits);
  auto compiled =
      compiler.CompileGrammar(Grammar::FromRegex(R"([^"\\]{0,134}[0-9a-f]{8}-[0-9a-f]{4})"));
  constexpr std::size_t kMax = 134;
  const std::string tail = "hhhhhhhh-hhhh";  // h: a lower-case hex digit
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  // Whether `text` starts some match (read by hand): a run of at most kMax characters that
  // are no quote or backslash, then a prefix of the tail; `whole`: the whole tail.
  auto viable = [&](const std::string& text, bool whole) {
    for (std::size_t j = 0; j <= text.size() && j <= kMax; ++j) {
      if (j > 0 && (text[j - 1] == '"' || text[j - 1] == '\\')) break;
      auto rest = text.substr(j);
      if (rest.size() > tail.size() || (whole && rest.size() != tail.size())) continue;
      bool ok = true;
      for (std::size_t k = 0; k < rest.size() && ok; ++k) {
        ok = tail[k] == '-' ? rest[k] == '-' : hex(rest[k]);
      }
      if (ok) return true;
    }
    return false;
  };
  const auto built = compiled.token_cache().num_built();
  for (std::size_t count : {0, 7, 60, 120, 125, 130, 133, 134}) {
    for (const std::string after : {"", "s", "0123abcd", "0123abcd-", "0123abcd-12"}) {
      const std::string text = std::string(count, 'a') + after;
      GrammarMatcher m(compiled);
      if (!viable(text, false)) continue;
      ASSERT_TRUE(m.AcceptString(text)) << text;
      auto mask = fill(m);
      for (std::size_t id = 1; id < words.size(); ++id) {
        EXPECT_EQ(bit(mask, id), viable(text + words[id], false))
            << count << " + " << after << ", then " << words[id];
      }
      EXPECT_EQ(bit(mask, 0), viable(text, true)) << count << " + " << after;
    }
  }
  EXPECT_EQ(compiled.token_cache().num_built(), built);  // all built at compile
  // The counts within a token's reach of the bound and the rest's states: a few dozen.
  // As pairs they were several hundred.
  EXPECT_LE(built, 64u);
}

TEST(Growth, ABoundedClassTakesTheTokensOfItsCharactersThatFitWithoutAParse) {
  // Tokens made wholly of the class's characters, no longer than the count left, are taken
  // whole; the mask cache entries parsed each of them, byte by byte.
  std::vector<std::string> words{"</s>", "1", "a1", "A"};
  for (int i = 0; i < 3000; ++i) {
    std::string w{static_cast<char>('a' + i % 26), static_cast<char>('a' + i / 26 % 26),
                  static_cast<char>('a' + i / 676)};
    w += std::string(static_cast<std::size_t>(i % 3), 'e');
    words.push_back(w);
  }
  CompileLimits limits;
  limits.mask_cache_slice = std::chrono::milliseconds(60000);  // the compile builds every entry
  GrammarCompiler compiler(TokenizerInfo(words, VocabType::RAW, -1, std::vector<std::int32_t>{0}),
                           1, false, -1, limits);
  auto compiled = compiler.CompileGrammar(Grammar::FromRegex("[a-z]{0,200}1"));
  for (std::size_t count : {0, 100, 190, 195, 199, 200}) {
    GrammarMatcher m(compiled);
    ASSERT_TRUE(m.AcceptString(std::string(count, 'q')));
    auto mask = fill(m);
    for (std::size_t id = 1; id < words.size(); ++id) {
      // Read by hand: letters while they fit, then the closing digit and nothing after it.
      const auto& w = words[id];
      const auto letters = w.find_first_not_of("abcdefghijklmnopqrstuvwxyz");
      const auto run = letters == std::string::npos ? w.size() : letters;
      const bool ok =
          count + run <= 200 && (run == w.size() || (w[run] == '1' && run + 1 == w.size()));
      EXPECT_EQ(bit(mask, id), ok) << count << " letters, then " << w;
    }
  }
  // Counts near the bound parse the tokens longer than what is left (about 38,000 steps);
  // parsed at every count, the letter tokens cost 134,000.
  EXPECT_LE(compiled.token_cache().build_steps(), 60000u);
}

TEST(Growth, CountsNearAStringsMaximumAreReadOffOneWalk) {
  // Near maxLength most tokens are longer than the characters left, and each count once
  // ran every such token through the parser. One walk with the count free tells, per
  // token, the characters it takes and whether it closes the string; each count reads its
  // entry off that walk and parses none of the plain tokens.
  constexpr int kMax = 40;
  std::vector<std::string> words{"</s>", "\"", "\"}", "\"x", "\"]", "\\n", "\\u00e9", "\\", "\xC3\xA9", "\xC3", "a\xC3", "ab\xC3"};
  const std::string letters = "abcdefgh";
  for (int len = 1; len <= 12; ++len) {
    for (std::size_t k = 0; k < 320; ++k) {
      std::string w;
      for (std::size_t j = 0, v = k * 37; j < static_cast<std::size_t>(len); ++j, v /= 8) w += letters[v % 8];
      words.push_back(w);
      if (k % 16 == 0) {
        for (const char* tail : {"\"", "\"}", "\"x", "\\n"}) words.push_back(w + tail);
      }
    }
  }
  std::sort(words.begin() + 1, words.end());
  words.erase(std::unique(words.begin() + 1, words.end()), words.end());
  CompileLimits limits;
  limits.mask_cache_slice = std::chrono::milliseconds(0);  // the fills build every entry
  limits.mask_cache_sure_work = 0;
  GrammarCompiler compiler(TokenizerInfo(words, VocabType::RAW, -1, std::vector<std::int32_t>{0}), 1, false, -1, limits);
  auto compiled = compiler.CompileJSONSchema(
      R"({"type":"object","properties":{"s":{"type":"string","maxLength":)" + std::to_string(kMax) + R"(}},"required":["s"],"additionalProperties":false})",
      false);
  // Whether `tok` may follow `count` characters of the string: characters (a letter, an
  // escape \n or \u00e9, é) while at most kMax, then perhaps the closing quote and the
  // object's closing brace; an escape or a character cut off by the token's end is fine.
  auto viable = [&](int count, const std::string& tok) {
    int chars = count;
    for (std::size_t i = 0; i < tok.size();) {
      const std::string rest = tok.substr(i);
      if (rest[0] == '"') return (rest == "\"" || rest == "\"}") && chars <= kMax;
      if (++chars > kMax) return false;
      if (rest[0] >= 'a' && rest[0] <= 'h') {
        ++i;
      } else if (rest.rfind("\\n", 0) == 0) {
        i += 2;
      } else if (rest.rfind("\\u00e9", 0) == 0) {
        i += 6;
      } else if (rest.rfind("\xC3\xA9", 0) == 0) {
        i += 2;
      } else {
        return rest == "\\" || rest == "\xC3";  // an escape or a character still open
      }
    }
    return true;
  };
  std::uint64_t steps = 0;
  for (int count = kMax - 12; count <= kMax; ++count) {
    GrammarMatcher m(compiled);
    ASSERT_TRUE(m.AcceptString("{\"s\": \"" + std::string(static_cast<std::size_t>(count), 'a')));
    auto mask = fill(m);
    for (std::size_t id = 1; id < words.size(); ++id) {
      ASSERT_EQ(bit(mask, id), viable(count, words[id])) << count << " characters, then " << words[id];
    }
    steps += m.BuildStepsOfLastFill();
  }
  // The 13 counts together: the tokens with a quote or an escape, a few times over; each
  // count once parsed its hundreds of tokens longer than the characters left.
  EXPECT_LT(steps, 2 * words.size()) << steps << " steps over " << words.size() << " tokens";
}

TEST(Growth, AutomatonNodesDecideTheirTokensWithoutTheParser) {
  // A repetition of a group that repeats (words of letters, each closed by x) is an
  // automaton. Its nodes take most tokens whole; only those that leave the automaton (the
  // closing quote after a word's x) need the parser, and building an entry once ran every
  // token through it.
  std::vector<std::string> words{"</s>", "\"", "x\"", "ax\"", "x\"}", "x\"]", "\"}", "y", "\xC3\xA9", "é"};
  const std::string chars = "abcx";
  for (std::size_t k = 0; k < 1024; ++k) {
    std::string w;
    for (std::size_t j = 0, v = k; j < 5; ++j, v /= 4) w += chars[v % 4];
    words.push_back(w);
  }
  CompileLimits limits;
  limits.mask_cache_slice = std::chrono::milliseconds(0);
  limits.mask_cache_sure_work = 0;
  GrammarCompiler compiler(TokenizerInfo(words, VocabType::RAW, -1, std::vector<std::int32_t>{0}), 1, false, -1, limits);
  auto compiled = compiler.CompileJSONSchema(
      R"({"type":"object","properties":{"s":{"type":"string","pattern":"^([a-c]+x)+$"}},"required":["s"],"additionalProperties":false})",
      false);
  // Whether `tok` may follow `text` inside the string: words of letters each closed by x,
  // at least one, then the closing quote after an x and the object's closing brace.
  auto viable = [&](const std::string& text, const std::string& tok) {
    int state = 0;  // 0: a word must start, 1: inside a word, 2: after a word's x
    const auto all = text + tok;
    for (std::size_t i = 0; i < all.size(); ++i) {
      const char c = all[i];
      if (c == '"') return state == 2 && i >= text.size() && (all.substr(i) == "\"" || all.substr(i) == "\"}");
      if (c >= 'a' && c <= 'c') {
        state = 1;
      } else if (c == 'x' && state == 1) {
        state = 2;
      } else {
        return false;
      }
    }
    return true;
  };
  std::uint64_t steps = 0;
  for (const std::string text : {"", "a", "abx", "abxc", "cxax", "bbbbx", "ax"}) {
    GrammarMatcher m(compiled);
    ASSERT_TRUE(m.AcceptString("{\"s\": \"" + text));
    auto mask = fill(m);
    for (std::size_t id = 1; id < words.size(); ++id) {
      ASSERT_EQ(bit(mask, id), viable(text, words[id])) << "after " << text << ": " << words[id];
    }
    steps += m.BuildStepsOfLastFill();
  }
  // The entries of the automaton's nodes (the compile builds them) and those the fills met:
  // the tokens with a quote, not the thousand words.
  steps += compiled.token_cache().build_steps();
  EXPECT_LT(steps, 1000u) << steps << " steps";
}

TEST(Growth, EscapesInAStringWithOnlyAMinimumAreReadOffOneWalk) {
  // Inside a \u escape of a string with minLength and no maxLength, the escape's tokens go
  // on with the string's characters: one walk with the count free tells each token's
  // characters and whether it closes the string, for the minimum and every count below it;
  // each once ran the escape's thousands of tokens through the parser.
  const auto words = with_hex_tokens({"</s>", "\"", "a", "\\u00e"});
  constexpr int kMin = 12;
  CompileLimits limits;
  limits.mask_cache_slice = std::chrono::milliseconds(0);  // the fills build every entry
  limits.mask_cache_sure_work = 0;
  GrammarCompiler compiler(TokenizerInfo(words, VocabType::RAW, -1, std::vector<std::int32_t>{0}), 1, false, -1,
                           limits);
  auto compiled = compiler.CompileJSONSchema(R"({"type":"string","minLength":)" + std::to_string(kMin) + "}", false);
  // Whether `tok` may follow `count` characters and the first three hex digits of an
  // escape: one more hex digit, letters, then at most the closing quote at the very end
  // once the string holds kMin characters.
  auto viable = [&](int count, const std::string& tok) {
    if (tok.empty() || kHexDigits.find(tok[0]) == std::string::npos) return false;
    int chars = count + 1;
    for (std::size_t i = 1; i < tok.size(); ++i) {
      if (tok[i] == '"') return i + 1 == tok.size() && chars >= kMin;
      if (tok[i] < 'a' || tok[i] > 'z') return false;
      ++chars;
    }
    return true;
  };
  std::uint64_t steps = 0;
  for (int count : {kMin + 20, 0, 3, kMin - 4, kMin - 1, kMin}) {
    GrammarMatcher m(compiled);
    ASSERT_TRUE(m.AcceptString("\"" + std::string(static_cast<std::size_t>(count), 'a') + "\\u00e"));
    auto mask = fill(m);
    for (std::size_t id = 0; id < words.size(); ++id) {
      ASSERT_EQ(bit(mask, id), id != 0 && viable(count, words[id])) << count << " characters, then " << words[id];
    }
    steps += m.BuildStepsOfLastFill();
  }
  // The six counts together: the tokens that close the string, a few times over, not the
  // escape's 11,000 tokens once per count.
  EXPECT_LT(steps, words.size()) << steps << " steps over " << words.size() << " tokens";
}

TEST(Growth, FillsOfAGrammarCompiledWithoutATimeSliceBuildLittle) {
  // A busy machine may give the compile no time to build mask cache entries ahead. The
  // entries within the sure part of the allowance are built whatever the time slice, and the
  // runs of every bounded class whatever the allowance, so no fill along a text of bounded
  // strings, a \u escape and a counted pattern walks the vocabulary: before, the first
  // fills met each such position with nothing built and walked it (through the parser, or
  // reading the class's runs) once per position and per class.
  std::vector<std::string> words{"</s>", "\"", "{",     "}", ":", ",",
                                 " ",    "\\", "\\u00", "-", "7", "42"};
  for (char a = 'a'; a <= 'z'; ++a) {
    words.emplace_back(1, a);
    for (char b = 'a'; b <= 'z'; ++b) words.push_back(std::string{a, b});
  }
  words = with_hex_tokens(words);
  const auto info = TokenizerInfo(words, VocabType::RAW, -1, std::vector<std::int32_t>{0});
  // Strings of one class each: the compile reads the runs of the class once for all.
  std::string schema = R"({"type":"object","properties":{)";
  for (int i = 0; i < 6; ++i) {
    schema += (i == 0 ? "" : ",") + std::string(R"("s)") + std::to_string(i) +
              R"(":{"type":"string","minLength":)" + std::to_string(i) + R"(,"maxLength":)" +
              std::to_string(12 + 5 * i) + "}";
  }
  schema += R"(,"p":{"type":"string","pattern":"^[a-z]{2,9}-[0-9]{1,3}$"}},)";
  schema += R"("required":["s0","s1","s2","s3","s4","s5","p"],"additionalProperties":false})";
  std::string text = "{";
  for (int i = 0; i < 6; ++i) {
    text += (i == 0 ? "\"s" : ", \"s") + std::to_string(i) + "\": \"" +
            std::string(static_cast<std::size_t>(8 + 4 * i), 'k');
    if (i == 2) text += "\\u00e9";
    text += "\"";
  }
  text += R"(, "p": "abcdefg-42"})";
  // The most units of cache work one fill along the text spends building.
  auto most_built_by_a_fill = [&](std::uint64_t sure) {
    CompileLimits limits;
    limits.mask_cache_slice = std::chrono::milliseconds(0);
    limits.mask_cache_sure_work = sure;
    GrammarCompiler compiler(info, 1, false, -1, limits);
    auto compiled = compiler.CompileJSONSchema(schema, false);
    // The six strings' characters share one reading; the pattern's classes have their own.
    const auto ahead = compiled.token_cache().classes_read_ahead();
    EXPECT_GE(ahead, 2u);
    EXPECT_LE(ahead, 4u);
    // Read at compile whatever the allowance and the slice: a pass over the vocabulary each,
    // in the cache's count of work before any fill.
    EXPECT_GE(compiled.token_cache().work(), ahead * words.size()) << sure;
    GrammarMatcher m(compiled);
    std::uint64_t most = 0;
    for (char c : text) {
      const auto before = compiled.token_cache().work();
      fill(m);
      most = std::max(most, compiled.token_cache().work() - before);
      EXPECT_TRUE(m.AcceptString(std::string(1, c))) << c;
    }
    EXPECT_TRUE(m.IsTerminated() || m.AcceptToken(0));
    return most;
  };
  const auto lazy = most_built_by_a_fill(0);
  const auto sure = most_built_by_a_fill(CompileLimits{}.mask_cache_sure_work);
  // The text meets entries that walk the vocabulary when nothing is built ahead; with the
  // sure part built, no fill comes near one such walk.
  EXPECT_GE(lazy * 2, words.size()) << lazy;
  EXPECT_LT(sure * 8, words.size())
      << sure << " units of work in one fill, " << words.size() << " tokens";
}

// Eight alternatives of a long pattern that differ only at their ends: an automaton of more
// than a thousand nodes that scan. The compile builds every node's entry (those past the
// first 256 after the verdict), so a fill along a text meets them built; it walked the
// vocabulary once per node past the first 256 (a dozen walks, 50 ms, in one fill of a real
// vocabulary).
TEST(Growth, EveryAutomatonNodesEntryIsBuiltByTheCompile) {
  const std::vector<std::string> ends{"aaa", "bbb", "ccc", "ddd", "eee", "fff", "ggg", "hhh"};
  const std::string head = "[0-9a-f]{8}-[0-9a-f]{4}";
  std::string patterns;
  for (const auto& e : ends)
    patterns += (patterns.empty() ? "" : "|") + head + R"([^"\\]{0,25})" + head + e;
  // After a long enum too: its thousands of nodes come first and each is read by few tokens;
  // the nodes the compile builds past its count went to them in position order, and a fill
  // in the patterns' wide class walked the vocabulary.
  // Its values are of letters no token holds, so the masks are the patterns' alone.
  std::mt19937 rng(11);
  std::string choice;
  for (int i = 0; i < 500; ++i) {
    std::string v;
    for (int k = 0; k < 10; ++k) v.push_back(static_cast<char>('J' + rng() % 16));
    choice += std::string(choice.empty() ? "root ::= " : " | ") + '"' + v + '"';
  }
  std::vector<std::string> words{"</s>",
                                 "-",
                                 "a",
                                 "b",
                                 "c",
                                 "h",
                                 "0",
                                 "9",
                                 " ",
                                 "\"",
                                 "\\",
                                 "dead",
                                 "beef",
                                 "c0",
                                 "de",
                                 "aaa",
                                 "hhh",
                                 "ef-",
                                 "-c",
                                 "o w",
                                 "xyz",
                                 "deadbeef",
                                 "hello world deadbeef-c0deaaa"};
  words.push_back(std::string(24, 'e'));
  words.push_back(std::string(30, 'q'));
  // Every byte the patterns take starts a token, as in a real vocabulary.
  for (const char* more : {"f", "g"}) words.emplace_back(more);
  // Nothing else built ahead, no probe: what a fill finds built is the automata's entries.
  CompileLimits limits;
  limits.mask_cache_work = 0;
  limits.mask_cache_slice = std::chrono::milliseconds(0);
  limits.max_probe_steps = 0;
  GrammarCompiler compiler(TokenizerInfo(words, VocabType::RAW, -1, std::vector<std::int32_t>{0}),
                           1, false, -1, limits);
  // Whether `text` starts a match of some alternative (read by hand): 13 characters of the
  // head, at most 25 that are no quote or backslash, then a prefix of the head and an end;
  // `whole`: all of them.
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  auto fits = [&](std::string_view text, std::string_view shape) {  // H: a hex digit
    if (text.size() > shape.size()) return false;
    for (std::size_t k = 0; k < text.size(); ++k) {
      if (shape[k] == 'H' ? !hex(text[k]) : text[k] != shape[k]) return false;
    }
    return true;
  };
  const std::string shape = "HHHHHHHH-HHHH";
  auto viable = [&](const std::string& text, bool whole) {
    if (!fits(std::string_view(text).substr(0, std::min(text.size(), shape.size())), shape))
      return false;
    if (text.size() < shape.size()) return !whole;
    const auto rest = std::string_view(text).substr(shape.size());
    for (const auto& e : ends) {
      for (std::size_t j = 0; j <= rest.size() && j <= 25; ++j) {
        if (j > 0 && (rest[j - 1] == '"' || rest[j - 1] == '\\')) break;
        const auto tail = rest.substr(j);
        if (whole && tail.size() != shape.size() + e.size()) continue;
        if (fits(tail, shape + e)) return true;
      }
    }
    return false;
  };
  const std::string text = "deadbeef-c0dehello world deadbeef-c0deaaa";
  for (const bool beside_enum : {false, true}) {
    SCOPED_TRACE(beside_enum ? "beside an enum" : "patterns alone");
    auto compiled = compiler.CompileGrammar(
        beside_enum ? Grammar::Union({Grammar::FromEBNF(choice), Grammar::FromRegex(patterns)})
                    : Grammar::FromRegex(patterns));
    GrammarMatcher m(compiled);
    const auto passes = compiled.token_cache().vocabulary_passes();
    for (std::size_t at = 0; at <= text.size(); ++at) {
      const auto prefix = text.substr(0, at);
      if (at > 0) {
        ASSERT_TRUE(m.AcceptString(text.substr(at - 1, 1))) << prefix;
      }
      auto mask = fill(m);
      EXPECT_EQ(compiled.token_cache().vocabulary_passes(), passes)
          << "a walk in the fill after " << prefix;
      for (std::size_t id = 1; id < words.size(); ++id) {
        EXPECT_EQ(bit(mask, id), viable(prefix + words[id], false))
            << prefix << ", then " << words[id];
      }
      EXPECT_EQ(bit(mask, 0), viable(prefix, true)) << prefix;
    }
  }
}

}  // namespace
}  // namespace vorn::grammar
