#pragma once
// Areas of the terminal in cells, and splitting them into rows or columns.
//
// Coordinates and sizes are unsigned 16-bit; every sum and difference saturates (at 0 below,
// at 65535 above), so no arithmetic on an area can wrap, however small the terminal.
//
// Splitting: the constraints are served from first to last. A fixed length gets what it
// asks for, or what is left when the area runs out; a percentage gets that share of the whole
// area (rounded down), also capped by what is left. Minimums are served last: they share what
// the others left, each getting its minimum first when there is room (in order) and the rest
// split evenly, any odd cells going to the first. When no minimum is listed, cells that the
// rounding of percentages left over go to the last part, so a split always covers its area
// when the area is large enough. Parts lie next to each other in the order listed.

#include <cstdint>
#include <span>
#include <vector>

namespace vorn::ai::tui::widgets {

inline uint16_t sat_add(uint16_t a, uint16_t b) {
  const unsigned s = static_cast<unsigned>(a) + b;
  return static_cast<uint16_t>(s > UINT16_MAX ? UINT16_MAX : s);
}
inline uint16_t sat_sub(uint16_t a, uint16_t b) {
  return a > b ? static_cast<uint16_t>(a - b) : 0;
}

struct Rect {
  uint16_t x = 0;
  uint16_t y = 0;
  uint16_t width = 0;
  uint16_t height = 0;

  uint16_t left() const { return x; }
  uint16_t top() const { return y; }
  uint16_t right() const { return sat_add(x, width); }
  uint16_t bottom() const { return sat_add(y, height); }
  bool empty() const { return width == 0 || height == 0; }
  // The area less `margin` cells on every side.
  Rect inner(uint16_t margin = 1) const {
    const auto twice = static_cast<uint16_t>(margin > UINT16_MAX / 2 ? UINT16_MAX : margin * 2);
    return {sat_add(x, margin), sat_add(y, margin), sat_sub(width, twice), sat_sub(height, twice)};
  }
  // The part of this area inside `other`.
  Rect intersect(Rect other) const;
  bool operator==(const Rect&) const = default;
};

struct Constraint {
  enum class Kind : uint8_t { Length, Min, Percentage };
  Kind kind;
  uint16_t value;
};
inline Constraint length(uint16_t n) {
  return {Constraint::Kind::Length, n};
}
inline Constraint min(uint16_t n) {
  return {Constraint::Kind::Min, n};
}
inline Constraint percentage(uint16_t p) {
  return {Constraint::Kind::Percentage, p};
}

std::vector<Rect> split_rows(Rect area, std::span<const Constraint> constraints);
std::vector<Rect> split_columns(Rect area, std::span<const Constraint> constraints);

}  // namespace vorn::ai::tui::widgets
