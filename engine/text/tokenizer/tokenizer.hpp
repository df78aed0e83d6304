#pragma once
// A tokenizer read from a Hugging Face tokenizer.json: normalizer, pre-tokenizer, model
// (BPE, Unigram, WordPiece or WordLevel), post-processor, decoder and added tokens.
// Immutable once built; every method is const and safe to call from several threads at
// once. Copies share the same state.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/text/tokenizer/added_vocabulary.hpp"

namespace vorn::text::tokenizer {

class Tokenizer {
 public:
  // Throws std::invalid_argument with the JSON reader's message, or a "tokenizer: ..."
  // message for a file that is JSON but not a tokenizer.
  static Tokenizer from_json(std::string_view json_text);
  // Throws std::runtime_error with the system's error text when the file cannot be read.
  static Tokenizer from_file(const std::filesystem::path& path);

  // The ids of `text` as one sequence; with `add_special_tokens` the post-processor adds
  // its special tokens. Text that is not valid UTF-8 is refused with std::invalid_argument
  // ("tokenizer: invalid UTF-8 sequence 0xFF at byte offset 2"); a model that cannot
  // spell a character (an unk token missing from its vocabulary) throws the same kind.
  std::vector<std::uint32_t> encode(std::string_view text, bool add_special_tokens) const;

  // A byte range of an encoded text that is data, not markup.
  struct Literal {
    std::size_t begin = 0;
    std::size_t end = 0;
  };
  // As encode, except that no added token is matched where it overlaps one of the
  // `literals` (sorted, not overlapping): a chat message that spells out a control token
  // gets the token's text, not the token. A text part that overlaps a literal also gets no
  // added tokens matched after normalisation.
  std::vector<std::uint32_t> encode(std::string_view text, bool add_special_tokens,
                                    std::span<const Literal> literals) const;

  // The text of `ids`; ids without a token are left out, and with `skip_special_tokens`
  // so are special tokens. Bytes that do not form UTF-8 come out as U+FFFD.
  std::string decode(std::span<const std::uint32_t> ids, bool skip_special_tokens) const;

  // An added token's id, else the model's.
  std::optional<std::uint32_t> token_to_id(std::string_view token) const;
  // An added token's string, else the model's. A token matched after normalisation shows
  // its normalized content here, while token_to_id and vocabulary() know its content.
  std::optional<std::string> id_to_token(std::uint32_t id) const;
  // The model's own token for an id (added tokens aside).
  std::optional<std::string> model_token(std::uint32_t id) const;

  const std::vector<AddedToken>& added_tokens() const;
  // Number of distinct token strings of the model vocabulary and the added tokens.
  std::size_t vocab_size() const;
  // Every (token, id) of the merged vocabulary; an added token wins over a model token
  // of the same string.
  std::vector<std::pair<std::string, std::uint32_t>> vocabulary() const;

 private:
  struct Impl;
  explicit Tokenizer(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

}  // namespace vorn::text::tokenizer
