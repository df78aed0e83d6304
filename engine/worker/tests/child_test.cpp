// The child launcher with a helper program (TEST_CHILD) in every mode it needs.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/worker/child.hpp"
#include "engine/worker/process.hpp"

extern char** environ;

namespace vorn::engine {
namespace {

const char* helper() { return TEST_CHILD; }

// The child's next line, waiting for it.
std::string next_line(NativeChild& child, double seconds = 20.0) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (auto line = child.read()) return *line;
    if (child.closed()) return "<closed>";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return "<timeout>";
}

int wait_exit(NativeChild& child) {
  for (int i = 0; i < 20000; ++i) {
    if (auto code = child.exited()) return *code;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return -1;
}

TEST(NativeChild, ReportsExitStatusesSignalsAndChildrenReapedElsewhere) {
  NativeChild three(helper(), {}, {"exit", "3"});
  EXPECT_EQ(wait_exit(three), 3);
  EXPECT_EQ(three.exited(), 3);  // remembered

  NativeChild killed(helper(), {}, {"kill"});
  EXPECT_EQ(wait_exit(killed), 128 + SIGKILL);

  NativeChild elsewhere(helper(), {}, {"exit", "0"});
  int status = 0;
  ASSERT_EQ(::waitpid(elsewhere.pid(), &status, 0), elsewhere.pid());
  EXPECT_EQ(elsewhere.exited(), 70);
}

TEST(NativeChild, StopKillsAGroupThatIgnoresSigtermGrandchildIncluded) {
  // As the subreaper of this process's descendants the test gets the orphaned grandchild and
  // can see how it ended.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  NativeChild child(helper(), {}, {"stubborn"});
  const Json ids = parse_json(next_line(child));
  const pid_t grandchild = ids.at("grandchild").get<pid_t>();
  child.stop(0);
  EXPECT_EQ(child.exited(), 128 + SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(grandchild, &status, 0), grandchild);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  child.stop(0);  // a second stop does nothing
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST(NativeChild, StopReadsWhatAnEndingChildStillWrites) {
  // Its shutdown writes far more than a pipe holds: unless the output is read meanwhile, the
  // child blocks and is killed at the deadline instead of ending with its own status.
  NativeChild child(helper(), {}, {"farewell"});
  EXPECT_EQ(parse_json(next_line(child)).at("ready"), true);
  child.stop(60000);
  EXPECT_EQ(child.exited(), 0);
}

TEST(NativeChild, TheChildSeesTheOverlayOverTheParentsEnvironment) {
  ::setenv("VORN_TEST_KEPT", "parent", 1);
  ::setenv("VORN_TEST_REPLACED", "parent", 1);
  NativeChild child(helper(), {{"VORN_TEST_REPLACED", "overlay"}, {"VORN_TEST_EMPTY", ""}},
                    {"env", "VORN_TEST_KEPT", "VORN_TEST_REPLACED", "VORN_TEST_EMPTY",
                     "_VORN_PARENT_PID"});
  EXPECT_EQ(parse_json(next_line(child)),
            (Json{{"VORN_TEST_KEPT", "parent"},
                  {"VORN_TEST_REPLACED", "overlay"},
                  {"VORN_TEST_EMPTY", ""},
                  {"_VORN_PARENT_PID", std::to_string(::getpid())}}));
  ::unsetenv("VORN_TEST_KEPT");
  ::unsetenv("VORN_TEST_REPLACED");
}

TEST(NativeChild, OnlyDescriptorsZeroToTwoReachTheChildWhileOtherThreadsSpawn) {
  // A descriptor that is not close-on-exec, and other launches running at the same time.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  std::vector<std::thread> others;
  for (int t = 0; t < 3; ++t) {
    others.emplace_back([] {
      for (int i = 0; i < 5; ++i) {
        NativeChild busy(helper(), {}, {"exit", "0"});
        wait_exit(busy);
      }
    });
  }
  for (int i = 0; i < 5; ++i) {
    NativeChild child(helper(), {}, {"fds"});
    EXPECT_EQ(parse_json(next_line(child)), (Json{{"fds", {0, 1, 2}}}));
  }
  for (auto& t : others) t.join();
  ::close(leaked);
}

TEST(NativeChild, ReadsALineOfExactlyTheLimitAndRefusesOneByteMore) {
  NativeChild exact(helper(), {}, {"line", std::to_string(NativeChild::kLineLimit)});
  const std::string line = next_line(exact, 60);
  EXPECT_EQ(line.size(), NativeChild::kLineLimit);
  EXPECT_EQ(line.find_first_not_of('x'), std::string::npos);

  NativeChild over(helper(), {}, {"line", std::to_string(NativeChild::kLineLimit + 1)});
  try {
    next_line(over, 60);
    ADD_FAILURE() << "an over-long line was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "native worker event exceeds limit");
  }
}

TEST(NativeChild, LinesGoToTheChildAndComeBackWithReplacementCharacters) {
  NativeChild echo(helper(), {}, {"echo"});
  EXPECT_TRUE(echo.send(Json{{"id", "a"}, {"text", "\xe8"}}));
  EXPECT_EQ(next_line(echo), "{\"id\":\"a\",\"text\":\"\xef\xbf\xbd\"}");
  echo.stop(1000);
  EXPECT_FALSE(echo.send(Json{{"id", "b"}}));
  EXPECT_TRUE(echo.write_failed());
}

// Lines the caller rendered itself keep the framing: one line feed, at the end.
TEST(NativeChild, RenderedLinesGoOutWholeAndTheOutputCanBePolled) {
  NativeChild echo(helper(), {}, {"echo"});
  for (const char* broken : {"", "{\"a\":1}", "{\"a\":1}\n{\"b\":2}\n", "\n\n"}) {
    EXPECT_THROW(echo.send_line(broken), std::invalid_argument) << broken;
  }
  EXPECT_TRUE(echo.send_line("{\"a\":1}\n"));
  pollfd ready{echo.output_descriptor(), POLLIN, 0};
  EXPECT_EQ(::poll(&ready, 1, 20000), 1);
  EXPECT_EQ(next_line(echo), "{\"a\":1}");
  EXPECT_FALSE(echo.write_failed());
  echo.stop(1000);
  EXPECT_FALSE(echo.send_line("{\"b\":2}\n"));
  EXPECT_TRUE(echo.write_failed());
}

// What the pipe has not taken is counted until the child reads it.
TEST(NativeChild, UnwrittenCountsBytesTheChildHasNotTaken) {
  const std::string line = "\"" + std::string(1 << 20, 'u') + "\"\n";
  NativeChild deaf(helper(), {}, {"sleep"});
  ASSERT_TRUE(deaf.send_line(line));
  std::uint64_t left = 0;
  for (int i = 0; i < 2000 && (left = deaf.unwritten()) == line.size(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_GT(left, 0U);  // a pipe holds far less than a MiB
  EXPECT_LT(left, line.size());
  deaf.stop(0);

  NativeChild echo(helper(), {}, {"echo"});
  ASSERT_TRUE(echo.send_line(line));
  EXPECT_EQ(next_line(echo).size(), line.size() - 1);
  EXPECT_EQ(echo.unwritten(), 0U);
}

// The parent ignores SIGPIPE (and here SIGINT, as a background job would) and blocks SIGUSR1
// in the launching thread; the child gets none of that.
TEST(NativeChild, TheChildStartsWithDefaultSignalHandling) {
  struct sigaction before {};
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGINT, &ignore, &before), 0);
  sigset_t blocked;
  sigset_t saved;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &saved), 0);
  NativeChild child(helper(), {}, {"signals"});
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  ::sigaction(SIGINT, &before, nullptr);
  const Json seen = parse_json(next_line(child));
  // Signals 1 to 31; the C library keeps its own real-time signals from 32 on.
  const unsigned long long standard = (1ULL << 31) - 1;
  EXPECT_EQ(std::stoull(seen.at("ignored").get<std::string>(), nullptr, 16) & standard, 0U) << seen;
  EXPECT_EQ(std::stoull(seen.at("blocked").get<std::string>(), nullptr, 16), 0U) << seen;
}

TEST(NativeChild, AMissingProgramFailsToStart) {
  try {
    NativeChild missing("/nonexistent/vorn-worker", {}, {});
    ADD_FAILURE() << "started";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "cannot start native worker: " + std::to_string(ENOENT));
  }
}

TEST(WorkerEnvironment, KeepsTheEnginesVariablesOnly) {
  ::setenv("INFERENCE_X", "1", 1);
  ::setenv("VORN_Y", "a=b", 1);
  ::setenv("CUDA_VISIBLE_DEVICES", "0", 1);
  ::setenv("RO41", "short", 1);
  const auto env = worker_environment();
  EXPECT_EQ(env.at("INFERENCE_X"), "1");
  EXPECT_EQ(env.at("VORN_Y"), "a=b");
  EXPECT_EQ(env.at("CUDA_VISIBLE_DEVICES"), "0");
  EXPECT_EQ(env.count("PATH"), 0U);
  EXPECT_EQ(env.count("RO41"), 0U);
  for (const char* name : {"INFERENCE_X", "VORN_Y", "CUDA_VISIBLE_DEVICES", "RO41"}) ::unsetenv(name);
}

TEST(WorkerEnvironment, SkipsEntriesWithoutAnEqualsSign) {
  char no_value[] = "INFERENCE_BARE";
  char value[] = "INFERENCE_SET=1";
  char* entries[] = {no_value, value, nullptr};
  char** saved = environ;
  environ = entries;
  const auto env = worker_environment();
  environ = saved;
  EXPECT_EQ(env, (std::map<std::string, std::string>{{"INFERENCE_SET", "1"}}));
}

}  // namespace
}  // namespace vorn::engine
