#pragma once
// UTF-8 helpers shared by the tokenizer: decoding, validation, lossy repair and
// cutting text to a byte budget without splitting a character.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorn_text::tokenizer::utf8 {

// Where the first invalid sequence of a text starts, and how long it is (the maximal
// invalid subpart, as the Unicode standard defines it for U+FFFD substitution).
struct Invalid {
  std::size_t offset = 0;
  std::size_t length = 0;
};

// The first invalid sequence in `text`, or nothing when it is valid UTF-8.
std::optional<Invalid> find_invalid(std::string_view text);

bool valid(std::string_view text);

// "invalid UTF-8 sequence 0xC3 0x28 at byte offset 5"
std::string describe(std::string_view text, Invalid invalid);

// Valid text unchanged; each maximal invalid subpart replaced by U+FFFD.
std::string repair(std::string_view bytes);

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

// The longest prefix of `text` that is at most `max_bytes` long and ends on a character
// boundary.
std::string_view cut(std::string_view text, std::size_t max_bytes);

// Number of characters of valid UTF-8 text.
std::size_t count(std::string_view text);

}  // namespace vorn_text::tokenizer::utf8
