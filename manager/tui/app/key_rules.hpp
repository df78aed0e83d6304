#pragma once
// The key rules every screen shares: list navigation, the keys that go back or activate, and
// what a text field accepts.

#include "manager/tui/term/keys.hpp"

#include <cstddef>
#include <optional>
#include <string>

namespace vorn::ai::tui::app {

inline bool is_char(const term::KeyEvent& key, char32_t c) {
  return key.code == term::KeyCode::Char && key.ch == c;
}

// List navigation shared by every list: Up/k, Down/j, Home, End. True when the key was one.
inline bool move_selection(std::size_t& selection, std::size_t n, const term::KeyEvent& key) {
  using term::KeyCode;
  if (key.code == KeyCode::Up || is_char(key, 'k')) {
    if (selection > 0) --selection;
  } else if (key.code == KeyCode::Down || is_char(key, 'j')) {
    if (selection + 1 < n) ++selection;
  } else if (key.code == KeyCode::Home) {
    selection = 0;
  } else if (key.code == KeyCode::End) {
    selection = n > 0 ? n - 1 : 0;
  } else {
    return false;
  }
  return true;
}

inline bool is_back(const term::KeyEvent& key) {
  using term::KeyCode;
  return key.code == KeyCode::Backspace || key.code == KeyCode::Left || key.code == KeyCode::Esc;
}
inline bool is_activate(const term::KeyEvent& key) {
  return key.code == term::KeyCode::Enter || key.code == term::KeyCode::Right;
}

// A printable character typed into a text field: no control characters (C0, DEL, C1).
inline bool is_printable(const term::KeyEvent& key) {
  return key.code == term::KeyCode::Char && key.ch >= 0x20 && key.ch != 0x7f &&
         !(key.ch >= 0x80 && key.ch < 0xa0) && key.ch <= 0x10ffff;
}

// The byte of an ASCII character; fields that take only ASCII take nothing else.
inline std::optional<char> typed_byte(const term::KeyEvent& key) {
  if (!is_printable(key) || key.ch >= 0x80) return std::nullopt;
  return static_cast<char>(key.ch);
}

// Removes the text's last character (all of its UTF-8 bytes).
inline void erase_last_character(std::string& text) {
  while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) text.pop_back();
  if (!text.empty()) text.pop_back();
}

}  // namespace vorn::ai::tui::app
