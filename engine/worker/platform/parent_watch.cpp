#include "engine/worker/platform/parent_watch.hpp"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace vorn::engine::platform {

Watch watch_parent(pid_t pid, void (*fire)()) {
  // The descriptor is taken before the parent check: if the parent is still ours after the
  // descriptor exists, the descriptor names it and not a later process with the same id.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) {
    if (errno == ESRCH) return Watch::Gone;
    return Watch::Unavailable;
  }
  if (::getppid() != pid) {
    ::close(fd);
    return Watch::Gone;
  }
  std::thread([fd, fire] {
    pollfd ended{fd, POLLIN, 0};
    while (::poll(&ended, 1, -1) < 0 && errno == EINTR) {
    }
    ::close(fd);
    fire();
  }).detach();
  return Watch::Armed;
}

}  // namespace vorn::engine::platform
