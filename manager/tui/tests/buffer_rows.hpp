#pragma once
// The rows of a cell buffer as text, for tests that compare what a drawing shows.

#include <string>
#include <vector>

#include "manager/tui/term/cell.hpp"

namespace vorn::ai::tui::test {

// One text per row: each cell's glyph in turn (the right half of a wide glyph adds nothing).
inline std::vector<std::string> buffer_rows(const term::Buffer& b) {
  std::vector<std::string> out;
  for (uint16_t y = 0; y < b.height(); ++y) {
    std::string row;
    for (uint16_t x = 0; x < b.width(); ++x) row += b.at(x, y).symbol;
    out.push_back(row);
  }
  return out;
}

}  // namespace vorn::ai::tui::test
