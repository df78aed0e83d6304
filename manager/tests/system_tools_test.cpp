// Running probe programs: output, time limits that end the whole process group, busy program
// files, PATH lookups and status texts.

#include "manager/system_tools.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace vorn::ai::system_tools {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

class Folder {
 public:
  Folder() {
    path_ = fs::temp_directory_path() /
            ("tools-" + std::to_string(::getpid()) + "-" + std::to_string(next_id++));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~Folder() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  fs::path write(const std::string& name, const std::string& content, fs::perms mode) const {
    const auto p = path_ / name;
    std::ofstream(p) << content;
    fs::permissions(p, mode);
    return p;
  }

 private:
  static inline int next_id = 0;
  fs::path path_;
};

// True once no process of the group is left (SIGKILLed members may take a moment to be
// reaped by whoever adopted them).
bool group_gone(int pgid) {
  for (int i = 0; i < 250; ++i) {
    if (::kill(-pgid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return false;
}

TEST(RunWithTimeout, OutputAndItsLimits) {
  EXPECT_EQ(run_with_timeout("/bin/sh", {"-c", "printf 'a b\\n'; printf err >&2"}, 10), "a b\n");
  EXPECT_EQ(run_with_timeout("/no/such/program", {}, 10), "");
  EXPECT_EQ(run_with_timeout("/bin/sh", {"-c", "printf '\\377'"}, 10), "");  // not UTF-8
  // More than a pipe holds: the reader keeps the child from blocking.
  const auto big = run_with_timeout("/bin/sh", {"-c", "head -c 1000000 /dev/zero | tr '\\0' x"}, 30);
  EXPECT_EQ(big, std::string(1000000, 'x'));
  // A program given by name is found on the PATH the options name.
  RunOptions o;
  o.path = "/nonexistent:/bin";
  EXPECT_EQ(run_with_timeout("echo", {"found"}, 10, o), "found\n");
  o.path = "/nonexistent";
  EXPECT_EQ(run_with_timeout("echo", {"found"}, 10, o), "");
}

// A program that floods its output is no answer: past the cap it is ended, so its output is
// never held whole.
TEST(RunWithTimeout, OutputPastTheCapIsNoAnswer) {
  const auto cap = std::to_string(kOutputCap);
  const auto at_cap = run_with_timeout(
      "/bin/sh", {"-c", "head -c " + cap + " /dev/zero | tr '\\0' y"}, 60);
  EXPECT_EQ(at_cap.size(), kOutputCap);
  EXPECT_EQ(run_with_timeout("/bin/sh",
                             {"-c", "head -c " + std::to_string(kOutputCap + 1) +
                                        " /dev/zero | tr '\\0' y"},
                             60),
            "");
  RunOptions both;
  both.capture_stderr = true;
  const auto flood = run_captured("/bin/sh", {"-c", "head -c " + std::to_string(kOutputCap + 1000000) + " /dev/zero; echo tail >&2"},
                                  std::chrono::seconds(60), both);
  // Past the cap the program is ended as at its limit, and what it wrote is no answer.
  EXPECT_TRUE(flood.started);
  EXPECT_TRUE(flood.too_much_output);
  EXPECT_TRUE(flood.out.empty());
}

TEST(RunWithTimeout, LimitKillsTheWholeGroup) {
  // The shell leaves a child holding the pipe and becomes a sleeper itself.
  auto r = run_captured("/bin/sh", {"-c", "sleep 1000 & exec sleep 1000"}, milliseconds(1000));
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(group_gone(r.pid));
  EXPECT_EQ(run_with_timeout("/bin/sh", {"-c", "sleep 1000 & exec sleep 1000"}, 1), "");
}

TEST(RunWithTimeout, GrandchildHoldingThePipeAfterTheChildEnded) {
  auto r = run_captured("/bin/sh", {"-c", "printf early; sleep 1000 &"}, milliseconds(1000));
  EXPECT_TRUE(r.timed_out);
  EXPECT_TRUE(group_gone(r.pid));
}

TEST(RunWithTimeout, ChildThatIsNeverReapedDoesNotHoldTheCaller) {
  ProcessOps never{[](int, int*) { return 0; }};
  const auto start = std::chrono::steady_clock::now();
  auto r = run_captured("/bin/sh", {"-c", "exec sleep 1000"}, milliseconds(1000), {}, never);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(r.timed_out);
  // The limit, then at most a second's grace for the reap: far below the child's own life.
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_TRUE(group_gone(r.pid));
}

TEST(RunWithTimeout, BusyProgramFileStartsOnceClosed) {
  Folder f;
  const auto script = f.path() / "fresh";
  const int fd = ::open(script.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0755);
  ASSERT_GE(fd, 0);
  const std::string body = "#!/bin/sh\nprintf started\n";
  ASSERT_EQ(::write(fd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
  std::thread closer([fd] {
    std::this_thread::sleep_for(milliseconds(300));
    ::close(fd);
  });
  EXPECT_EQ(run_with_timeout(script.string(), {}, 10), "started");
  closer.join();
}

TEST(RunCaptured, StandardErrorAndEnvironment) {
  RunOptions o;
  o.capture_stderr = true;
  o.env_set = {"VORN_TOOLS_TEST=given", "PATH=/bin:/usr/bin"};
  ::setenv("VORN_TOOLS_TEST", "replaced", 1);
  auto r = run_captured("/bin/sh", {"-c", "printf \"$VORN_TOOLS_TEST\"; printf oops >&2; exit 3"},
                        milliseconds(10000), o);
  ::unsetenv("VORN_TOOLS_TEST");
  EXPECT_EQ(r.out, "given");
  EXPECT_EQ(r.err, "oops");
  EXPECT_EQ(status_text(r.wait_status), "exit status: 3");
  auto killed = run_captured("/bin/sh", {"-c", "kill -9 $$"}, milliseconds(10000));
  EXPECT_EQ(status_text(killed.wait_status), "signal: 9 (SIGKILL)");
}

TEST(FindInPath, Rules) {
  Folder f;
  f.write("tool", "#!/bin/sh\n", fs::perms::owner_all);
  f.write("plain", "", fs::perms::owner_read | fs::perms::owner_write);
  f.write("groupx", "", fs::perms::owner_read | fs::perms::group_exec);
  fs::create_directories(f.path() / "folder");
  const auto dir = f.path().string();
  EXPECT_EQ(find_in_path("tool", "/nonexistent:" + dir), dir + "/tool");
  EXPECT_EQ(find_in_path("tool", dir + "/"), dir + "/tool");
  EXPECT_EQ(find_in_path("plain", dir), std::nullopt);
  EXPECT_EQ(find_in_path("groupx", dir), dir + "/groupx");
  EXPECT_EQ(find_in_path("folder", dir), std::nullopt);
  EXPECT_EQ(find_in_path("tool", std::nullopt), std::nullopt);
  // An empty entry is the current folder.
  const auto cwd = fs::current_path();
  fs::current_path(f.path());
  EXPECT_EQ(find_in_path("tool", std::string("/nonexistent::")), "tool");
  fs::current_path(cwd);
}

// Both streams more than a pipe holds, written at once: neither may stall the other, and
// each keeps its own bytes. Then a child that ends at once with its output still in the
// pipe: the output is not lost to the reap.
TEST(RunCaptured, BothStreamsFullAtOnce) {
  RunOptions o;
  o.capture_stderr = true;
  auto r = run_captured(
      "/bin/sh", {"-c", "(yes e | head -c 2000000 >&2) & yes o | head -c 2000000; wait"},
      milliseconds(60000), o);
  EXPECT_FALSE(r.timed_out);
  const auto all = [](const std::string& text, char c) {
    return text.find_first_not_of(std::string(1, c) + "\n") == std::string::npos;
  };
  EXPECT_EQ(r.out.size(), 2000000u);
  EXPECT_TRUE(all(r.out, 'o'));
  EXPECT_EQ(r.err.size(), 2000000u);
  EXPECT_TRUE(all(r.err, 'e'));
  auto quick = run_captured("/bin/sh", {"-c", "yes q | head -c 60000; exit 0"},
                            milliseconds(60000), o);
  EXPECT_EQ(quick.out.size(), 60000u);
  EXPECT_EQ(status_text(quick.wait_status), "exit status: 0");
}

// A tool that never stops writing is ended once it passes the cap, not held in memory to its
// limit.
TEST(RunCaptured, EndlessOutputIsCut) {
  RunOptions o;
  o.output_cap = 1 << 20;
  auto r = run_captured("/usr/bin/yes", {}, milliseconds(600000), o);
  EXPECT_TRUE(r.too_much_output);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(group_gone(r.pid));
  o.capture_stderr = true;
  auto err = run_captured("/bin/sh", {"-c", "exec yes >&2"}, milliseconds(600000), o);
  EXPECT_TRUE(err.too_much_output);
  EXPECT_TRUE(group_gone(err.pid));
}

}  // namespace
}  // namespace vorn::ai::system_tools
