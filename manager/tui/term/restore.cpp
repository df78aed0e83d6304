#include "manager/tui/term/restore.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <exception>

namespace vorn::ai::tui::term {

namespace {

// SIGQUIT ends a program with a core dump like a fault does, so it is treated the same way:
// the terminal given back, then its own ending.
// Every other signal whose default ends the process is handled like a fault too: the terminal
// given back, then the ending it would have had.
constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS,  SIGILL,  SIGFPE,  SIGABRT, SIGQUIT,   SIGUSR1,
                                 SIGUSR2, SIGALRM, SIGPIPE, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGSYS};
constexpr int kStopSignals[] = {SIGTERM, SIGHUP};
// SIGTSTP (kill -TSTP; Ctrl-Z arrives as a key in raw mode) asks the loop to give the terminal
// back before the process stops.
constexpr int kSuspendSignals[] = {SIGTSTP};
constexpr char kLeaveSequences[] = "\x1b[?25h\x1b[?1049l";

// Plain globals: the handlers read them; they are written only while the handlers are not
// installed (before arming, after disarming).
struct termios g_saved {};
int g_in_fd = -1;
int g_out_fd = -1;
// 1 while the terminal still needs restoring; exchanged to 0 by whoever restores it.
std::atomic<int> g_armed{0};
std::atomic<int> g_stop{0};
std::atomic<int> g_suspend{0};
struct sigaction g_previous_crash[sizeof(kCrashSignals) / sizeof(int)];
struct sigaction g_previous_stop[sizeof(kStopSignals) / sizeof(int)];
struct sigaction g_previous_suspend[sizeof(kSuspendSignals) / sizeof(int)];
std::terminate_handler g_previous_terminate = nullptr;
bool g_installed = false;

std::size_t crash_index(int sig) {
  for (std::size_t i = 0; i < std::size(kCrashSignals); ++i)
    if (kCrashSignals[i] == sig) return i;
  return 0;
}

void on_stop(int sig) {
  g_stop.store(sig);
}

void on_suspend(int) {
  g_suspend.store(1);
}

void on_crash(int sig) {
  const int saved_errno = errno;
  restore_now();
  // Back to the handler before ours, and the signal again: a sent signal is delivered when
  // this handler returns (it is blocked meanwhile); a fault recurs at the faulting
  // instruction. Either way the previous disposition takes it.
  ::sigaction(sig, &g_previous_crash[crash_index(sig)], nullptr);
  ::raise(sig);
  errno = saved_errno;
}

[[noreturn]] void on_terminate() {
  restore_now();
  if (g_previous_terminate != nullptr) g_previous_terminate();
  std::abort();
}

}  // namespace

void restore_now() noexcept {
  if (g_armed.exchange(0) == 0) return;
  (void)::tcsetattr(g_in_fd, TCSANOW, &g_saved);
  std::size_t done = 0;
  const std::size_t size = sizeof(kLeaveSequences) - 1;
  while (done < size) {
    const ssize_t n = ::write(g_out_fd, kLeaveSequences + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
}

void arm_restore(int in_fd, const struct termios& saved, int out_fd) {
  disarm_restore();
  g_saved = saved;
  g_in_fd = in_fd;
  g_out_fd = out_fd;
  g_stop.store(0);
  struct sigaction act {};
  sigemptyset(&act.sa_mask);
  // No SA_RESTART: a stop signal wakes the loop's poll at once.
  act.sa_handler = on_stop;
  for (std::size_t i = 0; i < std::size(kStopSignals); ++i)
    ::sigaction(kStopSignals[i], &act, &g_previous_stop[i]);
  act.sa_handler = on_suspend;
  for (std::size_t i = 0; i < std::size(kSuspendSignals); ++i)
    ::sigaction(kSuspendSignals[i], &act, &g_previous_suspend[i]);
  act.sa_handler = on_crash;
  act.sa_flags = SA_ONSTACK;
  for (std::size_t i = 0; i < std::size(kCrashSignals); ++i)
    ::sigaction(kCrashSignals[i], &act, &g_previous_crash[i]);
  g_previous_terminate = std::set_terminate(on_terminate);
  g_installed = true;
  g_armed.store(1);
}

void disarm_restore() {
  g_armed.store(0);
  if (!g_installed) return;
  for (std::size_t i = 0; i < std::size(kStopSignals); ++i)
    ::sigaction(kStopSignals[i], &g_previous_stop[i], nullptr);
  for (std::size_t i = 0; i < std::size(kSuspendSignals); ++i)
    ::sigaction(kSuspendSignals[i], &g_previous_suspend[i], nullptr);
  for (std::size_t i = 0; i < std::size(kCrashSignals); ++i)
    ::sigaction(kCrashSignals[i], &g_previous_crash[i], nullptr);
  std::set_terminate(g_previous_terminate);
  g_installed = false;
}

int stop_signal() noexcept {
  return g_stop.load();
}

bool take_suspend() noexcept {
  return g_suspend.exchange(0) != 0;
}

void stop_process() noexcept {
  // SIGSTOP cannot be caught: the process stops here until SIGCONT (`fg`), whatever SIGTSTP's
  // disposition is.
  ::raise(SIGSTOP);
}

}  // namespace vorn::ai::tui::term
