#pragma once
// The recognisers' vocabulary: token id -> text piece, from the bundle's vocabulary.json
// (a JSON array of strings or nulls). Turns token ids into text and (token, duration)
// steps into words with times; one encoder frame is 0.08 s. A piece that begins with
// the word mark U+2581 starts a word; a piece without letters or digits (punctuation)
// joins the word before it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "transcriber/service/words.hpp"

namespace vorn::transcriber::asr {

struct Step {
  std::uint32_t token = 0;
  std::uint32_t duration = 0;  // encoder frames
};

class Vocabulary {
 public:
  // Throws Error "vocabulary: {reader's message}".
  static Vocabulary parse(std::string_view json);

  std::string decode(std::span<const std::uint32_t> ids) const;
  std::vector<Word> words(std::span<const Step> steps) const;
  std::size_t size() const { return pieces_.size(); }

 private:
  std::vector<std::optional<std::string>> pieces_;
};

inline constexpr double kFrameSeconds = 0.08;

}  // namespace vorn::transcriber::asr
