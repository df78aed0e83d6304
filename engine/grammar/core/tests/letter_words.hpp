#pragma once
// Every word of 1 to `longest` letters from "abc", each before its extensions: vocabularies
// whose sizes grow fast with `longest`, for tests of what a fill or the probe counts per token.

#include <cstddef>
#include <string>
#include <vector>

namespace vorn::grammar::testing {

inline void add_letter_words(std::vector<std::string>& out, std::string& word,
                             std::size_t longest) {
  if (!word.empty()) out.push_back(word);
  if (word.size() == longest) return;
  for (char x : std::string("abc")) {
    word.push_back(x);
    add_letter_words(out, word, longest);
    word.pop_back();
  }
}

inline std::vector<std::string> letter_words(std::size_t longest) {
  std::vector<std::string> out;
  std::string word;
  add_letter_words(out, word, longest);
  return out;
}

}  // namespace vorn::grammar::testing
