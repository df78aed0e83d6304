#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "transcriber/service/tests/fakes.hpp"
#include "transcriber/service/worker.hpp"

namespace vorn::transcriber {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::FakeFacility;

// Words from a script, by window length: one word per second of loud audio.
class PerSecond final : public live::Recognise {
 public:
  int calls = 0;
  std::vector<Word> operator()(std::span<const float> s) override {
    ++calls;
    std::vector<Word> out;
    for (std::size_t at = 0; at + 16000 <= s.size(); at += 16000) {
      if (std::fabs(s[at + 8000]) > 0.05f) {
        const double t = at / 16000.0;
        out.push_back({"w" + std::to_string(at / 16000) + ".", t + 0.2, t + 0.7});
      }
    }
    return out;
  }
};

// Captures the writer's lines through a pipe.
class Events {
 public:
  Events() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read_ = fds[0];
    ::fcntl(read_, F_SETFL, O_NONBLOCK);
    writer = std::make_unique<EventWriter>(fds[1]);
    write_ = fds[1];
  }
  ~Events() {
    ::close(read_);
    ::close(write_);
  }
  std::vector<nlohmann::json> take() {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(read_, buf, sizeof buf);
      if (n <= 0) break;
      pending_.append(buf, static_cast<std::size_t>(n));
    }
    std::vector<nlohmann::json> out;
    std::size_t nl;
    while ((nl = pending_.find('\n')) != std::string::npos) {
      out.push_back(nlohmann::json::parse(pending_.substr(0, nl)));
      pending_.erase(0, nl + 1);
    }
    return out;
  }
  std::unique_ptr<EventWriter> writer;

 private:
  int read_;
  int write_;
  std::string pending_;
};

std::string write_speech(const std::string& name, int seconds, const std::vector<int>& loud) {
  const std::string path = std::string(::testing::TempDir()) + name;
  std::ofstream o(path, std::ios::binary);
  auto u16 = [&](std::uint16_t v) {
    o.put(static_cast<char>(v & 0xFF));
    o.put(static_cast<char>(v >> 8));
  };
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) o.put(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  const std::uint32_t bytes = static_cast<std::uint32_t>(seconds * 16000 * 2);
  o.write("RIFF", 4);
  u32(36 + bytes);
  o.write("WAVE", 4);
  o.write("fmt ", 4);
  u32(16);
  u16(1);
  u16(1);
  u32(16000);
  u32(32000);
  u16(2);
  u16(16);
  o.write("data", 4);
  u32(bytes);
  for (int s = 0; s < seconds; ++s) {
    const bool on = std::find(loud.begin(), loud.end(), s) != loud.end();
    for (int i = 0; i < 16000; ++i) u16(static_cast<std::uint16_t>(on ? 6000 : 0));
  }
  return path;
}

struct Rig {
  FakeClock clock;
  FakeFacility facility;
  PerSecond recognise;
  Events events;
  Worker worker{WorkerContext{&recognise, &facility, &clock, events.writer.get(), nullptr}};

  // Passes of the worker every 20 ms of virtual time.
  void run_for(std::chrono::milliseconds d) {
    for (auto t = 0ms; t < d; t += 20ms) {
      clock.advance(20ms);
      worker.pass(std::nullopt);
    }
  }
};

std::vector<std::string> names(const std::vector<nlohmann::json>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (e["event"] != "levels") out.push_back(e["event"]);
  }
  return out;
}

TEST(Worker, RecordsTestInputIntoUpdatesAndStops) {
  const std::string me = write_speech("rec.wav", 4, {0, 1});
  ::setenv("VORN_TRANSCRIBER_TEST_INPUT", ("me=" + me).c_str(), 1);
  Rig rig;
  rig.worker.pass(command::Start{"r1", {}, false});
  rig.run_for(4500ms);
  rig.worker.pass(command::Stop{});
  ::unsetenv("VORN_TRANSCRIBER_TEST_INPUT");
  const auto ev = rig.events.take();
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.front().dump(),
            R"({"channels":["me"],"event":"started","id":"r1","monitor":false})");
  EXPECT_EQ(ev.back()["event"], "stopped");
  EXPECT_DOUBLE_EQ(ev.back()["heard"].get<double>(), 4.0);
  std::vector<std::string> committed;
  bool levels = false;
  for (const auto& e : ev) {
    if (e["event"] == "levels") levels = e["levels"].contains("me");
    if (e["event"] != "update") continue;
    EXPECT_EQ(e["channel"], "me");
    for (const auto& s : e["committed"]) committed.push_back(s["text"]);
  }
  EXPECT_TRUE(levels);
  EXPECT_EQ(committed, (std::vector<std::string>{"w0.", "w1."}));
}

TEST(Worker, RefusesASecondSessionAndEndsDictationsByIdOrAtTheLimit) {
  const std::string me = write_speech("dict.wav", 2, {0});
  ::setenv("VORN_TRANSCRIBER_TEST_INPUT", ("me=" + me).c_str(), 1);
  Rig rig;
  rig.worker.pass(command::Dictate{"d1", {}});
  rig.worker.pass(command::Start{"r2", {}, false});
  rig.worker.pass(command::Dictate{"d2", {}});
  rig.worker.pass(command::EndDictation{"other", false});
  rig.run_for(1000ms);
  rig.worker.pass(command::Pause{true});
  rig.clock.advance(631s);
  rig.worker.pass(std::nullopt);
  ::unsetenv("VORN_TRANSCRIBER_TEST_INPUT");
  const auto ev = rig.events.take();
  const auto n = names(ev);
  ASSERT_GE(n.size(), 7u);
  EXPECT_EQ(ev[0]["dictation"], true);
  EXPECT_EQ(ev[1]["error"], "A dictation (d1) is already running.");
  EXPECT_FALSE(ev[1].contains("message"));
  EXPECT_EQ(ev[2]["error"], "busy: a dictation (d1) is running");
  EXPECT_EQ(ev[2]["busy"], "dictation");
  EXPECT_EQ(ev[2]["message"], ev[2]["error"]);
  EXPECT_EQ(ev[3]["error"], "No dictation other is running.");
  EXPECT_EQ(n[n.size() - 3], "paused");
  EXPECT_EQ(n[n.size() - 2], "dictated");
  EXPECT_EQ(n[n.size() - 1], "stopped");
  EXPECT_EQ(ev.back()["reason"], "limit");
  EXPECT_EQ(ev[ev.size() - 2]["text"], "w0.");
  EXPECT_EQ(ev[ev.size() - 2]["ms"], 2000);  // the final take hands out the whole file
}

TEST(Worker, CancelWritesOnlyCancelledAndAnEmptyIdNeedsNoMatch) {
  const std::string me = write_speech("cancel.wav", 1, {0});
  ::setenv("VORN_TRANSCRIBER_TEST_INPUT", ("me=" + me).c_str(), 1);
  Rig rig;
  rig.worker.pass(command::EndDictation{"", false});
  rig.worker.pass(command::Dictate{"d1", {}});
  rig.run_for(600ms);
  rig.worker.pass(command::EndDictation{"", true});
  rig.worker.pass(command::Stop{});
  ::unsetenv("VORN_TRANSCRIBER_TEST_INPUT");
  const auto ev = rig.events.take();
  EXPECT_EQ(
      ev.front().dump(),
      R"({"error":"No dictation is running.","event":"error","id":"","message":"No dictation is running."})");
  EXPECT_EQ(ev.back().dump(), R"({"event":"cancelled","id":"d1"})");
}

TEST(Worker, ALostDeviceEndsTheRecordingWithReasonDevice) {
  ::unsetenv("VORN_TRANSCRIBER_TEST_INPUT");
  Rig rig;
  rig.worker.pass(command::Start{"r1", {SourceChoice::System, "", ""}, false});
  ASSERT_EQ(rig.facility.streams.size(), 1u);
  rig.run_for(100ms);
  rig.facility.streams[0]->on_error(
      {platform::ErrorKind::DeviceNotAvailable, "Device disconnected"});
  rig.run_for(40ms);
  const auto ev = rig.events.take();
  ASSERT_GE(ev.size(), 3u);
  EXPECT_EQ(ev[ev.size() - 2]["error"], "System audio: Device disconnected");
  EXPECT_EQ(ev.back().dump(), R"({"event":"stopped","id":"r1","reason":"device"})");
  // A microphone test reports levels only and ends with heard 0.0.
  rig.worker.pass(command::Start{"m", {}, true});
  rig.run_for(300ms);
  rig.worker.pass(command::Stop{});
  const auto mon = rig.events.take();
  EXPECT_EQ(mon.back().dump(), R"({"event":"stopped","heard":0.0,"id":"m"})");
  EXPECT_EQ(rig.recognise.calls, 0);
}

TEST(Worker, AFailedResumeLeavesTheSessionPausedWithoutAPausedEvent) {
  ::unsetenv("VORN_TRANSCRIBER_TEST_INPUT");
  Rig rig;
  rig.worker.pass(command::Start{"r1", {}, false});
  rig.worker.pass(command::Pause{true});
  EXPECT_FALSE(rig.facility.streams[0]->playing);
  rig.facility.streams[0]->fail_play = true;
  rig.worker.pass(command::Pause{false});
  const auto ev = rig.events.take();
  EXPECT_EQ(ev[ev.size() - 2].dump(), R"({"event":"paused","id":"r1","paused":true})");
  EXPECT_EQ(ev.back()["error"], "Failed to start audio unit: refused");
}

}  // namespace
}  // namespace vorn::transcriber
