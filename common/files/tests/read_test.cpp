#include "common/files/read.hpp"

#include "common/files/beneath.hpp"
#include "common/files/fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace fs = std::filesystem;
using vorn::files::read_regular;
using vorn::files::read_regular_at;
using vorn::files::ReadError;

namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    std::string templ = (fs::temp_directory_path() / "vorn-read-XXXXXX").string();
    path = ::mkdtemp(templ.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

void put(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

ReadError::Reason reason_of(const fs::path& p, std::uint64_t limit) {
  try {
    (void)read_regular(p, limit);
  } catch (const ReadError& e) {
    return e.reason;
  }
  ADD_FAILURE() << p << " was read";
  return ReadError::Reason::Unreadable;
}

}  // namespace

TEST(ReadRegular, ReadsAWholeFileUpToTheCap) {
  TempDir dir;
  const std::string bytes("a\0b\nc", 5);
  put(dir.path / "f", bytes);
  EXPECT_EQ(read_regular(dir.path / "f", 5), bytes);
  EXPECT_EQ(read_regular(dir.path / "f", 1000), bytes);
  put(dir.path / "empty", "");
  EXPECT_EQ(read_regular(dir.path / "empty", 0), "");
}

TEST(ReadRegular, HostileNamesAnswerAtOnceWithTheirReason) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir.path / "fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir.path / "zero");
  fs::create_symlink(dir.path / "fifo", dir.path / "fifo-link");
  fs::create_directory(dir.path / "folder");
  put(dir.path / "big", std::string(100, 'x'));
  struct Case {
    const char* name;
    ReadError::Reason reason;
    const char* text;
  } cases[] = {
      {"fifo", ReadError::Reason::NotRegular, "fifo: not a regular file"},
      {"fifo-link", ReadError::Reason::NotRegular, "fifo-link: not a regular file"},
      {"zero", ReadError::Reason::NotRegular, "zero: not a regular file"},
      {"folder", ReadError::Reason::NotRegular, "folder: not a regular file"},
      {"big", ReadError::Reason::TooLarge, "big: larger than 99 bytes"},
      {"missing", ReadError::Reason::Missing, "missing: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    const auto path = dir.path / c.name;
    EXPECT_EQ(reason_of(path, 99), c.reason) << c.name;
    try {
      (void)read_regular(path, 99);
    } catch (const ReadError& e) {
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
    }
  }
}

TEST(ReadRegular, AFileWithoutASizeIsStillCapped) {
  // /proc files report size 0 and are read to their end; the cap still holds.
  const std::string status = read_regular("/proc/self/status", 1 << 20);
  EXPECT_NE(status.find("Name:"), std::string::npos);
  EXPECT_EQ(reason_of("/proc/self/status", 10), ReadError::Reason::TooLarge);
}

TEST(ReadRegularAt, NoFollowRefusesALinkAndReadsAFile) {
  TempDir dir;
  put(dir.path / "real", "content");
  fs::create_symlink(dir.path / "real", dir.path / "link");
  const int folder = ::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  EXPECT_EQ(read_regular_at(folder, "real", 100, O_NOFOLLOW), "content");
  try {
    (void)read_regular_at(folder, "link", 100, O_NOFOLLOW);
    ADD_FAILURE() << "a link was followed";
  } catch (const ReadError& e) {
    EXPECT_EQ(e.reason, ReadError::Reason::NotRegular);
  }
  ::close(folder);
}

TEST(OpenBeneath, WalksFoldersWithoutFollowingLinks) {
  TempDir dir;
  fs::create_directories(dir.path / "a" / "b");
  put(dir.path / "a" / "b" / "f", "inside");
  fs::create_symlink(dir.path / "a", dir.path / "link-folder");
  fs::create_symlink(dir.path / "a" / "b" / "f", dir.path / "a" / "link-file");
  const vorn::files::Fd folder(::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);
  struct Case {
    const char* relative;
    int err;  // 0: opens
  } cases[] = {
      {"a/b/f", 0},           {"a//b/./f", 0},     {"link-folder/b/f", ENOTDIR},
      {"a/link-file", ELOOP}, {"a/../a/b/f", EINVAL}, {"/etc/passwd", EINVAL},
      {"", EINVAL},           {"a/missing", ENOENT}, {"a/b/f/x", ENOTDIR},
  };
  for (const auto& c : cases) {
    int err = 0;
    const auto fd = vorn::files::open_beneath(folder.get(), c.relative, O_RDONLY, 0, err);
    EXPECT_EQ(static_cast<bool>(fd), c.err == 0) << c.relative;
    if (c.err != 0) {
      EXPECT_EQ(err, c.err) << c.relative;
    }
  }
  int err = 0;
  const auto fd = vorn::files::open_beneath(folder.get(), "a/b/f", O_RDONLY, 0, err);
  char buf[16] = {};
  ASSERT_EQ(::read(fd.get(), buf, sizeof buf), 6);
  EXPECT_EQ(std::string(buf, 6), "inside");
}
