#pragma once
// Writing a whole buffer to a descriptor (a pipe, a socket, standard output or error): short
// writes are continued and EINTR is retried. A failure is reported, never hidden: the
// caller sees false with errno set by the write that failed (EPIPE, ENOSPC, EAGAIN on a
// non-blocking descriptor, ...). A write that takes nothing ends the loop as a failure.

#include <string_view>

namespace vorn::files {

// Writes every byte of `bytes` to `fd`; false when a write fails (errno as it left it).
bool write_all(int fd, std::string_view bytes);

}  // namespace vorn::files
