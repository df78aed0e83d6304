#include "manager/tui/term/terminal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace vorn::ai::tui::term {
namespace {

struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
  ~Pipe() {
    for (const int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  void put(std::string_view bytes) const {
    ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void close_writer() {
    ::close(fds[1]);
    fds[1] = -1;
  }
};

TEST(RealTerminal, ReadsKeysTakesALoneEscAndSeesTheEndOfInput) {
  Pipe in;
  Pipe out;
  RealTerminal t(in.fds[0], out.fds[1]);
  EXPECT_EQ(t.poll(std::chrono::milliseconds(0)).kind, Input::Kind::Nothing);
  in.put("\x1b[Aq\x1b");
  Input got = t.poll(std::chrono::milliseconds(100));
  EXPECT_EQ(got.key, (KeyEvent{KeyCode::Up, 0, 0}));
  got = t.poll(std::chrono::milliseconds(100));
  EXPECT_EQ(got.key, (KeyEvent{KeyCode::Char, 'q', 0}));
  // The Esc waits for more bytes; none come, so it is the Esc key.
  got = t.poll(std::chrono::milliseconds(100));
  EXPECT_EQ(got.kind, Input::Kind::Key);
  EXPECT_EQ(got.key, (KeyEvent{KeyCode::Esc, 0, 0}));
  in.close_writer();
  EXPECT_EQ(t.poll(std::chrono::milliseconds(100)).kind, Input::Kind::Ended);
}

TEST(RealTerminal, EnteringSomethingThatIsNotATerminalFailsAndLeavesItAlone) {
  Pipe in;
  Pipe out;
  RealTerminal t(in.fds[0], out.fds[1]);
  try {
    t.enter();
    FAIL() << "no error";
  } catch (const TermError& e) {
    EXPECT_STREQ(e.what(),
                 "cannot read the terminal settings: Inappropriate ioctl for device (os error 25)");
  }
  out.close_writer();
  char byte;
  EXPECT_EQ(::read(out.fds[0], &byte, 1), 0);  // nothing was written
}

}  // namespace
}  // namespace vorn::ai::tui::term
