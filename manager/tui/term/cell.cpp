#include "manager/tui/term/cell.hpp"

#include <utf8proc.h>

#include <algorithm>

namespace vorn::ai::tui::term {

namespace {

constexpr char32_t kReplacement = 0xFFFD;
// Marks beyond this many bytes on one glyph are dropped: a text of endless combining marks
// must not grow a cell without bound.
constexpr std::size_t kMaxSymbolBytes = 32;

}  // namespace

char32_t next_code_point(std::string_view text, std::size_t& pos) {
  utf8proc_int32_t cp = -1;
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data() + pos);
  const utf8proc_ssize_t n =
      utf8proc_iterate(bytes, static_cast<utf8proc_ssize_t>(text.size() - pos), &cp);
  if (n <= 0 || cp < 0) {
    ++pos;
    return kReplacement;
  }
  pos += static_cast<std::size_t>(n);
  return static_cast<char32_t>(cp);
}

char32_t printable(char32_t cp) {
  if (cp == '\t') return ' ';
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return kReplacement;
  // Bidirectional embeddings, overrides and isolates hold until their end mark, so a terminal
  // that honours them would reorder the menu's own text after them too.
  if ((cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069)) return kReplacement;
  // The marks reorder neutral text around them just the same, and being zero-width they would
  // ride along unseen on the glyph before them.
  if (cp == 0x200E || cp == 0x200F || cp == 0x061C) return kReplacement;
  return cp;
}

int char_width(char32_t cp) {
  const int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(printable(cp)));
  return std::clamp(w, 0, 2);
}

std::size_t display_width(std::string_view text) {
  std::size_t width = 0;
  for (std::size_t pos = 0; pos < text.size();) width += char_width(next_code_point(text, pos));
  return width;
}

void append_utf8(std::string& out, char32_t cp) {
  utf8proc_uint8_t bytes[4];
  const utf8proc_ssize_t n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), bytes);
  out.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(n));
}

Buffer::Buffer(uint16_t width, uint16_t height)
    : width_(width), height_(height), cells_(static_cast<std::size_t>(width) * height) {}

void Buffer::reset() {
  std::fill(cells_.begin(), cells_.end(), Cell{});
}

void Buffer::clear(uint16_t x, uint16_t y, uint16_t width, uint16_t height) {
  const uint16_t x_end = static_cast<uint16_t>(std::min<int>(x + width, width_));
  const uint16_t y_end = static_cast<uint16_t>(std::min<int>(y + height, height_));
  for (uint16_t row = y; row < y_end; ++row)
    for (uint16_t col = x; col < x_end; ++col) put_glyph(col, row, " ", 1, Style{});
  for (uint16_t row = y; row < y_end; ++row)
    for (uint16_t col = x; col < x_end; ++col) at(col, row).style = Style{};
}

void Buffer::set_style(uint16_t x, uint16_t y, uint16_t width, uint16_t height, Style style) {
  const uint16_t x_end = static_cast<uint16_t>(std::min<int>(x + width, width_));
  const uint16_t y_end = static_cast<uint16_t>(std::min<int>(y + height, height_));
  for (uint16_t row = y; row < y_end; ++row)
    for (uint16_t col = x; col < x_end; ++col) {
      Cell& cell = at(col, row);
      cell.style = cell.style.patched(style);
    }
}

void Buffer::put_glyph(uint16_t x, uint16_t y, std::string symbol, int width, Style style) {
  // Writing over one half of a wide glyph leaves its other half blank.
  if (at(x, y).symbol.empty() && x > 0) at(x - 1, y).symbol = " ";
  const int after = x + width;
  if (after < width_ && at(static_cast<uint16_t>(after), y).symbol.empty())
    at(static_cast<uint16_t>(after), y).symbol = " ";
  Cell& here = at(x, y);
  here.symbol = std::move(symbol);
  here.style = here.style.patched(style);
  if (width == 2) {
    Cell& right = at(static_cast<uint16_t>(x + 1), y);
    right.symbol.clear();
    right.style = right.style.patched(style);
  }
}

uint16_t Buffer::put_text(uint16_t x, uint16_t y, std::string_view text, Style style,
                          uint16_t max_width) {
  if (y >= height_ || x >= width_) return x;
  const int limit = std::min<int>(width_, x + static_cast<int>(max_width));
  int col = x;
  int last_glyph = -1;  // column of the glyph that marks join
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t cp = printable(next_code_point(text, pos));
    const int w = char_width(cp);
    if (w == 0) {
      if (last_glyph < 0) continue;  // a mark with nothing before it in this text
      std::string& symbol = at(static_cast<uint16_t>(last_glyph), y).symbol;
      std::string mark;
      append_utf8(mark, cp);
      if (symbol.size() + mark.size() <= kMaxSymbolBytes) symbol += mark;
      continue;
    }
    if (col + w > limit) {
      if (w == 2 && col < limit) {
        put_glyph(static_cast<uint16_t>(col), y, " ", 1, style);
        ++col;
      }
      break;
    }
    std::string symbol;
    append_utf8(symbol, cp);
    put_glyph(static_cast<uint16_t>(col), y, std::move(symbol), w, style);
    last_glyph = col;
    col += w;
  }
  return static_cast<uint16_t>(col);
}

}  // namespace vorn::ai::tui::term
