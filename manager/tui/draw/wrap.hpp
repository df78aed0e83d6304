#pragma once
// The menu's word wrapper, used to size boxes and to lay out dialog texts. It counts
// display columns as the cells show them (a CJK character or an emoji takes two, a combining
// mark none), so that no wrapped line is wider than its box:
// - the limit is the width, or 8 when the width is below 9;
// - the text is cut at every line feed, and every piece (the empty ones too, and the empty
//   one after a final line feed) gives at least one line; a carriage return is an ordinary
//   character;
// - a piece is cut at every single space into words (two spaces give an empty word);
// - a word wider than the limit ends the current line, then gives lines of the longest fronts
//   that fit the limit (at least one character each) until the rest fits; a word that would
//   make the line wider than the limit starts a new line; it joins the line after one space
//   when the line has text, without one when not.
// So a space at which a line breaks disappears, spaces between words that fit stay, and
// spaces at the start of a line (empty words before any text) are not kept.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::ai::tui::draw {

std::vector<std::string> wrap_words(std::string_view text, std::size_t width);

// The end of `text` that takes at most `room` columns; when that is not all of it, "…" and
// the end that fits after it (so a long line shows where its cursor is). Only that end is
// measured, from the back: a long paste costs no more than a short line.
std::string tail_that_fits(const std::string& text, std::size_t room);

// The start of `text` that a row of `columns` columns can show: every glyph that fits, with
// its zero-width marks, and the first one that does not (the cells cut it as they cut any
// line). Only that start is measured: a megabyte-long line costs what a short one does.
std::string_view head_that_fits(std::string_view text, std::size_t columns);

}  // namespace vorn::ai::tui::draw
