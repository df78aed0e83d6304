#pragma once
// The runner's serial queue: one loop thread runs posted work, delayed work and the
// handlers of watched descriptors, one item at a time, so that the state they share needs
// no lock. Time comes from an injectable clock; tests drive a manual clock and `drain`.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace vorn::vm {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual time_point now() = 0;
};

class SteadyClock final : public Clock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
};

// Virtual time: moves only when a test advances it.
class ManualClock final : public Clock {
 public:
  time_point now() override;
  void advance(std::chrono::duration<double> d);

 private:
  std::mutex mutex_;
  time_point now_{};
};

class SerialQueue {
 public:
  using Task = std::function<void()>;
  explicit SerialQueue(Clock& clock);
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  void post(Task task);
  void post_after(std::chrono::duration<double> delay, Task task);
  // Runs `handler` on the loop each time `fd` becomes readable, until `unwatch`.
  void watch(int fd, Task handler);
  void unwatch(int fd);

  // The loop: runs until `quit` (never, for the program's own loop).
  void run();
  void quit();
  // Runs every item due by the clock's now, including those they post, then returns.
  // Returns how many ran.
  std::size_t drain();

 private:
  bool take_due(Task& out);
  int timeout_ms();

  Clock& clock_;
  std::mutex mutex_;
  std::multimap<std::pair<Clock::time_point, std::uint64_t>, Task> tasks_;
  std::uint64_t seq_ = 0;
  std::vector<std::pair<int, Task>> watched_;
  int wake_fd_ = -1;
  bool quit_ = false;
};

}  // namespace vorn::vm
