#pragma once
// The terminal the menu runs on, behind one small interface so that tests can run the menu
// headless: its size, key presses with a time-out, and the bytes written to it.
//
// `RealTerminal` is the process's own terminal (standard input and output) in raw mode: it
// saves the terminal's settings on `enter` and gives them back on `leave`, and registers them
// with the process-wide restore (restore.hpp) so that a signal or a crash leaves the terminal
// as it was. `HeadlessTerminal` has a fixed size, plays scripted keys and keeps every byte.
//
// Failures are `TermError` exceptions whose text names the step and the system's error.

#include "manager/tui/term/cell.hpp"
#include "manager/tui/term/keys.hpp"

#include <chrono>
#include <deque>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vorn::ai::tui::term {

class TermError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Size {
  uint16_t width = 0;
  uint16_t height = 0;
  bool operator==(const Size&) const = default;
};

// What one wait for input gave.
struct Input {
  enum class Kind : uint8_t { Nothing, Key, Ended };
  Kind kind = Kind::Nothing;
  KeyEvent key;
};

class Terminal {
 public:
  virtual ~Terminal() = default;
  virtual Size size() = 0;
  // Waits up to `timeout` for a key press; Ended when the input is closed.
  virtual Input poll(std::chrono::milliseconds timeout) = 0;
  // Writes all bytes at once, or throws.
  virtual void write(std::string_view bytes) = 0;
  // Hands the terminal to another program for a while (normal mode and screen), and takes
  // it back; errors are ignored.
  virtual void suspend() {}
  virtual void resume() {}
};

class RealTerminal final : public Terminal {
 public:
  RealTerminal(int in_fd = 0, int out_fd = 1) : in_(in_fd), out_(out_fd) {}
  // Raw mode on, then the alternate screen and a hidden cursor.
  void enter();
  // Everything `enter` did undone; errors ignored.
  void leave();

  Size size() override;
  Input poll(std::chrono::milliseconds timeout) override;
  void write(std::string_view bytes) override;
  void suspend() override { leave(); }
  void resume() override;

 private:
  int in_;
  int out_;
  KeyDecoder decoder_;
};

class HeadlessTerminal final : public Terminal {
 public:
  explicit HeadlessTerminal(Size size) : size_(size) {}
  void resize(Size size) { size_ = size; }
  // Keys that later polls give, one per poll; when they run out, polls give Nothing, or
  // Ended once `end_input` was called.
  void push_key(KeyEvent key) { keys_.push_back(key); }
  void end_input() { ended_ = true; }
  const std::string& written() const { return written_; }
  void clear_written() { written_.clear(); }

  Size size() override { return size_; }
  Input poll(std::chrono::milliseconds timeout) override;
  void write(std::string_view bytes) override { written_.append(bytes); }
  void suspend() override { ++suspended_; }
  int suspended() const { return suspended_; }

 private:
  Size size_;
  std::deque<KeyEvent> keys_;
  bool ended_ = false;
  int suspended_ = 0;
  std::string written_;
};

// The drawing surface: a back buffer sized to the terminal, drawn whole each frame and sent
// as its difference from the frame before, in one write.
class Surface {
 public:
  explicit Surface(Terminal& terminal) : terminal_(terminal) {}
  // A fresh blank buffer of the terminal's present size, to draw the next frame into.
  Buffer& begin_frame();
  // Writes what changed since the last frame; returns the number of bytes written.
  std::size_t end_frame();
  // The next frame is written whole (the screen's content is unknown).
  void invalidate() { whole_ = true; }
  const Buffer& shown() const { return shown_; }

 private:
  Terminal& terminal_;
  Buffer shown_;
  Buffer next_;
  bool whole_ = true;
  std::string bytes_;
};

}  // namespace vorn::ai::tui::term
