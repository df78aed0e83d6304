#include "guest/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "guest/events.hpp"
#include "guest/state.hpp"

namespace vorn::guest {
namespace {

TEST(NormalizePath, ByTextOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"/", "/"},
      {"", "/"},
      {"a/b", "/a/b"},
      {"/a//b/", "/a/b"},
      {"/a/./b/.", "/a/b"},
      {"/a/../../..", "/"},
      {"/../etc/passwd", "/etc/passwd"},
      {"/home/agent/work/../../../etc", "/etc"},
      {"/x/y/../z", "/x/z"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(normalize_path(in), want) << in;
}

FileArea agent_area() {
  return FileArea{"/home/agent", "/home/agent", "/home/agent/work"};
}

TEST(ResolvePath, RulesOfTheClientsPaths) {
  const auto area = agent_area();
  const std::pair<const char*, const char*> inside[] = {
      {"notes.txt", "/home/agent/work/notes.txt"},
      {"~/notes.txt", "/home/agent/notes.txt"},
      {"~", "/home/agent"},
      {"~x", "/home/agent/work/~x"},
      {"~/../agent/x", "/home/agent/x"},
      {"", "/home/agent/work"},
      {"/home/agent", "/home/agent"},
  };
  for (auto [in, want] : inside) {
    auto r = resolve_path(area, in);
    EXPECT_TRUE(r.ok) << in;
    EXPECT_EQ(r.value, want) << in;
  }
  const char* outside[] = {"/etc/passwd", "../../etc/passwd", "/home/agent2/x", "~/..", "/"};
  for (auto in : outside) {
    auto r = resolve_path(area, in);
    EXPECT_FALSE(r.ok) << in;
    EXPECT_EQ(r.value, std::string(in) + " is outside /home/agent");
  }
}

TEST(IoErrorText, WordsOfTheMessages) {
  EXPECT_EQ(io_error_text(ENOENT), "no such file or folder");
  EXPECT_EQ(io_error_text(EPERM), "permission denied");
  EXPECT_EQ(io_error_text(EACCES), "permission denied");
  EXPECT_EQ(io_error_text(EEXIST), "already exists");
  EXPECT_EQ(io_error_text(ENOTDIR), "a part of the path is not a folder");
  EXPECT_EQ(io_error_text(EISDIR), "is a folder");
  EXPECT_EQ(io_error_text(ENOSPC), "no space left on the disk");
  EXPECT_EQ(io_error_text(ELOOP), "is a symbolic link (not followed)");
  EXPECT_EQ(io_error_text(EROFS), "Read-only file system (os error 30)");
}

class AreaOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vorn-guest-files-XXXXXX";
    base_ = ::mkdtemp(tmpl);
    home_ = base_ + "/home";
    outside_ = base_ + "/outside";
    std::filesystem::create_directories(home_ + "/work/sub");
    std::filesystem::create_directories(outside_);
    std::ofstream(home_ + "/work/sub/f") << "inside";
    std::ofstream(outside_ + "/f") << "outside";
    area_ = make_file_area("/", home_);
  }
  void TearDown() override { std::filesystem::remove_all(base_); }
  std::string base_, home_, outside_;
  FileArea area_;
};

// A folder swapped for a link after the path was checked cannot lead the open outside.
TEST_F(AreaOnDisk, OpenDoesNotFollowALinkSwappedInAfterTheChecks) {
  auto r = resolve_file(area_, "sub/f", false);
  ASSERT_TRUE(r.ok) << r.value;
  int err = 0;
  int fd = open_in_area(area_, r.value, O_RDONLY, 0, err);
  ASSERT_GE(fd, 0);
  ::close(fd);
  std::filesystem::rename(home_ + "/work/sub", home_ + "/work/sub-old");
  std::filesystem::create_directory_symlink(outside_, home_ + "/work/sub");
  fd = open_in_area(area_, r.value, O_RDONLY, 0, err);
  EXPECT_LT(fd, 0);
  EXPECT_EQ(err, ENOTDIR);
  // And the last part replaced by a link is refused too.
  std::filesystem::remove(home_ + "/work/sub");
  std::filesystem::rename(home_ + "/work/sub-old", home_ + "/work/sub");
  std::filesystem::remove(home_ + "/work/sub/f");
  std::filesystem::create_symlink(outside_ + "/f", home_ + "/work/sub/f");
  fd = open_in_area(area_, r.value, O_RDONLY, 0, err);
  EXPECT_LT(fd, 0);
  EXPECT_EQ(err, ELOOP);
}

TEST_F(AreaOnDisk, ResolveFolderMessages) {
  EXPECT_EQ(resolve_folder(area_, "nope").value,
            "the folder " + home_ + "/work/nope does not exist");
  EXPECT_EQ(resolve_folder(area_, "sub/f").value, "sub/f is not a folder");
  std::filesystem::create_directory_symlink(outside_, home_ + "/work/out");
  EXPECT_EQ(resolve_folder(area_, "out").value, "out is outside " + home_);
  auto ok = resolve_folder(area_, "sub");
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.value, home_ + "/work/sub");
}

TEST_F(AreaOnDisk, HomeAndRootAreFolders) {
  EXPECT_EQ(resolve_file(area_, "~", false).value, "~ is a folder");
  EXPECT_EQ(resolve_file(area_, home_, true).value, home_ + " is a folder");
}

// Descriptors of this process open on `path`, leaving out `except`.
int open_descriptors_on(const std::string& path, int except = -1) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    if (std::stoi(entry.path().filename().string()) == except) continue;
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec) == path) ++count;
  }
  return count;
}

// The failure answers of read_file and write_file leave with the file already closed. The
// answer is made large (a long client path) and the queue full, so sending it waits until
// the test takes the lines out: while it waits, no descriptor on the file may be open.
TEST_F(AreaOnDisk, FileIsClosedBeforeAFailureIsSent) {
  const std::string fifo = home_ + "/work/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A reader, so that the write side opens and then fails as not a regular file.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  std::string long_way;
  for (int i = 0; i < 40000; ++i) long_way += "./";
  struct Case {
    const char* op;
    std::string target, name, message_end;
  };
  const Case cases[] = {
      {"read_file", home_ + "/work/sub", "sub", " is a folder"},
      {"read_file", fifo, "fifo", " is not a regular file"},
      {"write_file", fifo, "fifo", " is not a regular file"},
  };
  AgentState state;
  state.area = area_;
  for (const auto& c : cases) {
    EventQueue events;
    Json filler;
    filler["event"] = "filler";
    filler["data"] = std::string(kQueueBound - 1000, 'x');
    events.send_event(filler);
    const std::string client = long_way + c.name;
    std::thread job([&] {
      if (std::string_view(c.op) == "read_file")
        read_file(ReadRequest{"r", client}, state, events);
      else
        write_file(WriteRequest{"w", client, "data", std::nullopt}, state, events);
    });
    // The job has reached its answer once it waits for room.
    events.wait_for_held_sender_for_test();
    EXPECT_EQ(open_descriptors_on(c.target, reader), 0) << c.op << " " << c.name;
    ASSERT_TRUE(events.take_for_test());
    job.join();
    const auto answer = events.take_for_test();
    ASSERT_TRUE(answer);
    const Json e = Json::parse(*answer);
    EXPECT_EQ(e["message"], client + c.message_end) << c.op << " " << c.name;
  }
  ::close(reader);
}

}  // namespace
}  // namespace vorn::guest
