// The runner over a fake machine on virtual time: every stop reason, the order of its
// events, and the races between a guest's stop and a hard stop.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "vm/runner.hpp"

namespace vorn::vm {
namespace {

using platform::Completion;
using platform::MachineState;

// A machine whose completions the test releases one by one, through the queue.
class FakeMachine final : public platform::Machine {
 public:
  explicit FakeMachine(SerialQueue& queue) : queue_(queue) {}
  void set_delegate(platform::MachineDelegate* d) override { delegate = d; }
  void start(Completion done) override { pending.push_back({"start", std::move(done)}); }
  void pause(Completion done) override { pending.push_back({"pause", std::move(done)}); }
  void resume(Completion done) override { pending.push_back({"resume", std::move(done)}); }
  std::optional<std::string> request_stop() override {
    calls.push_back("request_stop");
    return request_stop_error;
  }
  void stop(Completion done) override { pending.push_back({"stop", std::move(done)}); }
  MachineState state() const override { return state_; }
  bool can_request_stop() const override { return state_ == MachineState::Running; }
  bool can_stop() const override {
    return state_ == MachineState::Running || state_ == MachineState::Paused;
  }
  bool can_pause() const override { return state_ == MachineState::Running; }
  bool can_resume() const override { return state_ == MachineState::Paused; }

  // Completes the oldest pending operation of that name (on the queue).
  void complete(const std::string& name, std::optional<std::string> error = std::nullopt) {
    for (auto it = pending.begin(); it != pending.end(); ++it) {
      if (it->first != name) continue;
      auto done = std::move(it->second);
      pending.erase(it);
      calls.push_back(name);
      queue_.post([this, name, error, done] {
        if (!error) {
          if (name == "start" || name == "resume") state_ = MachineState::Running;
          if (name == "pause") state_ = MachineState::Paused;
          if (name == "stop") state_ = MachineState::Stopped;
        }
        done(error);
      });
      return;
    }
    ADD_FAILURE() << "no pending " << name;
  }
  bool has_pending(const std::string& name) const {
    for (const auto& p : pending) {
      if (p.first == name) return true;
    }
    return false;
  }

  platform::MachineDelegate* delegate = nullptr;
  std::optional<std::string> request_stop_error;
  std::deque<std::pair<std::string, Completion>> pending;
  std::vector<std::string> calls;
  MachineState state_ = MachineState::Stopped;

 private:
  SerialQueue& queue_;
};

struct Harness {
  Harness() : queue(clock), machine(queue) {
    RunnerHooks hooks;
    hooks.events = [this](const nlohmann::json& e) { events.push_back(e.dump()); };
    hooks.start_bridge = [this] { bridge_started = true; };
    hooks.close_bridge = [this] { ++bridge_closed; };
    hooks.exit = [this](int status) { exits.push_back(status); };
    hooks.pid = 4242;
    runner.emplace(machine, queue, std::move(hooks), std::nullopt);
    machine.set_delegate(&*runner);
  }

  void started() {
    queue.post([this] { runner->start(); });
    queue.drain();
    machine.complete("start");
    queue.drain();
  }
  void post(std::function<void(Runner&)> op) {
    queue.post([this, op] { op(*runner); });
    queue.drain();
  }
  void advance(double seconds) {
    clock.advance(std::chrono::duration<double>(seconds));
    queue.drain();
  }

  ManualClock clock;
  SerialQueue queue;
  FakeMachine machine;
  std::optional<Runner> runner;
  std::vector<std::string> events;
  std::vector<int> exits;
  bool bridge_started = false;
  int bridge_closed = 0;
};

class RunnerTest : public ::testing::Test, public Harness {};

const std::string kStarted = R"({"event":"started","pid":4242})";
const std::string kStopping = R"({"event":"stopping","graceSeconds":15})";
std::string stopped(const std::string& reason) {
  return R"({"event":"stopped","reason":")" + reason + "\"}";
}

TEST_F(RunnerTest, EveryStopReasonWithItsEventsAndStatus) {
  struct Case {
    const char* name;
    std::function<void(Harness&)> script;
    std::vector<std::string> tail;  // events after "started"
    int status;
  };
  const std::vector<Case> cases = {
      {"requested: the guest stops after a request",
       [](Harness& t) {
         t.post([](Runner& r) { r.stop(); });
         t.post([](Runner& r) { r.guest_did_stop(); });
       },
       {kStopping, stopped("requested")},
       0},
      {"guest: the guest stops on its own",
       [](Harness& t) { t.post([](Runner& r) { r.guest_did_stop(); }); },
       {stopped("guest")},
       0},
      {"stopped: a second request stops at once",
       [](Harness& t) {
         t.post([](Runner& r) { r.stop(); });
         t.post([](Runner& r) { r.stop(); });
         t.machine.complete("stop");
         t.queue.drain();
       },
       {kStopping, stopped("stopped")},
       0},
      {"stopped: the platform refuses the graceful request",
       [](Harness& t) {
         t.machine.request_stop_error = "no ACPI";
         t.post([](Runner& r) { r.stop(); });
         t.machine.complete("stop");
         t.queue.drain();
       },
       {stopped("stopped")},
       0},
      {"forced: the grace period runs out",
       [](Harness& t) {
         t.post([](Runner& r) { r.stop(); });
         t.advance(14.9);
         EXPECT_FALSE(t.machine.has_pending("stop"));
         t.advance(0.2);
         t.machine.complete("stop");
         t.queue.drain();
       },
       {kStopping, stopped("forced")},
       0},
      {"error: the machine stops with an error",
       [](Harness& t) { t.post([](Runner& r) { r.did_stop_with_error("disk gone"); }); },
       {R"({"event":"error","message":"the VM stopped with an error: disk gone"})",
        stopped("error")},
       3},
      {"error: the hard stop fails",
       [](Harness& t) {
         t.post([](Runner& r) { r.stop(); });
         t.post([](Runner& r) { r.stop(); });
         t.machine.complete("stop", "killed");
         t.queue.drain();
       },
       {kStopping, R"({"event":"error","message":"the VM did not stop: killed"})",
        stopped("error")},
       3},
  };
  for (const auto& c : cases) {
    Harness t;
    t.started();
    c.script(t);
    std::vector<std::string> expected{kStarted};
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(t.events, expected) << c.name;
    EXPECT_EQ(t.exits, std::vector<int>{c.status}) << c.name;
    EXPECT_EQ(t.bridge_closed, 1) << c.name;
    EXPECT_TRUE(t.bridge_started) << c.name;
  }
}

TEST_F(RunnerTest, StartFailureEndsWithError) {
  post([](Runner& r) { r.start(); });
  machine.complete("start", "no firmware");
  queue.drain();
  EXPECT_EQ(events, (std::vector<std::string>{
                        R"({"event":"error","message":"the VM did not start: no firmware"})",
                        stopped("error")}));
  EXPECT_EQ(exits, std::vector<int>{3});
  EXPECT_FALSE(bridge_started);
}

TEST_F(RunnerTest, StopBeforeStartEndsAtOnceAndTheStartNeverRuns) {
  queue.post([this] { runner->stop(); });
  queue.post([this] { runner->start(); });
  queue.drain();
  EXPECT_EQ(events, std::vector<std::string>{stopped("stopped")});
  EXPECT_EQ(exits, std::vector<int>{0});
  EXPECT_FALSE(machine.has_pending("start"));
}

TEST_F(RunnerTest, GuestStopRacingAHardStopFirstOneDecides) {
  started();
  post([](Runner& r) { r.stop(); });
  post([](Runner& r) { r.stop(); });
  // The hard stop's completion and the guest's stop are queued together.
  machine.complete("stop");
  queue.post([this] { runner->guest_did_stop(); });
  queue.drain();
  EXPECT_EQ(events, (std::vector<std::string>{kStarted, kStopping, stopped("stopped")}));
  EXPECT_EQ(exits, std::vector<int>{0});

  Harness other;
  other.started();
  other.post([](Runner& r) { r.stop(); });
  other.post([](Runner& r) { r.stop(); });
  other.queue.post([&other] { other.runner->guest_did_stop(); });
  other.machine.complete("stop");
  other.queue.drain();
  EXPECT_EQ(other.events, (std::vector<std::string>{kStarted, kStopping, stopped("requested")}));
  EXPECT_EQ(other.exits, std::vector<int>{0});
}

TEST_F(RunnerTest, SleepWhileStoppingPausesAndWakeResumes) {
  started();
  post([](Runner& r) { r.stop(); });
  int allowed = 0;
  post([&allowed](Runner& r) { r.pause_for_sleep([&allowed] { ++allowed; }); });
  EXPECT_EQ(allowed, 0);  // the sleep waits for the pause
  machine.complete("pause");
  queue.drain();
  EXPECT_EQ(allowed, 1);
  post([](Runner& r) { r.resume_after_wake(); });
  machine.complete("resume");
  queue.drain();
  EXPECT_EQ(events,
            (std::vector<std::string>{kStarted, kStopping, R"({"event":"paused","why":"sleep"})",
                                      R"({"event":"resumed"})"}));
  EXPECT_TRUE(exits.empty());
}

TEST_F(RunnerTest, FailedPauseIsOnlyLoggedAndTheSleepGoesOn) {
  started();
  int allowed = 0;
  post([&allowed](Runner& r) { r.pause_for_sleep([&allowed] { ++allowed; }); });
  machine.complete("pause", "busy");
  queue.drain();
  EXPECT_EQ(allowed, 1);
  post([](Runner& r) { r.resume_after_wake(); });  // not paused: nothing
  EXPECT_FALSE(machine.has_pending("resume"));
  EXPECT_EQ(events, std::vector<std::string>{kStarted});
  EXPECT_TRUE(exits.empty());
}

TEST_F(RunnerTest, SleepBeforeStartOrAfterFinishIsAllowedAtOnce) {
  int allowed = 0;
  post([&allowed](Runner& r) { r.pause_for_sleep([&allowed] { ++allowed; }); });
  EXPECT_EQ(allowed, 1);
  started();
  post([](Runner& r) { r.guest_did_stop(); });
  post([&allowed](Runner& r) { r.pause_for_sleep([&allowed] { ++allowed; }); });
  EXPECT_EQ(allowed, 2);
  EXPECT_FALSE(machine.has_pending("pause"));
}

TEST_F(RunnerTest, OnlyTheFirstFinishCounts) {
  started();
  post([](Runner& r) { r.guest_did_stop(); });
  post([](Runner& r) { r.did_stop_with_error("late"); });
  post([](Runner& r) { r.stop(); });
  advance(20);
  EXPECT_EQ(events, (std::vector<std::string>{kStarted, stopped("guest")}));
  EXPECT_EQ(exits, std::vector<int>{0});
  EXPECT_EQ(bridge_closed, 1);
}

}  // namespace
}  // namespace vorn::vm

namespace vorn::vm {
namespace {

TEST(PidFile, RemovedOnlyWhileItIsStillOurs) {
  char dir_template[] = "/tmp/vm_pidfile_XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string path = std::string(dir_template) + "/vm.pid";
  const PidFile mine = PidFile::write(path, 123);
  {
    std::FILE* f = std::fopen(path.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char text[16] = {};
    ASSERT_EQ(std::fread(text, 1, sizeof text, f), 4u);
    std::fclose(f);
    EXPECT_STREQ(text, "123\n");
  }
  // A newer instance wrote its own pid file at the same path.
  const PidFile newer = PidFile::write(path, 456);
  mine.remove();
  EXPECT_EQ(::access(path.c_str(), F_OK), 0);
  newer.remove();
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
  ::rmdir(dir_template);
}

}  // namespace
}  // namespace vorn::vm
