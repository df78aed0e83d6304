#pragma once
// Result lines on standard output. A line that cannot be written (a full disk, a closed
// pipe) is a failure of the command, never a silent success: OutputError carries the
// system's error text, and main ends with status 1.

#include <cerrno>
#include <iostream>
#include <stdexcept>
#include <string>

#include "common/files/files.hpp"

namespace vorn::engine {

struct OutputError : std::runtime_error {
  explicit OutputError(int err)
      : std::runtime_error("cannot write standard output: " + files::os_error_text(err)) {}
};

// Writes `text` and a line feed to `out` and flushes; for standard output a failed write
// throws OutputError. Other streams (standard error) are written as before.
inline void write_checked_line(std::ostream& out, const std::string& text) {
  errno = 0;
  out << text << '\n' << std::flush;
  if (!out && &out == &std::cout) throw OutputError(errno != 0 ? errno : EIO);
}

}  // namespace vorn::engine
