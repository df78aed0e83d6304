#pragma once
// The difference writer: the bytes that turn a terminal showing one cell buffer into one
// showing the next. Only changed cells are written, each run of them placed with CUP and
// styled with one SGR that sets the whole style; a frame that changed nothing gives no
// bytes. A whole frame (after a resize, or when the screen's content is unknown) resets the
// style, clears the screen and writes every cell that is not blank.
//
// Cells hold no control characters (see cell.hpp), so the sequences written here are the
// only escapes in the output.

#include "manager/tui/term/cell.hpp"

#include <string>

namespace vorn::ai::tui::term {

// Appends to `out` what changes `before` into `after`; `whole` (or a size change) draws
// `after` on a cleared screen.
void write_difference(const Buffer& before, const Buffer& after, bool whole, std::string& out);

// The SGR sequence that sets exactly this style: "\x1b[0;...m".
std::string sgr(Style style);

}  // namespace vorn::ai::tui::term
