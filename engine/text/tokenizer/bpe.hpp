#pragma once
// Byte-pair encoding model of the tokenizer.json form.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/text/tokenizer/components.hpp"
#include "engine/text/tokenizer/vocabulary.hpp"
#include "engine/text/tokenizer/vocabulary_model.hpp"

namespace vorn::text::tokenizer {

// Pairs of token ids to their merge rank and the id of the merged token, in an
// open-addressing table: this lookup is the inner loop of encoding.
class MergeTable {
 public:
  struct Merge {
    std::uint32_t rank;
    std::uint32_t id;
  };
  void build(std::size_t expected);
  void insert(std::uint32_t left, std::uint32_t right, Merge merge);
  const Merge* find(std::uint32_t left, std::uint32_t right) const {
    if (slots_.empty()) return nullptr;
    const std::uint64_t key = (std::uint64_t{left} << 32) | right;
    std::size_t i = hash(key) & mask_;
    while (true) {
      const Slot& s = slots_[i];
      if (s.key == key) return &s.merge;
      if (s.key == kEmpty) return nullptr;
      i = (i + 1) & mask_;
    }
  }

 private:
  // No pair of 32-bit ids is all ones on both sides: the vocabulary would need 2^32 entries.
  static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};
  struct Slot {
    std::uint64_t key = kEmpty;
    Merge merge{};
  };
  static std::size_t hash(std::uint64_t k) {
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdULL;
    k ^= k >> 33;
    return static_cast<std::size_t>(k);
  }
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
};

class Bpe final : public VocabularyModel {
 public:
  Bpe(const nlohmann::json& j, ModelTables& tables);
  void tokenize(std::string_view piece, std::vector<std::uint32_t>& ids) const override;

 private:
  std::uint32_t char_id(std::string_view ch, char32_t cp, bool first, bool last, bool& found) const;
  void merge(std::vector<std::uint32_t>& symbols) const;

  MergeTable merges_;
  std::vector<std::uint32_t> char_ids_;  // single-character tokens below U+10000
  std::optional<std::string> unk_token_;
  std::string prefix_, suffix_;
  bool fuse_unk_ = false, byte_fallback_ = false, ignore_merges_ = false;
  std::uint32_t byte_ids_[256]{};
  bool have_byte_ids_ = false;
};

}  // namespace vorn::text::tokenizer
