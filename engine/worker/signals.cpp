#include "engine/worker/signals.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <climits>
#include <cstdlib>
#include <stdexcept>

#include "engine/worker/platform/parent_watch.hpp"

namespace vorn::engine {
namespace {

volatile std::sig_atomic_t interrupted = 0;

void interrupt(int /*signal*/) { interrupted = 1; }

void terminate_self() { ::kill(::getpid(), SIGTERM); }

}  // namespace

void worker_signals() {
  ::signal(SIGINT, interrupt);
  ::signal(SIGTERM, interrupt);
  ::signal(SIGPIPE, SIG_IGN);
}

bool worker_interrupted() { return interrupted != 0; }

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
