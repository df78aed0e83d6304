#pragma once
// How long a thread has been ready to run but waiting for a processor, as the kernel counts it
// (the second figure of /proc/thread-self/schedstat, in nanoseconds since the thread started).
// The crew reads it to learn whether its ranks fit the cores other processes leave free.
// Fails soft: where the kernel keeps no such figure the reader is empty and reads -1.

#include <cstddef>
#include <cstdint>

#include "common/files/fd.hpp"

namespace vorn::runtime {

class RunDelay {
 public:
  RunDelay() = default;
  // The figure of the calling thread (empty when the kernel does not offer it).
  static RunDelay of_this_thread();
  // Nanoseconds waited so far, or -1. Any thread may read it.
  std::int64_t read() const;

 private:
  files::Fd file;
};

// The schedstat line's waiting time: its second field, or -1 when the line is not three numbers.
std::int64_t parse_run_delay(const char* line, std::size_t size);

}  // namespace vorn::runtime
