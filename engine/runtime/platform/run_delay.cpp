#include "engine/runtime/platform/run_delay.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>

namespace vorn::runtime {

RunDelay RunDelay::of_this_thread() {
  RunDelay r;
  r.file = files::Fd(::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC));
  return r;
}

std::int64_t RunDelay::read() const {
  if (!file) return -1;
  char line[96];
  const ssize_t got = ::pread(file.get(), line, sizeof line, 0);
  if (got <= 0) return -1;
  return parse_run_delay(line, static_cast<std::size_t>(got));
}

std::int64_t parse_run_delay(const char* line, std::size_t size) {
  // "<on cpu ns> <waiting ns> <time slices>\n"
  std::int64_t fields[3] = {0, 0, 0};
  std::size_t i = 0;
  for (int f = 0; f < 3; ++f) {
    if (f > 0) {
      if (i >= size || line[i] != ' ') return -1;
      ++i;
    }
    const std::size_t start = i;
    std::int64_t v = 0;
    for (; i < size && line[i] >= '0' && line[i] <= '9'; ++i) {
      const int digit = line[i] - '0';
      if (v > (INT64_MAX - digit) / 10) return -1;
      v = v * 10 + digit;
    }
    if (i == start) return -1;
    fields[f] = v;
  }
  if (i < size && line[i] != '\n') return -1;
  return fields[1];
}

}  // namespace vorn::runtime
