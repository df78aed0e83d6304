// Signal flags and the launcher watch.
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/worker/signals.hpp"

namespace vorn::engine {
namespace {

struct WatchVariable {
  explicit WatchVariable(const std::string& value) {
    ::setenv("INFERENCE_EXIT_WITH_PARENT", value.c_str(), 1);
  }
  ~WatchVariable() { ::unsetenv("INFERENCE_EXIT_WITH_PARENT"); }
};

TEST(ExitWithParent, RefusesValuesThatAreNoProcessId) {
  for (const char* value : {"1", "0", "-5", "12x", " ", "99999999999999999999"}) {
    WatchVariable variable(value);
    try {
      exit_with_parent();
      ADD_FAILURE() << "accepted " << value;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "INFERENCE_EXIT_WITH_PARENT must be the parent's process id");
    }
  }
  WatchVariable empty("");
  EXPECT_NO_THROW(exit_with_parent());
}

TEST(ExitWithParent, EndsAtOnceWhenTheLauncherIsNotTheParent) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A live process that is not our parent: a child of our own, which dies with us.
  const pid_t self = ::getpid();
  const pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != self) std::_Exit(0);  // the parent ended before the signal was armed
    for (;;) ::pause();
  }
  WatchVariable variable(std::to_string(other));
  // Standard error is matched without a regular expression: glibc's regexec deadlocks on the
  // pattern's lock in an AddressSanitizer build once the death-test child has run.
  EXPECT_EXIT(exit_with_parent(), ::testing::ExitedWithCode(70), ::testing::_);
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
}

// A launcher L starts a process P that watches L, then L ends. P is reaped here (the test is
// the subreaper) and its wait status returned. A P that `reads_flag` polls the interrupted
// flag and exits 0 once it is set; otherwise it sleeps without ever looking, as a main thread
// stuck inside a long step would.
int watched_after_launcher_ends(bool reads_flag) {
  EXPECT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int report[2];
  EXPECT_EQ(::pipe(report), 0);
  const pid_t launcher = ::fork();
  EXPECT_GE(launcher, 0);
  if (launcher == 0) {
    const pid_t watched = ::fork();
    if (watched == 0) {
      ::setenv("INFERENCE_EXIT_WITH_PARENT", std::to_string(::getppid()).c_str(), 1);
      worker_signals();
      exit_with_parent();
      if (::write(report[1], "a", 1) != 1) std::_Exit(3);
      if (!reads_flag) {
        for (;;) ::pause();
      }
      for (int i = 0; i < 20000 && !worker_interrupted(); ++i) ::usleep(1000);
      std::_Exit(worker_interrupted() ? 0 : 4);
    }
    char armed = 0;
    if (::read(report[0], &armed, 1) != 1) std::_Exit(5);
    std::_Exit(0);  // the launcher ends once the watch is armed
  }
  ::close(report[1]);
  int status = 0;
  EXPECT_EQ(::waitpid(launcher, &status, 0), launcher);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The watched process, re-parented to this test.
  EXPECT_GT(::waitpid(-1, &status, 0), 0);
  ::close(report[0]);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  return status;
}

// The launcher's end reaches the process as SIGTERM through its ordinary flag.
TEST(ExitWithParent, TheWatchTurnsTheLaunchersEndIntoSigterm) {
  const int status = watched_after_launcher_ends(true);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A process that never looks at the flag still ends, with status 70, after the grace.
TEST(ExitWithParent, AProcessDeafToTheFlagStillEnds) {
  const int status = watched_after_launcher_ends(false);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 70);
}

TEST(WorkerSignals, SigtermRaisesTheFlagAndWakesThePollAndSigpipeIsIgnored) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        worker_signals();
        if (worker_interrupted()) std::_Exit(1);
        pollfd wake{};
        wake.fd = worker_wake_fd();
        wake.events = POLLIN;
        if (wake.fd < 0 || ::poll(&wake, 1, 0) != 0) std::_Exit(3);  // quiet until a signal
        ::raise(SIGPIPE);
        ::raise(SIGTERM);
        ::raise(SIGTERM);
        // A loop asleep in poll on the descriptor wakes at once.
        if (::poll(&wake, 1, 0) != 1) std::_Exit(4);
        std::_Exit(worker_interrupted() ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), ::testing::_);
}

}  // namespace
}  // namespace vorn::engine
