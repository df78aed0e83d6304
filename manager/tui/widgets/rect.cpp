#include "manager/tui/widgets/rect.hpp"

#include <algorithm>

namespace vorn::ai::tui::widgets {

namespace {

// The sizes of the parts along one axis of `total` cells.
std::vector<uint16_t> sizes(uint16_t total, std::span<const Constraint> constraints) {
  std::vector<uint16_t> out(constraints.size(), 0);
  uint16_t left = total;
  for (std::size_t i = 0; i < constraints.size(); ++i) {
    const Constraint c = constraints[i];
    uint16_t want = 0;
    if (c.kind == Constraint::Kind::Length) want = c.value;
    if (c.kind == Constraint::Kind::Percentage)
      want = static_cast<uint16_t>(static_cast<unsigned>(total) * std::min<uint16_t>(c.value, 100) / 100);
    if (c.kind == Constraint::Kind::Min) continue;
    out[i] = std::min(want, left);
    left = sat_sub(left, out[i]);
  }
  std::vector<std::size_t> mins;
  for (std::size_t i = 0; i < constraints.size(); ++i)
    if (constraints[i].kind == Constraint::Kind::Min) mins.push_back(i);
  if (mins.empty()) {
    if (!out.empty()) out.back() = sat_add(out.back(), left);
    return out;
  }
  for (const std::size_t i : mins) {
    out[i] = std::min(constraints[i].value, left);
    left = sat_sub(left, out[i]);
  }
  const auto share = static_cast<uint16_t>(left / mins.size());
  auto odd = static_cast<uint16_t>(left % mins.size());
  for (const std::size_t i : mins) {
    out[i] = sat_add(out[i], share);
    if (odd > 0) {
      out[i] = sat_add(out[i], 1);
      --odd;
    }
  }
  return out;
}

}  // namespace

Rect Rect::intersect(Rect other) const {
  const uint16_t x0 = std::max(x, other.x);
  const uint16_t y0 = std::max(y, other.y);
  const uint16_t x1 = std::min(right(), other.right());
  const uint16_t y1 = std::min(bottom(), other.bottom());
  return {x0, y0, sat_sub(x1, x0), sat_sub(y1, y0)};
}

std::vector<Rect> split_rows(Rect area, std::span<const Constraint> constraints) {
  std::vector<Rect> out;
  uint16_t y = area.y;
  for (const uint16_t h : sizes(area.height, constraints)) {
    out.push_back({area.x, y, area.width, h});
    y = sat_add(y, h);
  }
  return out;
}

std::vector<Rect> split_columns(Rect area, std::span<const Constraint> constraints) {
  std::vector<Rect> out;
  uint16_t x = area.x;
  for (const uint16_t w : sizes(area.width, constraints)) {
    out.push_back({x, area.y, w, area.height});
    x = sat_add(x, w);
  }
  return out;
}

}  // namespace vorn::ai::tui::widgets
