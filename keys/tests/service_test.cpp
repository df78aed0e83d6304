// The main loop through a pipe with fake facilities: the first line, line framing, the
// line cap, dispatch of every request and the hand-over to the workers.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "common/files/write.hpp"
#include "keys/service.hpp"
#include "keys/tests/fakes.hpp"

namespace vorn::keys {
namespace {

using testing::Log;
using V = std::vector<std::string>;

const std::string kReady =
    R"({"accessibility":true,"can_insert":true,"can_watch":true,"event":"ready","input_monitoring":true,"keys":["right_alt","left_alt","either_alt","right_ctrl","right_cmd"],"needs_permission":false,"platform":"linux","version":"0.1.0"})";

struct Rig {
  testing::VirtualClock clock;
  Log log;
  testing::Lines out;
  testing::FakeKeyWatch watch{log};
  testing::FakeTypist typist{log, clock};
  testing::FakeClipboard clipboard{log, clock};
  testing::FakeFront front;
  testing::FakePermissions permissions;
  Platform platform{watch, typist, clipboard, front, permissions};
  ServiceOptions options;

  // Runs the service over `input`, written by a thread while the loop reads.
  V run(const std::string& input) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    std::thread feeder([&] {
      files::write_all(fds[1], input);
      ::close(fds[1]);
    });
    run_service(fds[0], out.writer, clock, platform, options);
    feeder.join();
    ::close(fds[0]);
    return out.take();
  }
};

TEST(KeysService, ReadyComesFirstAlsoOnEmptyInput) {
  Rig rig;
  EXPECT_EQ(rig.run(""), V{kReady});
}

TEST(KeysService, ReadyReportsMissingAbilities) {
  Rig rig;
  rig.permissions.status.watch_problem = "No X display: DISPLAY is not set.";
  rig.permissions.status.insert_problem = "No X display: DISPLAY is not set.";
  EXPECT_EQ(
      rig.run(""),
      V{R"({"accessibility":false,"can_insert":false,"can_watch":false,"event":"ready","input_monitoring":false,"keys":["right_alt","left_alt","either_alt","right_ctrl","right_cmd"],"needs_permission":false,"platform":"linux","version":"0.1.0","why":"No X display: DISPLAY is not set."})"});
  Rig xi;
  xi.permissions.status.watch_problem = "A.";
  xi.permissions.status.insert_problem = "B.";
  EXPECT_NE(xi.run("").at(0).find(R"("why":"A. B.")"), std::string::npos);
}

TEST(KeysService, FramingBlankLinesAndQuickRequests) {
  Rig rig;
  const V lines = rig.run(
      "\n  \t "
      "\n\xE3\x80\x80\n{\"op\":\"front\",\"id\":\"f\"}\r\n{\"op\":\"permissions\",\"prompt\":true}"
      "\n"
      "{\"op\":\"open_settings\",\"pane\":\"microphone\",\"id\":\"s\"}\n{\"op\":\"unwatch\"}\n"
      "{\"op\":\"nope\"}\n{\"op\":\"quit\"}\n{\"op\":\"front\"}\n");
  EXPECT_EQ(
      lines,
      (V{kReady,
         R"({"app":"Probe","bundle":"probe","event":"front","id":"f","pid":42,"secure":false})",
         R"({"accessibility":true,"event":"permissions","input_monitoring":true})",
         R"({"event":"error","id":"s","message":"There are no privacy settings panes to open on Linux.","op":"open_settings"})",
         R"({"event":"unwatched"})",
         R"({"event":"error","message":"Bad request: unknown variant `nope`, expected one of `watch`, `unwatch`, `front`, `insert`, `permissions`, `open_settings`, `quit`","op":"nope"})"}));
}

TEST(KeysService, FrontWithoutAnApplicationAnswersNulls) {
  Rig rig;
  rig.front.app = platform::FrontApp{};
  EXPECT_EQ(rig.run("{\"op\":\"front\"}"),
            (V{kReady, R"({"app":null,"bundle":null,"event":"front","pid":null,"secure":false})"}));
}

TEST(KeysService, InvalidUtf8EndsTheInputQuietly) {
  Rig rig;
  EXPECT_EQ(
      rig.run("{\"op\":\"unwatch\"}\n{\"op\":\"front\",\"x\":\"\xFF\"}\n{\"op\":\"unwatch\"}\n"),
      (V{kReady, R"({"event":"unwatched"})"}));
  Rig cut;
  EXPECT_EQ(cut.run("{\"op\":\"unwatch\"}\n{\"op\":\"unwatch\",\"x\":\"\xE2\x82"),
            (V{kReady, R"({"event":"unwatched"})"}));
}

TEST(KeysService, OverlongLinesAreAnsweredOnceAndSkipped) {
  const std::string too_long =
      R"({"event":"error","message":"Bad request: a request line is longer than 100 bytes"})";
  for (std::size_t length : {101u, 300u, 200000u}) {
    Rig rig;
    rig.options.line_cap = 100;
    const std::string line = R"({"op":"unwatch","pad":")" + std::string(length - 25, 'x') + "\"}";
    ASSERT_EQ(line.size(), length);
    EXPECT_EQ(rig.run(line + "\n{\"op\":\"unwatch\",\"id\":\"after\"}\n"),
              (V{kReady, too_long, R"({"event":"unwatched","id":"after"})"}))
        << length;
  }
  Rig exact;
  exact.options.line_cap = 100;
  const std::string line = R"({"op":"unwatch","pad":")" + std::string(75, 'x') + "\"}";
  EXPECT_EQ(exact.run(line + "\n"), (V{kReady, R"({"event":"unwatched"})"}));
}

TEST(KeysService, ALostOutputKeepsServingAndIsRemembered) {
  Rig rig;
  int calls = 0;
  EventWriter failing([&](const std::string&) {
    ++calls;
    return false;
  });
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  files::write_all(fds[1], "{\"op\":\"unwatch\"}\n{\"op\":\"front\"}\n{\"op\":\"permissions\"}\n");
  ::close(fds[1]);
  EXPECT_FALSE(failing.lost());
  run_service(fds[0], failing, rig.clock, rig.platform, rig.options);
  ::close(fds[0]);
  EXPECT_EQ(calls, 4);  // ready and the three answers were all tried
  EXPECT_TRUE(failing.lost());
}

TEST(KeysService, WatchReportsKeysThroughTheWorker) {
  Rig rig;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::thread service(
      [&] { run_service(fds[0], rig.out.writer, rig.clock, rig.platform, rig.options); });
  auto wait_lines = [&](std::size_t n) {
    for (int i = 0; i < 500 && rig.out.take().size() < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return rig.out.take();
  };
  files::write_all(fds[1], "{\"op\":\"watch\",\"key\":\"fn\",\"id\":\"w0\"}\n");
  files::write_all(fds[1], "{\"op\":\"watch\",\"key\":\"right_alt\",\"mode\":\"hold\",\"id\":\"w1\"}\n");
  wait_lines(3);
  rig.watch.key(50, true);  // Shift: ignored
  rig.watch.key(108, true);
  rig.clock.set(300);
  rig.watch.key(108, false);
  files::write_all(fds[1], "{\"op\":\"watch\",\"key\":\"either_alt\"}\n");
  wait_lines(6);  // the two workers' events are not ordered with each other
  files::write_all(fds[1], "{\"op\":\"insert\",\"id\":\"i\",\"text\":\"abc\",\"method\":\"type\"}\n");
  ::close(fds[1]);
  service.join();
  ::close(fds[0]);
  const std::string t0 = std::to_string(testing::kWallStart);
  const std::string t300 = std::to_string(testing::kWallStart + 300);
  EXPECT_EQ(
      rig.out.take(),
      (V{kReady,
         R"({"event":"error","id":"w0","key":"fn","message":"The fn key cannot be watched on Linux.","op":"watch","reason":"failed"})",
         R"({"event":"watching","id":"w1","key":"right_alt","mode":"hold"})",
         R"({"event":"down","t":)" + t0 + "}", R"({"event":"up","held_ms":300,"t":)" + t300 + "}",
         R"({"event":"watching","key":"either_alt","mode":"hold_or_double"})",
         R"({"app":"Probe","event":"inserted","id":"i","method":"type"})"}));
  // The insertion runs on its worker, beside the shutdown's release of the tap.
  V calls = rig.log.take();
  std::sort(calls.begin() + 3, calls.end());
  EXPECT_EQ(calls,
            (V{"start RALT", "stop RALT", "start LALTRALT", "stop LALTRALT", "type abc @300"}));
}

}  // namespace
}  // namespace vorn::keys
