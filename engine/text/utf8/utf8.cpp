#include "engine/text/utf8/utf8.hpp"

#include <cstdint>
#include <cstdio>
#include <string>

namespace vorn::text::utf8 {
namespace {

bool continuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

// Length of the valid sequence starting at text[at], or 0 when it is not valid. On failure
// bad_length gets the number of bytes that form the bad sequence.
std::size_t sequence_at(std::string_view text, std::size_t at, std::size_t& bad_length) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const unsigned char lead = byte(0);
  bad_length = 1;
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (at + i >= text.size()) return 0;
    const unsigned char next = byte(i);
    const bool ok = i == 1 ? (next >= low && next <= high) : continuation(next);
    if (!ok) return 0;
    bad_length = i + 1;
  }
  return length;
}

}  // namespace

std::optional<Invalid> find_invalid(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    if (static_cast<unsigned char>(text[at]) < 0x80) {
      ++at;
      continue;
    }
    std::size_t bad = 1;
    const std::size_t length = sequence_at(text, at, bad);
    if (length == 0) return Invalid{at, bad};
    at += length;
  }
  return std::nullopt;
}

std::string error_text(std::string_view text) {
  const auto invalid = find_invalid(text);
  if (!invalid) return {};
  std::string message = "invalid UTF-8 sequence";
  for (std::size_t i = 0; i < invalid->length; ++i) {
    char hex[8];
    std::snprintf(hex, sizeof hex, " 0x%02X",
                  static_cast<unsigned>(static_cast<unsigned char>(text[invalid->offset + i])));
    message += hex;
  }
  return message + " at byte " + std::to_string(invalid->offset);
}

std::string_view prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  // Step back over continuation bytes to the start of the character that would be split.
  while (end > 0 && continuation(static_cast<unsigned char>(text[end]))) --end;
  return text.substr(0, end);
}

std::string describe(std::string_view text, Invalid invalid) {
  std::string out = "invalid UTF-8 sequence";
  for (std::size_t i = 0; i < invalid.length && invalid.offset + i < text.size(); ++i) {
    char hex[8];
    std::snprintf(hex, sizeof hex, " 0x%02X", static_cast<unsigned char>(text[invalid.offset + i]));
    out += hex;
  }
  out += " at byte offset " + std::to_string(invalid.offset);
  return out;
}

std::string repair(std::string_view bytes) {
  if (is_valid(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t bad = 0;
    const std::size_t n = sequence_at(bytes, pos, bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      pos += bad;
    } else {
      out.append(bytes.substr(pos, n));
      pos += n;
    }
  }
  return out;
}

std::string repair_each_byte(std::string_view bytes, std::size_t max_characters) {
  std::string out;
  std::size_t characters = 0;
  for (std::size_t pos = 0; pos < bytes.size() && characters < max_characters; ++characters) {
    const std::size_t n = valid_length(bytes, pos);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++pos;
    } else {
      out.append(bytes.substr(pos, n));
      pos += n;
    }
  }
  return out;
}

std::size_t valid_length(std::string_view text, std::size_t at) {
  std::size_t bad = 0;
  return sequence_at(text, at, bad);
}

void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::size_t count(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace vorn::text::utf8
