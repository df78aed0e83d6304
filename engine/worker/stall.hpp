// The serving side of the worker progress file, and the stall test over its counter.
//
// The file is 56 bytes: an unsigned 64-bit tick count in native byte order, then the last
// phase name in 48 bytes (zero-padded, no terminator at 48 bytes). The serving process
// creates it with mkstemp (close-on-exec) and keeps that descriptor: resets and reads go through the
// descriptor, so a link planted at the name later never redirects them, and the destructor
// removes the name only while it still names the same file.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace vorn::engine {

struct ProgressSample {
  std::uint64_t ticks = 0;
  std::string phase;
};

class ProgressWatch {
 public:
  // Creates "vorn-progress-XXXXXX" in the temporary folder and zeroes it. Throws
  // std::runtime_error "cannot create worker progress file" or "cannot initialize worker
  // progress file".
  ProgressWatch();
  ~ProgressWatch();
  ProgressWatch(const ProgressWatch&) = delete;
  ProgressWatch& operator=(const ProgressWatch&) = delete;

  // 56 zero bytes, the file cut to them. Throws "cannot initialize worker progress file".
  void reset() const;
  // The counter and phase; 0 and an empty phase when the record cannot be read whole.
  ProgressSample read() const;
  // For INFERENCE_PROGRESS_FILE.
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
};

// Decides from successive counts whether a worker has stalled.
class ProgressStall {
 public:
  using Clock = std::function<double()>;  // seconds, monotonic

  // Limits in seconds; 0 or less turns that test off.
  ProgressStall(double serving_limit, double loading_limit);
  ProgressStall(double serving_limit, double loading_limit, Clock clock);

  // "loading: no progress for N s" or "serving: no progress for N s" (whole seconds) once the
  // count has stood still beyond the limit that applies, else nothing. An idle serving worker
  // never stalls; a serving worker only after its count has moved once.
  std::optional<std::string> check(std::uint64_t ticks, bool serving, bool busy);

 private:
  double serving_limit_;
  double loading_limit_;
  Clock clock_;
  double since_ = 0.0;
  std::optional<std::uint64_t> last_ticks_;
  bool advanced_ = false;
  bool last_serving_ = false;
};

}  // namespace vorn::engine
