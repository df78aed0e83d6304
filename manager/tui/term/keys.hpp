#pragma once
// Key presses decoded from the bytes a terminal sends in raw mode: plain characters (UTF-8,
// possibly split across reads), control characters, and the CSI and SS3 sequences of cursor
// and function keys with xterm's modifier parameter. An Esc byte that no sequence follows is
// the Esc key, but only once `flush` says that no more bytes came for a while (about 30 ms):
// before then it may still be the start of a sequence. Sequences the menu has no use for
// (focus, mouse, unknown finals) are dropped whole.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::ai::tui::term {

enum class KeyCode : uint8_t {
  Char,
  Enter,
  Esc,
  Backspace,
  Tab,
  BackTab,
  Up,
  Down,
  Left,
  Right,
  Home,
  End,
  PageUp,
  PageDown,
  Insert,
  Delete,
  F,  // function key; its number is in `ch`
};

// Modifier bits of a key.
inline constexpr uint8_t kShift = 1;
inline constexpr uint8_t kAlt = 2;
inline constexpr uint8_t kControl = 4;

struct KeyEvent {
  KeyCode code = KeyCode::Char;
  char32_t ch = 0;  // the character of a Char key, the number of an F key
  uint8_t modifiers = 0;
  bool operator==(const KeyEvent&) const = default;
};

class KeyDecoder {
 public:
  // Appends bytes read from the terminal.
  void feed(std::string_view bytes);
  // The next complete key, if the bytes so far hold one.
  std::optional<KeyEvent> next();
  // True when bytes wait that may become a key once more arrive (an Esc, the start of a
  // sequence, part of a UTF-8 character).
  bool pending() const { return pos_ < bytes_.size(); }
  // No more bytes came: what waits is taken as it stands (a lone Esc is the Esc key, a cut
  // sequence is Esc followed by its bytes as keys, a cut UTF-8 character is U+FFFD).
  void flush() { flushing_ = true; }

 private:
  enum class Parse : uint8_t { Key, Skip, NeedMore };
  Parse parse(KeyEvent& key, std::size_t& used) const;
  Parse parse_escape(KeyEvent& key, std::size_t& used) const;

  std::string bytes_;
  std::size_t pos_ = 0;
  bool flushing_ = false;
};

}  // namespace vorn::ai::tui::term
