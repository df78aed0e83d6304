#pragma once
// A model whose ids are exactly the entries of one vocabulary (BPE, WordPiece, WordLevel):
// the lookups and listings come from that vocabulary.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/text/tokenizer/components.hpp"
#include "engine/text/tokenizer/vocabulary.hpp"

namespace vorn::text::tokenizer {

class VocabularyModel : public Model {
 public:
  const std::string* id_to_token(std::uint32_t id) const override { return vocab_.token(id); }
  const std::uint32_t* token_to_id(std::string_view token) const override {
    return vocab_.find(token);
  }
  std::vector<std::pair<std::string_view, std::uint32_t>> vocabulary() const override {
    return vocab_.entries();
  }
  std::size_t vocab_size() const override { return vocab_.size(); }

 protected:
  VocabularyModel() = default;
  explicit VocabularyModel(Vocabulary vocab) : vocab_(std::move(vocab)) {}

  Vocabulary vocab_;
};

}  // namespace vorn::text::tokenizer
