#pragma once
// Small drawing helpers every screen uses: the shared styles and character-count padding.

#include "manager/tui/term/cell.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vorn::ai::tui::draw {

inline const term::Style kSelectedBar{term::Color::Default, term::Color::DarkGray, term::kBold};
inline constexpr const char* kMarker = "› ";

inline term::Style dim() {
  return term::mods(term::kDim);
}
inline term::Style bold() {
  return term::mods(term::kBold);
}
inline term::Style color(term::Color c, uint8_t modifiers = 0) {
  return term::fg(c, modifiers);
}

// Characters of a UTF-8 text (bytes that do not continue a sequence).
inline std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

// Pads with spaces to `width` characters; a longer text is kept whole.
inline std::string pad_right(std::string text, std::size_t width) {
  const std::size_t n = char_count(text);
  if (n < width) text.append(width - n, ' ');
  return text;
}

}  // namespace vorn::ai::tui::draw
