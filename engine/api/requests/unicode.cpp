#include "engine/api/requests/unicode.hpp"

#include <cstddef>
#include <stdexcept>

namespace vorn::engine::unicode {
namespace {

bool is_continuation(unsigned char byte) { return byte >= 0x80 && byte <= 0xBF; }

[[noreturn]] void invalid_text() { throw std::invalid_argument("invalid UTF-8 text"); }

// The value of the code point held in text[start, start + length): the lead byte's payload
// followed by six bits from each continuation byte. Nothing beyond the length is checked,
// so overlong forms and stray bytes pass as they come.
char32_t value(std::string_view text, std::size_t start, std::size_t length) {
  const auto lead = static_cast<unsigned char>(text[start]);
  char32_t result = length == 1 ? (lead & 0x7Fu) : (lead & (0x7Fu >> length));
  for (std::size_t i = 1; i < length; ++i) {
    result = (result << 6) | (static_cast<unsigned char>(text[start + i]) & 0x3Fu);
  }
  return result;
}

}  // namespace

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view rstrip(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    // Walk back over continuation bytes to the lead byte (or the start of the text).
    std::size_t start = end - 1;
    while (start > 0 && is_continuation(static_cast<unsigned char>(text[start]))) {
      --start;
      if (end - start > 4) invalid_text();
    }
    if (end - start > 4) invalid_text();
    if (!is_space(value(text, start, end - start))) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string strip(std::string_view text) {
  const std::string_view rest = rstrip(text);
  std::size_t start = 0;
  while (start < rest.size()) {
    std::size_t next = start + 1;
    while (next < rest.size() && is_continuation(static_cast<unsigned char>(rest[next]))) {
      ++next;
      if (next - start > 4) invalid_text();
    }
    if (!is_space(value(rest, start, next - start))) break;
    start = next;
  }
  return std::string(rest.substr(start));
}

}  // namespace vorn::engine::unicode
