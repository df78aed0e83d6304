#pragma once
// The word-level models beside BPE: WordPiece and WordLevel.

#include "engine/text/tokenizer/components.hpp"
#include "engine/text/tokenizer/vocabulary.hpp"
#include "engine/text/tokenizer/vocabulary_model.hpp"

namespace vorn::text::tokenizer {

Vocabulary read_vocab(const nlohmann::json& j, ModelTables& tables, const char* model);

class WordPiece final : public VocabularyModel {
 public:
  WordPiece(const nlohmann::json& j, ModelTables& tables);
  void tokenize(std::string_view piece, std::vector<std::uint32_t>& ids) const override;

 private:
  std::uint32_t unk() const;
  std::string unk_token_, prefix_;
  std::size_t max_chars_ = 100;
};

class WordLevel final : public VocabularyModel {
 public:
  WordLevel(const nlohmann::json& j, ModelTables& tables);
  void tokenize(std::string_view piece, std::vector<std::uint32_t>& ids) const override;

 private:
  std::string unk_token_;
};

}  // namespace vorn::text::tokenizer
