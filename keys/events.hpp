#pragma once
// The helper's one output path and its time base. Every thread writes events through one
// EventWriter: one mutex held for one whole line, so lines never interleave. A write
// error (standard output closed) loses the event and the caller goes on; the writer
// remembers it, so that the program can end with a failure status instead of success.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "keys/protocol.hpp"

namespace vorn::keys {

// Milliseconds on a monotonic clock since the helper started, and the wall-clock time of
// that start; event times are the two added. Tests drive a virtual clock.
class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic milliseconds since start.
  virtual std::uint64_t now_ms() const = 0;
  // Wall-clock milliseconds since 1970 at start (0 when the clock reads before 1970).
  virtual std::uint64_t wall_start_ms() const = 0;
  std::uint64_t wall_ms(std::uint64_t mono_ms) const { return wall_start_ms() + mono_ms; }
};

class SystemClock final : public Clock {
 public:
  SystemClock();
  std::uint64_t now_ms() const override;
  std::uint64_t wall_start_ms() const override { return wall_start_; }

 private:
  std::chrono::steady_clock::time_point start_;
  std::uint64_t wall_start_;
};

class EventWriter {
 public:
  // `sink` writes one whole line and reports success; the default writes to fd 1.
  explicit EventWriter(std::function<bool(const std::string&)> sink = {});
  void emit(const Event& event);
  // Whether any event could not be written.
  bool lost() const { return lost_.load(); }

 private:
  std::atomic<bool> lost_{false};
  std::mutex mutex_;
  std::function<bool(const std::string&)> sink_;
};

}  // namespace vorn::keys
