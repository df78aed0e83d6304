#include "manager/tui/widgets/widgets.hpp"

#include <algorithm>
#include <climits>
#include <cmath>

namespace vorn::ai::tui::widgets {

namespace {

using term::append_utf8;
using term::char_width;
using term::next_code_point;
using term::printable;

// One glyph of a line: a code point with its marks, its width and its style.
struct Glyph {
  std::string text;
  int width;
  Style style;
  bool space() const { return text == " "; }
};
using Row = std::vector<Glyph>;

// The line's glyphs; past `most` columns no more are taken (a row that is not wrapped shows
// no more than its area's width), so a very long line is not laid out whole.
Row glyphs(const Line& line, int most = INT_MAX) {
  Row out;
  int used = 0;
  for (const Span& span : line.spans) {
    const Style style = line.style.patched(span.style);
    for (std::size_t pos = 0; pos < span.text.size();) {
      if (used > most) return out;
      const char32_t cp = printable(next_code_point(span.text, pos));
      const int w = char_width(cp);
      if (w == 0) {
        if (!out.empty()) append_utf8(out.back().text, cp);
        continue;
      }
      Glyph g{{}, w, style};
      append_utf8(g.text, cp);
      out.push_back(std::move(g));
      used += w;
    }
  }
  return out;
}

int row_width(const Row& row) {
  int w = 0;
  for (const Glyph& g : row) w += g.width;
  return w;
}

void drop_trailing_spaces(Row& row) {
  while (!row.empty() && row.back().space()) row.pop_back();
}

// Greedy wrapping at spaces (see widgets.hpp).
std::vector<Row> wrap_row(const Row& line, int width) {
  std::vector<Row> rows;
  Row current;
  int used = 0;
  auto emit = [&] {
    drop_trailing_spaces(current);
    rows.push_back(std::move(current));
    current.clear();
    used = 0;
  };
  for (std::size_t i = 0; i < line.size();) {
    if (line[i].space()) {
      if (used + 1 <= width) {
        current.push_back(line[i]);
        ++used;
      } else {
        emit();  // the space at the break disappears
      }
      ++i;
      continue;
    }
    std::size_t end = i;
    int word = 0;
    while (end < line.size() && !line[end].space()) word += line[end++].width;
    if (used + word > width && word <= width && used > 0) emit();
    for (std::size_t k = i; k < end; ++k) {
      // A word wider than the area fills whole rows; a glyph wider than the area gets a
      // row of its own.
      if (used + line[k].width > width && used > 0) emit();
      current.push_back(line[k]);
      used += line[k].width;
    }
    i = end;
  }
  rows.push_back(std::move(current));
  return rows;
}

void draw_row(Buffer& buf, Rect area, uint16_t y, const Row& row, Align align) {
  const int w = row_width(row);
  int x = area.x;
  if (align == Align::Right && w < area.width) x += area.width - w;
  if (align == Align::Center && w < area.width) x += (area.width - w) / 2;
  for (const Glyph& g : row) {
    if (x >= area.right()) break;
    x = buf.put_text(static_cast<uint16_t>(x), y, g.text, g.style,
                     static_cast<uint16_t>(area.right() - x));
  }
}

std::vector<Row> layout_rows(const Line& line, uint16_t width, bool wrap) {
  if (!wrap) return {glyphs(line, width)};
  Row row = glyphs(line);
  return wrap_row(row, std::max<int>(width, 1));
}

}  // namespace

std::string Line::text() const {
  std::string out;
  for (const Span& s : spans) out += s.text;
  return out;
}

std::size_t Line::width() const {
  return static_cast<std::size_t>(row_width(glyphs(*this)));
}

void paragraph(Buffer& buf, Rect area, const std::vector<Line>& lines, bool wrap, uint16_t skip) {
  area = area.intersect({0, 0, buf.width(), buf.height()});
  if (area.empty()) return;
  std::size_t row_index = 0;
  uint16_t y = area.y;
  for (const Line& line : lines) {
    for (const Row& row : layout_rows(line, area.width, wrap)) {
      if (row_index++ < skip) continue;
      if (y >= area.bottom()) return;
      draw_row(buf, area, y, row, line.align);
      ++y;
    }
  }
}

std::size_t wrapped_rows(const std::vector<Line>& lines, uint16_t width) {
  std::size_t n = 0;
  for (const Line& line : lines) n += layout_rows(line, width, true).size();
  return n;
}

Rect block(Buffer& buf, Rect area, const Line& title, Border border, Style border_style) {
  area = area.intersect({0, 0, buf.width(), buf.height()});
  if (area.empty()) return {area.x, area.y, 0, 0};
  const bool dbl = border == Border::Double;
  const char* h = dbl ? "═" : "─";
  const char* v = dbl ? "║" : "│";
  const uint16_t x1 = sat_sub(area.right(), 1);
  const uint16_t y1 = sat_sub(area.bottom(), 1);
  for (uint16_t x = area.x; x < area.right(); ++x) {
    buf.put_text(x, area.y, h, border_style, 1);
    buf.put_text(x, y1, h, border_style, 1);
  }
  for (uint16_t y = area.y; y < area.bottom(); ++y) {
    buf.put_text(area.x, y, v, border_style, 1);
    buf.put_text(x1, y, v, border_style, 1);
  }
  buf.put_text(area.x, area.y, dbl ? "╔" : "┌", border_style, 1);
  buf.put_text(x1, area.y, dbl ? "╗" : "┐", border_style, 1);
  buf.put_text(area.x, y1, dbl ? "╚" : "└", border_style, 1);
  buf.put_text(x1, y1, dbl ? "╝" : "┘", border_style, 1);
  if (area.width > 2)
    paragraph(buf, {sat_add(area.x, 1), area.y, sat_sub(area.width, 2), 1}, {title}, false);
  return area.inner(1);
}

void list(Buffer& buf, Rect area, const std::vector<ListItem>& items,
          std::optional<std::size_t> selected, const std::string& marker, Style selected_style) {
  area = area.intersect({0, 0, buf.width(), buf.height()});
  if (area.empty()) return;
  // items.size() when nothing is selected.
  const std::size_t chosen = selected.value_or(items.size());
  // Scroll just far enough that the selected item ends inside the area.
  std::size_t first = 0;
  if (chosen < items.size()) {
    std::size_t rows = 0;
    for (std::size_t i = 0; i <= chosen; ++i) rows += items[i].lines.size();
    while (first < chosen && rows > area.height) rows -= items[first++].lines.size();
  }
  const auto gutter = static_cast<uint16_t>(std::min<std::size_t>(term::display_width(marker), area.width));
  const std::string blank(gutter, ' ');
  const Rect text_area{sat_add(area.x, gutter), area.y, sat_sub(area.width, gutter), area.height};
  uint16_t y = area.y;
  for (std::size_t i = first; i < items.size() && y < area.bottom(); ++i) {
    const bool is_selected = chosen == i;
    for (std::size_t k = 0; k < items[i].lines.size() && y < area.bottom(); ++k, ++y) {
      buf.put_text(area.x, y, is_selected && k == 0 ? marker : blank, Style{}, gutter);
      paragraph(buf, {text_area.x, y, text_area.width, 1}, {items[i].lines[k]}, false);
      if (is_selected) buf.set_style(area.x, y, area.width, 1, selected_style);
    }
  }
}

void gauge(Buffer& buf, Rect area, double ratio, const std::string& label, term::Color filled,
           term::Color rest) {
  area = area.intersect({0, 0, buf.width(), buf.height()});
  if (area.empty()) return;
  if (!(ratio >= 0.0)) ratio = 0.0;  // NaN too
  ratio = std::min(ratio, 1.0);
  const auto filled_width =
      static_cast<uint16_t>(std::min<long>(std::lround(ratio * area.width), area.width));
  buf.clear(area.x, area.y, area.width, area.height);
  buf.set_style(area.x, area.y, filled_width, area.height, {rest, filled, 0});
  buf.set_style(sat_add(area.x, filled_width), area.y, sat_sub(area.width, filled_width),
                area.height, {filled, rest, 0});
  Line line(label);
  line.align = Align::Center;
  paragraph(buf, {area.x, static_cast<uint16_t>(area.y + area.height / 2), area.width, 1}, {line},
            false);
}

void clear(Buffer& buf, Rect area) {
  buf.clear(area.x, area.y, area.width, area.height);
}

}  // namespace vorn::ai::tui::widgets
