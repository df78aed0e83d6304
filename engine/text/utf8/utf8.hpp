// Strict UTF-8 checks (no overlong forms, no surrogates, nothing above U+10FFFF) and cutting
// text to a byte budget without splitting a character.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vorn_text::utf8 {

struct Invalid {
  std::size_t offset;  // byte offset of the first byte of the bad sequence
  std::size_t length;  // bytes that belong to the bad sequence (at least 1)
};

// The first invalid sequence, or nothing when the text is valid UTF-8.
std::optional<Invalid> find_invalid(std::string_view text);

inline bool is_valid(std::string_view text) {
  return !find_invalid(text).has_value();
}

// "invalid UTF-8 sequence 0xC3 0x28 at byte 4": the error text for the first invalid
// sequence; empty for valid text.
std::string error_text(std::string_view text);

// The longest prefix of at most max_bytes bytes that does not end inside a character.
std::string_view prefix(std::string_view text, std::size_t max_bytes);

}  // namespace vorn_text::utf8
