#pragma once
// The cell buffer the menu draws into: one cell per terminal column and row, each holding
// the text of one glyph (a code point and its combining marks) and its style. A wide glyph
// takes its cell and an empty continuation cell to its right.
//
// Text put into cells is made harmless here: every C0 control, DEL and C1 control becomes
// U+FFFD and a tab becomes a space, so that no text that came from a job, a file, the
// catalog or another server can carry an escape sequence to the terminal. The writer's own
// sequences are the only control bytes that leave the program.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::ai::tui::term {

// The terminal's named colours; Default leaves the terminal's own colour.
enum class Color : uint8_t {
  Default,
  Black,
  Red,
  Green,
  Yellow,
  Blue,
  Magenta,
  Cyan,
  Gray,
  DarkGray,
  White
};

// Modifier bits of a style.
inline constexpr uint8_t kBold = 1;
inline constexpr uint8_t kDim = 2;
inline constexpr uint8_t kItalic = 4;
inline constexpr uint8_t kReversed = 8;

// A style; applied to a cell it adds to what the cell has: a set colour replaces the cell's,
// an unset one keeps it, and modifiers are only ever added.
struct Style {
  Color fg = Color::Default;
  Color bg = Color::Default;
  uint8_t modifiers = 0;

  Style patched(Style over) const {
    return {over.fg == Color::Default ? fg : over.fg, over.bg == Color::Default ? bg : over.bg,
            static_cast<uint8_t>(modifiers | over.modifiers)};
  }
  bool operator==(const Style&) const = default;
};

inline Style fg(Color c, uint8_t modifiers = 0) {
  return {c, Color::Default, modifiers};
}
inline Style mods(uint8_t modifiers) {
  return {Color::Default, Color::Default, modifiers};
}

struct Cell {
  // UTF-8 of the glyph: a base code point and its combining marks; empty for the right half
  // of a wide glyph.
  std::string symbol = " ";
  Style style;
  bool operator==(const Cell&) const = default;
};

// Decodes one code point of `text` at `pos` and advances `pos`; a malformed or cut sequence
// gives U+FFFD and advances by one byte.
char32_t next_code_point(std::string_view text, std::size_t& pos);

// The code point as the cells show it: C0, DEL and C1 controls and the bidirectional
// controls (embeddings, overrides, isolates and the marks U+200E, U+200F, U+061C) become
// U+FFFD, a tab a space.
char32_t printable(char32_t cp);

// Columns a code point takes on the terminal: 0 for combining marks and other zero-width
// code points, 2 for wide ones, 1 otherwise. Controls are measured as their replacement.
int char_width(char32_t cp);

// Display width of a text as the cells would show it.
std::size_t display_width(std::string_view text);

void append_utf8(std::string& out, char32_t cp);

class Buffer {
 public:
  Buffer() = default;
  Buffer(uint16_t width, uint16_t height);

  uint16_t width() const { return width_; }
  uint16_t height() const { return height_; }
  const Cell& at(uint16_t x, uint16_t y) const { return cells_[index(x, y)]; }
  Cell& at(uint16_t x, uint16_t y) { return cells_[index(x, y)]; }

  // Every cell blank with no style.
  void reset();
  // Blanks the cells of an area (clipped to the buffer).
  void clear(uint16_t x, uint16_t y, uint16_t width, uint16_t height);
  // Adds a style to every cell of an area (clipped).
  void set_style(uint16_t x, uint16_t y, uint16_t width, uint16_t height, Style style);

  // Puts text into row y from column x, at most max_width columns and never past the
  // right edge; each cell's style is patched with `style`. Combining marks join the glyph
  // before them; a wide glyph that does not fit becomes a space and ends the text. Returns
  // the column after the last one written.
  uint16_t put_text(uint16_t x, uint16_t y, std::string_view text, Style style,
                    uint16_t max_width = UINT16_MAX);

 private:
  std::size_t index(uint16_t x, uint16_t y) const {
    return static_cast<std::size_t>(y) * width_ + x;
  }
  // Writes one glyph of width 1 or 2 at (x, y), repairing any wide glyph it cuts in half.
  void put_glyph(uint16_t x, uint16_t y, std::string symbol, int width, Style style);

  uint16_t width_ = 0;
  uint16_t height_ = 0;
  std::vector<Cell> cells_;
};

}  // namespace vorn::ai::tui::term
