#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "engine/grammar/core/budget.hpp"
#include "engine/grammar/core/compiler.hpp"
#include "engine/grammar/core/earley.hpp"
#include "engine/grammar/core/flat_grammar.hpp"
#include "engine/grammar/core/free_later.hpp"
#include "engine/grammar/core/matcher.hpp"
#include "engine/grammar/core/tests/letter_words.hpp"

namespace vorn::grammar {
namespace {

// A small vocabulary: single bytes, a few words and multi-byte pieces, one textless id,
// a stop token and a special token.
struct SmallVocab {
  std::vector<std::string> strings{"a", "b", "c", "ab", "abc", "bc", "\"", "{", "}", ",", ":",
                                   " ", "1", "12", "-", "x", "\xC3", "\xA9", "\xC3\xA9", "é1",
                                   "</s>", "<special>", "", "true", "tr", "ue", "<tool>", ">"};
  static constexpr std::int32_t kStop = 20;
  static constexpr std::int32_t kSpecial = 21;
  static constexpr std::int32_t kEmpty = 22;
  static constexpr std::int32_t kTextless = 29;  // beyond the strings
  TokenizerInfo info{strings, VocabType::RAW, 30, std::vector<std::int32_t>{kStop}, false,
                     {kSpecial}};
};

// A vocabulary of `tokens`, every word of 1 to 8 letters from "abc" (so that counts near a
// bound are many tokens) and a stop token "</s>" last.
TokenizerInfo with_letter_words(std::set<std::string> tokens) {
  for (auto& w : testing::letter_words(8)) tokens.insert(std::move(w));
  std::vector<std::string> strings(tokens.begin(), tokens.end());
  const auto stop = static_cast<std::int32_t>(strings.size());
  strings.push_back("</s>");
  return TokenizerInfo(strings, VocabType::RAW, static_cast<std::int32_t>(strings.size()),
                       std::vector<std::int32_t>{stop}, false);
}

std::vector<std::uint32_t> fill(GrammarMatcher& m) {
  std::vector<std::uint32_t> words((m.GetVocabSize() + 31) / 32);
  m.FillNextTokenBitmask(words.data(), words.size());
  return words;
}

bool bit(const std::vector<std::uint32_t>& w, std::int32_t id) { return (w[id >> 5] >> (id & 31)) & 1; }

bool accepts(const Grammar& g, const std::string& s) {
  SmallVocab v;
  GrammarCompiler c(v.info, 1, false);
  GrammarMatcher m(c.CompileGrammar(g));
  return m.AcceptString(s) && m.CanEnd();
}

TEST(Grammar, EbnfAcceptsExactlyItsLanguage) {
  struct Case {
    const char* grammar;
    const char* text;
    bool ok;
  } cases[] = {
      {R"(root ::= "ab" | "c")", "ab", true},
      {R"(root ::= "ab" | "c")", "a", false},
      {R"(root ::= "ab" | "c")", "abc", false},
      {R"(root ::= [a-c]* "x")", "abcabx", true},
      {R"(root ::= [^a]+)", "bcé", true},
      {R"(root ::= [^a]+)", "bac", false},
      {R"(root ::= "a"{2,3})", "a", false},
      {R"(root ::= "a"{2,3})", "aaa", true},
      {R"(root ::= "a"{2,3})", "aaaa", false},
      {R"(root ::= ("ab" | "a"){2,})", "aaba", true},
      {R"g(root ::= x x ::= "(" x ")" | "")g", "((()))", true},
      {R"g(root ::= x x ::= "(" x ")" | "")g", "(()", false},
      {R"(root ::= x "b" x ::= x "a" | "")", "aaab", true},  // left recursion
      // Right recursion inside a root that is also called from the first set, through a
      // unit rule: the root's completion must still let the text end.
      {R"(root ::= "a" r | x "b" x ::= root r ::= "c" | "c" r)", "ac", true},
      {R"(root ::= "a" r | x "b" x ::= root r ::= "c" | "c" r)", "accc", true},
      {R"(root ::= "a" r | x "b" x ::= root r ::= "c" | "c" r)", "accbb", true},
      {R"(root ::= "a" r | x "b" x ::= root r ::= "c" | "c" r)", "a", false},
      {R"(root ::= "a" r{2} | x "b" x ::= root r ::= "c" | "c" r)", "acc", true},
      {R"(root ::= "a" r{2} | x "b" x ::= root r ::= "c" | "c" r)", "accb", true},
      {R"(root ::= ("a"?){3} "b")", "ab", true},             // nullable repetition
      {R"(root ::= [é] "\u00e9" "\xC3\xA9")", "ééé", true},
      {R"(root ::= [\u0100-\U0010FFFF])", "é", false},
      {R"(root ::= [\u0080-\U0010FFFF])", "\xED\xA0\x80", false},  // a surrogate
      {R"(root ::= [\u0080-\U0010FFFF])", "\xC1\x81", false},      // overlong
      {R"(root ::= TagDispatch(("<t>", t), loop=true, excludes=("<x>")) t ::= [0-9]+ "</t>")",
       "hi <t>12</t> there <t>3</t>", true},
      {R"(root ::= TagDispatch(("<t>", t), loop=true, excludes=("<x>")) t ::= [0-9]+ "</t>")",
       "hi <t>a</t>", false},
      {R"(root ::= TagDispatch(("<t>", t), loop=true, excludes=("<x>")) t ::= [0-9]+ "</t>")",
       "a <x> b", false},
      {R"(root ::= TagDispatch(("<t>", t), loop=false, excludes=()) t ::= "1")", "ab<t>1", true},
      {R"(root ::= TagDispatch(("<t>", t), loop=false, excludes=()) t ::= "1")", "ab<t>1c", false},
      // Members in any order, each at most once, "x" as often as wanted.
      {R"(root ::= "{" MemberSet(("a", "b" "b", "c"), required=(0, 1), separator=",", other="x") "}")", "{bb,a}", true},
      {R"(root ::= "{" MemberSet(("a", "b" "b", "c"), required=(0, 1), separator=",", other="x") "}")", "{c,x,bb,x,a}", true},
      {R"(root ::= "{" MemberSet(("a", "b" "b", "c"), required=(0, 1), separator=",", other="x") "}")", "{a,c}", false},
      {R"(root ::= "{" MemberSet(("a", "b" "b", "c"), required=(0, 1), separator=",", other="x") "}")", "{a,bb,a}", false},
      {R"(root ::= "{" MemberSet(("a", "b" "b", "c"), required=(0, 1), separator=",", other="x") "}")", "{a,,bb}", false},
      {R"(root ::= "{" MemberSet(("a", "b" "b", "c"), required=(0, 1), separator=",", other="x") "}")", "{a,bb,}", false},
      {R"(root ::= "{" MemberSet(("a", "c"), required=(), separator=",") "}")", "{}", true},
      {R"(root ::= "{" MemberSet(("a", "c"), required=(), separator=",") "}")", "{c}", true},
      {R"(root ::= "{" MemberSet(("a", "c"), required=(), separator=",") "}")", "{x}", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(accepts(Grammar::FromEBNF(c.grammar), c.text), c.ok) << c.grammar << " on " << c.text;
  }
}

TEST(Grammar, AMemberSetTakesNoSeparatorOnceEveryMemberIsThere) {
  SmallVocab v;
  GrammarCompiler c(v.info, 1, false);
  GrammarMatcher m(c.CompileGrammar(Grammar::FromEBNF(R"(root ::= "{" MemberSet(("a", "b"), required=(), separator=",") "}")")));
  ASSERT_TRUE(m.AcceptString("{b,a"));
  EXPECT_FALSE(m.AcceptString(","));
  EXPECT_TRUE(m.AcceptString("}"));
}

TEST(Grammar, ToStringReadsBackToTheSameLanguage) {
  auto g = Grammar::FromEBNF(
      R"(root ::= ("a" | [b-c\u00e9])* x{1,3} TagDispatch(("<", y), loop=true, excludes=("q")) MemberSet(("1", "2" | "3"), required=(1), separator=(";" | ","), other=x)
         x ::= "\"\n\\" | ""
         y ::= ">")");
  auto again = Grammar::FromEBNF(g.ToString());
  EXPECT_EQ(again.ToString(), g.ToString());
  for (const char* s : {"abé\"\n\\", "\"\n\\<>z", "q", "", "a3;1", "a3;1,3"}) {
    EXPECT_EQ(accepts(g, s), accepts(again, s)) << s;
  }
}

TEST(Grammar, ImportedTagDispatchesAndMemberSetsKeepTheirTriggersAndFlags) {
  // Importing copies each expression; the source grammar keeps its own.
  auto g = Grammar::FromEBNF(R"(root ::= TagDispatch(("<", y), loop=true, excludes=("q")) MemberSet(("1", "2"), required=(1), separator=",", other="x")
         y ::= ">")");
  const auto before = g.ToString();
  auto u = Grammar::Union({g, g});
  EXPECT_EQ(g.ToString(), before);
  const std::pair<const char*, bool> cases[] = {
      {"2", true}, {"ab<>2,x,1", true}, {"1", false}, {"q2", false}, {"<2", false}, {"2,x,x", true}, {"2,1,2x", false},
  };
  for (const auto& [text, ok] : cases) {
    EXPECT_EQ(accepts(g, text), ok) << text;
    EXPECT_EQ(accepts(u, text), ok) << text;
  }
}

TEST(Grammar, UnionAcceptsEitherGrammar) {
  auto u = Grammar::Union({Grammar::FromEBNF(R"(root ::= "a" x x ::= "b")"),
                           Grammar::FromEBNF(R"(root ::= "c" x x ::= "d")")});
  EXPECT_TRUE(accepts(u, "ab"));
  EXPECT_TRUE(accepts(u, "cd"));
  EXPECT_FALSE(accepts(u, "ad"));
}

TEST(Grammar, EbnfErrorsNameTheirPlace) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"root ::= x", "grammar: ebnf: rule x is used but not defined"},
      {"a ::= \"x\"", "grammar: ebnf: the root rule root is not defined"},
      {"root ::= \"x", "grammar: ebnf line 1 column 12: unterminated string"},
      {"root ::= \"a\"{3,2}", "grammar: ebnf line 1 column 18: repetition maximum below its minimum"},
      {"root ::= \"a\"\nroot ::= \"b\"", "grammar: ebnf line 2 column 9: rule root is defined twice"},
  };
  for (const auto& c : cases) {
    try {
      Grammar::FromEBNF(c.text);
      ADD_FAILURE() << c.text;
    } catch (const CheckError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(Grammar, HugeCountsAreNotUnrolled) {
  SmallVocab v;
  GrammarCompiler c(v.info, 1, false);
  auto compiled = c.CompileGrammar(Grammar::FromEBNF(R"(root ::= ("a"{1000}){1000} "b"{0,2147483647})"));
  EXPECT_LT(compiled.flat().seq.size(), 20u);
  GrammarMatcher m(compiled);
  EXPECT_TRUE(m.AcceptString(std::string(999, 'a')));
  EXPECT_FALSE(m.CanEnd());
  EXPECT_FALSE(m.AcceptString("b"));
}

// A minimum at the largest count with no maximum: the count past it stays at the minimum
// instead of going one past the largest int.
TEST(Grammar, AnUnboundedRepeatAtTheLargestMinimumTakesTextAndFills) {
  SmallVocab v;
  GrammarCompiler c(v.info, 1, false);
  for (const char* text : {R"(root ::= ("a" "b"?){2147483647,} | "c")", R"(root ::= [a]{2147483647,} | "c")"}) {
    auto compiled = c.CompileGrammar(Grammar::FromEBNF(text));
    GrammarMatcher m(compiled);
    std::vector<std::uint32_t> words((v.info.GetVocabSize() + 31) / 32);
    m.FillNextTokenBitmask(words.data(), words.size());
    EXPECT_TRUE(m.AcceptString("aa")) << text;
    EXPECT_FALSE(m.CanEnd()) << text;
    m.FillNextTokenBitmask(words.data(), words.size());
    GrammarMatcher other(compiled);
    EXPECT_TRUE(other.AcceptString("c")) << text;
    EXPECT_TRUE(other.CanEnd()) << text;
  }
}

TEST(Grammar, AGrammarThatAcceptsNothingDoesNotCompile) {
  SmallVocab v;
  GrammarCompiler c(v.info, 1, false);
  for (const char* text : {R"(root ::= x x ::= "a" x)", R"(root ::= [^\u0000-\U0010FFFF])",
                           R"(root ::= y y ::= y "a")"}) {
    try {
      c.CompileGrammar(Grammar::FromEBNF(text));
      ADD_FAILURE() << text;
    } catch (const FatalError& e) {
      EXPECT_NE(std::string(e.what()).find("the grammar accepts no string"), std::string::npos);
    }
  }
  // Unproductive alternatives are pruned; the rest still works.
  auto compiled = c.CompileGrammar(Grammar::FromEBNF(R"(root ::= "a" x | "b" x ::= "c" x)"));
  GrammarMatcher m(compiled);
  auto w = fill(m);
  EXPECT_FALSE(bit(w, 0));  // "a" leads only into the dead alternative
  EXPECT_TRUE(bit(w, 1));
}

TEST(Grammar, AFillThatAllowsNothingIsAnError) {
  // The grammar needs "z", which no token spells.
  SmallVocab v;
  GrammarCompiler c(v.info, 1, false);
  GrammarMatcher m(c.CompileGrammar(Grammar::FromEBNF(R"(root ::= "a" "z")")));
  ASSERT_TRUE(m.AcceptToken(0));
  std::vector<std::uint32_t> words(1);
  EXPECT_THROW(m.FillNextTokenBitmask(words.data(), words.size()), FatalError);
}

TEST(Matcher, RefusesIdsItCannotMatch) {
  SmallVocab v;
  GrammarCompiler c(v.info, 1, false);
  GrammarMatcher m(c.CompileGrammar(Grammar::FromEBNF(R"(root ::= [^z]*)")));
  for (std::int32_t id : {-1, -2147483647 - 1, 30, 31, 2147483647, SmallVocab::kTextless,
                          SmallVocab::kSpecial, SmallVocab::kEmpty}) {
    EXPECT_FALSE(m.AcceptToken(id)) << id;
  }
  auto w = fill(m);
  EXPECT_FALSE(bit(w, SmallVocab::kSpecial));
  EXPECT_FALSE(bit(w, SmallVocab::kTextless));
  EXPECT_FALSE(bit(w, SmallVocab::kEmpty));
  EXPECT_TRUE(bit(w, SmallVocab::kStop));
  EXPECT_TRUE(m.AcceptToken(SmallVocab::kStop));
  EXPECT_TRUE(m.IsTerminated());
  EXPECT_FALSE(m.AcceptToken(0));
  EXPECT_THROW(fill(m), FatalError);
  m.Rollback(1);
  EXPECT_FALSE(m.IsTerminated());
  EXPECT_TRUE(m.AcceptToken(0));
}

TEST(Matcher, StopIsAllowedOnlyWhereTheGrammarCanEnd) {
  SmallVocab v;
  GrammarCompiler c(v.info, 1, false);
  GrammarMatcher m(c.CompileGrammar(Grammar::FromEBNF(R"(root ::= "ab" "c"?)")));
  EXPECT_FALSE(m.AcceptToken(SmallVocab::kStop));
  EXPECT_FALSE(bit(fill(m), SmallVocab::kStop));
  ASSERT_TRUE(m.AcceptToken(3));  // "ab"
  auto w = fill(m);
  EXPECT_TRUE(bit(w, SmallVocab::kStop));
  EXPECT_TRUE(bit(w, 2));
  EXPECT_FALSE(bit(w, 0));
}

TEST(Matcher, TerminatesWithoutStopWhenNothingCanFollow) {
  SmallVocab v;
  GrammarCompiler c(v.info, 1, false);
  auto compiled = c.CompileGrammar(Grammar::FromEBNF(R"(root ::= "ab" "c"?)"));
  GrammarMatcher m(compiled, std::nullopt, true);
  ASSERT_TRUE(m.AcceptToken(3));
  EXPECT_FALSE(m.IsTerminated());
  ASSERT_TRUE(m.AcceptToken(2));
  EXPECT_TRUE(m.IsTerminated());
}

TEST(Matcher, RollbackRestoresEarlierStates) {
  SmallVocab v;
  GrammarCompiler c(v.info, 1, false);
  auto compiled = c.CompileGrammar(Grammar::FromEBNF(R"(root ::= ("ab" | "c")+)"));
  GrammarMatcher m(compiled, std::nullopt, false, 2);
  auto start = fill(m);
  ASSERT_TRUE(m.AcceptToken(0));
  auto after_a = fill(m);
  ASSERT_TRUE(m.AcceptToken(1));
  ASSERT_TRUE(m.AcceptToken(2));
  EXPECT_THROW(m.Rollback(3), FatalError);  // above max_rollback_tokens
  m.Rollback(2);
  EXPECT_EQ(fill(m), after_a);
  m.Rollback(1);
  EXPECT_EQ(fill(m), start);
  EXPECT_THROW(m.Rollback(1), FatalError);  // nothing left to undo
  EXPECT_FALSE(m.AcceptToken(1));           // a failed token changes nothing
  EXPECT_EQ(fill(m), start);
}

// Every mask bit must equal the verdict of AcceptToken followed by Rollback, along
// random walks through the grammar.
void check_masks_along_walks(const Grammar& g, const TokenizerInfo& info, int walks, int steps,
                             unsigned seed) {
  GrammarCompiler c(info, 1, false);
  auto compiled = c.CompileGrammar(g);
  std::mt19937 rng(seed);
  for (int w = 0; w < walks; ++w) {
    GrammarMatcher m(compiled);
    for (int s = 0; s < steps && !m.IsTerminated(); ++s) {
      auto mask = fill(m);
      std::vector<std::int32_t> allowed;
      for (std::int32_t id = 0; id < info.GetVocabSize(); ++id) {
        bool ok = m.AcceptToken(id);
        if (ok) m.Rollback(1);
        ASSERT_EQ(bit(mask, id), ok) << "token " << id << " at step " << s;
        if (ok) allowed.push_back(id);
      }
      ASSERT_FALSE(allowed.empty());
      ASSERT_TRUE(m.AcceptToken(allowed[rng() % allowed.size()]));
    }
  }
}

TEST(Matcher, MaskBitsEqualAcceptance) {
  SmallVocab v;
  check_masks_along_walks(Grammar::FromEBNF(R"(
    root ::= "{" ws (pair ("," ws pair)*)? ws "}"
    pair ::= "\"" [a-cé]* "\"" ws ":" ws value
    value ::= "true" | "-"? [1-9] [0-9]{0,3} | root
    ws ::= " "{0,2})"),
                          v.info, 20, 40, 7);
  // Counted repetitions of a rule with a one-class alternative (bounded JSON strings).
  check_masks_along_walks(Grammar::FromEBNF(R"(root ::= ("\"" ([a-cé] | "\\" [n"]){0,4} "\"" ","?)+)"),
                          v.info, 20, 20, 5);
  // Members in any order, some repeated bytes shared between them.
  check_masks_along_walks(Grammar::FromEBNF(R"(root ::= "{" MemberSet(("\"a\":" v, "\"ab\":" v, "\"b\":" v),
                                               required=(0), separator=", ", other="\"c\":1") "}"
                                               v ::= "1" | "true" | "12")"),
                          v.info, 20, 30, 13);
  check_masks_along_walks(
      Grammar::FromEBNF(R"(root ::= TagDispatch(("<tool>", t), loop=true, excludes=("x"))
                           t ::= "{" [a-c]* "}" ">")"),
      v.info, 20, 30, 11);
  // Counts far from both bounds share one mask cache entry; near a bound they do not.
  check_masks_along_walks(Grammar::FromEBNF(R"(root ::= "\"" ([a-cé] | "\\" [n"]){3,40} "\"" [a-c]{2,30} ",")"),
                          v.info, 20, 50, 17);
  // A long choice of strings is one automaton; what follows it decides the tokens that
  // run past a word's end.
  check_masks_along_walks(Grammar::FromEBNF(R"(root ::= ("\"" w "\"" ","?)+ "}"
      w ::= "" | "a" | "ab" | "abc" | "abcb" | "b" | "bc" | "c" | "ca" | "cab" | "x" | "xa" | "1" | "12" |
            "\xC3\xA9" | "\xC3\xA9" "1" | "tr" | "true" | "ue" | "a\"" | "{" | "}" | "a,")"),
                          v.info, 20, 40, 23);
  // A bounded tag dispatch counts characters beside its excluded string.
  check_masks_along_walks(Grammar::FromEBNF(R"(root ::= TagDispatch(loop=false, excludes=("ab"), min=3, max=25) ",")"),
                          v.info, 20, 40, 19);
  // A long choice of sequences is left-factored: texts that are prefixes of others, texts
  // in pieces, a case reached through a rule of one alternative, and alternatives that
  // start with a class, each followed by what decides the tokens that run past it.
  check_masks_along_walks(Grammar::FromEBNF(R"(root ::= (alt ",")* "}"
      alt ::= "ab" v | "abc" v | "a" "b" "c" "1" | "abx" v | "b" v | "bc" ":" v | "c" | "ca" v | "tr" "ue" |
              "true" v | "\xC3\xA9" v | "\xC3\xA9" "1" | "x" [a-c]* | "xa" v | "1" v | "12" | case | [a-c] "1" |
              [a-c] "b" v
      case ::= "{" "a" v "}"
      v ::= "1" | "12" | "true" | "")"),
                          v.info, 20, 40, 29);
}

// A fill passes over the tokens of the runs it parses that another entry allows already;
// those count on its step cap as well: a root that may end before any word (its follow takes
// letters, through the recursion) leaves every word uncertain, while the first alternative
// takes every word whole, so the fill parses none of them and passed 150,000 such tokens for
// nothing on the cap.
TEST(Matcher, TokensAnEntryAllowsCountOnTheFillThatPassesThemOver) {
  const auto g = Grammar::FromEBNF(R"g(root ::= [a-c]+ "." | "b"? | "(" root [a-c] ")")g");
  std::vector<std::uint64_t> work;
  std::vector<std::size_t> words;
  for (std::size_t longest : {5, 8}) {
    std::vector<std::string> strings{"(", ")", ".", "</s>"};
    for (auto& w : testing::letter_words(longest)) strings.push_back(std::move(w));
    TokenizerInfo info(strings, VocabType::RAW, static_cast<std::int32_t>(strings.size()),
                       std::vector<std::int32_t>{3}, false);
    GrammarCompiler c(info, 1, false);
    GrammarMatcher m(c.CompileGrammar(g));
    fill(m);  // builds what the fill needs
    const auto mask = fill(m);
    for (std::int32_t id = 4; id < info.GetVocabSize(); ++id)
      ASSERT_TRUE(bit(mask, id)) << strings[id];
    EXPECT_EQ(m.TokensParsedByLastFill(), 0u);
    work.push_back(m.WorkOfLastFill());
    words.push_back(strings.size() - 4);
  }
  // A step per 16 tokens passed over at least.
  EXPECT_GE(work[1], work[0] + (words[1] - words[0]) / 16);
}

// A fill that finds no entry for a live item (its build passed the set size cap) walks the
// whole vocabulary. The tokens a live unbounded class takes whole are passed over without a
// parse, and count on the fill's step cap as the tokens its uncertain runs pass over do: a
// step per 16 at least, so a cap below that stops the fill.
TEST(Matcher, TokensAWalkPassesOverCountOnItsCap) {
  // Right recursion: each letter the entries' builds read adds an item per letter before.
  const auto g = Grammar::FromEBNF(R"(root ::= [a-c]* | t "."
t ::= [a-c] t | [a-c] [a-c] t | [a-c])");
  std::vector<std::string> strings{"(", ")", ".", "</s>"};
  for (auto& w : testing::letter_words(8)) strings.push_back(std::move(w));
  TokenizerInfo info(strings, VocabType::RAW, static_cast<std::int32_t>(strings.size()),
                     std::vector<std::int32_t>{3}, false);
  std::size_t letters = 0;
  for (const auto& s : strings) {
    letters +=
        std::all_of(s.begin(), s.end(), [](char ch) { return ch >= 'a' && ch <= 'c'; }) ? 1 : 0;
  }
  CompileLimits limits;
  limits.max_earley_set_items = 12;
  limits.mask_cache_slice = std::chrono::milliseconds(0);
  limits.mask_cache_sure_work = 0;
  limits.max_probe_steps = 0;
  limits.max_fill_cost = 0;
  {
    GrammarCompiler c(info, 1, false, -1, limits);
    GrammarMatcher m(c.CompileGrammar(g));
    const auto mask = fill(m);
    for (std::int32_t id = 4; id < info.GetVocabSize(); ++id)
      ASSERT_TRUE(bit(mask, id)) << strings[id];
    for (std::int32_t id : {0, 1, 2}) EXPECT_FALSE(bit(mask, id)) << strings[id];
    // Only the walk passes letters over: an entry of the class would take them whole.
    EXPECT_GE(m.WorkOfLastFill(), letters / 16);
  }
  limits.max_fill_steps = letters / 32;
  GrammarCompiler c(info, 1, false, -1, limits);
  GrammarMatcher m(c.CompileGrammar(g));
  try {
    fill(m);
    ADD_FAILURE() << "the fill passed over " << letters << " tokens within a cap of "
                  << limits.max_fill_steps;
  } catch (const FatalError& e) {
    EXPECT_NE(
        std::string(e.what()).find("parser step cap of " + std::to_string(limits.max_fill_steps)),
        std::string::npos)
        << e.what();
  }
}

TEST(Matcher, CompilationBuildsTheEntriesThatFillsMeet) {
  // Positions whose sub-states all sit in the mask cache's table (no open characters, no
  // member sets): the compile builds their entries, so no fill walks the vocabulary for
  // one. With no time slice the fills build them.
  SmallVocab v;
  const auto g = Grammar::FromEBNF(R"(
    root ::= "{" ws (pair ("," ws pair)*)? ws "}"
    pair ::= "\"" [a-c]{0,6} "\"" ws ":" ws value
    value ::= "true" | "-"? [1-9] [0-9]{0,3} | root
    ws ::= " "{0,2})");
  for (bool ahead : {true, false}) {
    CompileLimits limits;
    if (!ahead) {
      limits.mask_cache_slice = std::chrono::milliseconds(0);
      limits.mask_cache_sure_work = 0;
      limits.max_probe_steps = 0;  // its first fill from the start would build that entry
    }
    GrammarCompiler c(v.info, 2, false, -1, limits);
    auto compiled = c.CompileGrammar(g);
    const auto built = compiled.token_cache().num_built();
    std::mt19937 rng(3);
    for (int w = 0; w < 10; ++w) {
      GrammarMatcher m(compiled);
      for (int s = 0; s < 30 && !m.IsTerminated(); ++s) {
        auto mask = fill(m);
        std::vector<std::int32_t> allowed;
        for (std::int32_t id = 0; id < v.info.GetVocabSize(); ++id) {
          if (bit(mask, id)) allowed.push_back(id);
        }
        ASSERT_TRUE(m.AcceptToken(allowed[rng() % allowed.size()]));
      }
    }
    if (ahead) {
      EXPECT_GT(built, 0u);
      EXPECT_EQ(compiled.token_cache().num_built(), built);
    } else {
      EXPECT_EQ(built, 0u);
      EXPECT_GT(compiled.token_cache().num_built(), 0u);
    }
  }
}

// Every string of one to three characters over a few letters, hex digits and JSON string
// punctuation, and a stop token: enough tokens for a position inside a \u escape to leave
// hundreds of them to its callers.
struct EscapeVocab {
  EscapeVocab() {
    const std::string alphabet = "09aefcu\\\", n[]";
    for (char a : alphabet) {
      strings.push_back(std::string(1, a));
      for (char b : alphabet) {
        strings.push_back(std::string{a, b});
        for (char c : alphabet) strings.push_back(std::string{a, b, c});
      }
    }
    stop = static_cast<std::int32_t>(strings.size());
    strings.push_back("</s>");
  }
  std::vector<std::string> strings;
  std::int32_t stop = 0;
  TokenizerInfo info() const {
    return {strings, VocabType::RAW, static_cast<std::int32_t>(strings.size()), std::vector<std::int32_t>{stop}, false};
  }
};

// After each prefix, the fill parses few tokens and every mask bit equals AcceptToken followed
// by Rollback, whether the compile built the entries or left them to the fills (with
// `ahead_is_complete`, the fills then build none).
void check_fills_after(const Grammar& g, const EscapeVocab& v, std::initializer_list<const char*> prefixes,
                       bool ahead_is_complete) {
  const auto info = v.info();
  for (bool ahead : {true, false}) {
    CompileLimits limits;
    if (!ahead) {
      limits.mask_cache_slice = std::chrono::milliseconds(0);
      limits.mask_cache_sure_work = 0;
    }
    GrammarCompiler c(info, 2, false, -1, limits);
    auto compiled = c.CompileGrammar(g);
    const auto built = compiled.token_cache().num_built();
    for (const char* prefix : prefixes) {
      SCOPED_TRACE(std::string(prefix) + (ahead ? " (built ahead)" : " (built by fills)"));
      GrammarMatcher m(compiled);
      ASSERT_TRUE(m.AcceptString(prefix));
      auto mask = fill(m);
      EXPECT_LT(m.TokensParsedByLastFill(), 100u);
      for (std::int32_t id = 0; id < info.GetVocabSize(); ++id) {
        bool ok = m.AcceptToken(id);
        if (ok) m.Rollback(1);
        ASSERT_EQ(bit(mask, id), ok) << "token " << id << " '" << (id < v.stop ? v.strings[id] : "") << "'";
      }
    }
    if (ahead && ahead_is_complete) {
      EXPECT_EQ(compiled.token_cache().num_built(), built);
    }
  }
}

TEST(Matcher, FillsInsideEscapesTakeTheCallersIntoAccount) {
  // Inside "\u00" the escape's rule ends within a token, and almost any byte may follow
  // an escape; what the string around it takes decides those tokens. The fills there
  // must be exact and parse only the few tokens that run past the string's end, whether
  // the compile built the entries (then the fills build none) or left them to the fills.
  EscapeVocab v;
  const auto info = v.info();
  const auto g = Grammar::FromEBNF(R"(
    root ::= "[" s ("," s)* "]"
    s ::= "\"" ([a-f0-9 ] | "\\" e){0,12} "\"" | "\"n\""
    e ::= "u" [0-9a-f]{4} | [n"\\])");
  check_fills_after(g, v,
                    {R"(["\u0)", R"(["\u00)", R"(["\u00e)", R"(["a\u00e9)", R"(["a","\u0a)",
                     R"(["\u0000\u0)", R"(["\u0000\u00)", R"(["aaaaaaaaaaa\u0f)", R"(["\n\u0)"},
                    true);
  // Random walks through the same grammar, inside escapes and out.
  check_masks_along_walks(g, info, 8, 30, 31);
}

TEST(Matcher, FillsInsideAnEscapeSharedByTwoStringsTakeEachStringIntoAccount) {
  // Two strings of a choice share the escape rule: inside "\u00" an item of each waits for
  // it, neither is its sole caller, and the escape's own entry leaves most tokens
  // uncertain. Each string with its callers decides them: the fills are exact and parse
  // only the few tokens that run past a string's end.
  EscapeVocab v;
  const auto info = v.info();
  const auto g = Grammar::FromEBNF(R"(
    root ::= "[" (s | t) "]"
    s ::= "\"" ([a-f0-9 ] | "\\" e)* "\""
    t ::= "\"" ([a-f0-9 ] | "\\" e){3,5} "\"" ","
    e ::= "u" [0-9a-f]{4} | [n"\\])");
  check_fills_after(g, v, {R"(["\u0)", R"(["\u00)", R"(["a\u00e)", R"(["aaa\u0)", R"(["aaaa\u00)", R"(["\n\u0)"},
                    false);
  check_masks_along_walks(g, info, 8, 30, 37);
}

// The vocabulary and grammar of the tests of entries in context built in parts: after "<a"
// the item of s that waits for s leaves uncertain every token of a's that goes on with b or c
// (s may end before either); with its caller, which takes only b's, the item decides them.
struct PartsCase {
  std::vector<std::string> strings = [] {
    std::vector<std::string> out{"<", "(", "</s>"};
    for (auto& w : testing::letter_words(6)) out.push_back(std::move(w));
    return out;
  }();
  TokenizerInfo info{strings, VocabType::RAW, static_cast<std::int32_t>(strings.size()),
                     std::vector<std::int32_t>{2}, false};
  Grammar g = Grammar::FromEBNF(R"(
    root ::= "<" s "b"* | "(" s "c"*
    s ::= "a" s | "a")");
};

TEST(Matcher, AnEntryInContextPastAFillsAllowanceIsFinishedByTheFillsAfter) {
  // After "<a" the item of s that waits for s leaves uncertain every token of a's that goes
  // on with b or c (s may end before either); with its caller, which takes only b's, the
  // item decides them. With nothing built ahead and a fill's allowance for entries in
  // context far below what that entry costs, each fill builds a part of it within the
  // allowance and keeps what the part decided, and the next goes on from there. Given up by
  // the first fill, the entry was never built and every fill parsed the tokens it leaves,
  // past a step cap that the whole entry keeps the fill under.
  const PartsCase c;
  const auto& strings = c.strings;
  const auto& info = c.info;
  const auto& g = c.g;
  auto compile = [&](std::uint64_t context_steps, std::uint64_t fill_steps) {
    CompileLimits limits;
    limits.mask_cache_slice = std::chrono::milliseconds(0);
    limits.mask_cache_sure_work = 0;
    limits.max_probe_steps = 0;
    limits.max_fill_context_steps = context_steps;  // 0: no bound
    limits.max_fill_steps = fill_steps;
    GrammarCompiler c(info, 1, false, -1, limits);
    return c.CompileGrammar(g);
  };
  constexpr std::uint64_t kAllowance = 128;
  // "(aaa": the chain passes two callers of s that end right after it.
  for (const char* prefix : {"<a", "(aaa"}) {
    SCOPED_TRACE(prefix);
    // The work of a fill once the first has built what it needs: the entry whole, or none
    // of it (an allowance of a step gives each chain up at once).
    auto second_fill = [&](std::uint64_t context_steps) {
      const auto compiled = compile(context_steps, 0);
      GrammarMatcher m(compiled);
      EXPECT_TRUE(m.AcceptString(prefix));
      fill(m);
      fill(m);
      return std::pair(m.WorkOfLastFill(), m.TokensParsedByLastFill());
    };
    const auto [whole_work, whole_parsed] = second_fill(0);
    const auto [bare_work, bare_parsed] = second_fill(1);
    ASSERT_LT(whole_work * 2, bare_work);
    ASSERT_LT(whole_parsed, bare_parsed);
    const auto compiled = compile(kAllowance, bare_work - 1);
    std::size_t fills = 0, failed = 0;
    for (bool finished = false; !finished;) {
      ASSERT_LT(++fills, 60u) << "the entry is not finished";
      GrammarMatcher m(compiled);
      ASSERT_TRUE(m.AcceptString(prefix));
      std::vector<std::uint32_t> mask((m.GetVocabSize() + 31) / 32);
      try {
        m.FillNextTokenBitmask(mask.data(), mask.size());
      } catch (const FatalError&) {
        ++failed;
        continue;
      }
      // A part within the fill's allowance (and a step for each chain tried with none left);
      // the first fill builds the items' own entries too.
      if (fills > 1) {
        EXPECT_LE(m.BuildStepsOfLastFill(), kAllowance + 8);
      }
      for (std::int32_t id = 0; id < info.GetVocabSize(); ++id) {
        const bool ok = m.AcceptToken(id);
        if (ok) m.Rollback(1);
        ASSERT_EQ(bit(mask, id), ok)
            << "fill " << fills << ", token " << strings[static_cast<std::size_t>(id)];
      }
      finished = m.TokensParsedByLastFill() <= whole_parsed && m.BuildStepsOfLastFill() == 0;
    }
    // Several parts, and no fill failed once what the first part decided was kept.
    EXPECT_GT(fills, 3u);
    EXPECT_EQ(failed, 0u);
  }
}

// The parts of an entry in context stop after the fills' allowances they may take in all:
// what they decided is then the entry, and the fills after build nothing (each would
// otherwise spend its allowance on one more part for as long as the entry's build may
// take). The masks stay exact all along.
TEST(Matcher, ThePartsOfAnEntryInContextStopAfterTheAllowancesTheyMayTake) {
  const PartsCase c;
  const auto& strings = c.strings;
  const auto& info = c.info;
  const auto& g = c.g;
  // The entry of the item of s that waits for s, with its caller, takes several parts of
  // this allowance (the test above).
  constexpr std::uint64_t kAllowance = 128;
  auto building_fills = [&](std::uint64_t parts) {
    CompileLimits limits;
    limits.mask_cache_slice = std::chrono::milliseconds(0);
    limits.mask_cache_sure_work = 0;
    limits.max_probe_steps = 0;
    limits.max_fill_context_steps = kAllowance;
    limits.max_fill_context_parts = parts;
    GrammarCompiler c(info, 1, false, -1, limits);
    const auto compiled = c.CompileGrammar(g);
    std::size_t building = 0;
    for (std::size_t fills = 1; fills <= 40; ++fills) {
      GrammarMatcher m(compiled);
      EXPECT_TRUE(m.AcceptString("<a"));
      std::vector<std::uint32_t> mask((m.GetVocabSize() + 31) / 32);
      m.FillNextTokenBitmask(mask.data(), mask.size());
      if (fills > 1 && m.BuildStepsOfLastFill() > 0) ++building;
      for (std::int32_t id = 0; id < info.GetVocabSize(); ++id) {
        const bool ok = m.AcceptToken(id);
        if (ok) m.Rollback(1);
        EXPECT_EQ(bit(mask, id), ok) << "parts " << parts << ", fill " << fills << ", token "
                                     << strings[static_cast<std::size_t>(id)];
      }
    }
    return building;
  };
  // Unbounded, the parts go on over several fills; two allowances settle the entry at the
  // second fill's part.
  EXPECT_GE(building_fills(1000), 3u);
  EXPECT_EQ(building_fills(2), 1u);
}

// A fill tells the rest of a token from an earlier token that reached a set with the same
// items (tail_memo.hpp): `ab1]` and `ac1]` close the word alike. It must not where the sets
// differ in what decides the rest: a count near its bound (`a1245]` passes the bound where
// `a345]` does not), or a rule started inside the token whose caller there differs (`a1345`
// and `a2345` reach the same item of r, called for a "5" and for a "6").
TEST(Matcher, FillsTellTheRestOfATokenOnlyFromSetsThatDecideItAlike) {
  std::vector<std::string> strings;
  for (char c : std::string("[]abcd0123456789")) strings.emplace_back(1, c);
  for (const char* t : {"ab1]", "ac1]", "ad1]", "ab12]", "ac12]", "ad12]", "a1245]", "a345]", "a1245", "a345",
                        "a1345", "a2345", "a13456", "a23456"}) {
    strings.emplace_back(t);
  }
  const auto stop = static_cast<std::int32_t>(strings.size());
  strings.emplace_back("</s>");
  const TokenizerInfo info(strings, VocabType::RAW, stop + 1, std::vector<std::int32_t>{stop});
  struct Case {
    const char* ebnf;
    const char* prefix;
    bool tells;  // whether some token's rest is told by an earlier one
  };
  const Case cases[] = {
      {R"(root ::= "[" w [0-9]{0,3} "]"
          w ::= [a-d]*)", "[a", true},
      {R"(root ::= "[" w ("1" r "5" | "2" r "6") [0-9]*
          w ::= [a-d]*
          r ::= "3" "4")", "[a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ebnf) + " after " + c.prefix);
    GrammarCompiler compiler(info, 1, false);
    GrammarMatcher m(compiler.CompileGrammar(Grammar::FromEBNF(c.ebnf)));
    ASSERT_TRUE(m.AcceptString(c.prefix));
    auto mask = fill(m);
    EXPECT_GT(m.TokensParsedByLastFill(), 0u);
    if (c.tells) {
      EXPECT_GT(m.TailsToldByLastFill(), 0u);
    }
    // Without the shortcuts every byte is pushed: more steps, the same mask.
    const auto steps = m.StepsOfLastFill();
    m.UseFillShortcuts(false);
    EXPECT_EQ(fill(m), mask);
    EXPECT_GT(m.StepsOfLastFill(), steps);
    m.UseFillShortcuts(true);
    for (std::int32_t id = 0; id < info.GetVocabSize(); ++id) {
      bool ok = m.AcceptToken(id);
      if (ok) m.Rollback(1);
      ASSERT_EQ(bit(mask, id), ok) << "token '" << (id < stop ? strings[static_cast<std::size_t>(id)] : "") << "'";
    }
  }
}

TEST(Matcher, BitmaskTensorIsCheckedAndFilled) {
  SmallVocab v;
  GrammarCompiler c(v.info, 1, false);
  GrammarMatcher m(c.CompileGrammar(Grammar::FromEBNF(R"(root ::= "b")")));
  std::vector<std::int32_t> data(2 * 1, -1);
  std::int64_t shape[2] = {2, 1};
  DLTensor t{};
  t.data = data.data();
  t.device = {kDLCPU, 0};
  t.ndim = 2;
  t.dtype = {kDLInt, 32, 1};
  t.shape = shape;
  EXPECT_TRUE(m.FillNextTokenBitmask(&t, 1));
  EXPECT_EQ(data[0], -1);                 // row 0 untouched
  EXPECT_EQ(data[1], 1 << 1);             // only "b"
  EXPECT_THROW(m.FillNextTokenBitmask(&t, 2), FatalError);
  t.dtype = {kDLFloat, 32, 1};
  EXPECT_THROW(m.FillNextTokenBitmask(&t, 0), FatalError);
}

// Whether the parser of `regex` accepts `text`, and the most items one of its sets held.
std::pair<bool, std::size_t> parse_regex(const std::string& regex, const std::string& text) {
  auto flat = flatten(Grammar::FromRegex(regex));
  EarleyParser parser(flat, 1u << 20);
  std::size_t widest = 0;
  for (char ch : text) {
    if (!parser.push_byte(static_cast<unsigned char>(ch))) return {false, widest};
    widest = std::max(widest, parser.last_set().size());
  }
  return {parser.can_end(), widest};
}

TEST(Grammar, NestedRepetitionsMatchWithBoundedParserSets) {
  // Repetitions of repeating bodies split a text in exponentially many ways; the parser
  // must hold a bounded number of items per byte however long the text is. Expectations
  // worked out by hand.
  auto times = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    const char* regex;
    std::string text;
    bool accepted;
  };
  const std::vector<Case> cases{
      {"^(a+)+$", std::string(5000, 'a'), true},
      {"^(a+)+$", std::string(5000, 'a') + "b", false},
      {"(a|aa)+b", std::string(4999, 'a') + "b", true},
      {"(a|aa)+b", std::string(5000, 'a'), false},
      {"(\\w+\\s?)*!", times("ab ", 1666) + "!", true},
      {"(\\w+\\s?)*!", times("ab ", 1666) + "?", false},
      {"(.*a){3}", std::string(5000, 'b') + "aaa", true},
      {"(.*a){3}", std::string(5000, 'b') + "aab", false},
      {"([a-z\u00e9]+[0-9]{0,2})+", times("\u00e91", 2500), true},
      {"([a-z\u00e9]+[0-9]{0,2})+", "\u00e9123", false},
      {"((a*)*b)*c", times("aab", 1500) + "c", true},
      {"((a*)*b)*c", times("aab", 1500) + "ac", false},
      // Too large for an automaton: matched as rules, still exactly.
      {"(a{2000}b?){3}", std::string(6000, 'a'), true},
      {"(a{2000}b?){3}", std::string(5999, 'a'), false},
      {"(a{2000}b?){3}", std::string(6001, 'a'), false},
      {"(a{2000}b?){3}", std::string(2000, 'a') + "b" + std::string(4000, 'a') + "b", true},
  };
  for (const auto& c : cases) {
    auto [accepted, widest] = parse_regex(c.regex, c.text);
    EXPECT_EQ(accepted, c.accepted) << c.regex;
    EXPECT_LE(widest, 64u) << c.regex;
  }
  // The same through a schema pattern and the matcher.
  auto schema = Grammar::FromJSONSchema(R"({"type":"string","pattern":"^(a+)+$"})");
  EXPECT_TRUE(accepts(schema, "\"" + std::string(5000, 'a') + "\""));
  EXPECT_FALSE(accepts(schema, "\"" + std::string(5000, 'a') + "b\""));
}

TEST(Grammar, RepetitionsWithOverlappingCharactersHoldOneStatePerText) {
  // A run of letters splits between the two repetitions (or the repeated group) in every
  // way: as rules or as an automaton that follows every split, a parser set held an item
  // per split. Matched as one deterministic state per text, a set stays a few items wide,
  // and the texts accepted are exactly those Python's re.fullmatch accepts.
  struct Case {
    const char* regex;
    std::string text;
    bool accepted;
  };
  const std::string letters(150, 'q');
  const Case cases[] = {
      {R"([a-z]{19,166}[^"\\]{0,104})", letters + "Z" + std::string(40, 'x'), true},
      {R"([a-z]{19,166}[^"\\]{0,104})", letters + "Z" + std::string(104, 'x'), false},
      {R"([a-z]{19,166}[^"\\]{0,104})", std::string(270, 'q'), true},
      {R"([a-z]{19,166}[^"\\]{0,104})", std::string(271, 'q'), false},
      {R"([a-z]{19,166}[^"\\]{0,104})", std::string(18, 'q') + "Z", false},
      {R"([^"\\]{0,66}[a-z]{3,294})", "A b." + std::string(200, 'w'), true},
      {R"([^"\\]{0,66}[a-z]{3,294})", "A b." + std::string(200, 'w') + "1", false},
      {R"([a-z]{10,27}[^"\\]{0,52}(ab|cd|[xy]z)+)", std::string(60, 'e') + "abxzcd", true},
      {R"([a-z]{10,27}[^"\\]{0,52}(ab|cd|[xy]z)+)", std::string(80, 'e') + "abxzcd", false},
      {R"([a-z]{10,27}[^"\\]{0,52}(ab|cd|[xy]z)+)", std::string(60, 'e') + "abxzc", false},
  };
  for (const auto& c : cases) {
    auto [accepted, widest] = parse_regex(c.regex, c.text);
    EXPECT_EQ(accepted, c.accepted) << c.regex;
    EXPECT_LE(widest, 12u) << c.regex;
  }
}

TEST(Grammar, LongChoicesOfStringsAcceptExactlyTheirStrings) {
  // Words that are prefixes of others, share suffixes, repeat, are empty or multi-byte.
  std::vector<std::string> words{"", "a", "ab", "abc", "abd", "b", "bc", "xbc", "xbd", "\xC3\xA9", "\xC3\xA9t\xC3\xA9",
                                 "ab", "ba", "cab", "dab", "\"q\"", "12", "123", "1234", "2234", "x"};
  for (int i = 0; i < 2000; ++i) words.push_back("v_" + std::to_string(i * 7919 % 100000));
  std::set<std::string> members(words.begin(), words.end());
  std::string ebnf = "root ::= ";
  for (std::size_t i = 0; i < words.size(); ++i) {
    ebnf += (i ? " | \"" : "\"");
    for (unsigned char c : words[i]) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      ebnf += hex;
    }
    ebnf += "\"";
  }
  auto flat = flatten(Grammar::FromEBNF(ebnf));
  // Candidates: every word, each prefix of one, each word with a byte more.
  std::vector<std::string> texts;
  for (const auto& w : members) {
    for (std::size_t n = 0; n <= w.size(); ++n) texts.push_back(w.substr(0, n));
    for (const char* more : {"a", "0", "\"", "\xC3"}) texts.push_back(w + more);
  }
  for (const auto& text : texts) {
    // As rules, every byte would advance one item per word; the automaton keeps a few.
    EarleyParser parser(flat, 64);
    bool ok = true;
    for (char ch : text) ok = ok && parser.push_byte(static_cast<unsigned char>(ch));
    EXPECT_EQ(ok && parser.can_end(), members.count(text) == 1) << text;
  }
}

// Tokens in long runs that share a prefix (more than a walk reads one by one before it
// searches for the run's end) and a long choice of strings over the same letters: every
// mask bit along random walks equals a check of the words by hand, whether the compile
// built the automaton's entries or left them to the fills.
TEST(Matcher, MasksOfALongChoiceOfStringsMatchItsWords) {
  const std::string letters = "abcq01";
  std::set<std::string> tokens{"!", "\"", "\"!", "a!", "1!"};
  for (std::string prefix : {"", "a", "ab", "b", "ba", "abc", "q", "0"}) {
    for (char x : letters) {
      tokens.insert(prefix + x);
      for (char y : letters) tokens.insert(prefix + x + y);
    }
  }
  std::vector<std::string> strings(tokens.begin(), tokens.end());
  const auto stop = static_cast<std::int32_t>(strings.size());
  strings.push_back("</s>");
  const TokenizerInfo info(strings, VocabType::RAW, static_cast<std::int32_t>(strings.size()),
                           std::vector<std::int32_t>{stop}, false);
  std::mt19937 rng(41);
  std::set<std::string> words;
  while (words.size() < 600) {
    std::string w;
    for (auto n = 1 + rng() % 12; n-- > 0;) w += letters[rng() % letters.size()];
    words.insert(w);
  }
  std::string ebnf = "root ::= w \"!\"\nw ::= ";
  for (const auto& w : words) ebnf += (w == *words.begin() ? "\"" : " | \"") + w + "\"";
  // A text may go on when it is the start of a word and its "!".
  auto viable = [&](const std::string& text) {
    return std::any_of(words.begin(), words.end(),
                       [&](const std::string& w) { return (w + "!").compare(0, text.size(), text) == 0; });
  };
  for (bool ahead : {true, false}) {
    SCOPED_TRACE(ahead ? "built ahead" : "built by fills");
    CompileLimits limits;
    if (!ahead) {
      limits.mask_cache_slice = std::chrono::milliseconds(0);
      limits.mask_cache_sure_work = 0;
    }
    GrammarCompiler c(info, 2, false, -1, limits);
    auto compiled = c.CompileGrammar(Grammar::FromEBNF(ebnf));
    // A node's walk passes the tokens that die at their first bytes a run at a time: the
    // nodes built read a small part of the vocabulary each, not all of it.
    if (ahead) {
      ASSERT_GT(compiled.token_cache().num_built(), 100u);
      EXPECT_LT(compiled.token_cache().work(), compiled.token_cache().num_built() * strings.size() / 4);
    }
    for (int walk = 0; walk < 12; ++walk) {
      GrammarMatcher m(compiled);
      std::string text;
      while (!m.IsTerminated()) {
        auto mask = fill(m);
        std::vector<std::int32_t> allowed;
        for (std::int32_t id = 0; id < stop; ++id) {
          ASSERT_EQ(bit(mask, id), viable(text + strings[static_cast<std::size_t>(id)]))
              << "'" << text << "' then '" << strings[static_cast<std::size_t>(id)] << "'";
          if (bit(mask, id)) allowed.push_back(id);
        }
        ASSERT_EQ(bit(mask, stop), text.size() > 1 && text.back() == '!' && words.count(text.substr(0, text.size() - 1)) == 1)
            << text;
        if (allowed.empty()) break;
        const auto id = allowed[rng() % allowed.size()];
        ASSERT_TRUE(m.AcceptToken(id));
        text += strings[static_cast<std::size_t>(id)];
      }
    }
  }
}

// A sequence of counted classes, read by hand: the (element, count) states a text may leave
// it in, any once the text fails.
struct CountedClass {
  std::string chars;
  int min, max;
};
using SequenceStates = std::vector<std::pair<std::size_t, int>>;
SequenceStates sequence_after(const std::vector<CountedClass>& seq, SequenceStates states, std::string_view text) {
  auto close = [&](SequenceStates& at) {
    for (std::size_t k = 0; k < at.size(); ++k) {
      const auto [e, count] = at[k];
      if (count >= seq[e].min && e + 1 < seq.size()) at.emplace_back(e + 1, 0);
    }
    std::sort(at.begin(), at.end());
    at.erase(std::unique(at.begin(), at.end()), at.end());
  };
  close(states);
  for (char ch : text) {
    SequenceStates next;
    for (const auto& [e, count] : states) {
      if (count < seq[e].max && seq[e].chars.find(ch) != std::string::npos) next.emplace_back(e, count + 1);
    }
    close(next);
    states = std::move(next);
  }
  return states;
}
bool sequence_ends(const std::vector<CountedClass>& seq, const SequenceStates& states) {
  return std::any_of(states.begin(), states.end(), [&](const auto& s) {
    return s.second >= seq[s.first].min &&
           std::all_of(seq.begin() + static_cast<std::ptrdiff_t>(s.first) + 1, seq.end(), [](const auto& c) { return c.min == 0; });
  });
}

// Counts of a class near its maximum, before digits or before a class the run's letters may
// also start, and a character of a class before a repetition of another (an identifier):
// every mask bit along random walks equals the sequence read by hand, with the entries built
// ahead or by the fills. The letters' tokens are many, so the entries near the maximum are
// made from the count far from the bounds.
TEST(Matcher, MasksOfCountedClassesMatchTheSequenceReadByHand) {
  std::set<std::string> tokens{"!", "0", "1", "01", "10", "1!", "c1", "c1!", "cc1", "a0", "ab1", "abc12", "bc01!", "ccc",
                               ":", "a:", ":1", "b0:", "c:12", "0a", "ab0c1:2", "a0b1c", "1:"};
  const TokenizerInfo info = with_letter_words(std::move(tokens));
  const auto& strings = info.GetDecodedVocab();
  const auto stop = static_cast<std::int32_t>(strings.size()) - 1;
  const std::vector<std::pair<std::string, std::vector<CountedClass>>> cases{
      {R"(root ::= [a-c]{3,40} [0-9]{2} "!")", {{"abc", 3, 40}, {"0123456789", 2, 2}, {"!", 1, 1}}},
      {R"(root ::= [a-c]{3,40} [c0-9] [0-9] "!")", {{"abc", 3, 40}, {"c0123456789", 1, 1}, {"0123456789", 1, 1}, {"!", 1, 1}}},
      {R"(root ::= [a-c] [a-c0-9]* ":" [0-9]{1,3})",
       {{"abc", 1, 1}, {"abc0123456789", 0, 1 << 30}, {":", 1, 1}, {"0123456789", 1, 3}}},
      {R"(root ::= [b-c] [a-b0-9]{0,5} ":" [0-9]{1,3})",
       {{"bc", 1, 1}, {"ab0123456789", 0, 5}, {":", 1, 1}, {"0123456789", 1, 3}}},
  };
  std::mt19937 rng(47);
  for (const auto& [ebnf, seq] : cases) {
    for (bool ahead : {true, false}) {
      SCOPED_TRACE(ebnf + (ahead ? " (built ahead)" : " (built by fills)"));
      CompileLimits limits;
      if (!ahead) {
        limits.mask_cache_slice = std::chrono::milliseconds(0);
        limits.mask_cache_sure_work = 0;
      }
      GrammarCompiler c(info, 2, false, -1, limits);
      auto compiled = c.CompileGrammar(Grammar::FromEBNF(ebnf));
      for (int walk = 0; walk < 8; ++walk) {
        GrammarMatcher m(compiled);
        std::string text;
        SequenceStates states{{0, 0}};
        for (int step = 0; step < 30 && !m.IsTerminated(); ++step) {
          auto mask = fill(m);
          // Allowed tokens, and those among them with more than letters: a third of the
          // steps take one of these, so that walks get past the letters.
          std::vector<std::int32_t> allowed, others;
          for (std::int32_t id = 0; id < stop; ++id) {
            const auto& tok = strings[static_cast<std::size_t>(id)];
            ASSERT_EQ(bit(mask, id), !sequence_after(seq, states, tok).empty()) << "'" << text << "' then '" << tok << "'";
            if (!bit(mask, id)) continue;
            allowed.push_back(id);
            if (tok.find_first_not_of("abc") != std::string::npos) others.push_back(id);
          }
          ASSERT_EQ(bit(mask, stop), sequence_ends(seq, states)) << text;
          if (allowed.empty()) break;
          const auto& from = !others.empty() && rng() % 3 == 0 ? others : allowed;
          const auto id = from[rng() % from.size()];
          ASSERT_TRUE(m.AcceptToken(id));
          text += strings[static_cast<std::size_t>(id)];
          states = sequence_after(seq, states, strings[static_cast<std::size_t>(id)]);
        }
      }
    }
  }
}

// A sequence of counted repetitions whose rounds are a character of `chars` or an escape (a
// backslash, then a character of `escaped`), read by hand: the (element, count, inside an
// escape) states a text may leave it in, none once the text fails.
struct CountedRounds {
  std::string chars, escaped;
  int min, max;
};
using RoundStates = std::vector<std::tuple<std::size_t, int, bool>>;
RoundStates rounds_after(const std::vector<CountedRounds>& seq, RoundStates states, std::string_view text) {
  auto close = [&](RoundStates& at) {
    for (std::size_t k = 0; k < at.size(); ++k) {
      const auto [e, count, inside] = at[k];
      if (!inside && count >= seq[e].min && e + 1 < seq.size()) at.emplace_back(e + 1, 0, false);
    }
    std::sort(at.begin(), at.end());
    at.erase(std::unique(at.begin(), at.end()), at.end());
  };
  close(states);
  for (char ch : text) {
    RoundStates next;
    for (const auto& [e, count, inside] : states) {
      const auto& el = seq[e];
      if (inside) {
        if (el.escaped.find(ch) != std::string::npos) next.emplace_back(e, count + 1, false);
      } else if (count < el.max) {
        if (el.chars.find(ch) != std::string::npos) next.emplace_back(e, count + 1, false);
        if (ch == '\\' && !el.escaped.empty()) next.emplace_back(e, count, true);
      }
    }
    close(next);
    states = std::move(next);
  }
  return states;
}
bool rounds_end(const std::vector<CountedRounds>& seq, const RoundStates& states) {
  return std::any_of(states.begin(), states.end(), [&](const auto& s) {
    const auto [e, count, inside] = s;
    return !inside && count >= seq[e].min &&
           std::all_of(seq.begin() + static_cast<std::ptrdiff_t>(e) + 1, seq.end(), [](const auto& c) { return c.min == 0; });
  });
}

// Counts near the bounds of a repetition of a rule whose rounds are a letter or an escape (a
// string's characters), before digits, a letter or another backslash: tokens whose run of
// letters stops at a backslash go on in the repetition through an escape. Every mask bit
// along random walks equals the sequence read by hand, with the entries built ahead or by
// the fills (which make the counts near a bound from the far ones). With wide bounds a count
// farther from one than the longest word reads again only the tokens whose run stops before
// their end; tokens of a dozen escapes or more are taken there at the far count and not at
// the near one (past the maximum), or the other way round (closing at the minimum).
TEST(Matcher, MasksOfCountsNearTheBoundsOfEscapedCharactersMatchTheSequence) {
  std::set<std::string> tokens{"!",    "0",     "1",      "01",   "1!",    "\\",    "\\n",   "\\q",   "\\0",
                               "\\n0", "\\nab", "a\\",    "c\\n", "ab\\q", "abc\\", "a\\nb", "\\n\\", "bc\\n1",
                               "c\\0", "c\\0!", "ab\\0!", "a0",   "ab1",   "c1!",   "\\q\\n", "abcab\\n", "cc",
                               "n",    "q",     "qa",     "n0",
                               "c01!", "ab01!", "cc0!", "bca1!", "c\\0!x", "ac\\n01!",
                               "cbb!", "abb!", "ab0!", "cb1!", "acb0!", "bb!", "cbbb!",
                               "\\n\\n\\n\\n\\n\\n\\n\\n\\n\\n", "\\q\\n\\q\\n\\q\\n\\q\\n\\q\\n\\q\\n\\q\\n",
                               "a\\na\\na\\na\\na\\na\\n", "abc\\nabc\\nabc\\n", "\\n\\n\\n\\n\\n\\n\\n\\n\\n\\n01!",
                               "\\q\\q\\q\\q\\q\\q\\q\\q\\q\\q\\q\\q\\q\\q01!"};
  const TokenizerInfo info = with_letter_words(std::move(tokens));
  const auto& strings = info.GetDecodedVocab();
  const auto stop = static_cast<std::int32_t>(strings.size()) - 1;
  const std::string ch = "\nch ::= [a-c] | \"\\\\\" [nq]";
  const std::string digits = "0123456789";
  const std::vector<std::pair<std::string, std::vector<CountedRounds>>> cases{
      {"root ::= ch{0,12} [0-9]{2} \"!\"" + ch, {{"abc", "nq", 0, 12}, {digits, "", 2, 2}, {"!", "", 1, 1}}},
      {"root ::= ch{0,12} [b0-9]{2} \"!\"" + ch, {{"abc", "nq", 0, 12}, {"b" + digits, "", 2, 2}, {"!", "", 1, 1}}},
      {"root ::= ch{4,12} [c0-9] \"!\"" + ch, {{"abc", "nq", 4, 12}, {"c" + digits, "", 1, 1}, {"!", "", 1, 1}}},
      {"root ::= ch{2,10} \"\\\\0\" \"!\"?" + ch,
       {{"abc", "nq", 2, 10}, {"\\", "", 1, 1}, {"0", "", 1, 1}, {"!", "", 0, 1}}},
      {"root ::= ch{0,40} [0-9]{2} \"!\"" + ch, {{"abc", "nq", 0, 40}, {digits, "", 2, 2}, {"!", "", 1, 1}}},
      {"root ::= ch{30,40} [0-9]{2} \"!\"" + ch, {{"abc", "nq", 30, 40}, {digits, "", 2, 2}, {"!", "", 1, 1}}},
  };
  std::mt19937 rng(53);
  for (const auto& [ebnf, seq] : cases) {
    for (bool ahead : {true, false}) {
      SCOPED_TRACE(ebnf + (ahead ? " (built ahead)" : " (built by fills)"));
      CompileLimits limits;
      if (!ahead) {
        limits.mask_cache_slice = std::chrono::milliseconds(0);
        limits.mask_cache_sure_work = 0;
      }
      GrammarCompiler c(info, 2, false, -1, limits);
      auto compiled = c.CompileGrammar(Grammar::FromEBNF(ebnf));
      for (int walk = 0; walk < 16; ++walk) {
        GrammarMatcher m(compiled);
        std::string text;
        RoundStates states{{0, 0, false}};
        while (!m.IsTerminated()) {
          auto mask = fill(m);
          std::vector<std::int32_t> allowed;
          for (std::int32_t id = 0; id < stop; ++id) {
            const auto& tok = strings[static_cast<std::size_t>(id)];
            ASSERT_EQ(bit(mask, id), !rounds_after(seq, states, tok).empty()) << "'" << text << "' then '" << tok << "'";
            if (bit(mask, id)) allowed.push_back(id);
          }
          ASSERT_EQ(bit(mask, stop), rounds_end(seq, states)) << text;
          if (allowed.empty()) break;
          // Short tokens half the time, so the walks stop at many counts near the bounds.
          auto id = allowed[rng() % allowed.size()];
          for (int tries = 0; tries < 4 && rng() % 2 == 0 && strings[static_cast<std::size_t>(id)].size() > 2; ++tries) {
            id = allowed[rng() % allowed.size()];
          }
          ASSERT_TRUE(m.AcceptToken(id));
          text += strings[static_cast<std::size_t>(id)];
          states = rounds_after(seq, states, strings[static_cast<std::size_t>(id)]);
        }
      }
      // Every count of wide bounds, reached by letters alone, the counts in order.
      for (int n = 0; seq[0].max > 12 && n <= seq[0].max; ++n) {
        GrammarMatcher m(compiled);
        const std::string text(static_cast<std::size_t>(n), 'a');
        ASSERT_TRUE(m.AcceptString(text));
        const auto states = rounds_after(seq, {{0, 0, false}}, text);
        const auto mask = fill(m);
        for (std::int32_t id = 0; id < stop; ++id) {
          const auto& tok = strings[static_cast<std::size_t>(id)];
          ASSERT_EQ(bit(mask, id), !rounds_after(seq, states, tok).empty()) << n << " letters then '" << tok << "'";
        }
      }
    }
  }
}

TEST(Caps, EachCapFailsWithItsName) {
  SmallVocab v;
  auto expect_cap = [](auto&& run, const std::string& name) {
    try {
      run();
      ADD_FAILURE() << name;
    } catch (const FatalError& e) {
      EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
    }
  };
  CompileLimits tiny;
  tiny.max_grammar_elements = 8;
  expect_cap([&] { GrammarCompiler(v.info, 1, false, -1, tiny).CompileGrammar(Grammar::FromEBNF(R"(root ::= "a" "b" "c" | "d" "e" "f" | "g" "h")")); },
             "grammar size cap");
  CompileLimits shallow;
  shallow.max_nesting_depth = 4;
  expect_cap([&] { GrammarCompiler(v.info, 1, false, -1, shallow).CompileGrammar(Grammar::FromEBNF(R"g(root ::= "a" ("b" ("c" ("d" ("e" ("f" | "g"))))))g")); },
             "nesting depth cap");
  CompileLimits small_sets;
  small_sets.max_earley_set_items = 6;
  expect_cap([&] {
    GrammarCompiler c(v.info, 1, false, -1, small_sets);
    GrammarMatcher m(c.CompileGrammar(Grammar::FromEBNF(R"(root ::= a | b | c | d | e | f | g
      a ::= "a" b ::= "b" c ::= "c" d ::= "d" e ::= "e" f ::= "f" g ::= "g")")));
  }, "earley set size cap");
  CompileLimits slow;
  std::int64_t now = 0;
  slow.clock = [&now] { return now += 5000; };  // each reading jumps five seconds
  slow.max_compile_time = std::chrono::milliseconds(1000);
  expect_cap([&] { GrammarCompiler(v.info, 1, false, -1, slow).CompileGrammar(Grammar::FromEBNF(R"(root ::= "a")")); },
             "compile time cap");
}

// The expression table keeps every expression where it was put: growing it never moves
// them. A long tool list has millions, and moving them all at once took seconds that the
// compile cap could not stop. Ids, sizes and contents are those of a plain vector, across
// the table's blocks, and building the grammar moves the table, not its expressions.
TEST(Grammar, ExpressionsStayInPlaceAsTheTableGrows) {
  GrammarBuilder b;
  std::vector<std::string> texts;
  std::vector<const Expr*> places;
  std::vector<std::int32_t> ids;
  for (int i = 0; i < 3 * 4096 + 5; ++i) {
    texts.push_back("s" + std::to_string(i));
    ids.push_back(b.AddByteString(texts.back()));
    ASSERT_EQ(ids.back(), i);
    places.push_back(&b.GetExpr(ids.back()));
  }
  EXPECT_EQ(b.NumExprs(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(&b.GetExpr(ids[i]), places[i]) << i;
    EXPECT_EQ(b.GetExpr(ids[i]).bytes, texts[i]) << i;
  }
  auto root = b.AddRule("root", b.AddChoice(ids));
  auto g = b.Build(root);
  EXPECT_EQ(g.data().exprs.size(), texts.size() + 1);
  EXPECT_EQ(&g.data().exprs[0], places[0]);
  EXPECT_EQ(&g.data().exprs[texts.size() - 1], places.back());
  EXPECT_TRUE(accepts(g, "s12292"));
  EXPECT_FALSE(accepts(g, "s12293"));
}

// What a large grammar's build and flattening leave behind (the builder's name index, the
// flattener's working state) goes to the background freer, also when the compile cap stops
// the flattening; a small grammar's is freed in place.
TEST(Grammar, LargeBuildsAndFlatteningsAreFreedOffTheThread) {
  auto grammar_of = [](int rules) {
    GrammarBuilder b;
    std::vector<std::int32_t> refs;
    for (int i = 0; i < rules; ++i) refs.push_back(b.AddRuleRef(b.AddRule("r", b.AddByteString("x"))));
    return b.Build(b.AddRule("root", b.AddChoice(refs)));
  };
  drain_frees();
  hold_frees(true);
  auto small = grammar_of(10);
  (void)flatten(small);
  EXPECT_EQ(frees_waiting(), 0U);
  auto large = grammar_of(static_cast<int>(kLargeStructure) + 100);
  const auto after_build = frees_waiting();
  EXPECT_GT(after_build, 0U);
  {
    // Reads 0 when the budget starts and far past the cap after.
    int readings = 0;
    CompileBudget budget(std::chrono::milliseconds(20),
                         [&readings] { return readings++ == 0 ? std::int64_t{0} : std::int64_t{1} << 40; });
    try {
      (void)flatten(large);
      ADD_FAILURE() << "flattened past the cap";
    } catch (const FatalError& e) {
      EXPECT_STREQ(e.what(), "grammar: compile time cap of 20 ms reached");
    }
  }
  EXPECT_GT(frees_waiting(), after_build);
  hold_frees(false);
  drain_frees();
  EXPECT_EQ(frees_waiting(), 0U);
}

// The states of a long choice of strings (a small vector each; millions of them take a
// good part of a second to free, past the compile cap) go to the background freer when
// the cap stops their automaton's build, beside the flattener's own state.
TEST(Grammar, StringAutomataStoppedByTheCapAreFreedOffTheThread) {
  GrammarBuilder b;
  std::vector<std::int32_t> words;
  std::mt19937 rng(5);
  for (int i = 0; i < 20000; ++i) {
    std::string w;
    for (int k = 0; k < 48; ++k) w += static_cast<char>('a' + rng() % 26);
    words.push_back(b.AddByteString(w));
  }
  auto g = b.Build(b.AddRule("root", b.AddChoice(words)));
  drain_frees();
  hold_frees(true);
  const auto before = frees_waiting();
  {
    // The first readings pass the few checks before the automaton (the clock is read on
    // every kStride-th check); the build then checks a million states and meets the cap.
    int readings = 0;
    CompileBudget budget(std::chrono::milliseconds(20),
                         [&readings] { return readings++ < 3 ? std::int64_t{0} : std::int64_t{1} << 40; });
    try {
      (void)flatten(g);
      ADD_FAILURE() << "flattened past the cap";
    } catch (const FatalError& e) {
      EXPECT_STREQ(e.what(), "grammar: compile time cap of 20 ms reached");
    }
    EXPECT_GT(readings, 3);
  }
  EXPECT_GE(frees_waiting(), before + 2);  // the flattener and the automaton's states
  hold_frees(false);
  drain_frees();
  EXPECT_EQ(frees_waiting(), 0U);
}

// A long text is copied a megabyte at a time under the budget: the copy is the plain
// concatenation, and a spent budget stops it.
TEST(Caps, LongTextsAreCopiedUnderTheBudget) {
  std::string text;
  for (int i = 0; text.size() < (std::size_t{5} << 20) / 2; ++i) text += std::to_string(i) + ",";
  std::string out = "key:";
  append_checked(out, text);
  EXPECT_EQ(out, "key:" + text);
  int readings = 0;
  CompileBudget budget(std::chrono::milliseconds(20),
                       [&readings] { return readings++ == 0 ? std::int64_t{0} : std::int64_t{1} << 40; });
  std::string stopped;
  try {
    append_checked(stopped, text);
    ADD_FAILURE() << "copied past the cap";
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "grammar: compile time cap of 20 ms reached");
  }
  EXPECT_LT(stopped.size(), text.size());
}

// Every check is a unit of work, counted over the threads that share the budget exactly
// (each thread hands its units in every kStride checks and when it leaves), whatever the
// threads' strides; checks inside Uncounted count nothing. The cap is passed only when the
// exact count passes it, and then every later check fails with the cap's error.
TEST(Caps, WorkIsCountedExactlyOverThreads) {
  struct Case {
    std::size_t jobs;
    int threads;
    std::uint64_t checks_per_job;
  } cases[] = {{1, 1, 5},
               {7, 3, CompileBudget::kStride - 1},
               {64, 8, 3 * CompileBudget::kStride + 17},
               {5, 8, 1}};
  for (const auto& c : cases) {
    const auto total = c.jobs * c.checks_per_job;
    auto run = [&](std::uint64_t cap, bool uncounted_half) {
      CompileBudget budget(
          std::chrono::hours(1), [] { return std::int64_t{0}; }, cap);
      auto checks = [&] {
        share_work(c.jobs, c.threads, [&](auto next) {
          for (std::size_t j; (j = next()) < c.jobs;) {
            for (std::uint64_t k = 0; k < c.checks_per_job; ++k) CompileBudget::check_current();
          }
        });
      };
      checks();
      if (uncounted_half) {
        CompileBudget::Uncounted off(&budget);
        checks();
      }
      budget.settle();
      return budget.work();
    };
    EXPECT_EQ(run(0, false), total) << c.jobs;
    EXPECT_EQ(run(0, true), total) << c.jobs;
    EXPECT_EQ(run(total, true), total) << c.jobs;  // at the cap: kept
    try {
      run(total - 1, false);
      ADD_FAILURE() << "passed the work cap: " << c.jobs;
    } catch (const FatalError& e) {
      EXPECT_EQ(std::string(e.what()),
                "grammar: compile work cap of " + std::to_string(total - 1) +
                    " units reached; simplify the grammar: fewer tools, rules or alternatives");
    }
  }
  // A spent budget fails every later check, with the work cap's message.
  CompileBudget budget(std::chrono::hours(1), {}, 10);
  EXPECT_THROW(for (int i = 0; i < 11; ++i) budget.check(true), FatalError);
  try {
    budget.check();
    ADD_FAILURE() << "a spent budget passed a check";
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(),
                 "grammar: compile work cap of 10 units reached; simplify the grammar: fewer "
                 "tools, rules or alternatives");
  }
}

// The work cap's error names what the user can simplify: a schema's costly parts (its
// length bounds beside patterns and formats) when a schema is compiled, directly or inside
// a budget of a schema's conversion, and rules or tools for any other grammar.
TEST(Caps, WorkCapErrorNamesWhatToSimplify) {
  SmallVocab v;
  CompileLimits limits;
  limits.max_compile_work = 10;
  const std::string schema =
      R"({"type":"object","properties":{"a":{"type":"string","format":"email","maxLength":200}}})";
  const std::string schema_error =
      "grammar: compile work cap of 10 units reached; simplify the schema: fewer length bounds "
      "beside patterns and "
      "formats, or fewer properties, alternatives or enum values";
  const std::string grammar_error =
      "grammar: compile work cap of 10 units reached; simplify the grammar: fewer tools, rules or "
      "alternatives";
  auto error_of = [](const std::function<void()>& run) -> std::string {
    try {
      run();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "(compiled)";
  };
  GrammarCompiler c(v.info, 1, false, -1, limits);
  EXPECT_EQ(error_of([&] { c.CompileJSONSchema(schema, false); }), schema_error);
  EXPECT_EQ(error_of([&] { c.CompileGrammar(Grammar::FromEBNF(R"(root ::= ("a" | "b")* "c")")); }),
            grammar_error);
  // A schema converted under its own budget, then compiled as a grammar (as a server
  // request is): the compile's budget takes the outer one's advice.
  EXPECT_EQ(error_of([&] {
              const CompileBudget outer(std::chrono::hours(1), {}, 1000000, kSimplifySchema);
              c.CompileGrammar(Grammar::FromJSONSchema(schema, false));
            }),
            schema_error);
  EXPECT_EQ(error_of([&] {
              const CompileBudget outer(std::chrono::hours(1), {}, 1000000);
              c.CompileGrammar(Grammar::FromJSONSchema(schema, false));
            }),
            grammar_error);
}

TEST(Compiler, CacheKeepsGrammarsWithinItsMemoryCap) {
  SmallVocab v;
  GrammarCompiler c(v.info, 1, true, 1 << 20);
  auto a1 = c.CompileGrammar(Grammar::FromEBNF(R"(root ::= "a")"));
  auto a2 = c.CompileGrammar(Grammar::FromEBNF(R"(root ::= "a")"));
  EXPECT_EQ(&a1.flat(), &a2.flat());
  EXPECT_GT(c.GetCacheSizeBytes(), 0);
  GrammarCompiler none(v.info, 1, true, 0);
  auto b1 = none.CompileGrammar(Grammar::FromEBNF(R"(root ::= "a")"));
  auto b2 = none.CompileGrammar(Grammar::FromEBNF(R"(root ::= "a")"));
  EXPECT_NE(&b1.flat(), &b2.flat());
  EXPECT_EQ(none.GetCacheSizeBytes(), 0);
}

TEST(Compiler, FillsGrowTheGrammarsItKeepsAndTheCapStillHolds) {
  SmallVocab v;
  const std::string text = R"(root ::= "{" [a-c]{0,40} "}")";
  CompileLimits lazy;  // entries left to the fills
  lazy.mask_cache_slice = std::chrono::milliseconds(0);
  lazy.mask_cache_sure_work = 0;
  GrammarCompiler probe(v.info, 1, false, -1, lazy);
  auto alone = probe.CompileGrammar(Grammar::FromEBNF(text));
  auto before = alone.MemorySizeBytes();
  GrammarMatcher m(alone);
  ASSERT_TRUE(m.AcceptString("{"));
  for (int i = 0; i < 12; ++i) {
    fill(m);
    ASSERT_TRUE(m.AcceptString("a"));
  }
  auto after = alone.MemorySizeBytes();
  EXPECT_GT(after, before);  // the fills built mask cache entries
  // A cap that holds the grammar as compiled but not as grown: adding another grammar
  // recounts it and drops it.
  GrammarCompiler c(v.info, 1, true, static_cast<std::int64_t>(after), lazy);
  auto kept = c.CompileGrammar(Grammar::FromEBNF(text));
  GrammarMatcher grow(kept);
  ASSERT_TRUE(grow.AcceptString("{"));
  for (int i = 0; i < 12; ++i) {
    fill(grow);
    ASSERT_TRUE(grow.AcceptString("b"));
  }
  EXPECT_GT(c.GetCacheSizeBytes(), static_cast<std::int64_t>(before));
  c.CompileGrammar(Grammar::FromEBNF(R"(root ::= "a")"));
  EXPECT_LE(c.GetCacheSizeBytes(), static_cast<std::int64_t>(after));
}

// Tokens longer than the lengths a mask cache entry counts (255 bytes and more) near a
// maximum: a node of a pattern's automaton paired with the count, made from a neighbour's
// entry that agrees on the tokens of hundreds of bytes, still reads such a token itself.
// A run of n letters fits where n characters are left, by hand.
TEST(Matcher, TokensOfHundredsOfBytesNearAPatternsMaximum) {
  std::vector<std::string> strings{"a",
                                   "b",
                                   " ",
                                   "\"",
                                   std::string(256, 'a'),
                                   std::string(270, 'a'),
                                   std::string(290, 'a'),
                                   std::string(300, 'a')};
  const auto stop = static_cast<std::int32_t>(strings.size());
  strings.push_back("</s>");
  TokenizerInfo info(strings, VocabType::RAW, static_cast<std::int32_t>(strings.size()),
                     std::vector<std::int32_t>{stop}, false);
  GrammarCompiler c(info, 1, false);
  auto compiled = c.CompileJSONSchema(
      R"({"type":"string","pattern":"^[a-z]+ [a-z]+$","maxLength":600})", false);
  const auto& automata = compiled.flat().automata;
  ASSERT_TRUE(std::any_of(automata.begin(), automata.end(),
                          [](const AutomatonTable& t) { return t.linear; }));
  for (std::int64_t room : {250, 255, 256, 262, 270, 280, 290, 295, 300, 301, 340, 420}) {
    SCOPED_TRACE(room);
    GrammarMatcher m(compiled);
    ASSERT_TRUE(
        m.AcceptString("\"b " + std::string(static_cast<std::size_t>(600 - room - 2), 'c')));
    auto mask = fill(m);
    for (std::int32_t id = 4; id < 8; ++id) {
      const bool fits =
          static_cast<std::int64_t>(strings[static_cast<std::size_t>(id)].size()) <= room;
      EXPECT_EQ(bit(mask, id), fits) << strings[static_cast<std::size_t>(id)].size();
      EXPECT_EQ(m.AcceptToken(id), fits);
      if (fits) m.Rollback(1);
    }
  }
}

}  // namespace
}  // namespace vorn::grammar
