// Draws a random sequence of frames through the difference writer and prints, per frame,
// the bytes written and the cell buffer they must produce, for a terminal model to replay.
//
//   tui_frames SEED FRAMES
// Output, per frame: "F width height HEXBYTES", then one line per cell in row order:
// "C HEXSYMBOL FG BG MODIFIERS" ("-" for the right half of a wide glyph).

#include "manager/tui/term/terminal.hpp"

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

using vorn::ai::tui::term::Buffer;
using vorn::ai::tui::term::Color;
using vorn::ai::tui::term::HeadlessTerminal;
using vorn::ai::tui::term::Size;
using vorn::ai::tui::term::Style;
using vorn::ai::tui::term::Surface;

// Texts the frames are made of: plain, wide, combining, box drawing, and hostile ones.
const std::vector<std::string> kTexts = {
    "hello",       "Vorn AI 0.5.14", "中文字",         "e\xcc\x81t\xc3\xa9",  "✓ done",
    "✗ failed",    "┌──┐",           "› selected",     "a · b … c",          "\x1b[31mred\x1b[0m",
    "tab\there",   "bell\x07",       "\xc2\x9b" "2J", "\xc2\x85next",        "del\x7f",
    "\x1b]52;c;eA==\x07", "日本語のテキスト", "x",    "  spaced  words ",    "\xe2\x96\x8f",
};
const Color kColors[] = {Color::Default, Color::Black,  Color::Red, Color::Green,
                         Color::Yellow,  Color::Cyan,   Color::Gray, Color::DarkGray};

struct Op {
  int kind;  // 0 text, 1 style, 2 clear
  uint16_t x, y, w, h;
  std::string text;
  Style style;
};

struct Gen {
  std::mt19937 rng;
  int pick(int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); }
  Style style() {
    return {kColors[pick(8)], kColors[pick(8)], static_cast<uint8_t>(pick(16))};
  }
  Op op(Size size) {
    Op o{};
    o.kind = pick(10) < 7 ? 0 : pick(2) + 1;
    o.x = static_cast<uint16_t>(pick(size.width + 2));
    o.y = static_cast<uint16_t>(pick(size.height + 1));
    o.w = static_cast<uint16_t>(pick(size.width + 3));
    o.h = static_cast<uint16_t>(pick(4));
    o.text = kTexts[static_cast<std::size_t>(pick(static_cast<int>(kTexts.size())))];
    if (pick(3) == 0) o.text += kTexts[static_cast<std::size_t>(pick(static_cast<int>(kTexts.size())))];
    o.style = style();
    return o;
  }
};

void apply(Buffer& b, const Op& o) {
  if (o.kind == 0) b.put_text(o.x, o.y, o.text, o.style, o.w);
  if (o.kind == 1) b.set_style(o.x, o.y, o.w, o.h, o.style);
  if (o.kind == 2) b.clear(o.x, o.y, o.w, o.h);
}

std::string hex(const std::string& s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : s) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out.empty() ? "-" : out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: tui_frames SEED FRAMES\n");
    return 2;
  }
  Gen gen{std::mt19937(static_cast<unsigned>(std::atoi(argv[1])))};
  const int frames = std::atoi(argv[2]);
  Size size{static_cast<uint16_t>(1 + gen.pick(30)), static_cast<uint16_t>(1 + gen.pick(10))};
  HeadlessTerminal terminal(size);
  Surface surface(terminal);
  std::vector<Op> ops;
  for (int f = 0; f < frames; ++f) {
    // Small changes between most frames, a resize or a lost screen now and then.
    const int event = gen.pick(40);
    if (event == 0) {
      size = {static_cast<uint16_t>(1 + gen.pick(30)), static_cast<uint16_t>(1 + gen.pick(10))};
      terminal.resize(size);
    } else if (event == 1) {
      surface.invalidate();
    }
    const int changes = 1 + gen.pick(3);
    for (int c = 0; c < changes; ++c) {
      if (!ops.empty() && gen.pick(3) == 0)
        ops.erase(ops.begin() + gen.pick(static_cast<int>(ops.size())));
      else if (!ops.empty() && gen.pick(2) == 0)
        ops[static_cast<std::size_t>(gen.pick(static_cast<int>(ops.size())))] = gen.op(size);
      else if (ops.size() < 24)
        ops.push_back(gen.op(size));
    }
    terminal.clear_written();
    Buffer& b = surface.begin_frame();
    for (const Op& o : ops) apply(b, o);
    surface.end_frame();
    std::printf("F %u %u %s\n", size.width, size.height, hex(terminal.written()).c_str());
    const Buffer& shown = surface.shown();
    for (uint16_t y = 0; y < shown.height(); ++y)
      for (uint16_t x = 0; x < shown.width(); ++x) {
        const auto& cell = shown.at(x, y);
        std::printf("C %s %d %d %d\n", hex(cell.symbol).c_str(), static_cast<int>(cell.style.fg),
                    static_cast<int>(cell.style.bg), cell.style.modifiers);
      }
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}
