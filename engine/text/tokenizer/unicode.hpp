#pragma once
// Character properties and case mapping with the meanings the tokenizer.json form
// gives them (those of Rust's char methods and of the regex `\w` class).

#include <string>
#include <string_view>

namespace vorn::text::tokenizer::unicode {

bool is_whitespace(char32_t c);   // White_Space property
bool is_numeric(char32_t c);      // Nd, Nl, No
bool is_punctuation(char32_t c);  // P* or ASCII punctuation
bool is_word(char32_t c);         // \w: letters, marks, decimal digits, connector punctuation
bool is_mark_nonspacing(char32_t c);

enum class Form { Nfc, Nfd, Nfkc, Nfkd };
std::string normalize(std::string_view text, Form form);

// Lowercase mapping character by character, without context: a final capital sigma
// becomes σ like any other, and İ becomes i followed by a combining dot above.
std::string lowercase(std::string_view text);

}  // namespace vorn::text::tokenizer::unicode
