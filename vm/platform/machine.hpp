#pragma once
// The virtual machine as the runner sees it: start, pause, resume, a graceful stop request
// and a hard stop, its state and what it can do now, and a delegate told when the guest
// stopped the machine or the machine failed. Completions and delegate calls arrive on the
// runner's serial queue. The QEMU machine (qemu.hpp) is the real one; tests use a fake.

#include <functional>
#include <optional>
#include <string>

namespace vorn::vm::platform {

enum class MachineState { Stopped, Running, Paused, Error, Starting, Pausing, Resuming, Stopping };

// An empty optional is success; otherwise the error's text.
using Completion = std::function<void(std::optional<std::string> error)>;

class MachineDelegate {
 public:
  virtual ~MachineDelegate() = default;
  virtual void guest_did_stop() = 0;
  virtual void did_stop_with_error(const std::string& reason) = 0;
};

class Machine {
 public:
  virtual ~Machine() = default;
  virtual void set_delegate(MachineDelegate* delegate) = 0;
  virtual void start(Completion done) = 0;
  virtual void pause(Completion done) = 0;
  virtual void resume(Completion done) = 0;
  // Asks the guest to power off; an error text when the request could not be made.
  virtual std::optional<std::string> request_stop() = 0;
  virtual void stop(Completion done) = 0;
  virtual MachineState state() const = 0;
  virtual bool can_request_stop() const = 0;
  virtual bool can_stop() const = 0;
  virtual bool can_pause() const = 0;
  virtual bool can_resume() const = 0;
};

}  // namespace vorn::vm::platform
