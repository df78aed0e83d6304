#include "manager/tui/data/log_tail.hpp"

#include "manager/tui/term/cell.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vorn::ai::tui::data {

namespace {

// Closes the descriptor when the check ends, on every path.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads exactly `count` bytes at `offset`, or fewer when the file ends first; false on an
// error.
bool read_at(int fd, uint64_t offset, uint64_t count, std::string& out) {
  out.resize(count);
  std::size_t got = 0;
  while (got < count) {
    const ssize_t n = ::pread(fd, out.data() + got, count - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return true;
}

void append_lines(LogTail& tail, std::string_view new_bytes) {
  // A line shown without its end is taken back and read again with what follows it.
  std::string joined;
  std::string_view bytes = new_bytes;
  // The line taken back comes again first; it does not move a scrolled view.
  bool taken_back = false;
  if (!tail.unfinished.empty()) {
    if (!tail.lines.empty()) {
      tail.lines.pop_back();
      taken_back = true;
    }
    joined = std::move(tail.unfinished) + std::string(new_bytes);
    tail.unfinished.clear();
    bytes = joined;
  }
  const std::size_t last_end = bytes.find_last_of("\r\n");
  const std::string_view rest =
      last_end == std::string_view::npos ? bytes : bytes.substr(last_end + 1);
  // A line that never ends is not held past the read limit.
  if (rest.size() <= kLogReadBytes) tail.unfinished = std::string(rest);
  std::string text;
  for (std::size_t pos = 0; pos < bytes.size();) term::append_utf8(text, term::next_code_point(bytes, pos));
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) end = text.size();
    if (end > start) {
      tail.lines.push_back(text.substr(start, end - start));
      if (taken_back)
        taken_back = false;
      else if (tail.scroll != 0)
        ++tail.scroll;
    }
    start = end + 1;
  }
  if (tail.lines.size() > kLogLines)
    tail.lines.erase(tail.lines.begin(),
                     tail.lines.begin() + static_cast<std::ptrdiff_t>(tail.lines.size() - kLogLines));
}

}  // namespace

void check_log(LogTail& tail) {
  const Descriptor fd(::open(tail.path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  uint64_t size = 0;
  struct stat st {};
  std::optional<std::pair<uint64_t, uint64_t>> file;
  if (fd.get() >= 0 && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
    size = static_cast<uint64_t>(st.st_size);
    file.emplace(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
  }
  // A log moved aside and a new one written in its place (a restart, a rotation) is read
  // from its start, whatever its size: its first bytes are not the old file's.
  const bool replaced = file && tail.file && *file != *tail.file;
  if (file) tail.file = file;
  if (size < tail.offset || replaced) {
    tail.offset = 0;
    tail.lines.clear();
    tail.scroll = 0;
    tail.unfinished.clear();
  }
  if (size <= tail.offset) return;
  const bool cut = size - tail.offset > kLogReadBytes;
  // A cut read starts one byte early: when that byte ends a line, no line is cut.
  const uint64_t from = cut ? size - kLogReadBytes - 1 : tail.offset;
  std::string bytes;
  if (!read_at(fd.get(), from, size - from, bytes)) return;
  tail.offset = from + bytes.size();
  std::string_view view(bytes);
  if (cut) {
    // The unfinished line's rest lies in the bytes skipped: it stays as it was shown.
    tail.unfinished.clear();
    // The first line began before the bytes read: drop it through its line end.
    const std::size_t end = view.find_first_of("\r\n");
    view = end == std::string_view::npos ? std::string_view() : view.substr(end + 1);
  }
  append_lines(tail, view);
}

}  // namespace vorn::ai::tui::data
