#pragma once
// Splitting of a JSON-lines input stream, with a cap on the length of one line: a client
// must not make a program hold an unbounded request. The bytes of an over-long line are
// discarded as they arrive, up to its newline, and the caller is told once.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::jsonl {

class LineReader {
 public:
  explicit LineReader(std::size_t cap, std::size_t initial_capacity = 65536)
      : cap_(cap), initial_capacity_(initial_capacity) {
    line_.reserve(initial_capacity);
  }

  // Feeds one chunk as read. on_line(std::string_view) gets every complete line (without
  // its "\n"); on_too_long() is called once when the unfinished line waiting for its
  // newline grows past the cap. The cap is checked on what waits after a chunk, so a
  // line whose newline arrives in the same chunk is handed over whole.
  template <class OnLine, class OnTooLong>
  void feed(std::string_view chunk, OnLine&& on_line, OnTooLong&& on_too_long) {
    std::size_t start = 0;
    for (;;) {
      const std::size_t nl = chunk.find('\n', start);
      if (nl == std::string_view::npos) break;
      if (!dropping_) {
        line_.append(chunk.substr(start, nl - start));
        on_line(std::string_view(line_));
      }
      line_.clear();
      dropping_ = false;
      start = nl + 1;
    }
    if (dropping_) return;
    line_.append(chunk.substr(start));
    if (line_.size() > cap_) {
      // Give the memory back: a dropped line must not keep twice the cap allocated.
      std::string().swap(line_);
      line_.reserve(initial_capacity_);
      dropping_ = true;
      on_too_long();
    }
  }

  // End of input: the last line when it had no newline (and was not being dropped).
  std::optional<std::string> finish() {
    std::optional<std::string> rest;
    if (!line_.empty() && !dropping_) rest = std::move(line_);
    reset();
    return rest;
  }

  // Forgets a partial line (the writer went away mid-line).
  void reset() {
    line_.clear();
    dropping_ = false;
  }

  std::size_t cap() const { return cap_; }
  bool dropping() const { return dropping_; }

 private:
  std::size_t cap_;
  std::size_t initial_capacity_;
  std::string line_;
  bool dropping_ = false;
};

}  // namespace vorn::jsonl
