#include "manager/node/detached.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace vorn::ai::process {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Detached : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vorn-detached-XXXXXX";
    folder_ = ::mkdtemp(pattern);
    log_ = ::open((folder_ / "out.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    ASSERT_GE(log_, 0);
  }
  void TearDown() override {
    ::close(log_);
    fs::remove_all(folder_);
  }
  // The log once it holds a line ending in "end".
  std::string wait_for_log() const {
    for (int i = 0; i < 500; ++i) {
      std::ifstream in(folder_ / "out.log");
      const std::string text{std::istreambuf_iterator<char>(in), {}};
      if (text.find("end\n") != std::string::npos) return text;
      std::this_thread::sleep_for(10ms);
    }
    return {};
  }
  DetachedSpawn shell(const std::string& script) const {
    return {"/bin/sh", {"-c", script}, environment_with("VORN_TEST_MARK", "marked"), folder_, log_};
  }
  fs::path folder_;
  int log_ = -1;
};

TEST_F(Detached, RunsInItsOwnSessionWithOnlyItsThreeDescriptors) {
  // A descriptor far above the soft limit that the program must not inherit.
  const int high = ::dup2(log_, 19000);
  ASSERT_EQ(high, 19000) << std::strerror(errno);
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit lowered = before;
  lowered.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

  const SpawnResult started = spawn_detached(
      shell("echo \"$$ $VORN_TEST_MARK $(pwd)\"; ls /proc/$$/fd | tr '\\n' ' '; read x; echo; sleep 1; echo end"));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  ::close(high);
  ASSERT_GT(started.pid, 0) << std::strerror(started.error);

  // The middle process was reaped and the program is not our child: nothing to wait for.
  int status = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  // Its own session, not ours.
  const pid_t session = ::getsid(started.pid);
  EXPECT_GT(session, 0);
  EXPECT_NE(session, ::getsid(0));

  const std::string log = wait_for_log();
  std::istringstream lines(log);
  std::string first, second;
  std::getline(lines, first);
  std::getline(lines, second);
  EXPECT_EQ(first, std::to_string(started.pid) + " marked " + fs::canonical(folder_).string());
  // Standard input is /dev/null (read ends at once); nothing but 0, 1, 2 (and the
  // descriptor ls opens to list the folder) is open.
  std::istringstream fds(second);
  for (std::string fd; fds >> fd;) {
    EXPECT_TRUE(fd == "0" || fd == "1" || fd == "2" || fd == "3") << "inherited descriptor " << fd;
  }
}

TEST_F(Detached, ReportsAProgramThatCannotStart) {
  DetachedSpawn missing = shell("true");
  missing.program = folder_ / "no-such-program";
  const SpawnResult result = spawn_detached(missing);
  EXPECT_EQ(result.pid, -1);
  EXPECT_EQ(result.error, ENOENT);
  int status = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);

  DetachedSpawn no_folder = shell("true");
  no_folder.working_folder = folder_ / "missing";
  EXPECT_EQ(spawn_detached(no_folder).error, ENOENT);
}

TEST_F(Detached, StartsFromAThreadWhileOthersAllocate) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> busy;
  for (int i = 0; i < 3; ++i) {
    busy.emplace_back([&] {
      while (!stop) {
        std::vector<std::string> garbage(64, std::string(100, 'x'));
      }
    });
  }
  for (int i = 0; i < 8; ++i) {
    const SpawnResult r = spawn_detached(shell("exit 0"));
    EXPECT_GT(r.pid, 0) << std::strerror(r.error);
  }
  stop = true;
  for (auto& t : busy) t.join();
  int status = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
}


// A caller started with a standard descriptor closed opens its log there. Whichever of 0, 1
// and 2 the log lands on, the program's output and error still reach it.
TEST_F(Detached, LogOnAStandardDescriptorStillGetsBothStreams) {
  for (const int standard : {0, 1, 2}) {
    SCOPED_TRACE("log on descriptor " + std::to_string(standard));
    ASSERT_EQ(::ftruncate(log_, 0), 0);
    const int saved = ::fcntl(standard, F_DUPFD_CLOEXEC, 3);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(::dup3(log_, standard, O_CLOEXEC), standard);
    DetachedSpawn spawn = shell("echo out; echo err >&2; echo end");
    spawn.output = standard;
    const SpawnResult started = spawn_detached(spawn);
    ASSERT_EQ(::dup2(saved, standard), standard);
    ::close(saved);
    ASSERT_GT(started.pid, 0) << std::strerror(started.error);
    EXPECT_EQ(wait_for_log(), "out\nerr\nend\n");
  }
}

}  // namespace
}  // namespace vorn::ai::process
