#include "vm/runner.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include "common/files/files.hpp"
#include "vm/output.hpp"

namespace vorn::vm {

using platform::MachineState;

PidFile PidFile::write(const std::string& path, pid_t pid) {
  // Only a regular file is replaced (and later removed): never a device, pipe or socket
  // that happens to sit at the path.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    throw std::runtime_error("exists and is not a regular file");
  }
  files::write_atomic(path, std::to_string(pid) + "\n", 0644);
  PidFile f;
  f.path_ = path;
  if (::lstat(path.c_str(), &st) == 0) {
    f.dev_ = st.st_dev;
    f.ino_ = st.st_ino;
  }
  return f;
}

void PidFile::remove() const {
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == dev_ &&
      st.st_ino == ino_) {
    ::unlink(path_.c_str());
  }
}

Runner::Runner(platform::Machine& vm, SerialQueue& queue, RunnerHooks hooks,
               std::optional<PidFile> pidfile)
    : vm_(vm), queue_(queue), hooks_(std::move(hooks)), pidfile_(std::move(pidfile)) {}

void Runner::start() {
  if (finished_) return;
  vm_.start([this](std::optional<std::string> error) {
    if (error) {
      finish(3, "error", "the VM did not start: " + *error);
      return;
    }
    if (finished_) return;
    hooks_.events({{"event", "started"}, {"pid", hooks_.pid}});
    if (hooks_.start_bridge) hooks_.start_bridge();
  });
}

void Runner::stop() {
  if (finished_) return;
  if (stopping_) {
    stop_hard("stopped");
    return;
  }
  stopping_ = true;
  if (!vm_.can_request_stop()) {
    stop_hard("stopped");
    return;
  }
  if (auto error = vm_.request_stop()) {
    logLine("requestStop: " + *error);
    if (!finished_) stop_hard("stopped");
    return;
  }
  hooks_.events({{"event", "stopping"}, {"graceSeconds", static_cast<int>(kStopGraceSeconds)}});
  queue_.post_after(std::chrono::duration<double>(kStopGraceSeconds), [this] { force_stop(); });
}

void Runner::force_stop() {
  if (finished_) return;
  stop_hard("forced");
}

void Runner::stop_hard(const std::string& reason) {
  if (finished_) return;
  if (!vm_.can_stop()) {
    finish(0, reason);
    return;
  }
  vm_.stop([this, reason](std::optional<std::string> error) {
    if (error) {
      finish(3, "error", "the VM did not stop: " + *error);
    } else {
      finish(0, reason);
    }
  });
}

void Runner::guest_did_stop() {
  finish(0, stopping_ ? "requested" : "guest");
}

void Runner::did_stop_with_error(const std::string& reason) {
  finish(3, "error", "the VM stopped with an error: " + reason);
}

void Runner::finish(int status, const std::string& reason,
                    const std::optional<std::string>& message) {
  if (finished_) return;
  finished_ = true;
  if (message) hooks_.events({{"event", "error"}, {"message", *message}});
  hooks_.events({{"event", "stopped"}, {"reason", reason}});
  if (hooks_.close_bridge) hooks_.close_bridge();
  if (pidfile_) pidfile_->remove();
  hooks_.exit(status);
}

void Runner::pause_for_sleep(std::function<void()> then) {
  if (finished_ || vm_.state() != MachineState::Running || !vm_.can_pause()) {
    then();
    return;
  }
  vm_.pause([this, then = std::move(then)](std::optional<std::string> error) {
    if (error) {
      logLine("pause before sleep: " + *error);
    } else if (!finished_) {
      hooks_.events({{"event", "paused"}, {"why", "sleep"}});
    }
    then();
  });
}

void Runner::resume_after_wake() {
  if (finished_ || vm_.state() != MachineState::Paused || !vm_.can_resume()) return;
  vm_.resume([this](std::optional<std::string> error) {
    if (error) {
      logLine("resume after wake: " + *error);
    } else if (!finished_) {
      hooks_.events({{"event", "resumed"}});
    }
  });
}

}  // namespace vorn::vm
