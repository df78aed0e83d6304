#pragma once
// What the matcher needs to know of a tokenizer: the bytes each token id stands for, the
// stop ids and the special ids that a grammar never allows.
//
// Decisions:
// - Token strings are decoded by the vocabulary kind: RAW keeps them; BYTE_FALLBACK turns
//   "<0xNN>" into the byte NN and every "▁" into a space; BYTE_LEVEL maps each character
//   back through the byte-to-character table of byte-level BPE, and a string holding a
//   character outside that table (an added token such as a CJK marker) is kept as it is.
// - Ids from the number of strings up to the vocabulary size have no text; they, tokens
//   whose text is empty, and the special ids are never allowed by a mask and never
//   accepted. Stop ids are allowed exactly when the grammar can end.
// - add_prefix_space is recorded for callers; decoding does not add a space.
// - The decoded vocabulary is also kept sorted by bytes with, for each position, the
//   length of the prefix it shares with the one before and the end of the run of tokens
//   that start with it (its subtree), which the mask fill walks.
//
// Errors: FatalError for a vocabulary size below the number of strings or out-of-range
// ids.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::grammar {

enum class VocabType : std::int32_t { RAW = 0, BYTE_FALLBACK = 1, BYTE_LEVEL = 2 };

// The vocabulary kind of a tokenizer.json text, from its decoder: ByteLevel gives
// BYTE_LEVEL; ByteFallback, Metaspace or a Replace of "▁" (also inside a Sequence) gives
// BYTE_FALLBACK; anything else RAW. Throws FatalError for text that is not JSON.
VocabType vocab_type_of(std::string_view tokenizer_json);

// Decodes one token string by the vocabulary kind.
std::string decode_token(std::string_view token, VocabType type);

class TokenizerInfo {
 public:
  // `vocab_size` -1 means the number of strings. `stop_ids` empty picks the tokens named
  // "</s>", "<|endoftext|>", "<|im_end|>", "<|eot_id|>", "<|end_of_text|>", "<eos>" and
  // "<end_of_turn>" that exist. `special_ids` are never allowed unless they are stop ids.
  TokenizerInfo(const std::vector<std::string>& encoded_vocab, VocabType vocab_type,
                std::int32_t vocab_size = -1,
                std::optional<std::vector<std::int32_t>> stop_ids = std::nullopt,
                bool add_prefix_space = false, std::vector<std::int32_t> special_ids = {});

  VocabType GetVocabType() const { return impl_->type; }
  std::int32_t GetVocabSize() const { return impl_->vocab_size; }
  bool GetAddPrefixSpace() const { return impl_->add_prefix_space; }
  const std::vector<std::string>& GetDecodedVocab() const { return impl_->decoded; }
  const std::vector<std::int32_t>& GetStopTokenIds() const { return impl_->stop_ids; }
  const std::vector<std::int32_t>& GetSpecialTokenIds() const { return impl_->special_ids; }

  // Sorted view: token ids ordered by their decoded bytes (only ids that may ever be
  // allowed: with text, not special, not stop), the shared-prefix length of each with the
  // one before, and the index one past the last token that has it as a prefix.
  const std::vector<std::int32_t>& SortedIds() const { return impl_->sorted; }
  const std::vector<std::int32_t>& SharedPrefix() const { return impl_->lcp; }
  const std::vector<std::int32_t>& SubtreeEnd() const { return impl_->subtree_end; }
  // Per id its position in SortedIds() (-1 for ids that are not there).
  const std::vector<std::int32_t>& SortedPosition() const { return impl_->position; }
  // The decoded bytes of the token at sorted position `k`, kept in one buffer in sorted
  // order: a walk of the sorted vocabulary reads them in order, where a string per id
  // missed the cache at every token.
  std::string_view SortedToken(std::size_t k) const {
    const auto begin = impl_->sorted_begin[k];
    return {impl_->sorted_text.data() + begin, impl_->sorted_begin[k + 1] - begin};
  }
  // One past the last sorted position, from `i` on, whose token starts with the first
  // `len` bytes of the token at `i` (`len` at most its length).
  std::size_t PrefixRunEnd(std::size_t i, std::size_t len) const;
  // Whether an id can ever be matched as text (has text, not special, not a stop id).
  bool IsTextToken(std::int32_t id) const {
    return id >= 0 && id < impl_->vocab_size && impl_->text_token[static_cast<std::size_t>(id)];
  }
  bool IsStopToken(std::int32_t id) const;

 private:
  struct Impl {
    VocabType type = VocabType::RAW;
    std::int32_t vocab_size = 0;
    bool add_prefix_space = false;
    std::vector<std::string> decoded;
    std::vector<std::int32_t> stop_ids;
    std::vector<std::int32_t> special_ids;
    std::vector<bool> text_token;
    std::vector<std::int32_t> sorted;
    std::vector<std::int32_t> lcp;
    std::vector<std::int32_t> subtree_end;
    std::vector<std::int32_t> position;
    std::string sorted_text;
    std::vector<std::uint32_t> sorted_begin;  // per sorted position, and one past the last
  };
  std::shared_ptr<const Impl> impl_;
};

}  // namespace vorn::grammar
