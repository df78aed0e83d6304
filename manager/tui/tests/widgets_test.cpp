#include "manager/tui/widgets/widgets.hpp"
#include "manager/tui/tests/buffer_rows.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorn::ai::tui::widgets {
namespace {

using term::Color;
using term::kBold;
using term::kDim;

std::vector<uint16_t> heights(const std::vector<Rect>& parts) {
  std::vector<uint16_t> out;
  for (const Rect& r : parts) out.push_back(r.height);
  return out;
}
std::vector<uint16_t> widths(const std::vector<Rect>& parts) {
  std::vector<uint16_t> out;
  for (const Rect& r : parts) out.push_back(r.width);
  return out;
}

TEST(Rect, ArithmeticSaturates) {
  EXPECT_EQ((Rect{0, 0, 1, 1}.inner()), (Rect{1, 1, 0, 0}));
  EXPECT_EQ((Rect{65535, 65535, 5, 5}.inner()), (Rect{65535, 65535, 3, 3}));
  EXPECT_EQ((Rect{65530, 0, 100, 1}.right()), 65535);
  EXPECT_EQ((Rect{2, 2, 4, 4}.intersect({4, 0, 10, 3})), (Rect{4, 2, 2, 1}));
  EXPECT_EQ((Rect{0, 0, 2, 2}.intersect({5, 5, 1, 1})).width, 0);
}

TEST(Split, ServesFixedPartsInOrderAndMinimumsLast) {
  const Constraint frame[] = {length(1), min(0), length(1), length(1)};
  struct Case {
    uint16_t size;
    std::vector<uint16_t> parts;
  };
  for (const Case& c : std::vector<Case>{{24, {1, 21, 1, 1}},
                                         {3, {1, 0, 1, 1}},
                                         {2, {1, 0, 1, 0}},
                                         {1, {1, 0, 0, 0}},
                                         {0, {0, 0, 0, 0}}}) {
    const auto parts = split_rows({0, 0, 10, c.size}, frame);
    EXPECT_EQ(heights(parts), c.parts) << c.size;
    uint16_t y = 0;
    for (const Rect& r : parts) {
      EXPECT_EQ(r.y, y);
      y = static_cast<uint16_t>(y + r.height);
    }
  }
  const Constraint halves[] = {percentage(40), percentage(60)};
  EXPECT_EQ(widths(split_columns({0, 0, 81, 1}, halves)), (std::vector<uint16_t>{32, 49}));
  EXPECT_EQ(widths(split_columns({0, 0, 5, 1}, halves)), (std::vector<uint16_t>{2, 3}));
  const Constraint mixed[] = {length(3), min(2), min(0)};
  EXPECT_EQ(widths(split_columns({0, 0, 10, 1}, mixed)), (std::vector<uint16_t>{3, 5, 2}));
  EXPECT_EQ(widths(split_columns({0, 0, 4, 1}, mixed)), (std::vector<uint16_t>{3, 1, 0}));
  EXPECT_EQ(split_columns({7, 1, 81, 1}, halves)[1].x, 39);
}

TEST(Paragraph, CutsOrWrapsAtSpacesByDisplayWidth) {
  struct Case {
    std::string text;
    uint16_t width;
    bool wrap;
    std::vector<std::string> rows;
  };
  const std::vector<Case> cases = {
      {"hello world foo", 7, true, {"hello  ", "world  ", "foo    "}},
      {"  ab cd", 4, true, {"  ab", "cd  "}},
      {"abcdefghij", 4, true, {"abcd", "efgh", "ij  "}},
      {"中文字", 5, true, {"中文 ", "字   "}},
      {"ab 中文", 3, true, {"ab ", "中 ", "文 "}},
      {"hello world", 7, false, {"hello w", "       "}},
      {"a\x1b[2Jb", 7, false, {"a\xef\xbf\xbd[2Jb ", "       "}},
  };
  for (const Case& c : cases) {
    Buffer b(c.width, static_cast<uint16_t>(c.rows.size()));
    paragraph(b, {0, 0, c.width, b.height()}, {Line(c.text)}, c.wrap);
    EXPECT_EQ(test::buffer_rows(b), c.rows) << c.text;
    if (c.wrap) {
      EXPECT_EQ(wrapped_rows({Line(c.text)}, c.width), c.rows.size()) << c.text;
    }
  }
}

TEST(Paragraph, AlignsAndStylesSpans) {
  Buffer b(6, 2);
  Line right("ab");
  right.align = Align::Right;
  Line styled(std::vector<Span>{{"x", term::fg(Color::Green, kBold)}, {"y", {}}}, term::mods(kDim));
  paragraph(b, {0, 0, 6, 2}, {right, styled}, false);
  EXPECT_EQ(test::buffer_rows(b), (std::vector<std::string>{"    ab", "xy    "}));
  EXPECT_EQ(b.at(0, 1).style, (Style{Color::Green, Color::Default, kBold | kDim}));
  EXPECT_EQ(b.at(1, 1).style, term::mods(kDim));
  EXPECT_EQ(b.at(2, 1).style, Style{});
}

TEST(Block, DrawsBordersAndTitle) {
  Buffer b(7, 3);
  const Rect inner = block(b, {0, 0, 7, 3}, Line(" T ", term::mods(kBold)), Border::Single,
                           term::mods(kDim));
  EXPECT_EQ(inner, (Rect{1, 1, 5, 1}));
  EXPECT_EQ(test::buffer_rows(b), (std::vector<std::string>{"┌ T ──┐", "│     │", "└─────┘"}));
  EXPECT_EQ(b.at(2, 0).style, term::mods(kBold | kDim));
  Buffer d(4, 2);
  block(d, {0, 0, 4, 2}, Line(" Long title "), Border::Double, term::fg(Color::Cyan));
  EXPECT_EQ(test::buffer_rows(d), (std::vector<std::string>{"╔ L╗", "╚══╝"}));
}

TEST(List, ScrollsJustFarEnoughToShowTheSelection) {
  const std::vector<ListItem> items = {{{Line("a")}}, {{Line("b1"), Line("b2")}}, {{Line("c")}}};
  const Style bar{Color::Default, Color::DarkGray, kBold};
  struct Case {
    uint16_t height;
    std::optional<std::size_t> selected;
    std::vector<std::string> rows;
  };
  const std::vector<Case> cases = {
      {3, 0, {"› a   ", "  b1  ", "  b2  "}},
      {3, 2, {"  b1  ", "  b2  ", "› c   "}},
      {2, 1, {"› b1  ", "  b2  "}},
      {1, 1, {"› b1  "}},
      {4, std::nullopt, {"  a   ", "  b1  ", "  b2  ", "  c   "}},
      {2, 9, {"  a   ", "  b1  "}},
  };
  for (const Case& c : cases) {
    Buffer b(6, c.height);
    list(b, {0, 0, 6, c.height}, items, c.selected, "› ", bar);
    EXPECT_EQ(test::buffer_rows(b), c.rows) << c.height;
  }
  Buffer b(6, 4);
  list(b, {0, 0, 6, 4}, items, 1, "› ", bar);
  for (uint16_t x = 0; x < 6; ++x) {
    EXPECT_EQ(b.at(x, 1).style, bar);
    EXPECT_EQ(b.at(x, 2).style, bar);
    EXPECT_EQ(b.at(x, 0).style, Style{});
  }
}

TEST(Gauge, FillsToTheRatioWithACentredLabel) {
  Buffer b(10, 2);
  gauge(b, {0, 0, 10, 2}, 0.42, "42%", Color::Cyan, Color::DarkGray);
  EXPECT_EQ(test::buffer_rows(b), (std::vector<std::string>{"          ", "   42%    "}));
  EXPECT_EQ(b.at(3, 1).style.bg, Color::Cyan);
  EXPECT_EQ(b.at(4, 1).style.bg, Color::DarkGray);
  EXPECT_EQ(b.at(4, 1).style.fg, Color::Cyan);
  for (const double ratio : {-1.0, 2.0, 0.0 / 0.0}) {
    Buffer c(4, 1);
    gauge(c, {0, 0, 4, 1}, ratio, "", Color::Cyan, Color::DarkGray);
    EXPECT_EQ(c.at(3, 0).style.bg, ratio > 1 ? Color::Cyan : Color::DarkGray) << ratio;
  }
}

TEST(Widgets, TinyAndEmptyAreasDrawNothingOutside) {
  for (const auto& [w, h] : std::vector<std::pair<uint16_t, uint16_t>>{{0, 0}, {1, 1}, {4, 3}}) {
    // Areas larger than their buffer are held to it.
    Buffer b(w, h);
    const Rect all{0, 0, 200, 200};
    paragraph(b, all, {Line("some text here"), Line("中")}, true);
    block(b, all, Line(" title "), Border::Double, {});
    list(b, all, {{{Line("x")}}, {{Line("y")}}}, 1, "› ", {});
    gauge(b, all, 0.5, "50%", Color::Cyan, Color::DarkGray);
    clear(b, {1, 1, 5, 5});
    // A tiny area inside a larger buffer: every cell around it stays blank.
    Buffer around(12, 10);
    const Rect area{3, 2, w, h};
    paragraph(around, area, {Line("some text here"), Line("中中中")}, true);
    block(around, area, Line(" title "), Border::Double, {});
    list(around, area, {{{Line("x")}}, {{Line("y")}}}, 1, "› ", {});
    gauge(around, area, 0.5, "50%", Color::Cyan, Color::DarkGray);
    for (uint16_t y = 0; y < around.height(); ++y) {
      for (uint16_t x = 0; x < around.width(); ++x) {
        const bool inside = x >= area.x && x < area.x + w && y >= area.y && y < area.y + h;
        if (!inside) {
          EXPECT_EQ(around.at(x, y), term::Cell{}) << w << "x" << h << " at " << x << "," << y;
        }
      }
    }
  }
}

}  // namespace
}  // namespace vorn::ai::tui::widgets
