#pragma once
// The supervisor (`vorn-ai serve`): starts the engine of a launch plan, records it in the
// service record of state.json, relays SIGTERM, SIGINT and SIGHUP (as SIGTERM) to the engine
// once each, waits for it and ends with its status (its code, or 128 + the signal). Its
// passes run when a signal or the end of a child wakes them, at the latest after a second.
// As process 1 of a container it also reaps every orphan that ends.
//
// And the server log, HOME/logs/server.log, that the supervisor and the engine write: its
// start and end lines, the UTC time text of its lines, and its tail for messages.

#include "manager/failure.hpp"
#include "manager/service/plan.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace vorn::ai::service {

Result<int> supervise(const std::filesystem::path& home, Prepared plan,
                      const std::optional<std::string>& unit_scope);

// An open descriptor that closes with its owner.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& o) noexcept : fd_(o.release()) {}
  OwnedFd& operator=(OwnedFd&& o) noexcept;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd();
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// Opens the server log for appending (making HOME/logs when missing) and writes the start
// line "\n--- {time} start {model} {format}\n".
Result<OwnedFd> log_start(const std::filesystem::path& home, const std::string& model,
                          const std::string& format);
// "2024-12-12 07:05:09 UTC" for seconds since 1970 (negative counts as 0).
std::string utc_text(int64_t seconds);
std::string now_text();
// The last 20 lines of the server log joined with "\n"; empty when it cannot be read.
std::string log_tail(const std::filesystem::path& home);

// Ends a started child that cannot be recorded (so nothing else could end it): SIGTERM to
// its group, SIGKILL after about 10 s, and the child reaped.
void end_unrecorded(pid_t engine);

// Test seam: the process id the supervisor takes for its own (it reaps every orphan as 1).
void set_supervisor_pid_for_test(std::optional<pid_t> pid);
// Test seam: the longest the supervisor waits between passes when nothing wakes it.
void set_supervisor_idle_pass_for_test(std::chrono::milliseconds pass);

}  // namespace vorn::ai::service
