#include "engine/text/tokenizer/models.hpp"

#include "engine/text/tokenizer/bpe.hpp"
#include "engine/text/tokenizer/loader.hpp"
#include "engine/text/tokenizer/unigram.hpp"
#include "engine/text/utf8/utf8.hpp"

namespace vorn::text::tokenizer {

using json_field::fail;

Vocabulary read_vocab(const nlohmann::json& j, ModelTables& tables, const char* model) {
  return Vocabulary(take_vocab(j, tables, model));
}

WordPiece::WordPiece(const nlohmann::json& j, ModelTables& tables)
    : VocabularyModel(read_vocab(j, tables, "WordPiece")),
      unk_token_(json_field::string_or(j, "unk_token", "[UNK]")),
      prefix_(json_field::string_or(j, "continuing_subword_prefix", "##")) {
  if (const auto it = j.find("max_input_chars_per_word"); it != j.end() && it->is_number_unsigned())
    max_chars_ = it->get<std::size_t>();
}

std::uint32_t WordPiece::unk() const {
  const std::uint32_t* id = vocab_.find(unk_token_);
  if (!id) fail("WordPiece unk token \"" + unk_token_ + "\" is not in the vocabulary");
  return *id;
}

void WordPiece::tokenize(std::string_view word, std::vector<std::uint32_t>& ids) const {
  if (utf8::count(word) > max_chars_) {
    ids.push_back(unk());
    return;
  }
  std::vector<std::uint32_t> parts;
  std::size_t start = 0;
  std::string candidate;
  while (start < word.size()) {
    std::size_t end = word.size();
    const std::uint32_t* found = nullptr;
    while (start < end) {
      candidate.clear();
      if (start > 0) candidate = prefix_;
      candidate.append(word.substr(start, end - start));
      if ((found = vocab_.find(candidate))) break;
      // Drop the last character.
      --end;
      while (end > start && (static_cast<unsigned char>(word[end]) & 0xC0) == 0x80) --end;
    }
    if (!found) {
      ids.push_back(unk());
      return;
    }
    parts.push_back(*found);
    start = end;
  }
  ids.insert(ids.end(), parts.begin(), parts.end());
}

WordLevel::WordLevel(const nlohmann::json& j, ModelTables& tables)
    : VocabularyModel(read_vocab(j, tables, "WordLevel")),
      unk_token_(json_field::string_or(j, "unk_token", "<unk>")) {}

void WordLevel::tokenize(std::string_view word, std::vector<std::uint32_t>& ids) const {
  if (const std::uint32_t* id = vocab_.find(word)) {
    ids.push_back(*id);
    return;
  }
  const std::uint32_t* unk = vocab_.find(unk_token_);
  if (!unk) fail("WordLevel unk token \"" + unk_token_ + "\" is not in the vocabulary");
  ids.push_back(*unk);
}

std::unique_ptr<Model> make_model(const nlohmann::json& j, ModelTables& tables) {
  std::string type = json_field::string_or(j, "type", "");
  if (type.empty()) {
    // Older files leave the type out; the fields tell the model apart.
    if (j.contains("unk_id") || (j.contains("vocab") && j["vocab"].is_array()))
      type = "Unigram";
    else if (j.contains("merges") || tables.has_merges)
      type = "BPE";
    else if (j.contains("continuing_subword_prefix") || j.contains("max_input_chars_per_word"))
      type = "WordPiece";
    else if (tables.has_vocab || (j.contains("vocab") && j["vocab"].is_object()))
      type = "WordLevel";
  }
  if (type == "BPE") return std::make_unique<Bpe>(j, tables);
  if (type == "WordPiece") return std::make_unique<WordPiece>(j, tables);
  if (type == "WordLevel") return std::make_unique<WordLevel>(j, tables);
  if (type == "Unigram") return std::make_unique<Unigram>(j);
  fail("unsupported model type \"" + type + "\"");
}

}  // namespace vorn::text::tokenizer
