// The press machine on virtual time: scripted key changes against the events a user of
// the hotkey expects (hold, tap, double, latch, spoil, chord, escape, repeats, cancels).

#include <gtest/gtest.h>

#include "common/jsonl/writer.hpp"
#include "keys/tests/fakes.hpp"
#include "keys/watch.hpp"

namespace vorn::keys {
namespace {

using testing::kWallStart;

// One scripted step.
struct Step {
  enum Op { Watch, WatchHold, Unwatch, Down, Up, Esc, Other, OtherUp, Tick } op;
  std::uint64_t t = 0;
  int row = 0;           // for Down/Up
  std::uint32_t id = 0;  // for Other/OtherUp (0: a default key)
};

Step watch(bool dbl = true) {
  return Step{dbl ? Step::Watch : Step::WatchHold};
}
Step down(std::uint64_t t, int row = 0) {
  return Step{Step::Down, t, row};
}
Step up(std::uint64_t t, int row = 0) {
  return Step{Step::Up, t, row};
}
Step esc(std::uint64_t t) {
  return Step{Step::Esc, t};
}
Step other(std::uint64_t t, std::uint32_t id = 38) {
  return Step{Step::Other, t, 0, id};
}
Step other_up(std::uint64_t t, std::uint32_t id = 38) {
  return Step{Step::OtherUp, t, 0, id};
}
Step tick(std::uint64_t t) {
  return Step{Step::Tick, t};
}
Step unwatch(std::uint64_t t) {
  return Step{Step::Unwatch, t};
}

std::string ev(const char* name, std::uint64_t t) {
  return std::string(R"({"event":")") + name + R"(","t":)" + std::to_string(kWallStart + t) + "}";
}
std::string up_ev(std::uint64_t t, std::uint64_t held) {
  return R"({"event":"up","held_ms":)" + std::to_string(held) + R"(,"t":)" +
         std::to_string(kWallStart + t) + "}";
}
std::string cancel_ev(std::uint64_t t, const char* reason) {
  return R"({"event":"cancel","reason":")" + std::string(reason) + R"(","t":)" +
         std::to_string(kWallStart + t) + "}";
}

std::vector<std::string> run(const std::vector<Step>& steps) {
  testing::VirtualClock clock;
  PressMachine m(clock);
  std::vector<Event> out;
  for (const auto& s : steps) {
    clock.set(s.t);
    switch (s.op) {
      case Step::Watch:
      case Step::WatchHold:
        m.handle(WatchMessage{s.op == Step::Watch}, s.t, out);
        break;
      case Step::Unwatch:
        m.handle(UnwatchMessage{}, s.t, out);
        break;
      case Step::Tick:
        m.timeout(s.t, out);
        break;
      case Step::Down:
      case Step::Up:
        m.handle(
            KeyChange{s.t, static_cast<std::uint32_t>(108 + s.row), 0, s.row, s.op == Step::Down},
            s.t, out);
        break;
      case Step::Esc:
        m.handle(KeyChange{s.t, 9 + kOrdinaryKeyBase, 1, 0, true}, s.t, out);
        break;
      case Step::Other:
      case Step::OtherUp:
        m.handle(KeyChange{s.t, s.id + kOrdinaryKeyBase, 2, 0, s.op == Step::Other}, s.t, out);
        break;
    }
  }
  std::vector<std::string> lines;
  for (const auto& e : out) lines.push_back(jsonl::to_json(e));
  return lines;
}

struct Script {
  const char* name;
  std::vector<Step> steps;
  std::vector<std::string> events;
};

TEST(PressMachine, ScriptedKeyChangesGiveTheExpectedEvents) {
  using V = std::vector<std::string>;
  const Script scripts[] = {
      {"quick tap in hold mode", {watch(false), down(0), up(100), tick(400)}, V{}},
      {"hold", {watch(false), down(0), tick(250), up(400)}, V{ev("down", 0), up_ev(400, 400)}},
      {"deadline not yet reached", {watch(false), down(0), tick(249)}, V{}},
      {"late deadline caught up by the release",
       {watch(false), down(0), up(300)},
       V{ev("down", 0), up_ev(300, 300)}},
      {"late deadline caught up by a chord key",
       {watch(false), down(0), other(260)},
       V{ev("down", 0), cancel_ev(260, "chord")}},
      {"spoiled by another key",
       {watch(), down(0), other(100), up(150), other_up(200), tick(600)},
       V{}},
      {"spoiled by escape", {watch(), down(0), esc(100), tick(600), up(700)}, V{}},
      {"chord after hold",
       {watch(), down(0), tick(250), other(300), up(400)},
       V{ev("down", 0), cancel_ev(300, "chord")}},
      {"escape after hold",
       {watch(), down(0), tick(250), esc(300), up(400)},
       V{ev("down", 0), cancel_ev(300, "esc")}},
      {"double tap at 350 ms, then latch",
       {watch(), down(0), up(100), down(450), up(500), tick(900), down(1000), up(1100)},
       V{ev("double", 450), ev("down", 1000)}},
      {"351 ms is a new press",
       {watch(), down(0), up(100), down(451), tick(701), up(800)},
       V{ev("down", 451), up_ev(800, 349)}},
      {"latched, escape while still held",
       {watch(), down(0), up(100), down(200), esc(250), up(300), down(400), tick(650)},
       V{ev("double", 200), cancel_ev(250, "esc"), ev("down", 400)}},
      {"latched and released, escape",
       {watch(), down(0), up(100), down(200), up(300), esc(400), down(500), up(550)},
       V{ev("double", 200), cancel_ev(400, "esc")}},
      {"other key while latched does nothing",
       {watch(), down(0), up(100), down(200), other(250), up(300), down(400)},
       V{ev("double", 200), ev("down", 400)}},
      {"tap then another key: no double",
       {watch(), down(0), up(100), other(150), down(200), up(260)},
       V{}},
      {"no double in hold mode",
       {watch(false), down(0), up(100), down(200), tick(450)},
       V{ev("down", 200)}},
      {"tap held past the threshold is a hold, not a tap",
       {watch(), down(0), up(260), down(300), up(320)},
       V{ev("down", 0), up_ev(260, 260)}},
      {"either alt: overlapping rows are one press",
       {watch(false), down(0, 0), down(50, 1), up(100, 0), tick(250), up(400, 1)},
       V{ev("down", 0), up_ev(400, 400)}},
      {"repeated hotkey presses are ignored",
       {watch(false), down(0), down(100), tick(250), down(300), up(400)},
       V{ev("down", 0), up_ev(400, 400)}},
      {"a key held from before repeats without spoiling",
       {watch(false), other(0), down(10), other(100), other(150), tick(260), up(300)},
       V{ev("down", 10), up_ev(300, 290)}},
      {"release of another key changes nothing",
       {watch(false), other(0), down(10), other_up(100), tick(260)},
       V{ev("down", 10)}},
      {"watch while held cancels",
       {watch(), down(0), tick(250), watch()},
       V{ev("down", 0), cancel_ev(0, "unwatch")}},
      {"unwatch while held cancels",
       {watch(), down(0), tick(250), unwatch(300), up(400)},
       V{ev("down", 0), cancel_ev(300, "unwatch")}},
      {"unwatch in the first 250 ms is silent",
       {watch(), down(0), unwatch(100), tick(300), up(400)},
       V{}},
      {"unwatch while latched cancels",
       {watch(), down(0), up(100), down(200), unwatch(250)},
       V{ev("double", 200), cancel_ev(250, "unwatch")}},
      {"no events without a watch", {down(0), tick(300), up(400)}, V{}},
  };
  for (const auto& s : scripts) EXPECT_EQ(run(s.steps), s.events) << s.name;
}

TEST(PressMachine, HotkeyDownFollowsTheRowsWhileWatching) {
  testing::VirtualClock clock;
  PressMachine m(clock);
  std::vector<Event> out;
  m.handle(KeyChange{0, 108, 0, 0, true}, 0, out);
  EXPECT_FALSE(m.hotkey_down());  // not watching
  m.handle(KeyChange{1, 108, 0, 0, false}, 1, out);
  m.handle(WatchMessage{true}, 2, out);
  m.handle(KeyChange{3, 108, 0, 0, true}, 3, out);
  EXPECT_TRUE(m.hotkey_down());
  EXPECT_EQ(m.deadline(), std::optional<std::uint64_t>(253));
  m.handle(UnwatchMessage{}, 4, out);
  EXPECT_FALSE(m.hotkey_down());
  EXPECT_EQ(m.deadline(), std::nullopt);
}

TEST(PressMachine, EventMessagesPassThroughInOrder) {
  testing::VirtualClock clock;
  PressMachine m(clock);
  std::vector<Event> out;
  m.handle(EventMessage{Event{{"event", "watching"}, {"key", "right_alt"}}}, 0, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(jsonl::to_json(out[0]), R"({"event":"watching","key":"right_alt"})");
}

TEST(KeyClassify, RowsEscapeOtherKeysAndIgnoredModifiers) {
  platform::KeyLayout layout{{64, 108}, 9, {50, 62, 64, 108, 37}};
  auto c = [&](std::uint32_t code, bool pressed, bool repeat = false) {
    return classify(layout, platform::RawKey{code, pressed, repeat}, 5);
  };
  ASSERT_TRUE(c(108, true));
  EXPECT_EQ(c(108, true)->kind, 0);
  EXPECT_EQ(c(108, true)->row, 1);
  EXPECT_EQ(c(108, true)->id, 108u);
  EXPECT_EQ(c(64, false)->row, 0);
  EXPECT_FALSE(c(64, false)->pressed);
  EXPECT_EQ(c(9, true)->kind, 1);
  EXPECT_EQ(c(9, true)->id, 9u + kOrdinaryKeyBase);
  EXPECT_EQ(c(38, true)->kind, 2);
  EXPECT_EQ(c(38, true)->t, 5u);
  EXPECT_FALSE(c(50, true));   // Shift
  EXPECT_FALSE(c(37, false));  // Control
  EXPECT_FALSE(c(38, true, true));
  EXPECT_EQ(key_rows(Key::EitherAlt), (std::vector<std::string>{"LALT", "RALT"}));
  EXPECT_TRUE(key_rows(Key::Fn).empty());
}

}  // namespace
}  // namespace vorn::keys
