#pragma once
// The Precompiled normalizer: SentencePiece's normalisation table (a double-array trie of
// source strings and a pool of replacements), applied grapheme by grapheme.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/text/tokenizer/components.hpp"

namespace vorn::text::tokenizer {

class Precompiled final : public Normalizer {
 public:
  // `charsmap`: the table's bytes (base64-decoded from the JSON).
  explicit Precompiled(std::string_view charsmap);
  void normalize(std::string& text) const override;

 private:
  // The replacement of the shortest table entry that begins `chunk`, if any.
  std::optional<std::string_view> transform(std::string_view chunk) const;

  std::vector<std::uint32_t> units_;
  std::string pool_;
};

// Standard base64 with padding; throws std::invalid_argument on other characters.
std::string decode_base64(std::string_view text);

}  // namespace vorn::text::tokenizer
