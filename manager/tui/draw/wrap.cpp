#include "manager/tui/draw/wrap.hpp"

#include "manager/tui/term/cell.hpp"

#include <string_view>

namespace vorn::ai::tui::draw {

namespace {

// A piece of text as code points, so that lengths count characters.
using Chars = std::u32string;

Chars decode(std::string_view text) {
  Chars out;
  for (std::size_t pos = 0; pos < text.size();) out += term::next_code_point(text, pos);
  return out;
}

std::string encode(const Chars& chars) {
  std::string out;
  for (const char32_t c : chars) term::append_utf8(out, c);
  return out;
}

std::size_t width_of(std::u32string_view chars) {
  std::size_t width = 0;
  for (const char32_t c : chars) width += static_cast<std::size_t>(term::char_width(c));
  return width;
}

// The longest front of `word` that takes at most `limit` columns (at least one character, so
// a wide glyph on a line too narrow for it still moves on); marks after it come along.
std::size_t fitting(std::u32string_view word, std::size_t limit, std::size_t& width) {
  std::size_t n = 0;
  width = 0;
  while (n < word.size()) {
    const auto w = static_cast<std::size_t>(term::char_width(word[n]));
    if (n > 0 && width + w > limit) break;
    width += w;
    ++n;
  }
  return n;
}

void wrap_piece(const Chars& piece, std::size_t limit, std::vector<std::string>& out) {
  Chars line;
  std::size_t line_width = 0;
  auto emit = [&] {
    out.push_back(encode(line));
    line.clear();
    line_width = 0;
  };
  const std::u32string_view all(piece);
  std::size_t start = 0;
  for (;;) {
    const std::size_t space = all.find(U' ', start);
    std::u32string_view word = all.substr(start, space == Chars::npos ? Chars::npos : space - start);
    std::size_t word_width = width_of(word);
    // A word wider than a line leaves in line-wide pieces, each cut off the front in turn
    // (a view, so a megabyte without a space costs no more than one with spaces).
    while (word_width > limit) {
      if (!line.empty()) emit();
      std::size_t taken = 0;
      const std::size_t n = fitting(word, limit, taken);
      out.push_back(encode(Chars(word.substr(0, n))));
      word.remove_prefix(n);
      word_width -= taken;
    }
    if (!line.empty() && line_width + 1 + word_width > limit) emit();
    if (!line.empty()) {
      line += U' ';
      ++line_width;
    }
    line += word;
    line_width += word_width;
    if (space == Chars::npos) break;
    start = space + 1;
  }
  out.push_back(encode(line));
}

}  // namespace

std::vector<std::string> wrap_words(std::string_view text, std::size_t width) {
  const std::size_t limit = width < 9 ? 8 : width;
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', start);
    wrap_piece(decode(text.substr(start, nl == std::string_view::npos ? nl : nl - start)), limit,
               out);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

std::string tail_that_fits(const std::string& text, std::size_t room) {
  const auto fitting_start = [&](std::size_t columns) {
    std::size_t start = text.size();
    std::size_t used = 0;
    while (start > 0) {
      std::size_t back = start - 1;
      while (back > 0 && (static_cast<unsigned char>(text[back]) & 0xC0) == 0x80) --back;
      std::size_t at = back;
      const auto w = static_cast<std::size_t>(term::char_width(term::next_code_point(text, at)));
      if (used + w > columns) break;
      used += w;
      start = back;
    }
    return start;
  };
  const std::size_t whole = fitting_start(room);
  if (whole == 0) return text;
  return "…" + text.substr(fitting_start(room > 0 ? room - 1 : 0));
}

std::string_view head_that_fits(std::string_view text, std::size_t columns) {
  std::size_t used = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    used += static_cast<std::size_t>(term::char_width(term::printable(term::next_code_point(text, pos))));
    if (used > columns) return text.substr(0, pos);
  }
  return text;
}

}  // namespace vorn::ai::tui::draw
