// The control texts of a model: its special tokens, and the added tokens its chat template
// writes as markup (reasoning and tool-call tags, turn markers), found in a chat's own strings
// so that prompt preparation can keep them from becoming control tokens. Added tokens that
// are plain text to the model (whitespace runs, words, HTML tags the template never writes)
// are left to the tokenizer. Built once per model.
#pragma once

#include <cstddef>
#include <string_view>

#include "engine/text/tokenizer/added_vocabulary.hpp"

namespace vorn::text::model {

class ControlTexts {
 public:
  ControlTexts(const std::vector<tokenizer::AddedToken>& tokens, std::string_view chat_template) {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      const std::string& text = tokens[i].content;
      if (!is_control(text, tokens[i].special, chat_template)) continue;
      all_.add(text, i);
      if (tokens[i].special) special_.add(text, i);
    }
  }

  static bool is_control(std::string_view text, bool special, std::string_view chat_template) {
    bool word = true;
    for (const char c : text) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') return false;
      const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      word = word && (alnum || c == '_');
    }
    if (text.empty() || word) return false;
    return special || chat_template.find(text) != std::string_view::npos;
  }

  // Length of the longest added token's text at `pos` (special tokens only when asked), or 0.
  std::size_t at(std::string_view text, std::size_t pos, bool special_only) const {
    const tokenizer::TokenMatcher& m = special_only ? special_ : all_;
    return m.empty() ? 0 : m.longest_at(text, pos).first;
  }

 private:
  tokenizer::TokenMatcher all_, special_;
};

}  // namespace vorn::text::model
