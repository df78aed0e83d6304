#include "manager/tui/app/loop.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <string>

namespace vorn::ai::tui::app {
namespace {

using term::Input;
using term::KeyCode;
using term::KeyEvent;

// Virtual time: each wait for input moves the clock on by one second.
class TestClock final : public Clock {
 public:
  MonoTime now() override { return t; }
  std::chrono::system_clock::time_point wall() override { return {}; }
  MonoTime t{};
};

class ScriptedTerminal final : public term::Terminal {
 public:
  explicit ScriptedTerminal(TestClock& clock) : clock_(clock) {}
  std::deque<Input> inputs;
  std::string written;
  term::Size size() override { return {80, 24}; }
  Input poll(std::chrono::milliseconds) override {
    clock_.t += std::chrono::seconds(1);
    if (inputs.empty()) return {Input::Kind::Ended, {}};
    const Input in = inputs.front();
    inputs.pop_front();
    return in;
  }
  void write(std::string_view bytes) override { written.append(bytes); }

 private:
  TestClock& clock_;
};

Input key(KeyCode code) {
  return {Input::Kind::Key, {code, 0, 0}};
}
Input ch(char32_t c, uint8_t mods = 0) {
  return {Input::Kind::Key, {KeyCode::Char, c, mods}};
}
Input idle() {
  return {};
}

data::MenuData catalog() {
  data::MenuData d;
  data::ModelRow big{"big", "Big", "", "too big", {}, false};
  data::ModelRow small{"small", "Small", "", "", {}, true};
  data::FormatRow a;
  a.id = "a";
  a.fits = true;
  data::FormatRow b;
  b.id = "b";
  b.fits = true;
  b.recommended = true;
  b.to_download = 1;
  small.formats = {a, b};
  d.models = {big, small};
  return d;
}

struct Harness {
  TestClock clock;
  ScriptedTerminal terminal{clock};
  int loads = 0;
  Seams seams{terminal, clock, [this](Sender s) {
                ++loads;
                s.send(Loaded{catalog()});
              }};
  Receiver receiver;
  App app;
  LoopEnd run(std::vector<Input> inputs) {
    terminal.inputs.assign(inputs.begin(), inputs.end());
    return event_loop(app, seams, receiver);
  }
};

TEST(EventLoop, LoadsDrawsAndQuitsOnQ) {
  Harness h;
  const LoopEnd end = h.run({idle(), ch('q')});
  EXPECT_FALSE(end.input_ended);
  EXPECT_TRUE(h.app.quit);
  EXPECT_EQ(h.loads, 1);
  ASSERT_TRUE(h.app.data);
  EXPECT_FALSE(h.app.loading);
  EXPECT_NE(h.terminal.written.find("Looking at this machine and the site"), std::string::npos);
  EXPECT_NE(h.terminal.written.find("Install a ready model"), std::string::npos);
}

TEST(EventLoop, ControlCQuitsAndTheEndOfInputEndsTheLoop) {
  Harness h;
  h.run({ch('c', term::kControl)});
  EXPECT_TRUE(h.app.quit);
  Harness h2;
  const LoopEnd end = h2.run({idle()});
  EXPECT_TRUE(end.input_ended);
  EXPECT_FALSE(h2.app.quit);
}

TEST(EventLoop, ADialogTakesEveryKeyUntilItCloses) {
  Harness h;
  // Home entries: Install a ready model, Update, Remove, Quit. Up from Quit twice: Update.
  h.run({idle(), key(KeyCode::End), ch('k'), ch('k'), key(KeyCode::Enter), ch('q'),
         key(KeyCode::Enter), ch('j'), key(KeyCode::Esc), key(KeyCode::Enter), ch('y'),
         ch('q')});
  EXPECT_TRUE(h.app.quit);
  ASSERT_TRUE(h.app.terminal_command);
  EXPECT_EQ(h.app.terminal_command->arguments, std::vector<std::string>{"update"});
  EXPECT_EQ(h.app.terminal_command->kind, TerminalCommand::Kind::Update);
  EXPECT_FALSE(h.app.dialog);
}

TEST(EventLoop, AStatusLastsEightSeconds) {
  Harness h;
  // "r" at second 2 sets the status until second 10; each turn is one second. At second 10
  // it stays (not later than its end); the turn at second 11 clears it.
  std::vector<Input> inputs{idle(), ch('r')};
  for (int i = 0; i < 8; ++i) inputs.push_back(idle());
  h.run(inputs);  // the input ends at second 11, before that turn's clearing step
  ASSERT_TRUE(h.app.status);
  EXPECT_EQ(h.app.status->text, "Checking this machine and the site again…");
  Harness h2;
  inputs.push_back(idle());
  h2.run(inputs);
  EXPECT_FALSE(h2.app.status);
}

TEST(EventLoop, ReadyModelsOpenTheFormatsOfTheSelectedModel) {
  Harness h;
  h.run({idle(), key(KeyCode::Enter)});
  ASSERT_EQ(h.app.screens.size(), 2U);
  // The first model that fits is selected.
  EXPECT_EQ(std::get<ReadyModelsScreen>(h.app.screens.back()).selection, 1U);
  Harness h2;
  h2.run({idle(), key(KeyCode::Enter), key(KeyCode::Right)});
  ASSERT_EQ(h2.app.screens.size(), 3U);
  const auto& formats = std::get<FormatsScreen>(h2.app.screens.back());
  EXPECT_EQ(formats.model_id, "small");
  EXPECT_EQ(formats.selection, 1U);  // the recommended format that fits
  Harness h3;
  h3.run({idle(), key(KeyCode::Enter), key(KeyCode::Right), key(KeyCode::Esc), ch('q'),
          key(KeyCode::Backspace)});
  EXPECT_EQ(h3.app.screens.size(), 1U);
  EXPECT_FALSE(h3.app.quit);  // "q" does nothing on the catalog screens
}

TEST(Clipboard, RequestCarriesStandardBase64) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"},
      {"\xff\xfe", "//4="}};
  for (const auto& [text, b64] : cases)
    EXPECT_EQ(clipboard_request(text), "\x1b]52;c;" + b64 + "\x07") << text;
}

}  // namespace
}  // namespace vorn::ai::tui::app
