#include "manager/tui/term/terminal.hpp"

#include "manager/tui/term/restore.hpp"
#include "manager/tui/term/writer.hpp"

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vorn::ai::tui::term {

namespace {

// How long an Esc byte waits for the rest of a sequence before it counts as the Esc key.
constexpr std::chrono::milliseconds kEscapeWait{30};

TermError system_error(const char* what, int err) {
  return TermError(std::string(what) + ": " + std::strerror(err) + " (os error " +
                   std::to_string(err) + ")");
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        struct pollfd p {
          fd, POLLOUT, 0
        };
        (void)::poll(&p, 1, 100);
        continue;
      }
      throw system_error("cannot write to the terminal", errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void RealTerminal::enter() {
  struct termios saved {};
  if (::tcgetattr(in_, &saved) != 0) throw system_error("cannot read the terminal settings", errno);
  struct termios raw = saved;
  raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR |
                                         ICRNL | IXON);
  raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  raw.c_cflag |= CS8;
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  arm_restore(in_, saved, out_);
  try {
    if (::tcsetattr(in_, TCSANOW, &raw) != 0)
      throw system_error("cannot switch the terminal to raw mode", errno);
    write_all(out_, "\x1b[?1049h\x1b[?25l");
  } catch (...) {
    leave();
    throw;
  }
}

void RealTerminal::leave() {
  restore_now();
  disarm_restore();
}

void RealTerminal::resume() {
  try {
    enter();
  } catch (const TermError&) {
    // The menu goes on; the next frames show what the terminal allows.
  }
}

Size RealTerminal::size() {
  struct winsize ws {};
  if (::ioctl(out_, TIOCGWINSZ, &ws) != 0) throw system_error("cannot read the terminal size", errno);
  return {ws.ws_col, ws.ws_row};
}

Input RealTerminal::poll(std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (const std::optional<KeyEvent> key = decoder_.next()) return {Input::Kind::Key, *key};
    const bool waiting = decoder_.pending();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (!waiting && left.count() <= 0) return {};
    const auto wait = waiting ? kEscapeWait : left;
    struct pollfd p {
      in_, POLLIN, 0
    };
    const int r = ::poll(&p, 1, static_cast<int>(wait.count()));
    if (r < 0) {
      if (errno == EINTR) return {};  // a signal: the loop looks at its flags
      throw system_error("cannot wait for the terminal", errno);
    }
    if (r == 0) {
      if (waiting) {
        decoder_.flush();
        continue;
      }
      return {};
    }
    char bytes[4096];
    const ssize_t n = ::read(in_, bytes, sizeof bytes);
    if (n == 0) return {Input::Kind::Ended, {}};
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) return {};
      if (errno == EIO) return {Input::Kind::Ended, {}};  // the terminal hung up
      throw system_error("cannot read the terminal", errno);
    }
    decoder_.feed(std::string_view(bytes, static_cast<std::size_t>(n)));
  }
}

void RealTerminal::write(std::string_view bytes) {
  write_all(out_, bytes);
}

Input HeadlessTerminal::poll(std::chrono::milliseconds /*timeout*/) {
  if (!keys_.empty()) {
    const KeyEvent key = keys_.front();
    keys_.pop_front();
    return {Input::Kind::Key, key};
  }
  return {ended_ ? Input::Kind::Ended : Input::Kind::Nothing, {}};
}

Buffer& Surface::begin_frame() {
  const Size size = terminal_.size();
  if (next_.width() != size.width || next_.height() != size.height)
    next_ = Buffer(size.width, size.height);
  else
    next_.reset();
  return next_;
}

std::size_t Surface::end_frame() {
  bytes_.clear();
  write_difference(shown_, next_, whole_, bytes_);
  whole_ = true;  // until the write succeeded, the screen's content is unknown
  if (!bytes_.empty()) terminal_.write(bytes_);
  whole_ = false;
  std::swap(shown_, next_);
  return bytes_.size();
}

}  // namespace vorn::ai::tui::term
