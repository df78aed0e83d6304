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

void wrap_piece(const Chars& piece, std::size_t limit, std::vector<std::string>& out) {
  Chars line;
  auto emit = [&] {
    out.push_back(encode(line));
    line.clear();
  };
  const std::u32string_view all(piece);
  std::size_t start = 0;
  for (;;) {
    const std::size_t space = all.find(U' ', start);
    std::u32string_view word = all.substr(start, space == Chars::npos ? Chars::npos : space - start);
    // A word longer than a line leaves in line-long pieces, each cut off the front in turn
    // (a view, so a megabyte without a space costs no more than one with spaces).
    while (word.size() > limit) {
      if (!line.empty()) emit();
      out.push_back(encode(Chars(word.substr(0, limit))));
      word.remove_prefix(limit);
    }
    if (!line.empty() && line.size() + 1 + word.size() > limit) emit();
    if (!line.empty()) line += U' ';
    line += word;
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

}  // namespace vorn::ai::tui::draw
