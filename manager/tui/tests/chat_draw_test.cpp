// The chat screen's drawing: the transcript's lines with their styles, written from the
// drawing rules, and the boxes with the view scrolled back from the newest line.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "manager/tui/draw/chat_draw.hpp"
#include "manager/tui/tests/buffer_rows.hpp"

namespace vorn::ai::tui::draw {
namespace {

using namespace std::chrono_literals;
using chat::Entry;
using term::Color;

struct Row {
  std::string text;
  term::Style style;
  bool operator==(const Row&) const = default;
};

std::vector<Row> rows_of(const std::vector<widgets::Line>& lines) {
  std::vector<Row> out;
  for (const auto& l : lines) {
    term::Style s = l.style;
    for (const auto& span : l.spans) s = s.patched(span.style);
    out.push_back({l.text(), s});
  }
  return out;
}

Entry user(std::string text) {
  Entry e;
  e.from_user = true;
  e.content = std::move(text);
  return e;
}

const term::Style kPlain{};
const term::Style kDim = term::mods(term::kDim);
const term::Style kYou = term::fg(Color::Cyan, term::kBold);
const term::Style kModel = term::fg(Color::Green, term::kBold);

TEST(ChatDraw, ThinkingThenCollapsedReasoningAndStatistics) {
  chat::ChatScreen s;
  s.transcript.push_back(user("hi"));
  Entry m;
  m.reasoning = "a\nb\nc\nd\ne\n  ";
  m.live = chat::Live{12, std::nullopt};
  s.transcript.push_back(m);
  EXPECT_EQ(rows_of(chat_lines(s, 40)),
            (std::vector<Row>{{"", kPlain},
                              {"You", kYou},
                              {"  hi", kPlain},
                              {"", kPlain},
                              {"Model", kModel},
                              {"  thinking… 12 tokens", term::mods(term::kDim | term::kItalic)},
                              {"  c", kDim},
                              {"  d", kDim},
                              {"  e", kDim},
                              {"  ", kPlain}}));  // the (still empty) answer's one line
  // Content arrives: the reasoning collapses to its length in characters (12).
  s.transcript.back().content = "\n\nHello";
  s.transcript.back().live = chat::Live{5, 2.25};
  EXPECT_EQ(rows_of(chat_lines(s, 40)).back(), (Row{"  … 5 tokens · 2.2 tok/s", kDim}));
  EXPECT_EQ(rows_of(chat_lines(s, 40))[5], (Row{"  (thought: 12 characters)", kDim}));
  EXPECT_EQ(rows_of(chat_lines(s, 40))[6], (Row{"  Hello", kPlain}));
  s.transcript.back().summary = chat::Summary{chat::Usage{10, 4, 5}, 2500ms, 500ms};
  EXPECT_EQ(rows_of(chat_lines(s, 80)).back(),
            (Row{"  2.50 s · first token 0.50 s · 10 in (4 cached) · 5 out · 2.0 tok/s", kDim}));
}

TEST(ChatDraw, StatisticsWithoutARate) {
  struct Case {
    chat::Summary summary;
    const char* line;
  };
  const std::vector<Case> cases = {
      {{chat::Usage{3, 0, 1}, 1s, 200ms}, "  1.00 s · first token 0.20 s · 3 in · 1 out"},
      {{chat::Usage{3, 0, 9}, 1s, 1s}, "  1.00 s · first token 1.00 s · 3 in · 9 out"},
      {{chat::Usage{3, 0, 9}, 1s, std::nullopt}, "  1.00 s · 3 in · 9 out"},
      {{std::nullopt, 1234ms, 5ms}, "  1.23 s · first token 0.01 s"},
  };
  for (const auto& c : cases) {
    chat::ChatScreen s;
    Entry m;
    m.content = "x";
    m.summary = c.summary;
    s.transcript.push_back(m);
    EXPECT_EQ(rows_of(chat_lines(s, 80)).back().text, c.line);
  }
}

// The thought's length counts characters (not bytes) of the reasoning as it is at each frame:
// one longer than both kept ends, then grown at its end, then changed within at the same size.
TEST(ChatDraw, TheThoughtCountsTheReasoningAsItIsNow) {
  chat::ChatScreen s;
  Entry m;
  m.content = "x";
  m.reasoning = std::string(5000, 'a') + "思考" + std::string(5000, 'b');
  s.transcript.push_back(m);
  const auto thought = [&] { return rows_of(chat_lines(s, 80))[2].text; };
  EXPECT_EQ(thought(), "  (thought: 10002 characters)");
  s.transcript.back().reasoning += "é";
  EXPECT_EQ(thought(), "  (thought: 10003 characters)");
  s.transcript.back().reasoning.replace(0, 6, "思考");  // two 3-byte characters for six bytes
  EXPECT_EQ(thought(), "  (thought: 9999 characters)");
}

TEST(ChatDraw, StoppedAndFailedAnswers) {
  chat::ChatScreen s;
  Entry stopped;
  stopped.content = "part";
  stopped.reasoning = "r";
  stopped.stopped = true;
  stopped.summary = chat::Summary{};
  s.transcript.push_back(stopped);
  EXPECT_EQ(rows_of(chat_lines(s, 40)),
            (std::vector<Row>{{"", kPlain},
                              {"Model", kModel},
                              {"  (thought: 1 characters)", kDim},
                              {"  part", kPlain},
                              {"  ■ Stopped (Esc). Write \"continue\" to go on.", term::fg(Color::Yellow)}}));
  Entry failed;
  failed.content = "the answer stopped";
  failed.failed = true;
  failed.live = chat::Live{3, std::nullopt};
  s.transcript = {failed};
  EXPECT_EQ(rows_of(chat_lines(s, 40)),
            (std::vector<Row>{{"", kPlain},
                              {"Model", kModel},
                              {"  the answer stopped", term::fg(Color::Red)},
                              {"  … 3 tokens", kDim}}));
}

TEST(ChatDraw, NarrowBoxesWrapAtEight) {
  chat::ChatScreen s;
  s.transcript.push_back(user("abcdefghijk lm"));
  const auto rows = rows_of(chat_lines(s, 0));
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[2].text, "  abcdefgh");
  EXPECT_EQ(rows[3].text, "  ijk lm");
}

// A model answering in Chinese, Japanese or Korean, with emoji and combining marks: every
// drawn row fits its box, and the rows joined back hold the whole answer.
TEST(ChatDraw, WideCharactersFitTheBoxAndNothingIsLost) {
  const std::string answers[] = {
      "这是一个很长的中文回答，用来检查每一行都在框内显示，没有任何字符丢失。再加一些文字让它换行好几次。",
      "日本語の答えです。カタカナとひらがなと漢字が混ざっています。",
      "한국어 답변입니다 여러 줄로 나뉘어야 합니다",
      "emoji 😀😀😀😀😀😀😀😀😀😀😀😀 and cafe\u0301 cafe\u0301 cafe\u0301",
  };
  for (const std::string& answer : answers) {
    for (const uint16_t w : {20, 23, 31}) {
      chat::ChatScreen s;
      s.title = "M";
      Entry m;
      m.content = answer;
      s.transcript.push_back(m);
      term::Buffer b(w, 30);
      draw_chat(b, {0, 0, w, 30}, s);
      std::string joined;
      const auto rows = test::buffer_rows(b);
      for (uint16_t y = 0; y < b.height(); ++y) {
        // The right border stays in its column on every row of the transcript's box.
        const std::string& right = b.at(static_cast<uint16_t>(w - 1), y).symbol;
        if (y < 27) {
          EXPECT_TRUE(right == "│" || right == "┐" || right == "┘") << answer << " w " << w << " row " << y;
        }
        const std::string& row = rows[y];
        const auto at = row.find("│  ");
        if (y == 0 || at != 0 || row.find("Model") != std::string::npos) continue;
        std::string text = row.substr(std::string("│  ").size());
        text = text.substr(0, text.rfind("│"));
        while (!text.empty() && text.back() == ' ') text.pop_back();
        joined += text;
      }
      std::string wanted = answer;
      std::erase(wanted, ' ');
      std::erase(joined, ' ');
      EXPECT_EQ(joined, wanted) << "width " << w;
    }
  }
}

// Scrolled back past the oldest line, the way down starts with the first key: the scroll
// stops where the whole transcript is in view.
TEST(ChatDraw, ScrollingBackStopsAtTheOldestLine) {
  chat::ChatScreen s;
  s.title = "M";
  for (int i = 0; i < 6; ++i) s.transcript.push_back(user("line " + std::to_string(i)));
  const auto frame = [&] {
    term::Buffer b(30, 9);
    draw_chat(b, {0, 0, 30, 9}, s);
    return test::buffer_rows(b);
  };
  const auto newest = frame();
  for (int i = 0; i < 50; ++i) {
    (void)chat::on_key(s, {term::KeyCode::Up, 0, 0});
    (void)frame();
  }
  (void)chat::on_key(s, {term::KeyCode::PageUp, 0, 0});
  const auto oldest = frame();
  EXPECT_EQ(oldest[2], "│You                         │");
  EXPECT_EQ(oldest[3], "│  line 0                    │");
  // One key down moves the view at once.
  (void)chat::on_key(s, {term::KeyCode::Down, 0, 0});
  EXPECT_NE(frame(), oldest);
  (void)chat::on_key(s, {term::KeyCode::PageDown, 0, 0});
  (void)chat::on_key(s, {term::KeyCode::PageDown, 0, 0});
  EXPECT_EQ(frame(), newest);
}

// A message longer than its box shows its end, where the cursor is.
TEST(ChatDraw, ALongInputLineShowsItsEnd) {
  const struct {
    std::string input;
    std::string row;
  } cases[] = {
      {"short", "│› short▏                    │"},
      {std::string(26, 'a') + "XY", "│› …aaaaaaaaaaaaaaaaaaaaaaXY▏│"},
      {std::string(3000, 'b') + "中文", "│› …bbbbbbbbbbbbbbbbbbbb中文▏│"},
  };
  for (const auto& c : cases) {
    chat::ChatScreen s;
    s.title = "M";
    s.input = c.input;
    term::Buffer b(30, 9);
    draw_chat(b, {0, 0, 30, 9}, s);
    EXPECT_EQ(test::buffer_rows(b)[7], c.row) << c.input.size();
  }
}

TEST(ChatDraw, TheViewEndsAtTheNewestLineAndScrollsBack) {
  chat::ChatScreen s;
  s.title = "M";
  s.thinking = false;
  s.input = "ab";
  s.transcript.push_back(user("hi"));
  Entry m;
  m.content = "Hello";
  m.summary = chat::Summary{chat::Usage{3, 0, 1}, 1s, std::nullopt};
  s.transcript.push_back(m);
  term::Buffer b(30, 9);
  draw_chat(b, {0, 0, 30, 9}, s);
  EXPECT_EQ(test::buffer_rows(b), (std::vector<std::string>{
                              "┌ M · thinking off ──────────┐",
                              "│                            │",
                              "│Model                       │",
                              "│  Hello                     │",
                              "│  1.00 s · 3 in · 1 out     │",
                              "└────────────────────────────┘",
                              "┌ Message ───────────────────┐",
                              "│› ab▏                       │",
                              "└────────────────────────────┘"}));
  // Far too far back: clamped, so the oldest lines stay in view.
  s.scroll = 1000;
  s.streaming = true;
  term::Buffer c(30, 9);
  draw_chat(c, {0, 0, 30, 9}, s);
  const auto rows = test::buffer_rows(c);
  EXPECT_EQ(rows[0], "┌ M · thinking off · answerin┐");  // the title is cut at the border
  EXPECT_EQ(rows[1], "│                            │");
  EXPECT_EQ(rows[2], "│You                         │");
  EXPECT_EQ(rows[3], "│  hi                        │");
  EXPECT_EQ(rows[4], "│                            │");
}


// The view of a long chat is laid out from its newest entries only; every scroll offset
// shows the same rows as the whole transcript's lines cut by the viewport rule (a window of
// v rows ending `offset` lines before the last, the offset held to t - v).
TEST(ChatDraw, ALongChatShowsTheSameWindowAsTheWholeTranscript) {
  chat::ChatScreen s;
  s.title = "M";
  for (int i = 0; i < 40; ++i) {
    s.transcript.push_back(user("question " + std::to_string(i) + " with words to wrap over lines"));
    Entry m;
    m.content = std::string(static_cast<std::size_t>(i % 7) * 9, 'w') + " answer " + std::to_string(i);
    s.transcript.push_back(m);
  }
  const uint16_t width = 24;
  const uint16_t height = 12;
  const std::size_t v = height - 3 - 2;  // the transcript box's rows inside its border
  const auto all = rows_of(chat_lines(s, width - 6));
  const std::size_t t = all.size();
  for (std::size_t scroll : {std::size_t{0}, std::size_t{1}, std::size_t{5}, t / 2, t - v - 1, t - v, t - v + 1, t,
                             t + 100, SIZE_MAX}) {
    s.scroll = scroll;
    term::Buffer b(width, height);
    draw_chat(b, {0, 0, width, height}, s);
    const auto shown = test::buffer_rows(b);
    const std::size_t offset = std::min(scroll, t - v);
    for (std::size_t row = 0; row < v; ++row) {
      std::string text = all[t - offset - v + row].text;  // ASCII: one cell per byte
      text.resize(width - 2u, ' ');
      const std::string want = "│" + text + "│";
      EXPECT_EQ(shown[row + 1], want) << "scroll " << scroll << " row " << row;
    }
  }
}

// An answer of very many short lines is laid out from its end only, and still shows, at every
// offset, the window of the lines that the drawing rules give for the whole transcript.
TEST(ChatDraw, AnAnswerOfManyLinesShowsTheWindowOfItsWholeLines) {
  chat::ChatScreen s;
  s.title = "M";
  s.streaming = true;
  s.transcript.push_back(user("q"));
  Entry m;
  const std::size_t n = 20000;
  std::vector<std::string> all = {"", "You", "  q", "", "Model"};
  for (std::size_t i = 0; i < n; ++i) {
    m.content += (i ? "\n" : "") + ("l" + std::to_string(i));
    all.push_back("  l" + std::to_string(i));
  }
  s.transcript.push_back(m);
  const uint16_t width = 24;
  const uint16_t height = 12;
  const std::size_t v = height - 3 - 2;
  // The offsets go back and forth, and the answer grows by a line on the way (as while it
  // streams): each frame shows the window of the answer as it is then.
  const auto check = [&](std::size_t scroll) {
    s.scroll = scroll;
    term::Buffer b(width, height);
    draw_chat(b, {0, 0, width, height}, s);
    const auto shown = test::buffer_rows(b);
    const std::size_t t = all.size();
    const std::size_t offset = std::min(scroll, t - v);
    for (std::size_t row = 0; row < v; ++row) {
      std::string text = all[t - offset - v + row];
      text.resize(width - 2u, ' ');
      EXPECT_EQ(shown[row + 1], "│" + text + "│") << "scroll " << scroll << " row " << row;
    }
  };
  const std::size_t t = all.size();
  for (std::size_t scroll : {std::size_t{0}, std::size_t{1}, std::size_t{7}, n / 2, std::size_t{3}, t - v - 1,
                             t - v, t + 5, std::size_t{0}})
    check(scroll);
  s.transcript.back().content += "\nlast";
  all.push_back("  last");
  for (std::size_t scroll : {std::size_t{0}, std::size_t{2}, n / 3, std::size_t{1}}) check(scroll);
}

}  // namespace
}  // namespace vorn::ai::tui::draw
