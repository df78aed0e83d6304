#pragma once
// The pattern of a Split pre-tokenizer or a Replace step: a literal string or a regex,
// and the split of a text into matched and unmatched spans that both drive.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/text/tokenizer/regex.hpp"

namespace vorn::text::tokenizer {

struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool matched = false;
};

class Pattern {
 public:
  // {"String": "..."} or {"Regex": "..."}.
  static Pattern from_json(const nlohmann::json& j);
  static Pattern from_literal(std::string literal);

  // Every byte of `text` in order, as matched and unmatched spans; an empty text gives
  // one empty unmatched span.
  void spans(std::string_view text, std::vector<Span>& out) const;

  // Every match replaced by `content`.
  std::string replace(std::string_view text, std::string_view content) const;

 private:
  std::string literal_;
  std::optional<Regex> regex_;
};

}  // namespace vorn::text::tokenizer
