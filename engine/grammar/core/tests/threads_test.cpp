// One compiler shared by several threads: cached and uncached compilations and matchers
// of shared compiled grammars run at once, and matchers of one fresh grammar whose first
// fills build the same mask cache entries at the same moment (or find them made by the
// compiler's own threads).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "engine/grammar/core/compiler.hpp"
#include "engine/grammar/core/matcher.hpp"
#include "engine/grammar/core/tests/letter_words.hpp"

namespace vorn::grammar {
namespace {

TEST(CompilerThreads, SharedCompilerAndGrammarsServeManyThreads) {
  std::vector<std::string> v{"</s>", "{", "}", "\"", "a", "b", ":", ",", " ", "1", "\"a\"", "true", "[", "]"};
  TokenizerInfo info(v, VocabType::RAW, -1, std::vector<std::int32_t>{0});
  GrammarCompiler compiler(info, 8, true, 1 << 16);
  const char* schemas[] = {R"({"type":"object","properties":{"a":{"type":"integer"}},"required":["a"]})",
                           R"({"type":"object","properties":{"b":{"type":"boolean"}}})",
                           R"({"type":"array","items":{"type":"string"}})"};
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        auto compiled = compiler.CompileJSONSchema(schemas[(t + i) % 3], false);
        GrammarMatcher m(compiled);
        std::vector<std::uint32_t> words(1);
        m.FillNextTokenBitmask(words.data(), words.size());
        if (m.AcceptToken(1) || m.AcceptString("[")) accepted.fetch_add(1);
        if (i % 7 == 0) compiler.ClearCache();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(accepted.load(), 80);
}

// Threads that walk `compiled` in step: the same walks in every thread (`same`), so that
// each mask cache entry is first wanted by all of them at once, or a walk of its own per
// thread. Counts the mask bits that differ from AcceptToken followed by Rollback(1) (and
// walks that could not go on), and the states checked.
constexpr int kWalkThreads = 4;
std::pair<int, int> walk_in_step(const CompiledGrammar& compiled, const TokenizerInfo& info, bool same) {
  std::barrier sync(kWalkThreads);
  std::atomic<int> wrong{0}, states{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kWalkThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(same ? 5 : 5 + t);
      auto vocab = info.GetVocabSize();
      std::vector<std::uint32_t> words((vocab + 31) / 32);
      for (int walk = 0; walk < 6; ++walk) {
        GrammarMatcher m(compiled);
        for (int step = 0; step < 14; ++step) {
          sync.arrive_and_wait();
          if (m.IsTerminated()) continue;
          m.FillNextTokenBitmask(words.data(), words.size());
          std::vector<std::int32_t> allowed;
          for (std::int32_t id = 0; id < vocab; ++id) {
            bool ok = m.AcceptToken(id);
            if (ok) {
              m.Rollback(1);
              allowed.push_back(id);
            }
            if (((words[static_cast<std::size_t>(id) >> 5] >> (id & 31)) & 1) != static_cast<unsigned>(ok)) {
              wrong.fetch_add(1);
            }
          }
          states.fetch_add(1);
          if (allowed.empty() || !m.AcceptToken(allowed[rng() % allowed.size()])) wrong.fetch_add(1);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  return {wrong.load(), states.load()};
}

// Threads that walk a fresh grammar along the same paths, in step, so that each mask
// cache entry is first wanted by all of them at once. Every mask bit must equal
// AcceptToken followed by Rollback(1).
TEST(CompilerThreads, ConcurrentFirstFillsGiveExactMasks) {
  std::vector<std::string> v{"</s>", "{", "}", "\"", "a", "b", ":", ",", " ", "1", "\"a\"", "true", "[", "]",
                             "\xC3", "\xA9", "\xC3\xA9", "é,", "\"b\": ", "ab", "<t>", "x"};
  TokenizerInfo info(v, VocabType::RAW, -1, std::vector<std::int32_t>{0});
  // Strings of many maximum lengths: alike positions whose entries the threads look up
  // through one shared key and keep in their own slots.
  std::string alike = R"(root ::= "{" (k0)";
  std::string rules;
  for (int i = 0; i < 18; ++i) {
    if (i > 0) alike += " | k" + std::to_string(i);
    rules += "\n k" + std::to_string(i) + R"( ::= "\"a\": \"" [abé]{0,)" + std::to_string(2 + i) + R"(} "\"")";
  }
  alike += R"() "}")" + rules;
  const std::string grammars[] = {
      R"(root ::= "{" MemberSet(("\"a\":" n, "\"b\": " s, "\"ab\":" n), required=(0), separator=", ") "}"
         n ::= "1"{1,3} | "true"
         s ::= "\"" [abé]{0,5} "\"")",
      R"(root ::= TagDispatch(("<t>", t), loop=true, excludes=("x"))
         t ::= "[" ([ab] | "é"){2,6} "]")",
      // A repetition of a repeating body: its automaton's entries are made by the
      // compiler's threads.
      R"(root ::= "[" ([abé]+ ("1" | " ")?)+ "]")",
      alike,
  };
  // Entries left to the fills, so that the threads meet them first.
  CompileLimits lazy;
  lazy.mask_cache_slice = std::chrono::milliseconds(0);
  lazy.mask_cache_sure_work = 0;
  for (const auto& text : grammars) {
    GrammarCompiler compiler(info, 2, false, -1, lazy);
    auto compiled = compiler.CompileGrammar(Grammar::FromEBNF(text));
    if (text.find("[abé]+") != std::string::npos) {
      ASSERT_FALSE(compiled.flat().automata.empty());
      EXPECT_GT(compiled.token_cache().num_built(), 0u);
    }
    const auto [wrong, states] = walk_in_step(compiled, info, true);
    EXPECT_EQ(wrong, 0) << text;
    EXPECT_GT(states, kWalkThreads * 20) << text;
  }
}

// Threads that fill at the same states at once, where an entry in context costs several
// fills' allowances: each fill builds the next part of it (or waits for the one another
// builds and goes on from there) and reads parts that others replace meanwhile. Every mask
// equals AcceptToken followed by Rollback(1), and the entry is finished.
TEST(CompilerThreads, ConcurrentFillsBuildAnEntryInContextPartByPart) {
  std::vector<std::string> strings{"<", "(", "</s>"};
  for (auto& w : testing::letter_words(6)) strings.push_back(std::move(w));
  const TokenizerInfo info(strings, VocabType::RAW, static_cast<std::int32_t>(strings.size()),
                           std::vector<std::int32_t>{2}, false);
  CompileLimits limits;
  limits.mask_cache_slice = std::chrono::milliseconds(0);
  limits.mask_cache_sure_work = 0;
  limits.max_probe_steps = 0;
  limits.max_fill_context_steps = 128;
  GrammarCompiler compiler(info, 2, false, -1, limits);
  const auto compiled = compiler.CompileGrammar(Grammar::FromEBNF(R"(
    root ::= "<" s "b"* | "(" s "c"*
    s ::= "a" s | "a")"));
  const std::vector<std::string> prefixes{"<a", "(aaa", "<aa"};
  constexpr int kThreads = 4;
  constexpr int kRounds = 8;
  std::barrier sync(kThreads);
  std::atomic<int> wrong{0}, masks{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      const auto vocab = info.GetVocabSize();
      std::vector<std::uint32_t> words((vocab + 31) / 32);
      for (int round = 0; round < kRounds; ++round) {
        for (const auto& prefix : prefixes) {
          GrammarMatcher m(compiled);
          if (!m.AcceptString(prefix)) wrong.fetch_add(1);
          sync.arrive_and_wait();
          m.FillNextTokenBitmask(words.data(), words.size());
          for (std::int32_t id = 0; id < vocab; ++id) {
            const bool ok = m.AcceptToken(id);
            if (ok) m.Rollback(1);
            if (((words[static_cast<std::size_t>(id) >> 5] >> (id & 31)) & 1) !=
                static_cast<unsigned>(ok)) {
              wrong.fetch_add(1);
            }
          }
          masks.fetch_add(1);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(masks.load(), kThreads * kRounds * static_cast<int>(prefixes.size()));
  // Finished: a fill there builds nothing more and parses no more tokens than with the
  // entry built whole by one fill.
  limits.max_fill_context_steps = 0;
  GrammarCompiler whole(info, 1, false, -1, limits);
  const auto reference = whole.CompileGrammar(Grammar::FromEBNF(R"(
    root ::= "<" s "b"* | "(" s "c"*
    s ::= "a" s | "a")"));
  std::vector<std::uint32_t> words((info.GetVocabSize() + 31) / 32);
  for (const auto& prefix : prefixes) {
    GrammarMatcher r(reference);
    ASSERT_TRUE(r.AcceptString(prefix));
    r.FillNextTokenBitmask(words.data(), words.size());
    r.FillNextTokenBitmask(words.data(), words.size());
    GrammarMatcher m(compiled);
    ASSERT_TRUE(m.AcceptString(prefix));
    m.FillNextTokenBitmask(words.data(), words.size());
    EXPECT_EQ(m.BuildStepsOfLastFill(), 0u) << prefix;
    EXPECT_LE(m.TokensParsedByLastFill(), r.TokensParsedByLastFill()) << prefix;
  }
}

// Fills past the mask cache's caps (a memory cap of none) keep what they build among the
// evictable entries, here at most one: threads that walk in step or each their own way
// build, wait for and evict the same entries at once, and a fill reads the entries it
// holds even after another fill evicted them. Every mask stays exact.
TEST(CompilerThreads, FillsPastTheCacheCapsEvictWhileOthersRead) {
  std::vector<std::string> v{"</s>", "a", "b", "c", "x", "y", "z", "ab", "xyz", "\"", "bc", "cz"};
  TokenizerInfo info(v, VocabType::RAW, -1, std::vector<std::int32_t>{0});
  CompileLimits full;
  full.mask_cache_bytes = 0;
  full.mask_cache_overflow_bytes = 1;
  full.mask_cache_work = 0;
  full.mask_cache_slice = std::chrono::milliseconds(0);
  full.max_probe_steps = 0;
  full.max_fill_cost = 0;
  // Six optional parts stay rules: parser sets of a dozen items with their own entries.
  const std::string grammar = R"(root ::= ("\"" [a-z]? [b-z]? [c-z]? [a-c]? [x-z]? [a-z]? "\"")+)";
  for (bool same : {true, false}) {
    GrammarCompiler compiler(info, 2, false, -1, full);
    auto compiled = compiler.CompileGrammar(Grammar::FromEBNF(grammar));
    const auto [wrong, states] = walk_in_step(compiled, info, same);
    EXPECT_EQ(wrong, 0) << same;
    EXPECT_GT(states, kWalkThreads * 20) << same;
    const auto& cache = compiled.token_cache();
    EXPECT_LE(cache.overflow_entries(), 1u);
    EXPECT_GT(cache.overflow_builds(), 4u) << same;  // entries were evicted and built again
  }
}

// A pattern of several unbounded parts with a maximum, matched as one automaton of the
// pattern's states and the count: threads walking in step build its nodes' entries near
// the bound (each made from a neighbour's) and the runs of a long string's characters at
// the same moments. Every mask stays exact.
TEST(CompilerThreads, ConcurrentFirstFillsNearCountedBoundsGiveExactMasks) {
  std::vector<std::string> v{"</s>",          "\"",          "a",     "ab",  "aaaa", "bbbbbbb",
                             "xxxxxxxxxx",    " ",           "a b",   "é",   "\xC3", "\xA9",
                             "\\\"",          "\\",          "\\u00", "01",  "\"}",  "{\"s\": \"",
                             "\", \"t\": \"", ", \"t\": \"", "}",     "c\"", "tt"};
  // Every printable character too: no walk meets a state the vocabulary cannot go on from.
  for (char c = ' '; c <= '~'; ++c) v.emplace_back(1, c);
  TokenizerInfo info(v, VocabType::RAW, -1, std::vector<std::int32_t>{0});
  CompileLimits lazy;
  lazy.mask_cache_slice = std::chrono::milliseconds(0);
  lazy.mask_cache_sure_work = 0;
  const char* schema =
      R"({"type":"object","properties":{"s":{"type":"string","pattern":"^\\S+\\s\\S+$","maxLength":30},
      "t":{"type":"string","minLength":3,"maxLength":24}},"required":["s","t"],"additionalProperties":false})";
  for (bool ahead : {false, true}) {
    GrammarCompiler compiler(info, 2, false, -1, ahead ? CompileLimits{} : lazy);
    auto compiled = compiler.CompileJSONSchema(schema, false);
    const auto& automata = compiled.flat().automata;
    ASSERT_TRUE(std::any_of(automata.begin(), automata.end(),
                            [](const AutomatonTable& t) { return t.linear; }));
    for (bool same : {true, false}) {
      const auto [wrong, states] = walk_in_step(compiled, info, same);
      EXPECT_EQ(wrong, 0) << ahead << same;
      EXPECT_GT(states, kWalkThreads * 20);
    }
  }
}

// Counts of a string's characters farther from a bound than the longest word, in a large
// vocabulary: each entry is made from the far count's, reading again only the tokens whose
// run of letters tells them apart there (the class's runs sorted once and shared). Threads
// filling every count in step build those entries and the shared runs at the same moments;
// each mask equals the one a grammar filled by a single thread gives at that count.
TEST(CompilerThreads, ConcurrentFillsAtCountsNearWideBoundsGiveTheMasksOfOneThread) {
  std::vector<std::string> v{"</s>", "0", "1", "01!", "!", "\\", "\\n", "\\q", "a\\n", "\\n\\n\\n\\n\\n\\n\\n\\n\\n\\n",
                             "a\\na\\na\\na\\na\\na\\n", "\\q\\q\\q\\q\\q\\q\\q\\q\\q\\q\\q\\q01!"};
  // Every word of 1 to 8 letters from "abc": most tokens are taken far from the bounds.
  std::vector<std::string> words{""};
  for (int length = 1; length <= 8; ++length) {
    std::vector<std::string> longer;
    for (const auto& w : words) {
      if (static_cast<int>(w.size()) != length - 1) continue;
      for (char x : std::string("abc")) longer.push_back(w + x);
    }
    v.insert(v.end(), longer.begin(), longer.end());
    words.insert(words.end(), longer.begin(), longer.end());
  }
  TokenizerInfo info(v, VocabType::RAW, -1, std::vector<std::int32_t>{0});
  CompileLimits lazy;
  lazy.mask_cache_slice = std::chrono::milliseconds(0);
  lazy.mask_cache_sure_work = 0;
  const std::string grammar = R"(root ::= ch{0,40} [0-9]{2} "!"
      ch ::= [a-c] | "\\" [nq])";
  constexpr int kCounts = 41;
  const auto size = (info.GetVocabSize() + 31) / 32;
  auto mask_after = [&](const CompiledGrammar& compiled, int n) {
    GrammarMatcher m(compiled);
    std::vector<std::uint32_t> mask(static_cast<std::size_t>(size));
    if (!m.AcceptString(std::string(static_cast<std::size_t>(n), 'a'))) return std::vector<std::uint32_t>{};
    m.FillNextTokenBitmask(mask.data(), mask.size());
    return mask;
  };
  std::vector<std::vector<std::uint32_t>> alone;
  {
    GrammarCompiler compiler(info, 1, false, -1, lazy);
    auto compiled = compiler.CompileGrammar(Grammar::FromEBNF(grammar));
    for (int n = 0; n < kCounts; ++n) alone.push_back(mask_after(compiled, n));
  }
  GrammarCompiler compiler(info, 2, false, -1, lazy);
  auto compiled = compiler.CompileGrammar(Grammar::FromEBNF(grammar));
  std::barrier sync(kWalkThreads);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kWalkThreads; ++t) {
    threads.emplace_back([&] {
      for (int n = 0; n < kCounts; ++n) {
        sync.arrive_and_wait();
        const auto mask = mask_after(compiled, n);
        if (mask.empty() || mask != alone[static_cast<std::size_t>(n)]) wrong.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace vorn::grammar
