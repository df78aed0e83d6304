// One compiler shared by several threads: cached and uncached compilations and matchers
// of shared compiled grammars run at once, and matchers of one fresh grammar whose first
// fills build the same mask cache entries at the same moment (or find them made by the
// compiler's own threads).

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/grammar/core/compiler.hpp"
#include "engine/grammar/core/matcher.hpp"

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
  for (const auto& text : grammars) {
    GrammarCompiler compiler(info, 2, false, -1, lazy);
    auto compiled = compiler.CompileGrammar(Grammar::FromEBNF(text));
    if (text.find("[abé]+") != std::string::npos) {
      ASSERT_FALSE(compiled.flat().automata.empty());
      EXPECT_GT(compiled.token_cache().num_built(), 0u);
    }
    constexpr int kThreads = 4;
    std::barrier sync(kThreads);
    std::atomic<int> wrong{0}, states{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        std::mt19937 rng(5);  // the same walks in every thread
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
    EXPECT_EQ(wrong.load(), 0) << text;
    EXPECT_GT(states.load(), kThreads * 20) << text;
  }
}

}  // namespace
}  // namespace vorn::grammar
