#pragma once
// Added tokens: the tokens a tokenizer.json lists beside its model, found literally in the
// input before the model sees it.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/text/tokenizer/vocabulary.hpp"

namespace vorn::text::tokenizer {

class Normalizer;

struct AddedToken {
  std::string content;
  std::uint32_t id = 0;
  bool special = false;
  bool single_word = false;
  bool lstrip = false;
  bool rstrip = false;
  bool normalized = true;
};

// A part of the input: either an added token's id or text still to be tokenized.
struct Segment {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool is_token = false;
  std::uint32_t id = 0;
};

// Finds the leftmost-longest occurrences of a set of strings, as the reference's
// Aho-Corasick automaton with leftmost-longest matching does, through a byte trie.
class TokenMatcher {
 public:
  void add(std::string_view pattern, std::size_t index);
  bool empty() const { return nodes_.size() <= 1; }
  // The longest pattern that starts at `pos`: its length and index, or length 0.
  std::pair<std::size_t, std::size_t> longest_at(std::string_view text, std::size_t pos) const;

 private:
  struct Node {
    std::unordered_map<unsigned char, std::uint32_t> next;
    std::size_t index = static_cast<std::size_t>(-1);
  };
  std::vector<Node> nodes_{1};
  bool first_byte_[256]{};
};

class AddedVocabulary {
 public:
  AddedVocabulary() = default;
  // `normalizer` (may be null) gives the patterns of tokens matched after normalisation.
  AddedVocabulary(std::vector<AddedToken> tokens, const Normalizer* normalizer);

  // Splits `text` around the tokens of one kind (normalized or not).
  void split(std::string_view text, bool normalized, std::vector<Segment>& out) const;

  const std::vector<AddedToken>& tokens() const { return tokens_; }
  // The string an added token's id stands for: its content, normalized when the token
  // is matched after normalisation.
  const std::string* token(std::uint32_t id) const { return shown_.token(id); }
  const std::uint32_t* id(std::string_view content) const { return by_content_.find(content); }
  bool is_special(std::string_view content) const {
    return special_.find(content) != special_.end();
  }

 private:
  std::vector<AddedToken> tokens_;
  Vocabulary by_content_;
  Vocabulary shown_;
  std::unordered_set<std::string, StringHash, std::equal_to<>> special_;
  TokenMatcher raw_, normalized_;
  std::vector<std::size_t> raw_index_, normalized_index_;  // matcher index to token index
};

}  // namespace vorn::text::tokenizer
