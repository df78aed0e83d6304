// The worker loop over real pipes and a session on the fake slot backend.
#include <unistd.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/worker/loop.hpp"
#include "engine/worker/tests/pipes.hpp"
#include "engine/worker/tests/session_world.hpp"

namespace vorn::engine {
namespace {

using test::Pipe;
using test::World;

TEST(WorkerLoop, ReadsAtMost32LinesBetweenTwoTicks) {
  Pipe in;
  Pipe out;
  WorkerIO io(in.read, out.write, 1 << 20, 1 << 24);
  World w;
  std::string lines;
  for (int i = 0; i < 100; ++i) lines += "{\"type\":\"cancel\",\"id\":\"x" + std::to_string(i) + "\"}\n";
  in.put(lines);
  in.close_write();
  int received = 0;
  std::vector<int> per_tick;
  LoopHooks hooks;
  hooks.before_envelope = [&](const Json&) {
    ++received;
    return std::vector<Json>{};
  };
  hooks.after_tick = [&] {
    per_tick.push_back(received);
    return std::vector<Json>{};
  };
  EXPECT_EQ(worker_loop(w.session, io, Json{{"type", "ready"}}, hooks), 0);
  ASSERT_GE(per_tick.size(), 4U);
  EXPECT_EQ(std::vector<int>(per_tick.begin(), per_tick.begin() + 4),
            (std::vector<int>{32, 64, 96, 100}));
  EXPECT_EQ(out.take_lines(1), "{\"type\":\"ready\"}\n");
}

TEST(WorkerLoop, EndOfInputCancelsWhatRunsAndEndsWithStatusZero) {
  Pipe in;
  Pipe out;
  WorkerIO io(in.read, out.write, 1 << 20, 1 << 24);
  World w;
  in.put(dump_json(test::generate("a", {1}, 1000)) + "\n" +
         dump_json(test::generate("b", {2}, 1000)) + "\n{\n");
  in.close_write();
  EXPECT_EQ(worker_loop(w.session, io, Json{{"type", "ready"}}, {}), 0);
  for (const char* id : {"a", "b"}) {
    ASSERT_FALSE(w.of(id).empty()) << id;
    EXPECT_EQ(w.of(id).back().at("cancelled"), true) << id;
  }
}

TEST(WorkerLoopDeathTest, AFatalFailureWritesOneLineAndExitsWith70) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Pipe in;
        Pipe out;
        WorkerIO io(in.read, out.write, 1 << 20, 1 << 24);
        World w;
        w.fake.throw_on("step", 1);
        w.fake.set_healthy(false);
        in.put(dump_json(test::generate("a", {1, 2}, 4)) + "\n");
        worker_loop(w.session, io, Json{{"type", "ready"}}, {});
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(70),
      // A substring, not a regular expression: see the signal tests.
      ::testing::HasSubstr(R"({"fatal":"engine is unhealthy: scripted failure","exit":70})"));
}

}  // namespace
}  // namespace vorn::engine
