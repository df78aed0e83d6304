#pragma once
// System sleep and wake from logind over the system bus. The watch holds a delay
// inhibitor for "sleep"; on PrepareForSleep(true) it calls `on_sleep` with an action that
// releases the inhibitor (so the system sleeps once the machine is paused, or the pause
// failed), and on PrepareForSleep(false) it takes a new inhibitor and calls `on_wake`.
// The bus runs on its own thread ("vorn-vm.power"). Without a bus the watch logs one line
// and the machine runs on through sleep.

#include <atomic>
#include <functional>
#include <thread>

namespace vorn::vm::platform {

class PowerWatch {
 public:
  using Allow = std::function<void()>;
  PowerWatch(std::function<void(Allow)> on_sleep, std::function<void()> on_wake);
  ~PowerWatch();
  PowerWatch(const PowerWatch&) = delete;
  PowerWatch& operator=(const PowerWatch&) = delete;

  // Connects and starts the thread; returns false (after the log line) without a bus.
  bool start();

 private:
  struct Bus;
  void run();
  void take_inhibitor();
  void release_inhibitor();
  void on_prepare(bool sleeping);

  std::function<void(Allow)> on_sleep_;
  std::function<void()> on_wake_;
  Bus* bus_ = nullptr;
  std::atomic<int> inhibitor_{-1};
  std::atomic<bool> stop_{false};
  int wake_fd_ = -1;
  std::thread thread_;
};

}  // namespace vorn::vm::platform
