#pragma once
// The widgets the menu draws with, each a function that draws into a cell buffer inside an
// area and nothing outside it. Text goes through the cell buffer, so it is measured in
// display cells and cleaned of control characters there (term/cell.hpp).
//
// - Paragraph: styled lines, cut at the right edge or wrapped at spaces by display width.
//   Wrapping keeps a line's leading spaces; a space at which a row breaks disappears; a word
//   wider than the area is cut into pieces that fill whole rows.
// - Block: a box with single or double borders and a title at the top left.
// - List: items of one or more lines, a two-column gutter, the selected item marked and
//   scrolled into view.
// - Gauge: a bar filled to a ratio with a centred label.
// - Clear: blanks an area.

#include "manager/tui/term/cell.hpp"
#include "manager/tui/widgets/rect.hpp"

#include <optional>
#include <string>
#include <vector>

namespace vorn::ai::tui::widgets {

using term::Buffer;
using term::Style;

struct Span {
  std::string text;
  Style style;
};

enum class Align : uint8_t { Left, Right, Center };

struct Line {
  std::vector<Span> spans;
  Style style;  // adds to every span's own style
  Align align = Align::Left;

  Line() = default;
  Line(std::string text, Style s = {}) : spans{{std::move(text), {}}}, style(s) {}  // NOLINT
  Line(std::vector<Span> pieces, Style s = {}) : spans(std::move(pieces)), style(s) {}  // NOLINT
  // The spans' texts joined.
  std::string text() const;
  std::size_t width() const;  // display width
};

// Draws the lines into the area from its top, one row each (cut) or wrapped; rows beyond
// the area are not drawn. `skip` rows of the result are left out at the top.
void paragraph(Buffer& buf, Rect area, const std::vector<Line>& lines, bool wrap,
               uint16_t skip = 0);
// The number of rows `paragraph` fills with these lines wrapped to `width` cells.
std::size_t wrapped_rows(const std::vector<Line>& lines, uint16_t width);

enum class Border : uint8_t { Single, Double };

// A box around the area: borders in `border_style`, the title (already padded as it should
// show) on the top border from the second column, cut to fit. Returns the inner area.
Rect block(Buffer& buf, Rect area, const Line& title, Border border, Style border_style);

struct ListItem {
  std::vector<Line> lines;
};

// Items from the top; the selected one (when inside the list) shows `marker` in its gutter
// and gets `selected_style` on its whole rows, and the items scroll just far enough for it
// to be seen. Every row keeps a gutter as wide as the marker.
void list(Buffer& buf, Rect area, const std::vector<ListItem>& items,
          std::optional<std::size_t> selected, const std::string& marker, Style selected_style);

// A bar over the whole area: the first round(ratio × width) columns in `filled` colour, the
// rest in `rest` colour, the label centred on the middle row.
void gauge(Buffer& buf, Rect area, double ratio, const std::string& label, term::Color filled,
           term::Color rest);

void clear(Buffer& buf, Rect area);

}  // namespace vorn::ai::tui::widgets
