// The line discipline shared by both ends of the serve/worker pipes: a reader that hands out
// newline-terminated lines without ever blocking, and a writer thread that drains a queue of
// whole lines to a descriptor under a byte budget. Every line that leaves is one JSON text in
// which bytes that are not UTF-8 have been replaced by U+FFFD, so no single event can fail
// the whole stream.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "engine/json/json.hpp"

namespace vorn::engine {

// Compact JSON text of `value` with every string (keys included) repaired to valid UTF-8.
std::string dump_json_lossy(const Json& value);

// As `dump_json_lossy`, with DEL and the C1 controls (U+0080 to U+009F) also written as \u
// escapes, so a line read on a terminal or by a log collector cannot carry control codes.
// The JSON value is the same.
std::string dump_json_for_log(const Json& value);

// JSON text (valid UTF-8) with DEL and the C1 controls written as \u escapes.
std::string escape_log_controls(std::string_view json_text);

// Reads lines from a non-blocking descriptor. Owned by one thread.
class LineReader {
 public:
  struct Messages {
    const char* too_long;    // over-long line; thrown as `TooLong`
    const char* read_error;  // failed read; thrown as std::runtime_error
    bool too_long_is_runtime = false;
  };

  LineReader(int fd, std::uint64_t limit, Messages messages)
      : fd_(fd), limit_(limit), messages_(messages) {}

  // The next complete line without its newline, or nothing when none is available yet. A
  // final line without a newline is delivered once the peer has closed. Reads at most 1 MiB
  // per call so a caller can interleave other work with a large incoming line.
  std::optional<std::string> read();
  // End of input seen and every byte handed out.
  bool closed() const { return end_ && start_ == input_.size(); }

 private:
  // Appends one read of at most 64 KiB to the buffer; the bytes taken, 0 when none.
  std::size_t chunk();
  std::string take(std::size_t end, std::size_t skip);
  [[noreturn]] void too_long() const;

  int fd_;
  std::uint64_t limit_;
  Messages messages_;
  // Bytes not yet handed out are input_[start_, size); input_[start_, scanned_) holds no
  // newline, so every byte is searched once however a long line arrives.
  std::string input_;
  std::size_t start_ = 0;
  std::size_t scanned_ = 0;
  bool end_ = false;
};

// A queue of lines drained by a thread of its own to a descriptor that is in non-blocking
// mode. `send` never blocks: beyond the budget the writer refuses and fails for good. When
// nothing is queued and nobody writes, `send` writes the line itself as far as the descriptor
// takes it without blocking and leaves the rest to the thread, which drains whatever has
// gathered with one `writev` per batch; a line is never interleaved with another.
class LineWriter {
 public:
  enum class Sent { Queued, TooLong, Refused };

  struct Rules {
    std::uint64_t budget = 0;       // bytes queued or being written, newlines included
    std::uint64_t line_limit = 0;   // longest line accepted, without its newline
    bool fail_on_stop = true;       // a stop in the middle of a line marks the writer failed
    bool refuse_after_stop = false; // send after a stop request is refused
  };

  LineWriter(int fd, Rules rules);
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Renders and queues one line. TooLong leaves the writer healthy: only that line is lost.
  Sent send(const Json& value);
  Sent send_text(std::string line);
  // Queues one complete line whose newline is already its last byte; the line limit does not
  // apply (the budget does).
  Sent send_line(std::string line);
  // Waits at most `timeout_ms` for the queue to drain, then stops and joins the thread.
  void finish(std::int64_t timeout_ms);
  // Stops at once (queued lines are dropped) and joins the thread. Idempotent.
  void stop();
  bool failed() const { return failed_.load(); }
  // Why the output failed: the budget, or the system's text of the failed write; empty while
  // it has not failed.
  std::string failure() const;
  bool stopped() const { return joined_; }
  // Bytes queued or being written and not yet taken by the descriptor, newlines included.
  std::uint64_t queued() const;

 private:
  Sent send_direct(std::string line);
  void run(const std::stop_token& stop);
  // Nothing when every line went out (or a stop came between two lines), else the failure.
  std::optional<std::string> write_lines(const std::deque<std::string>& lines,
                                         const std::stop_token& stop);
  // Marks the writer failed, keeping the first reason; under the lock.
  void fail(const std::string& why);
  static std::string write_error(ssize_t result);

  int fd_;
  Rules rules_;
  std::atomic<bool> failed_{false};
  mutable std::mutex lock_;
  std::condition_variable_any wake_;
  std::deque<std::string> queue_;
  std::string failure_;
  std::uint64_t queued_ = 0;
  bool writing_ = false;    // the thread or a sender holds the descriptor
  bool finishing_ = false;  // `finish` waits for the queue to drain
  bool joined_ = false;
  std::jthread thread_;
};

}  // namespace vorn::engine
