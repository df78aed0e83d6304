#include "manager/tui/term/keys.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorn::ai::tui::term {
namespace {

KeyEvent ch(char32_t c, uint8_t m = 0) {
  return {KeyCode::Char, c, m};
}
KeyEvent key(KeyCode code, uint8_t m = 0) {
  return {code, 0, m};
}
KeyEvent fkey(char32_t n, uint8_t m = 0) {
  return {KeyCode::F, n, m};
}

// Feeds the reads one by one, taking every key after each, then flushes.
std::vector<KeyEvent> decode(const std::vector<std::string>& reads, bool flush = true) {
  KeyDecoder d;
  std::vector<KeyEvent> out;
  for (const std::string& r : reads) {
    d.feed(r);
    while (auto k = d.next()) out.push_back(*k);
  }
  if (flush) {
    d.flush();
    while (auto k = d.next()) out.push_back(*k);
  }
  return out;
}

struct Case {
  const char* name;
  std::vector<std::string> reads;
  std::vector<KeyEvent> keys;
};

TEST(KeyDecoder, DecodesTheBytesOfTerminalKeys) {
  const std::vector<Case> cases = {
      {"letters", {"aZ5 "}, {ch('a'), ch('Z'), ch('5'), ch(' ')}},
      {"enter is CR, and LF too", {"\r\n"}, {key(KeyCode::Enter), key(KeyCode::Enter)}},
      {"tab", {"\t"}, {key(KeyCode::Tab)}},
      {"backspace as DEL and BS", {"\x7f\x08"}, {key(KeyCode::Backspace), key(KeyCode::Backspace)}},
      {"ctrl letters", {"\x03\x14\x0e"}, {ch('c', kControl), ch('t', kControl), ch('n', kControl)}},
      {"ctrl space and ctrl 4-7", {std::string("\0\x1c\x1f", 3)},
       {ch(' ', kControl), ch('4', kControl), ch('7', kControl)}},
      {"csi arrows", {"\x1b[A\x1b[B\x1b[C\x1b[D"},
       {key(KeyCode::Up), key(KeyCode::Down), key(KeyCode::Right), key(KeyCode::Left)}},
      {"ss3 arrows and home end", {"\x1bOA\x1bOD\x1bOH\x1bOF"},
       {key(KeyCode::Up), key(KeyCode::Left), key(KeyCode::Home), key(KeyCode::End)}},
      {"csi home end letters", {"\x1b[H\x1b[F"}, {key(KeyCode::Home), key(KeyCode::End)}},
      {"tilde keys", {"\x1b[1~\x1b[2~\x1b[3~\x1b[4~\x1b[5~\x1b[6~\x1b[7~\x1b[8~"},
       {key(KeyCode::Home), key(KeyCode::Insert), key(KeyCode::Delete), key(KeyCode::End),
        key(KeyCode::PageUp), key(KeyCode::PageDown), key(KeyCode::Home), key(KeyCode::End)}},
      {"function keys", {"\x1bOP\x1bOS\x1b[15~\x1b[17~\x1b[21~\x1b[24~"},
       {fkey(1), fkey(4), fkey(5), fkey(6), fkey(10), fkey(12)}},
      {"xterm modifiers", {"\x1b[1;5A\x1b[1;2B\x1b[1;3C\x1b[3;5~\x1b[1;8D\x1b[1;6P"},
       {key(KeyCode::Up, kControl), key(KeyCode::Down, kShift), key(KeyCode::Right, kAlt),
        key(KeyCode::Delete, kControl), key(KeyCode::Left, kShift | kAlt | kControl),
        fkey(1, kShift | kControl)}},
      {"back tab", {"\x1b[Z"}, {key(KeyCode::BackTab, kShift)}},
      {"alt and a letter", {"\x1bx"}, {ch('x', kAlt)}},
      {"alt and a utf-8 letter", {"\x1b\xc3\xa9"}, {ch(0xE9, kAlt)}},
      {"lone esc after the wait", {"\x1b"}, {key(KeyCode::Esc)}},
      {"esc esc", {"\x1b\x1b[A"}, {key(KeyCode::Esc), key(KeyCode::Up)}},
      {"utf-8", {"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80"}, {ch(0xE9), ch(0x4E2D), ch(0x1F600)}},
      {"utf-8 split across reads", {"\xe4", "\xb8", "\xad!"}, {ch(0x4E2D), ch('!')}},
      {"csi split across reads", {"\x1b", "[", "1;5", "A"}, {key(KeyCode::Up, kControl)}},
      {"invalid utf-8 byte", {"\xff" "a"}, {ch(0xFFFD), ch('a')}},
      {"cut utf-8 then ascii", {"\xe4\xb8" "a"}, {ch(0xFFFD), ch(0xFFFD), ch('a')}},
      {"unknown finals, focus, mouse are dropped", {"\x1b[I\x1b[O\x1b[<0;3;4M\x1b[99~q"}, {ch('q')}},
      {"over-long sequence dropped", {"\x1b[" + std::string(40, '1') + "~z"}, {ch('z')}},
  };
  for (const Case& c : cases) EXPECT_EQ(decode(c.reads), c.keys) << c.name;
}

TEST(KeyDecoder, WaitsForMoreBytesBeforeAnEscIsAKey) {
  const std::vector<std::pair<std::string, std::vector<KeyEvent>>> cases = {
      // Not flushed: nothing yet; flushed: Esc, then what followed it as plain keys.
      {"\x1b", {key(KeyCode::Esc)}},
      {"\x1b[", {key(KeyCode::Esc), ch('[')}},
      {"\x1b[1;5", {key(KeyCode::Esc), ch('['), ch('1'), ch(';'), ch('5')}},
      {"\x1bO", {key(KeyCode::Esc), ch('O')}},
      {"\xe4\xb8", {ch(0xFFFD), ch(0xFFFD)}},
  };
  for (const auto& [bytes, flushed] : cases) {
    EXPECT_TRUE(decode({bytes}, false).empty()) << bytes;
    EXPECT_EQ(decode({bytes}), flushed) << bytes;
  }
}

TEST(KeyDecoder, BytesAfterAFlushAreDecodedAfresh) {
  KeyDecoder d;
  d.feed("\x1b");
  EXPECT_FALSE(d.next());
  d.flush();
  EXPECT_EQ(d.next(), key(KeyCode::Esc));
  d.feed("\x1b");
  EXPECT_FALSE(d.next());  // a new Esc waits again
  d.feed("[B");
  EXPECT_EQ(d.next(), key(KeyCode::Down));
  EXPECT_FALSE(d.pending());
}

}  // namespace
}  // namespace vorn::ai::tui::term
