#pragma once
// The runner: one machine from start to stop. Every operation runs on the serial queue,
// so `stopping` and `finished` need no lock. A stop request asks the guest to power off
// and arms a grace timer; a second request, or one the guest cannot take, stops the
// machine at once. `finish` writes the last events, closes the bridge, removes the pid
// file (only while it is still ours) and ends the process through the exit hook.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

#include "vm/bridge.hpp"
#include "vm/platform/machine.hpp"
#include "vm/queue.hpp"

namespace vorn::vm {

// A pid file this process wrote, removed only while the same file is still at its path.
class PidFile {
 public:
  // Writes "<pid>\n" atomically; throws std::runtime_error with the reason.
  static PidFile write(const std::string& path, pid_t pid);
  void remove() const;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

struct RunnerHooks {
  EventSink events;                      // status events
  std::function<void()> start_bridge;    // after "started"
  std::function<void()> close_bridge;    // at finish
  std::function<void(int status)> exit;  // ends the process (tests record it)
  pid_t pid = 0;                         // reported in "started"
};

class Runner final : public platform::MachineDelegate {
 public:
  Runner(platform::Machine& vm, SerialQueue& queue, RunnerHooks hooks,
         std::optional<PidFile> pidfile);

  void start();
  void stop();
  void force_stop();
  void finish(int status, const std::string& reason,
              const std::optional<std::string>& message = std::nullopt);
  void pause_for_sleep(std::function<void()> then);
  void resume_after_wake();

  void guest_did_stop() override;
  void did_stop_with_error(const std::string& reason) override;

  bool stopping() const { return stopping_; }
  bool finished() const { return finished_; }

 private:
  void stop_hard(const std::string& reason);

  platform::Machine& vm_;
  SerialQueue& queue_;
  RunnerHooks hooks_;
  std::optional<PidFile> pidfile_;
  bool stopping_ = false;
  bool finished_ = false;
};

}  // namespace vorn::vm
