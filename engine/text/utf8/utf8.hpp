// Strict UTF-8 checks (no overlong forms, no surrogates, nothing above U+10FFFF), decoding,
// lossy repair, and cutting text to a byte budget without splitting a character.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::text::utf8 {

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
inline std::string_view cut(std::string_view text, std::size_t max_bytes) {
  return prefix(text, max_bytes);
}

inline bool valid(std::string_view text) { return is_valid(text); }

// "invalid UTF-8 sequence 0xC3 0x28 at byte offset 5": the tokenizer's wording.
std::string describe(std::string_view text, Invalid invalid);

// Valid text unchanged; each maximal invalid subpart replaced by U+FFFD.
std::string repair(std::string_view bytes);

// At most `max_characters` characters of the text, each byte that does not begin a valid
// character replaced by its own U+FFFD (which counts as one character).
std::string repair_each_byte(std::string_view bytes, std::size_t max_characters);

// Length of the valid character that starts at text[at] (1 to 4), or 0 when none does.
std::size_t valid_length(std::string_view text, std::size_t at);

// Length in bytes of the character that starts with `lead` (1 for a stray byte).
inline std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

// Decodes the character at `pos` of valid UTF-8 text and advances `pos` past it.
inline char32_t next(std::string_view text, std::size_t& pos) {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  const std::size_t n = sequence_length(b0);
  char32_t cp = n == 2 ? (b0 & 0x1F) : n == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t i = 1; i < n && pos + i < text.size(); ++i)
    cp = (cp << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
  pos += n;
  return cp;
}

void append(std::string& out, char32_t cp);
inline std::string encode(char32_t cp) {
  std::string s;
  append(s, cp);
  return s;
}

// Number of characters of valid UTF-8 text.
std::size_t count(std::string_view text);

}  // namespace vorn::text::utf8
