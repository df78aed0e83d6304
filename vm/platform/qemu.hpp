#pragma once
// The machine on QEMU. The emulator starts paused (-S) in its own process group, dies with
// this process (PR_SET_PDEATHSIG) and is reaped before any exit. The runner talks to it
// over QMP on a unix socket in a private run folder: `cont` starts and resumes, `stop`
// pauses, `system_powerdown` asks the guest to stop, `quit` stops (killed through its
// pidfd when it has not ended 5 s later). With -no-shutdown and reboot=shutdown a guest
// power-off or reboot is the guest's stop; any other end of QEMU is an error that carries
// its last line on standard error.
//
// Construction fails with LaunchError when QEMU ends (or never answers) before QMP is up:
// that is how an invalid configuration shows. While it waits for QMP it reports progress
// through the launch's `waiting` callback.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "vm/platform/machine.hpp"
#include "vm/queue.hpp"

namespace vorn::vm::platform {

class LaunchError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A stop signal (SIGTERM, SIGINT or SIGHUP, blocked by the caller) arrived while QEMU was
// being started; QEMU has been ended and the signal is still pending.
class LaunchInterrupted : public std::runtime_error {
 public:
  explicit LaunchInterrupted(int signo)
      : std::runtime_error("interrupted by signal " + std::to_string(signo)), signo(signo) {}
  const int signo;
};

struct QemuLaunch {
  std::string program;            // path of qemu-system-*
  std::vector<std::string> args;  // after the program name, without the QMP option
  std::vector<int> pass_fds;      // the i-th becomes descriptor 3 + i in QEMU
  // Symbolic links made in the private run folder before QEMU starts (name, target);
  // "{run}" in an argument stands for that folder.
  std::vector<std::pair<std::string, std::string>> run_links;
  // How long QEMU may take to open and answer QMP, and how often `waiting` hears, with
  // the time waited so far, that it is still being waited for.
  std::chrono::milliseconds qmp_limit{120000};
  std::chrono::milliseconds progress_every{10000};
  std::function<void(std::chrono::milliseconds waited)> waiting;
};

// The descriptor number QEMU sees for the i-th passed descriptor.
inline int passed_fd_number(std::size_t index) {
  return 3 + static_cast<int>(index);
}

class QemuMachine final : public Machine {
 public:
  QemuMachine(SerialQueue& queue, const QemuLaunch& launch);
  ~QemuMachine() override;

  void set_delegate(MachineDelegate* delegate) override { delegate_ = delegate; }
  void start(Completion done) override;
  void pause(Completion done) override;
  void resume(Completion done) override;
  std::optional<std::string> request_stop() override;
  void stop(Completion done) override;
  MachineState state() const override { return state_; }
  bool can_request_stop() const override;
  bool can_stop() const override;
  bool can_pause() const override;
  bool can_resume() const override;

  // Ends QEMU and reaps it: quit, then SIGKILL after 5 s. Blocks; safe on any thread.
  void terminate();
  pid_t pid() const { return pid_; }

 private:
  using ReplyHandler = std::function<void(const nlohmann::json& reply)>;
  void spawn(const QemuLaunch& launch);
  void connect_qmp(const QemuLaunch& launch);
  void send_command(const std::string& name, ReplyHandler handler);
  void execute_async(const std::string& name, Completion done, MachineState on_success);
  void read_stderr();
  void read_qmp();
  void on_event(const nlohmann::json& event);
  void on_exit();
  bool wait_exited(std::chrono::milliseconds limit);
  std::string last_stderr_line();
  void reap();

  SerialQueue& queue_;
  MachineDelegate* delegate_ = nullptr;
  std::string run_dir_;
  std::string qmp_path_;
  std::vector<std::string> links_;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int stderr_fd_ = -1;
  int qmp_fd_ = -1;
  std::thread stderr_thread_;
  std::thread qmp_thread_;

  std::mutex mutex_;  // guards the fields below
  std::condition_variable exited_cv_;
  bool exited_ = false;
  int exit_status_ = 0;
  std::string last_line_;
  std::map<std::uint64_t, ReplyHandler> pending_;
  std::uint64_t next_id_ = 1;

  // Queue-only state.
  MachineState state_ = MachineState::Stopped;
  bool started_ = false;
  bool shut_down_ = false;  // a SHUTDOWN event came
  bool quitting_ = false;
  bool killed_ = false;
  Completion stop_done_;
};

}  // namespace vorn::vm::platform
