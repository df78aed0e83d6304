// Grammars of many rules build and compile in time linear in their size: rule names of
// one hint are made unique without a search from the first suffix, and the first and
// follow byte sets are computed over work lists, not by passes over the whole grammar
// until nothing changes (a chain of rules took one pass per rule). The timeout of this
// target catches the quadratic forms.

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

#include "engine/grammar/core/compiler.hpp"
#include "engine/grammar/core/matcher.hpp"
#include "engine/grammar/core/token_cache.hpp"

namespace vorn::grammar {
namespace {

TEST(GrammarScale, LongRuleChainsCompile) {
  constexpr int kRules = 100000;
  std::string ebnf = "root ::= r0\n";
  for (int i = 0; i < kRules; ++i)
    ebnf += "r" + std::to_string(i) + " ::= r" + std::to_string(i + 1) + " \"a\" | \"b\"\n";
  ebnf += "r" + std::to_string(kRules) + " ::= \"y\"\n";
  std::vector<std::string> vocab{"</s>", "a", "b", "y", "ya"};
  // The chain's first set holds every rule's "b": each fill would cost tens of milliseconds,
  // which the fill cost cap refuses (fill_cost.hpp). The compile is what is measured here.
  // The probe of fills would refuse it for the same reason (its first fill reaches the
  // step cap).
  CompileLimits uncapped;
  uncapped.max_fill_cost = 0;
  uncapped.max_probe_steps = 0;
  // Mask cache entries built ahead are not what is measured (their share that no time slice
  // stops would take most of this test's time on a loaded machine).
  uncapped.mask_cache_sure_work = 0;
  GrammarCompiler compiler(TokenizerInfo(vocab, VocabType::RAW, -1, std::vector<std::int32_t>{0}),
                           2, false, -1, uncapped);
  GrammarMatcher m(compiler.CompileGrammar(Grammar::FromEBNF(ebnf)));
  EXPECT_TRUE(m.AcceptString("ya"));
  EXPECT_FALSE(m.CanEnd());
}

// Each rule only refers to the next: which rules can match something (and which can match
// nothing) is only known once the last one is seen, so a fixpoint that passes over every
// rule until nothing changes takes one pass per rule.
TEST(GrammarScale, PureUnitChainsCompile) {
  constexpr int kRules = 100000;
  std::string ebnf = "root ::= r0\n";
  for (int i = 0; i < kRules; ++i)
    ebnf += "r" + std::to_string(i) + " ::= r" + std::to_string(i + 1) + "\n";
  ebnf += "r" + std::to_string(kRules) + " ::= \"y\" | \"\"\n";
  std::vector<std::string> vocab{"</s>", "a", "y", "ya"};
  CompileLimits limits;
  limits.mask_cache_sure_work = 0;  // as above: the compile's own passes are measured
  // One byte completes every rule of the chain, about 300,000 steps: past the default step
  // cap, which would refuse the grammar; the compile's own passes are what is measured.
  limits.max_fill_steps = 1u << 20;
  GrammarCompiler compiler(TokenizerInfo(vocab, VocabType::RAW, -1, std::vector<std::int32_t>{0}),
                           2, false, -1, limits);
  GrammarMatcher m(compiler.CompileGrammar(Grammar::FromEBNF(ebnf)));
  EXPECT_TRUE(m.CanEnd());  // the chain can match nothing at all
  EXPECT_FALSE(m.AcceptString("a"));
  EXPECT_TRUE(m.AcceptString("y"));
  EXPECT_TRUE(m.CanEnd());
  EXPECT_FALSE(m.AcceptString("y"));
}

// The compile's building ahead of mask cache entries is held by counts of work read between
// chunks of entries: a chunk of a sixteenth of a unit chain's positions, each entry a walk of
// the vocabulary's first bytes through thousands of items, spent many times the share before
// the count was read again (a 10,000-rule chain 26 times, 40,000 rules 43 s of compile). The
// count after the share, for the entries it left, holds the same way.
TEST(GrammarScale, TheBuildingAheadOfAUnitChainStaysNearItsCounts) {
  constexpr int kRules = 4000;
  std::string ebnf = "root ::= r0\n";
  // Each call after an optional byte, where fills look its entry up (the calls that open an
  // alternative get none at compile).
  for (int i = 0; i < kRules; ++i)
    ebnf += "r" + std::to_string(i) + " ::= \"q\"? r" + std::to_string(i + 1) + "\n";
  ebnf += "r" + std::to_string(kRules) + " ::= \"y\"\n";
  std::vector<std::string> vocab{"</s>", "ya"};
  for (char c = ' '; c <= '~'; ++c) vocab.emplace_back(1, c);
  constexpr std::uint64_t kShare = std::uint64_t{1} << 22;
  struct Case {
    std::uint64_t sure, finish;
  };
  for (const auto& [sure, finish] :
       {Case{kShare, 0}, Case{kShare, kShare}, Case{kShare, 3 * kShare}}) {
    SCOPED_TRACE(std::to_string(sure) + " + " + std::to_string(finish));
    CompileLimits limits;
    limits.mask_cache_sure_work = sure;
    limits.mask_cache_finish_work = finish;
    limits.mask_cache_slice = std::chrono::milliseconds(0);  // nothing past the counts
    // Nothing else builds entries at compile: the counts' work is all the cache counts.
    limits.max_fill_cost = 0;
    limits.max_probe_steps = 0;
    GrammarCompiler compiler(TokenizerInfo(vocab, VocabType::RAW, -1, std::vector<std::int32_t>{0}),
                             2, false, -1, limits);
    auto compiled = compiler.CompileGrammar(Grammar::FromEBNF(ebnf));
    // Both counts are spent (the chain's entries cost far more in all), and passed by about
    // one chunk of entries at most: no more than twice what they allow.
    EXPECT_GE(compiled.token_cache().work(), sure + finish);
    EXPECT_LE(compiled.token_cache().work(), 2 * (sure + finish));
    GrammarMatcher m(compiled);
    EXPECT_FALSE(m.AcceptString("a"));
    EXPECT_TRUE(m.AcceptString("y"));
    EXPECT_TRUE(m.CanEnd());
  }
}

// Cheap entries first, then costly ones: literal rules whose entries cost a few hundred steps
// each, then a unit chain whose entries carry thousands of items through the walk. A chunk
// sized by what the cheap entries cost took hundreds of the chain's entries at once, tens of
// times the share; priced by the items each entry starts with, the share is passed by about
// one entry. Which entries are built is a matter of counts, the same on one thread as on
// several.
TEST(GrammarScale, CheapEntriesBeforeCostlyOnesDoNotSizeTheirChunks) {
  constexpr int kCheap = 2000;
  constexpr int kChain = 3000;
  std::string ebnf = "root ::= c0 | r0\n";
  for (int i = 0; i < kCheap; ++i)
    ebnf += "c" + std::to_string(i) + " ::= \"k\" c" + std::to_string(i + 1) + " | \"z\"\n";
  ebnf += "c" + std::to_string(kCheap) + " ::= \"z\"\n";
  for (int i = 0; i < kChain; ++i)
    ebnf += "r" + std::to_string(i) + " ::= \"q\"? r" + std::to_string(i + 1) + "\n";
  ebnf += "r" + std::to_string(kChain) + " ::= \"y\"\n";
  std::vector<std::string> vocab{"</s>", "ya", "kz", "kk"};
  for (char c = ' '; c <= '~'; ++c) vocab.emplace_back(1, c);
  constexpr std::uint64_t kShare = std::uint64_t{1} << 22;
  std::uint64_t work_on_one = 0;
  std::size_t built_on_one = 0;
  for (int threads : {1, 3}) {
    SCOPED_TRACE(threads);
    CompileLimits limits;
    limits.mask_cache_sure_work = kShare;
    limits.mask_cache_finish_work = 0;
    limits.mask_cache_slice = std::chrono::milliseconds(0);  // nothing past the count
    limits.max_fill_cost = 0;
    limits.max_probe_steps = 0;
    limits.max_fill_steps = 1u << 20;  // "y" completes the whole chain
    GrammarCompiler compiler(TokenizerInfo(vocab, VocabType::RAW, -1, std::vector<std::int32_t>{0}),
                             threads, false, -1, limits);
    auto compiled = compiler.CompileGrammar(Grammar::FromEBNF(ebnf));
    const auto& cache = compiled.token_cache();
    // The share is spent, and passed by less than a quarter of it (an entry of the chain
    // costs under 300,000 steps here).
    EXPECT_GE(cache.work(), kShare);
    EXPECT_LE(cache.work(), kShare + kShare / 4);
    if (threads == 1) {
      work_on_one = cache.work();
      built_on_one = cache.num_built();
    } else {
      EXPECT_EQ(cache.work(), work_on_one);
      EXPECT_EQ(cache.num_built(), built_on_one);
    }
    GrammarMatcher m(compiled);
    EXPECT_TRUE(m.AcceptString("kkz"));
    EXPECT_TRUE(m.CanEnd());
  }
}

// The compile keys every chain of callers it may build an entry in context for: strings in
// thousands of rules, each a caller of the rule of a \u escape whose last digits leave most
// tokens uncertain, make a chain apiece at least. Keying them is work of the building ahead
// and counts as such (a tool list's thousands took 40 % of its compile, seen by no count):
// four times the strings count kKeyWork more per string at least, beyond the steps of the
// entries built.
TEST(GrammarScale, TheChainsOfCallersTheCompileKeysCountAsItsWork) {
  std::vector<std::string> vocab{"</s>", "\"", "\\u", "\\"};
  const std::string bytes = "abc01\"\\u";
  for (char x : bytes) {
    for (char y : bytes) {
      for (char z : bytes)
        for (char w : bytes) vocab.push_back(std::string{x, y, z, w});
    }
  }
  auto past_steps = [&](int strings) {
    std::string ebnf = "root ::= \"k0\" s0";
    for (int i = 1; i < strings; ++i)
      ebnf += " | \"k" + std::to_string(i) + "\" s" + std::to_string(i);
    ebnf += "\n";
    for (int i = 0; i < strings; ++i)
      ebnf += "s" + std::to_string(i) + " ::= \"\\\"\" ch* \"\\\"\"\n";
    ebnf += "ch ::= [a-c] | \"\\\\u\" hx hx hx hx\nhx ::= [0-9a-f]\n";
    CompileLimits limits;
    limits.mask_cache_slice = std::chrono::milliseconds(0);
    limits.max_fill_cost = 0;
    limits.max_probe_steps = 0;
    GrammarCompiler compiler(TokenizerInfo(vocab, VocabType::RAW, -1, std::vector<std::int32_t>{0}),
                             1, false, -1, limits);
    auto compiled = compiler.CompileGrammar(Grammar::FromEBNF(ebnf));
    return compiled.token_cache().work() - compiled.token_cache().build_steps();
  };
  constexpr std::uint64_t kFew = 500;
  const auto few = past_steps(kFew);
  EXPECT_GE(past_steps(4 * kFew), few + 3 * kFew * TokenCache::kKeyWork);
}

TEST(GrammarScale, ManyRulesOfOneHintGetUniqueNames) {
  constexpr int kRules = 200000;
  GrammarBuilder b;
  std::vector<std::int32_t> refs;
  for (int i = 0; i < kRules; ++i)
    refs.push_back(b.AddRuleRef(b.AddRule("item", b.AddByteString("x"))));
  std::set<std::string> names;
  for (int i = 0; i < kRules; ++i) names.insert(b.RuleName(i));
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kRules));
  EXPECT_EQ(b.RuleName(0), "item");
  EXPECT_EQ(b.RuleName(1), "item_1");
  EXPECT_EQ(b.RuleName(kRules - 1), "item_" + std::to_string(kRules - 1));
  // A hint that is taken by an earlier suffixed name skips it.
  auto taken = b.AddRule("item_" + std::to_string(kRules), b.AddByteString("y"));
  EXPECT_EQ(b.RuleName(taken), "item_" + std::to_string(kRules));
  EXPECT_EQ(b.RuleName(b.AddRule("item", b.AddByteString("z"))),
            "item_" + std::to_string(kRules + 1));
}

}  // namespace
}  // namespace vorn::grammar
