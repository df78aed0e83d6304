#pragma once
// Time of the capture side: instants are nanoseconds on one monotonic clock, read
// through a Clock so that tests run on virtual time.

#include <chrono>
#include <cmath>
#include <cstdint>

namespace vorn::transcriber::audio {

using Instant = std::chrono::nanoseconds;  // since the clock's origin
using Duration = std::chrono::nanoseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant now() const = 0;
};

// The process's monotonic clock (CLOCK_MONOTONIC through steady_clock).
const Clock& monotonic_clock();

inline Duration from_seconds(double s) {
  return Duration(static_cast<std::int64_t>(std::llround(s * 1e9)));
}
inline double seconds(Duration d) {
  return static_cast<double>(d.count()) / 1e9;
}
// Seconds to 16 kHz samples, rounded to nearest with halves away from zero.
inline std::int64_t to_samples(Duration d) {
  // Exact in integers: round(ns * 16000 / 1e9) = round(ns * 2 / 125000).
  const std::int64_t num = d.count() * 2;
  const std::int64_t q = num / 125000;
  const std::int64_t r = num % 125000;
  if (r >= 62500) return q + 1;
  if (r <= -62500) return q - 1;
  return q;
}

}  // namespace vorn::transcriber::audio
