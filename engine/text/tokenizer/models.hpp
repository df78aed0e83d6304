#pragma once
// The word-level models beside BPE: WordPiece and WordLevel.

#include "text/tokenizer/components.hpp"
#include "text/tokenizer/vocabulary.hpp"

namespace vorn_text::tokenizer {

Vocabulary read_vocab(const nlohmann::json& j, ModelTables& tables, const char* model);

class WordPiece final : public Model {
 public:
  WordPiece(const nlohmann::json& j, ModelTables& tables);
  void tokenize(std::string_view piece, std::vector<std::uint32_t>& ids) const override;
  const std::string* id_to_token(std::uint32_t id) const override { return vocab_.token(id); }
  const std::uint32_t* token_to_id(std::string_view token) const override {
    return vocab_.find(token);
  }
  std::vector<std::pair<std::string_view, std::uint32_t>> vocabulary() const override {
    return vocab_.entries();
  }
  std::size_t vocab_size() const override { return vocab_.size(); }

 private:
  std::uint32_t unk() const;
  Vocabulary vocab_;
  std::string unk_token_, prefix_;
  std::size_t max_chars_ = 100;
};

class WordLevel final : public Model {
 public:
  WordLevel(const nlohmann::json& j, ModelTables& tables);
  void tokenize(std::string_view piece, std::vector<std::uint32_t>& ids) const override;
  const std::string* id_to_token(std::uint32_t id) const override { return vocab_.token(id); }
  const std::uint32_t* token_to_id(std::string_view token) const override {
    return vocab_.find(token);
  }
  std::vector<std::pair<std::string_view, std::uint32_t>> vocabulary() const override {
    return vocab_.entries();
  }
  std::size_t vocab_size() const override { return vocab_.size(); }

 private:
  Vocabulary vocab_;
  std::string unk_token_;
};

}  // namespace vorn_text::tokenizer
