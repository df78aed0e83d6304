// One compiler shared by several threads: cached and uncached compilations and matchers
// of shared compiled grammars run at once.

#include <gtest/gtest.h>

#include <atomic>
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

}  // namespace
}  // namespace vorn::grammar
