#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "transcriber/service/file_job.hpp"

namespace vorn::transcriber {
namespace {

using namespace std::chrono_literals;

// A recogniser that hears one word per window and counts how many are open at once.
std::atomic<int> open_now{0};
std::atomic<int> open_most{0};

class Counting final : public asr::Engine {
 public:
  Counting() {
    const int n = ++open_now;
    int m = open_most.load();
    while (n > m && !open_most.compare_exchange_weak(m, n)) {
    }
  }
  ~Counting() override { --open_now; }
  asr::Raw recognize(std::span<const float> s) override {
    std::this_thread::sleep_for(100ms);
    return {{{"word.", 0.1, s.size() / 16000.0 - 0.1}}, "word."};
  }
  std::string name() const override { return "vorn counting"; }
  std::int64_t threads() const override { return 1; }
};

// A recogniser that hears windows of up to a second at once and holds longer ones until
// the test opens its gate: what a job does while one of its windows is being recognised
// is then the test's choice, not the clock's.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void wait() {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return open; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
    cv.notify_all();
  }
  void close() {
    std::lock_guard<std::mutex> lock(mu);
    open = false;
  }
};
Gate gate;

class Gated final : public asr::Engine {
 public:
  asr::Raw recognize(std::span<const float> s) override {
    if (s.size() > 16000) gate.wait();
    return {{{"word.", 0.1, s.size() / 16000.0 - 0.1}}, "word."};
  }
  std::string name() const override { return "vorn gated"; }
  std::int64_t threads() const override { return 1; }
};

// The events a FileJobs writes, read from its pipe.
class Events {
 public:
  Events() {
    EXPECT_EQ(::pipe(fds_), 0);
    ::fcntl(fds_[0], F_SETFL, O_NONBLOCK);
    writer = std::make_shared<EventWriter>(fds_[1]);
  }
  ~Events() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  // Reads until `done` holds for what has been read; false when it never does (a hang).
  template <class Done>
  bool until(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!done(all)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      char buf[4096];
      const ssize_t n = ::read(fds_[0], buf, sizeof buf);
      if (n > 0) text_.append(buf, static_cast<std::size_t>(n));
      std::size_t nl;
      while ((nl = text_.find('\n')) != std::string::npos) {
        all.push_back(nlohmann::json::parse(text_.substr(0, nl)));
        text_.erase(0, nl + 1);
      }
      if (n <= 0) std::this_thread::sleep_for(2ms);
    }
    return true;
  }
  static std::size_t ends(const std::vector<nlohmann::json>& ev) {
    return static_cast<std::size_t>(std::count_if(ev.begin(), ev.end(), [](const auto& e) {
      return e["event"] == "file-done" || e["event"] == "file-error";
    }));
  }

  std::shared_ptr<EventWriter> writer;
  std::vector<nlohmann::json> all;

 private:
  int fds_[2];
  std::string text_;
};

std::string tone_wav(const std::string& name, int seconds) {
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
  for (int i = 0; i < seconds * 16000; ++i)
    u16(static_cast<std::uint16_t>(i % 40 < 20 ? 8000 : -8000));
  return path;
}

TEST(FileJobs, RunAtMostTwoAtOnceAndEndWaitingJobsOnCancel) {
  asr::set_opener(
      [](const std::shared_ptr<const asr::ModelFiles>&) { return std::make_unique<Counting>(); });
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  auto writer = std::make_shared<EventWriter>(fds[1]);
  auto jobs = std::make_shared<FileJobs>(std::make_shared<asr::ModelFiles>(), writer);
  const std::string path = tone_wav("jobs.wav", 65);
  for (const char* id : {"a", "b", "c", "d", "e"}) jobs->start(id, path);
  jobs->cancel("e");
  std::string text;
  std::vector<nlohmann::json> ends;
  std::vector<std::string> order;  // "id:event" of each job's first event and of its end
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (ends.size() < 5 && std::chrono::steady_clock::now() < deadline) {
    char buf[4096];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) text.append(buf, static_cast<std::size_t>(n));
    std::size_t nl;
    while ((nl = text.find('\n')) != std::string::npos) {
      auto e = nlohmann::json::parse(text.substr(0, nl));
      text.erase(0, nl + 1);
      const std::string id = e["id"];
      if (e["event"] == "file-done" || e["event"] == "file-error") {
        ends.push_back(e);
        order.push_back(id + ":end");
      } else if (std::find(order.begin(), order.end(), id + ":start") == order.end()) {
        order.push_back(id + ":start");
      }
    }
    if (n <= 0) std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(ends.size(), 5u);
  EXPECT_EQ(ends[0].dump(), R"({"error":"stopped","event":"file-error","id":"e"})");
  for (std::size_t i = 1; i < ends.size(); ++i) {
    EXPECT_EQ(ends[i]["event"], "file-done");
    EXPECT_EQ(ends[i]["segments"], 3);  // three windows of 30, 30 and 5 s, one sentence each
  }
  EXPECT_LE(open_most.load(), 2);
  // c starts only when a or b has ended, d only when two have.
  auto at = [&](const std::string& s) {
    return std::find(order.begin(), order.end(), s) - order.begin();
  };
  EXPECT_GT(at("c:start"), std::min(at("a:end"), at("b:end")));
  EXPECT_GT(at("d:start"), std::max(std::min(at("a:end"), at("b:end")), at("c:start")));
  EXPECT_EQ(std::count_if(order.begin(), order.end(),
                          [](const std::string& s) { return s.starts_with("e:"); }),
            1);
  asr::set_opener(nullptr);
  std::this_thread::sleep_for(50ms);  // the last thread leaves after its last event
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(FileJobs, CancelReachesEveryJobOfAnIdWhateverEndedBefore) {
  asr::set_opener(
      [](const std::shared_ptr<const asr::ModelFiles>&) { return std::make_unique<Gated>(); });
  gate.close();
  Events events;
  auto jobs = std::make_shared<FileJobs>(std::make_shared<asr::ModelFiles>(), events.writer);
  // Two jobs under one id: the short one ends while the long one waits inside its first
  // window; the cancel that follows must still reach the long one.
  jobs->start("x", tone_wav("one.wav", 1));
  jobs->start("x", tone_wav("long.wav", 65));
  // The long job is past its decoding (whose checkpoints would see a cancel) once it has
  // said how long its audio is; its next checkpoint follows its first window.
  ASSERT_TRUE(events.until([](const auto& ev) {
    const bool transcribing = std::any_of(ev.begin(), ev.end(), [](const auto& e) {
      return e["event"] == "file-progress" && e.contains("duration") && e["duration"] == 65.0;
    });
    return Events::ends(ev) == 1 && transcribing;
  }));
  jobs->cancel("x");
  gate.release();
  ASSERT_TRUE(events.until([](const auto& ev) { return Events::ends(ev) == 2; }));
  EXPECT_EQ(events.all.back().dump(), R"({"error":"stopped","event":"file-error","id":"x"})");
  const auto done = std::count_if(events.all.begin(), events.all.end(),
                                  [](const auto& e) { return e["event"] == "file-done"; });
  EXPECT_EQ(done, 1);  // the short job
  // The long job stopped after the window it was in: one window's progress, no more.
  const auto windows = std::count_if(events.all.begin(), events.all.end(), [](const auto& e) {
    return e["event"] == "file-progress" && e.contains("decodedMs");
  });
  EXPECT_EQ(windows, 2);  // the short job's one window and the long job's first
  asr::set_opener(nullptr);
  jobs.reset();
  std::this_thread::sleep_for(50ms);  // the last thread leaves after its last event
}

TEST(FileJobs, WaitingJobsOfAnIdEndAtOnceOnCancelEachWithItsOwnError) {
  asr::set_opener(
      [](const std::shared_ptr<const asr::ModelFiles>&) { return std::make_unique<Gated>(); });
  gate.close();
  Events events;
  auto jobs = std::make_shared<FileJobs>(std::make_shared<asr::ModelFiles>(), events.writer);
  const std::string path = tone_wav("gated.wav", 40);
  for (const char* id : {"a", "b", "w", "w"}) jobs->start(id, path);
  jobs->cancel("w");
  ASSERT_TRUE(events.until([](const auto& ev) { return Events::ends(ev) == 2; }));
  for (const auto& e : events.all) {
    if (e["id"] == "w") {
      EXPECT_EQ(e.dump(), R"({"error":"stopped","event":"file-error","id":"w"})");
    }
  }
  gate.release();
  ASSERT_TRUE(events.until([](const auto& ev) { return Events::ends(ev) == 4; }));
  asr::set_opener(nullptr);
  jobs.reset();
  std::this_thread::sleep_for(50ms);
}

// A recogniser that runs out of memory.
class Starved final : public asr::Engine {
 public:
  asr::Raw recognize(std::span<const float>) override { throw std::bad_alloc(); }
  std::string name() const override { return "vorn starved"; }
  std::int64_t threads() const override { return 1; }
};

TEST(FileJobs, AJobOutOfMemoryEndsWithASentence) {
  asr::set_opener(
      [](const std::shared_ptr<const asr::ModelFiles>&) { return std::make_unique<Starved>(); });
  Events events;
  auto jobs = std::make_shared<FileJobs>(std::make_shared<asr::ModelFiles>(), events.writer);
  jobs->start("m", tone_wav("starved.wav", 2));
  ASSERT_TRUE(events.until([](const auto& ev) { return Events::ends(ev) == 1; }));
  EXPECT_EQ(events.all.back().dump(),
            R"({"error":"There is not enough memory to transcribe this file.",)"
            R"("event":"file-error","id":"m"})");
  asr::set_opener(nullptr);
  jobs.reset();
  std::this_thread::sleep_for(50ms);
}

}  // namespace
}  // namespace vorn::transcriber
