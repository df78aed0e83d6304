// One tokenizer shared by several threads: every call but destruction only reads it, so
// concurrent encodes and decodes must give what a single thread gives.

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "engine/text/tokenizer/tokenizer.hpp"

namespace {

using vorn::text::tokenizer::Tokenizer;
using Ids = std::vector<std::uint32_t>;

TEST(TokenizerThreads, SharedTokenizerGivesSameResults) {
  const std::filesystem::path dir = VORN_TOKENIZER_FIXTURES_DIR;
  std::string text;
  for (int i = 0; i < 300; ++i)
    text += "Hello world, the tokenizer splits 12345 pieces. 你好世界 😀 <|end|> <mask> word ";
  for (const char* name :
       {"bytelevel_added", "metaspace_first", "norm_nfkc_lower_strip", "words_digits_single"}) {
    const Tokenizer tok = Tokenizer::from_file(dir / (std::string(name) + ".tokenizer.json"));
    const Ids ids = tok.encode(text, true);
    const std::string decoded = tok.decode(ids, false);
    std::vector<int> mismatches(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&, t] {
        for (int k = 0; k < 20; ++k) {
          if (tok.encode(text, true) != ids) ++mismatches[t];
          if (tok.decode(ids, false) != decoded) ++mismatches[t];
        }
      });
    for (auto& th : threads) th.join();
    for (const int m : mismatches) EXPECT_EQ(m, 0) << name;
  }
}

}  // namespace
