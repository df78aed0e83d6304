#pragma once
// Unigram model of the tokenizer.json form: the most probable split of a piece into
// vocabulary entries (Viterbi over log-probabilities), unknown characters fused.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/text/tokenizer/components.hpp"
#include "engine/text/tokenizer/vocabulary.hpp"

namespace vorn::text::tokenizer {

class Unigram final : public Model {
 public:
  explicit Unigram(const nlohmann::json& j);
  void tokenize(std::string_view piece, std::vector<std::uint32_t>& ids) const override;
  const std::string* id_to_token(std::uint32_t id) const override {
    return id < pieces_.size() ? &pieces_[id] : nullptr;
  }
  const std::uint32_t* token_to_id(std::string_view token) const override {
    return vocab_.find(token);
  }
  std::vector<std::pair<std::string_view, std::uint32_t>> vocabulary() const override {
    return vocab_.entries();
  }
  std::size_t vocab_size() const override { return vocab_.size(); }

 private:
  struct Node {
    std::unordered_map<unsigned char, std::uint32_t> next;
    bool terminal = false;
  };
  std::vector<std::string> pieces_;
  std::vector<double> scores_;
  Vocabulary vocab_;
  std::vector<Node> trie_{1};
  std::optional<std::uint32_t> unk_id_;
  bool byte_fallback_ = false;
  double unk_score_ = 0;
};

}  // namespace vorn::text::tokenizer
