#pragma once
// The text pieces of the speech model's tokens, and the text and timed words of a list of
// decoded tokens. A piece that begins a word starts with the word mark U+2581.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "transcriber/pelko/bundle/error.hpp"

namespace vorn::parakeet {

namespace decoder {

struct Step {
  std::uint32_t token = 0;
  std::uint32_t duration = 0;  // encoder frames
  bool operator==(const Step&) const = default;
};

}  // namespace decoder

namespace vocabulary {

// Seconds of one encoder frame.
inline constexpr double kFrameSeconds = 0.08;

struct Timed {
  std::string text;
  double start = 0.0;
  double end = 0.0;
};

// True for a character that is not alphabetic, numeric, white space or one of $ < > | £ €.
bool punctuation_like(char32_t c);

class Vocabulary {
 public:
  // The bytes of a JSON array of strings and nulls; a Format error "vocabulary: ..." else.
  static bundle::Result<Vocabulary> parse(std::string_view json);

  explicit Vocabulary(std::vector<std::optional<std::string>> pieces)
      : pieces_(std::move(pieces)) {}

  // The text of the ids: ids without a piece are skipped; the word marks of the first kept
  // piece are removed, those of later pieces become spaces.
  std::string decode(std::span<const std::uint32_t> ids) const;
  // The words of the steps, with times from the start of the segment.
  std::vector<Timed> words(std::span<const decoder::Step> steps) const;

  std::size_t size() const { return pieces_.size(); }

 private:
  const std::string* piece(std::uint32_t id) const;
  std::vector<std::optional<std::string>> pieces_;
};

}  // namespace vocabulary
}  // namespace vorn::parakeet
