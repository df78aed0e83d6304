// One grammar set serving several threads at once: matchers made concurrently from shared and
// distinct grammars, each stepped on its own thread.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "engine/grammar/grammar_set.hpp"

namespace vorn::engine {
namespace {

grammar::TokenizerInfo byte_vocab() {
  std::vector<std::string> v{"</s>"};
  for (int c = 1; c < 256; ++c) v.emplace_back(1, static_cast<char>(c));
  return grammar::TokenizerInfo(v, grammar::VocabType::RAW, -1, std::vector<std::int32_t>{0});
}

TEST(GrammarSetThreads, MatchersFromSeveralThreads) {
  GrammarSetModel model;
  model.tokenizer = byte_vocab;
  model.capacity = 3;
  GrammarSet set(std::move(model));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 6; ++i) {
        const int n = (t + i) % 5;
        Json g{{"type", "json_schema"},
               {"schema", {{"type", "object"},
                           {"properties", {{"k" + std::to_string(n), {{"type", "integer"}}}}},
                           {"required", {"k" + std::to_string(n)}}}}};
        auto m = set.matcher(g);
        const std::string text = "{\"k" + std::to_string(n) + "\": " + std::to_string(t * 100 + i) + "}";
        for (unsigned char c : text) {
          if (m->mask().empty() || !m->accept(c)) ++failures;
        }
        if (!m->accept(0) || !m->mask().empty()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(set.cached(), 3U);
}

}  // namespace
}  // namespace vorn::engine
