#include "manager/tui/term/cell.hpp"
#include "manager/tui/term/terminal.hpp"
#include "manager/tui/term/writer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorn::ai::tui::term {
namespace {

// The symbols of one row, "" for the right half of a wide glyph.
std::vector<std::string> row(const Buffer& b, uint16_t y) {
  std::vector<std::string> out;
  for (uint16_t x = 0; x < b.width(); ++x) out.push_back(b.at(x, y).symbol);
  return out;
}

const std::string kR = "\xef\xbf\xbd";  // U+FFFD

TEST(CellBuffer, ControlCharactersNeverReachACell) {
  struct Case {
    std::string text;
    std::vector<std::string> cells;
  };
  const std::vector<Case> cases = {
      {"a\x1b[2Jb", {"a", kR, "[", "2", "J", "b"}},
      {std::string("\x07\x08\x0d\x0a\x00z", 6), {kR, kR, kR, kR, kR, "z"}},
      {"x\ty\x7f", {"x", " ", "y", kR, " ", " "}},
      // C1 controls arrive as two-byte UTF-8 (U+0080 to U+009F); CSI and OSC among them.
      {"\xc2\x9b" "31m\xc2\x9d", {kR, "3", "1", "m", kR, " "}},
      {"\xc2\x80\xc2\x85\xc2\x9f\xc2\xa0", {kR, kR, kR, "\xc2\xa0", " ", " "}},
      // Right-to-left override (U+202E), left-to-right embedding (U+202A), first-strong
      // isolate (U+2068), pop isolate (U+2069), and the zero-width right-to-left mark
      // (U+200F), which would otherwise ride along on the cell before it.
      {"\xe2\x80\xae" "a\xe2\x80\xaa\xe2\x81\xa8\xe2\x81\xa9\xe2\x80\x8f", {kR, "a", kR, kR, kR, kR}},
      // The left-to-right mark (U+200E) and the Arabic letter mark (U+061C).
      {"x\xe2\x80\x8ey\xd8\x9c", {"x", kR, "y", kR, " ", " "}},
      // Malformed UTF-8 becomes U+FFFD too.
      {"\xff\xc0" "a", {kR, kR, "a", " ", " ", " "}},
  };
  for (const Case& c : cases) {
    Buffer b(6, 1);
    b.put_text(0, 0, std::string_view(c.text.data(), c.text.size()), Style{});
    EXPECT_EQ(row(b, 0), c.cells) << c.text;
  }
}

TEST(CellBuffer, WideGlyphsMarksAndEdges) {
  struct Case {
    uint16_t x;
    std::string text;
    uint16_t max_width;
    std::vector<std::string> cells;
    uint16_t end;
  };
  const std::vector<Case> cases = {
      {0, "中a", 10, {"中", "", "a", " ", " "}, 3},
      // A wide glyph that does not fit becomes a space and ends the text.
      {3, "a中b", 10, {" ", " ", " ", "a", " "}, 5},
      {0, "ab中", 3, {"a", "b", " ", " ", " "}, 3},
      // Combining marks join the glyph before them; one with nothing before it is dropped.
      {0, "e\xcc\x81x", 10, {"e\xcc\x81", "x", " ", " ", " "}, 2},
      {0, "\xcc\x81y", 10, {"y", " ", " ", " ", " "}, 1},
      {0, "中\xcc\x81", 10, {"中\xcc\x81", "", " ", " ", " "}, 2},
      {2, "✓ ✗", 10, {" ", " ", "✓", " ", "✗"}, 5},
  };
  for (const Case& c : cases) {
    Buffer b(5, 1);
    EXPECT_EQ(b.put_text(c.x, 0, c.text, Style{}, c.max_width), c.end) << c.text;
    EXPECT_EQ(row(b, 0), c.cells) << c.text;
  }
}

TEST(CellBuffer, EndlessCombiningMarksStayBounded) {
  Buffer b(3, 1);
  std::string text = "a";
  for (int i = 0; i < 1000; ++i) text += "\xcc\x81";
  b.put_text(0, 0, text, Style{});
  EXPECT_LE(b.at(0, 0).symbol.size(), 32U);
  EXPECT_EQ(b.at(0, 0).symbol.substr(0, 3), "a\xcc\x81");
}

TEST(CellBuffer, OverwritingHalfAWideGlyphBlanksTheOtherHalf) {
  Buffer b(4, 1);
  b.put_text(0, 0, "中文", Style{});
  b.put_text(1, 0, "x", Style{});
  EXPECT_EQ(row(b, 0), (std::vector<std::string>{" ", "x", "文", ""}));
  b.put_text(2, 0, "y", Style{});
  EXPECT_EQ(row(b, 0), (std::vector<std::string>{" ", "x", "y", " "}));
}

TEST(CellBuffer, StylesAddToWhatACellHas) {
  Buffer b(3, 1);
  b.set_style(0, 0, 3, 1, {Color::Default, Color::Black, 0});
  b.put_text(0, 0, "ab", fg(Color::Cyan, kBold));
  b.set_style(0, 0, 3, 1, mods(kDim));
  EXPECT_EQ(b.at(0, 0).style, (Style{Color::Cyan, Color::Black, kBold | kDim}));
  EXPECT_EQ(b.at(2, 0).style, (Style{Color::Default, Color::Black, kDim}));
}

TEST(DifferenceWriter, WritesOnlyWhatChanged) {
  HeadlessTerminal t({10, 3});
  Surface s(t);
  s.begin_frame().put_text(1, 1, "hello", fg(Color::Red));
  const std::size_t bytes = s.end_frame();
  EXPECT_EQ(bytes, t.written().size());
  EXPECT_EQ(t.written(), "\x1b[0m\x1b[H\x1b[2J\x1b[2;2H\x1b[0;31mhello");
  t.clear_written();
  s.begin_frame().put_text(1, 1, "hello", fg(Color::Red));
  EXPECT_EQ(s.end_frame(), 0U);
  EXPECT_EQ(t.written(), "");
  s.begin_frame().put_text(1, 1, "hallo", fg(Color::Red));
  s.end_frame();
  EXPECT_EQ(t.written(), "\x1b[2;3H\x1b[0;31ma");
  t.clear_written();
  // A resize draws whole.
  t.resize({4, 2});
  s.begin_frame().put_text(0, 0, "ok", mods(kBold | kItalic));
  s.end_frame();
  EXPECT_EQ(t.written(), "\x1b[0m\x1b[H\x1b[2J\x1b[0;1;3mok");
}

}  // namespace
}  // namespace vorn::ai::tui::term
