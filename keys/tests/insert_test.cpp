// The insert worker over fake facilities on a virtual clock: checks before acting, the
// wait for the hotkey's release, and when a paste puts the old clipboard back.

#include <gtest/gtest.h>

#include "keys/insert.hpp"
#include "keys/tests/fakes.hpp"

namespace vorn::keys {
namespace {

using testing::Log;
using V = std::vector<std::string>;

struct Rig {
  testing::VirtualClock clock;
  Log log;
  testing::Lines out;
  testing::FakeTypist typist{log, clock};
  testing::FakeClipboard clipboard{log, clock};
  testing::FakeFront front;
  testing::FakePermissions permissions;
  std::atomic<bool> hotkey_down{false};
  InsertContext context{typist,      clipboard, front,
                        permissions, clock,     [this](std::uint64_t ms) { clock.advance(ms); }};

  void insert(InsertRequest r) { insert_one(r, out.writer, hotkey_down, context); }
};

InsertRequest request(std::string text, Method method, bool restore = true, std::string id = "r1") {
  return InsertRequest{std::move(id), std::move(text), method, restore};
}

TEST(InsertWorker, EmptyTextFailsWithoutTouchingAnything) {
  for (Method m : {Method::Paste, Method::Type, Method::Clipboard}) {
    Rig rig;
    rig.insert(request("", m));
    EXPECT_EQ(
        rig.out.take(),
        V{R"({"event":"insert_error","id":"r1","message":"Nothing to insert.","reason":"failed"})"});
    EXPECT_TRUE(rig.log.take().empty());
  }
}

TEST(InsertWorker, SecureInputRefusesPasteAndTypeButNotClipboard) {
  for (Method m : {Method::Paste, Method::Type}) {
    Rig rig;
    rig.front.app.secure = true;
    rig.insert(request("secret", m));
    EXPECT_EQ(rig.out.take(),
              V{R"({"event":"insert_error","id":"r1","message":")" +
                std::string(kSecureFieldMessage) + R"(","reason":"secure_field"})"});
    EXPECT_TRUE(rig.log.take().empty());
  }
  Rig rig;
  rig.front.app.secure = true;
  rig.insert(request("text", Method::Clipboard));
  EXPECT_EQ(rig.out.take(),
            V{R"({"app":"Probe","event":"inserted","id":"r1","method":"clipboard"})"});
  EXPECT_EQ(rig.log.take(), V{"set text"});
}

TEST(InsertWorker, MissingAbilityIsNoPermission) {
  Rig rig;
  rig.permissions.status.insert_problem = "No X display: DISPLAY is not set.";
  rig.insert(request("a", Method::Type));
  EXPECT_EQ(
      rig.out.take(),
      V{R"({"event":"insert_error","id":"r1","message":"No X display: DISPLAY is not set.","reason":"no_permission"})"});
}

TEST(InsertWorker, TypingAnswersWithTheFrontApplication) {
  Rig rig;
  rig.insert(request("héllo", Method::Type));
  rig.front.app.name.reset();
  rig.insert(request("x", Method::Type, true, "r2"));
  rig.typist.fail_type = "Typing failed: the X display was lost.";
  rig.insert(request("y", Method::Type, true, "r3"));
  EXPECT_EQ(
      rig.out.take(),
      (V{R"({"app":"Probe","event":"inserted","id":"r1","method":"type"})",
         R"({"event":"inserted","id":"r2","method":"type"})",
         R"({"event":"insert_error","id":"r3","message":"Typing failed.","reason":"failed"})"}));
}

TEST(InsertWorker, WaitsForTheHotkeyReleaseAtMostOneAndAHalfSeconds) {
  Rig rig;
  rig.hotkey_down = true;
  rig.insert(request("a", Method::Type));
  EXPECT_EQ(rig.log.take(), V{"type a @1500"});
}

// When the old clipboard comes back: never before 300 ms, then at the target's first
// text request, at the latest 2 s after the paste key.
TEST(InsertWorker, PasteRestoresAfterTheTargetFetchedTheText) {
  struct Case {
    std::optional<std::uint64_t> request_after;
    std::uint64_t restored_at;
  };
  for (const Case c : {Case{100, 300}, Case{800, 800}, Case{1999, 1999}, Case{2000, 2000}}) {
    Rig rig;
    rig.clipboard.request_after_ms = c.request_after;
    rig.insert(request("new", Method::Paste));
    EXPECT_EQ(rig.out.take(),
              V{R"({"app":"Probe","event":"inserted","id":"r1","method":"paste"})"});
    EXPECT_EQ(rig.log.take(), (V{"snapshot", "set new transient", "ctrl+v @0",
                                 "restore 1 @" + std::to_string(c.restored_at)}))
        << (c.request_after ? *c.request_after : 0);
  }
}

// A clipboard manager that fetches our text while the paste key goes out is not the
// target: the restore still waits for the target's own request.
TEST(InsertWorker, ARequestBeforeThePasteKeyArrivesDoesNotRestore) {
  Rig rig;
  rig.clipboard.request_after_ms = 800;
  rig.typist.on_paste = [&] { ++rig.clipboard.other_requests; };
  rig.insert(request("new", Method::Paste));
  EXPECT_EQ(rig.log.take(), (V{"snapshot", "set new transient", "ctrl+v @0", "restore 1 @800"}));
}

TEST(InsertWorker, PasteLeavesANewerClipboardAndHonoursNoRestore) {
  Rig rig;
  rig.clipboard.request_after_ms = 10;
  rig.clipboard.foreign_write = true;
  rig.insert(request("new", Method::Paste));
  EXPECT_EQ(rig.log.take(), (V{"snapshot", "set new transient", "ctrl+v @0"}));

  // Without restore the worker waits only for the target to take the text.
  Rig keep;
  keep.clipboard.request_after_ms = 10;
  keep.insert(request("new", Method::Paste, false));
  EXPECT_EQ(keep.log.take(), (V{"set new transient", "ctrl+v @0"}));
  EXPECT_EQ(keep.clock.now_ms(), 10u);
}

// A window that does not ask for the text after Ctrl+V (a terminal that read ^V) gets
// Ctrl+Shift+V; its class gets that at once from then on. A paste that nothing takes
// fails and leaves the text on the clipboard.
TEST(InsertWorker, APasteThatNoWindowTakesFailsAndTerminalsGetCtrlShiftV) {
  const std::string not_taken = R"({"event":"insert_error","id":"r1","message":")" +
                                std::string(kNotTakenMessage) + R"(","reason":"failed"})";
  {
    Rig rig;
    rig.insert(request("new", Method::Paste));
    EXPECT_EQ(rig.out.take(), V{not_taken});
    EXPECT_EQ(rig.log.take(),
              (V{"snapshot", "set new transient", "ctrl+v @0", "ctrl+shift+v @2000"}));
    EXPECT_EQ(rig.clock.now_ms(), 4000u);
  }
  {
    Rig rig;
    // The terminal asks only after Ctrl+Shift+V.
    rig.typist.on_shift_paste = [&] {
      rig.clipboard.pasted_at = rig.clock.now_ms();
      rig.clipboard.request_after_ms = 50;
    };
    rig.insert(request("new", Method::Paste));
    rig.insert(request("again", Method::Paste, true, "r2"));
    EXPECT_EQ(rig.out.take(),
              (V{R"({"app":"Probe","event":"inserted","id":"r1","method":"paste"})",
                 R"({"app":"Probe","event":"inserted","id":"r2","method":"paste"})"}));
    EXPECT_EQ(rig.log.take(), (V{"snapshot", "set new transient", "ctrl+v @0",
                                 "ctrl+shift+v @2000", "restore 1 @2300", "snapshot",
                                 "set again transient", "ctrl+shift+v @2300", "restore 1 @2600"}));
  }
  {
    // Known terminals get Ctrl+Shift+V at once; xterm and rxvt get no key at all.
    Rig rig;
    rig.clipboard.request_after_ms = 10;
    rig.front.app.paste_keys = platform::PasteKeys::ControlShift;
    rig.insert(request("new", Method::Paste, false));
    rig.front.app.paste_keys = platform::PasteKeys::NoKey;
    rig.insert(request("new", Method::Paste, false, "r2"));
    EXPECT_EQ(rig.out.take(),
              (V{R"({"app":"Probe","event":"inserted","id":"r1","method":"paste"})",
                 R"({"event":"insert_error","id":"r2","message":")" +
                     std::string(kNoPasteKeyMessage) + R"(","reason":"failed"})"}));
    EXPECT_EQ(rig.log.take(), (V{"set new transient", "ctrl+shift+v @0"}));
  }
}

TEST(InsertWorker, PasteFailuresDoNotRestore) {
  Rig rig;
  rig.clipboard.accept = false;
  rig.insert(request("new", Method::Paste));
  rig.clipboard.accept = true;
  rig.typist.fail_paste = "the X display was lost";
  rig.insert(request("new", Method::Paste, true, "r2"));
  EXPECT_EQ(rig.out.take(), (V{R"({"event":"insert_error","id":"r1","message":")" +
                                   std::string(kClipboardMessage) + R"(","reason":"failed"})",
                               R"({"event":"insert_error","id":"r2","message":")" +
                                   std::string(kPasteKeyMessage) + R"(","reason":"failed"})"}));
  for (const auto& call : rig.log.take()) EXPECT_EQ(call.rfind("restore", 0), std::string::npos);
}

}  // namespace
}  // namespace vorn::keys
