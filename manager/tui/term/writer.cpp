#include "manager/tui/term/writer.hpp"

#include <optional>

namespace vorn::ai::tui::term {

namespace {

// SGR colour numbers of the foreground; the background is 10 more.
int color_code(Color c) {
  switch (c) {
    case Color::Black:
      return 30;
    case Color::Red:
      return 31;
    case Color::Green:
      return 32;
    case Color::Yellow:
      return 33;
    case Color::Blue:
      return 34;
    case Color::Magenta:
      return 35;
    case Color::Cyan:
      return 36;
    case Color::Gray:
      return 37;
    case Color::DarkGray:
      return 90;
    case Color::White:
      return 97;
    case Color::Default:
      break;
  }
  return 0;
}

void cursor_to(std::string& out, int x, int y) {
  out += "\x1b[";
  out += std::to_string(y + 1);
  out += ';';
  out += std::to_string(x + 1);
  out += 'H';
}

}  // namespace

std::string sgr(Style style) {
  std::string s = "\x1b[0";
  if (style.modifiers & kBold) s += ";1";
  if (style.modifiers & kDim) s += ";2";
  if (style.modifiers & kItalic) s += ";3";
  if (style.modifiers & kReversed) s += ";7";
  if (style.fg != Color::Default) s += ";" + std::to_string(color_code(style.fg));
  if (style.bg != Color::Default) s += ";" + std::to_string(color_code(style.bg) + 10);
  s += 'm';
  return s;
}

void write_difference(const Buffer& before, const Buffer& after, bool whole, std::string& out) {
  whole = whole || before.width() != after.width() || before.height() != after.height();
  const Cell blank;
  // Where the terminal's cursor is, when known, and the style it writes with.
  int cur_x = -1;
  int cur_y = -1;
  std::optional<Style> pen;
  if (whole) {
    out += "\x1b[0m\x1b[H\x1b[2J";
    pen = Style{};
    cur_x = 0;
    cur_y = 0;
  }
  const int width = after.width();
  for (uint16_t y = 0; y < after.height(); ++y) {
    for (uint16_t x = 0; x < after.width(); ++x) {
      const Cell& cell = after.at(x, y);
      if (cell.symbol.empty()) continue;  // right half of a wide glyph, written with it
      // The right half of a wide glyph shows in the glyph's style, whatever its cell holds.
      if (whole ? cell == blank : cell == before.at(x, y)) continue;
      if (cur_x != x || cur_y != y) cursor_to(out, x, y);
      if (!pen || !(*pen == cell.style)) {
        out += sgr(cell.style);
        pen = cell.style;
      }
      out += cell.symbol;
      const int glyph_width = x + 1 < width && after.at(x + 1, y).symbol.empty() ? 2 : 1;
      cur_x = x + glyph_width;
      cur_y = y;
      // After the last column the terminal waits to wrap; the next write places itself.
      if (cur_x >= width) cur_x = cur_y = -1;
    }
  }
}

}  // namespace vorn::ai::tui::term
