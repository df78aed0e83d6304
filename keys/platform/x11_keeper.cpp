// The clipboard keeper: a process forked before the helper starts its threads, that waits
// for what the helper hands over when it ends and serves it until another client takes
// the clipboard (on X11 a selection ends with the client that owns it).

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "keys/platform/clipboard.hpp"
#include "keys/platform/x11_hand_over.hpp"

namespace vorn::keys::platform {
namespace {

// The keeper's life: one hand-over (or none), then serving until the clipboard is lost.
int run_keeper(int fd) {
  auto hand_over = x11::read_hand_over(fd);
  if (!hand_over) return 0;
  x11::keep_clipboard(std::move(*hand_over), [fd](bool owned) {
    const char ack = owned ? 1 : 0;
    (void)!::write(fd, &ack, 1);
    ::close(fd);
  });
  return 0;
}

}  // namespace

int start_x11_clipboard_keeper() {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(sv[0]);
    ::close(sv[1]);
    return -1;
  }
  if (pid == 0) {
    // The keeper holds none of the helper's descriptors: its standard streams are the null
    // device, so that the helper's end of output is not delayed by it.
    ::close(sv[0]);
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd = 0; fd < 3; ++fd) {
      if (null >= 0) ::dup2(null, fd);
    }
    if (::dup2(sv[1], 3) != 3) ::_exit(0);
    ::close_range(4, ~0u, 0);
    ::setsid();
    ::_exit(run_keeper(3));
  }
  ::close(sv[1]);
  return sv[0];
}

}  // namespace vorn::keys::platform
