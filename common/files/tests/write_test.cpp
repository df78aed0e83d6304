#include "common/files/write.hpp"

#include "common/files/fd.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include <gtest/gtest.h>

using vorn::files::Fd;
using vorn::files::write_all;

namespace {

struct Pipe {
  Fd read_end, write_end;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_end = Fd(fds[0]);
    write_end = Fd(fds[1]);
  }
};

// Ignores SIGPIPE while it lives, so that a write to a closed pipe fails with EPIPE.
struct NoSigpipe {
  struct sigaction old {};
  NoSigpipe() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &old);
  }
  ~NoSigpipe() { ::sigaction(SIGPIPE, &old, nullptr); }
};

std::string read_to_end(int fd) {
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

TEST(WriteAll, MoreThanAPipeHoldsArrivesWholeAndInOrder) {
  // Four MiB of a pattern that differs at every offset a lost or repeated block would shift.
  std::string bytes(std::size_t{4} << 20, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
  Pipe p;
  std::string got;
  std::thread reader([&] { got = read_to_end(p.read_end.get()); });
  const bool ok = write_all(p.write_end.get(), bytes);
  p.write_end.reset();
  reader.join();
  EXPECT_TRUE(ok);
  EXPECT_EQ(got.size(), bytes.size());
  EXPECT_TRUE(got == bytes);
}

TEST(WriteAll, NothingToWriteSucceedsWithoutWriting) {
  // Even on a descriptor that is not open: no write is made.
  EXPECT_TRUE(write_all(-1, ""));
}

TEST(WriteAll, FailuresAreReportedWithTheirErrno) {
  {
    const Fd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(full);
    errno = 0;
    EXPECT_FALSE(write_all(full.get(), "a line\n"));
    EXPECT_EQ(errno, ENOSPC);
  }
  {
    NoSigpipe guard;
    Pipe p;
    p.read_end.reset();
    errno = 0;
    EXPECT_FALSE(write_all(p.write_end.get(), "to nobody"));
    EXPECT_EQ(errno, EPIPE);
  }
  {
    errno = 0;
    EXPECT_FALSE(write_all(-1, "x"));
    EXPECT_EQ(errno, EBADF);
  }
}
