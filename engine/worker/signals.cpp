#include "engine/worker/signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <climits>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "engine/worker/platform/parent_watch.hpp"

namespace vorn::engine {
namespace {

volatile std::sig_atomic_t interrupted = 0;
// The write end of a pipe the handler writes one byte to, so a loop waiting in poll wakes at
// once; -1 until `worker_signals`.
volatile std::sig_atomic_t wake_write = -1;
int wake_read = -1;

void interrupt(int /*signal*/) {
  const int saved = errno;
  interrupted = 1;
  if (wake_write >= 0) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_write, &byte, 1);  // a full pipe is awake
  }
  errno = saved;
}

// After the launcher's end the orderly SIGTERM path gets this long; a loop that cannot see the
// flag (the main thread inside a long model step, say) must not keep the process alive with
// nobody left to read its output.
constexpr auto kParentGoneGrace = std::chrono::seconds(5);

void terminate_self() {
  ::kill(::getpid(), SIGTERM);
  std::this_thread::sleep_for(kParentGoneGrace);
  std::_Exit(70);
}

}  // namespace

void worker_signals() {
  if (wake_read < 0) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
      wake_read = ends[0];
      wake_write = ends[1];
    }
  }
  ::signal(SIGINT, interrupt);
  ::signal(SIGTERM, interrupt);
  ::signal(SIGPIPE, SIG_IGN);
}

bool worker_interrupted() { return interrupted != 0; }

int worker_wake_fd() { return wake_read; }

void exit_with_parent() {
  const char* value = std::getenv("INFERENCE_EXIT_WITH_PARENT");
  if (value == nullptr || *value == '\0') return;
  char* end = nullptr;
  errno = 0;
  const long long pid = std::strtoll(value, &end, 10);
  if (end == value || *end != '\0' || errno == ERANGE || pid < 2 || pid > INT_MAX) {
    throw std::invalid_argument("INFERENCE_EXIT_WITH_PARENT must be the parent's process id");
  }
  switch (platform::watch_parent(static_cast<pid_t>(pid), terminate_self)) {
    case platform::Watch::Armed:
      return;
    case platform::Watch::Gone:
      std::_Exit(70);
    case platform::Watch::Unavailable:
      throw std::runtime_error("cannot watch the parent process");
  }
}

}  // namespace vorn::engine
