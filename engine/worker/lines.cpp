#include "engine/worker/lines.hpp"

#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <utility>

#include "common/files/files.hpp"
#include "engine/text/utf8/utf8.hpp"

namespace vorn::engine {
namespace {

constexpr std::size_t kChunk = 65536;
constexpr std::uint64_t kReadPerCall = 1048576;

// Strings and keys made valid UTF-8; everything else is kept as it is.
Json repaired(const Json& value) {
  if (value.is_string()) return text::utf8::repair(value.get_ref<const std::string&>());
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(repaired(item));
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      out[text::utf8::repair(it.key())] = repaired(it.value());
    }
    return out;
  }
  return value;
}

}  // namespace

std::string dump_json_lossy(const Json& value) {
  try {
    return dump_json(value);
  } catch (const nlohmann::json::type_error&) {
    return dump_json(repaired(value));
  }
}

std::string dump_json_for_log(const Json& value) { return escape_log_controls(dump_json_lossy(value)); }

std::string escape_log_controls(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    unsigned code = 0;
    if (byte == 0x7F) {
      code = byte;
    } else if (byte == 0xC2 && i + 1 < text.size()) {
      // The text is valid UTF-8, so 0xC2 leads a two-byte character.
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        code = next;
        ++i;
      }
    }
    if (code == 0) {
      out += text[i];
    } else {
      out += "\\u00";
      out += kHex[code >> 4];
      out += kHex[code & 0xFU];
    }
  }
  return out;
}

std::optional<std::string> LineReader::read() {
  std::uint64_t taken = 0;
  for (;;) {
    const auto newline = input_.find('\n', scanned_);
    if (newline != std::string::npos) {
      if (newline - start_ > limit_) too_long();
      return take(newline, 1);
    }
    scanned_ = input_.size();
    if (input_.size() - start_ > limit_) too_long();
    if (end_) {
      if (start_ == input_.size()) return std::nullopt;
      return take(input_.size(), 0);
    }
    if (taken >= kReadPerCall) return std::nullopt;
    const std::size_t n = chunk();
    if (n == 0) return std::nullopt;
    taken += n;
  }
}

std::string LineReader::take(std::size_t end, std::size_t skip) {
  if (start_ == 0 && end + skip == input_.size()) {
    // The buffer holds exactly this line (the usual case for a long one): hand it over.
    std::string line = std::exchange(input_, std::string());
    line.resize(end);
    scanned_ = 0;
    return line;
  }
  std::string line(input_, start_, end - start_);
  start_ = end + skip;
  scanned_ = start_;
  if (start_ == input_.size()) {
    input_.clear();
    start_ = scanned_ = 0;
  } else if (start_ >= kChunk && start_ * 2 >= input_.size()) {
    // Most of the buffer is handed out: move the rest to the front, at most once per
    // doubling, so the cost stays linear in the bytes read.
    input_.erase(0, start_);
    start_ = scanned_ = 0;
  }
  return line;
}

std::size_t LineReader::chunk() {
  char buffer[kChunk];
  const ssize_t n = ::read(fd_, buffer, sizeof buffer);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    throw std::runtime_error(messages_.read_error);
  }
  if (n == 0) end_ = true;
  input_.append(buffer, static_cast<std::size_t>(n));
  return static_cast<std::size_t>(n);
}

std::string LineWriter::write_error(ssize_t result) {
  if (result == 0) return "cannot write output: nothing was taken";
  return "cannot write output: " + files::os_error_text(errno);
}

void LineReader::too_long() const {
  if (messages_.too_long_is_runtime) throw std::runtime_error(messages_.too_long);
  throw std::invalid_argument(messages_.too_long);
}

LineWriter::LineWriter(int fd, Rules rules)
    : fd_(fd), rules_(rules), thread_([this](const std::stop_token& stop) { run(stop); }) {}

LineWriter::~LineWriter() { stop(); }

LineWriter::Sent LineWriter::send(const Json& value) {
  std::string line = dump_json_lossy(value);
  return send_text(std::move(line));
}

LineWriter::Sent LineWriter::send_text(std::string line) {
  if (line.size() > rules_.line_limit) return Sent::TooLong;
  line.push_back('\n');
  return send_line(std::move(line));
}

std::uint64_t LineWriter::queued() const {
  std::lock_guard hold(lock_);
  return queued_;
}

LineWriter::Sent LineWriter::send_line(std::string line) {
  bool direct = false;
  bool wake = false;
  bool refused = false;
  {
    std::lock_guard hold(lock_);
    const bool stopping = thread_.get_stop_token().stop_requested();
    refused = failed_.load() || line.size() > rules_.budget ||
                         queued_ + line.size() > rules_.budget ||
                         (rules_.refuse_after_stop && stopping);
    if (refused) {
      fail(failed_.load() ? std::string() : "output exceeds its budget of " +
                                                std::to_string(rules_.budget) + " bytes");
      wake = true;
    } else {
      queued_ += line.size();
      if (!writing_ && queue_.empty() && !stopping) {
        // Nobody is writing and nothing waits: write it here, without waking the thread.
        writing_ = true;
        direct = true;
      } else {
        // A writer that holds the descriptor comes back for the queue by itself.
        wake = queue_.empty() && !writing_;
        queue_.push_back(std::move(line));
      }
    }
  }
  if (direct) return send_direct(std::move(line));
  if (wake) wake_.notify_all();
  return refused ? Sent::Refused : Sent::Queued;
}

LineWriter::Sent LineWriter::send_direct(std::string line) {
  std::size_t at = 0;
  std::optional<std::string> broken;
  while (at < line.size()) {
    const ssize_t n = ::write(fd_, line.data() + at, line.size() - at);
    if (n > 0) {
      at += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) broken = write_error(n);
      break;
    }
  }
  bool wake = false;
  {
    std::lock_guard hold(lock_);
    writing_ = false;
    if (broken) {
      fail(*broken);
      queued_ -= line.size();
    } else {
      queued_ -= at;
      // The pipe is full: the rest goes first in line for the thread.
      if (at < line.size()) queue_.push_front(line.substr(at));
    }
    wake = broken || !queue_.empty() || finishing_;
  }
  if (wake) wake_.notify_all();
  return broken ? Sent::Refused : Sent::Queued;
}

void LineWriter::run(const std::stop_token& stop) {
  std::deque<std::string> batch;
  for (;;) {
    {
      std::unique_lock hold(lock_);
      wake_.wait(hold, stop, [this] { return failed_.load() || (!queue_.empty() && !writing_); });
      if (stop.stop_requested() || failed_.load()) return;
      batch.swap(queue_);
      writing_ = true;
    }
    const std::optional<std::string> broken = write_lines(batch, stop);
    batch.clear();
    {
      std::lock_guard hold(lock_);
      writing_ = false;
      if (broken) fail(*broken);
    }
    wake_.notify_all();
    if (broken) return;
  }
}

void LineWriter::fail(const std::string& why) {
  if (!failed_.load() && !why.empty()) failure_ = why;
  failed_.store(true);
}

std::string LineWriter::failure() const {
  std::lock_guard hold(lock_);
  return failure_;
}

std::optional<std::string> LineWriter::write_lines(const std::deque<std::string>& lines,
                                                   const std::stop_token& stop) {
  constexpr std::size_t kPieces = 64;
  std::size_t line = 0;
  std::size_t at = 0;  // bytes of lines[line] already written
  while (line < lines.size()) {
    if (stop.stop_requested()) {
      if (at == 0 || !rules_.fail_on_stop) return std::nullopt;
      return "output stopped in the middle of a line";
    }
    iovec pieces[kPieces];
    std::size_t count = 0;
    for (std::size_t i = line; i < lines.size() && count < kPieces; ++i, ++count) {
      const std::size_t skip = i == line ? at : 0;
      pieces[count].iov_base = const_cast<char*>(lines[i].data() + skip);
      pieces[count].iov_len = lines[i].size() - skip;
    }
    const ssize_t n = ::writev(fd_, pieces, static_cast<int>(count));
    if (n > 0) {
      auto left = static_cast<std::size_t>(n);
      {
        std::lock_guard hold(lock_);
        queued_ -= left;
      }
      while (left > 0) {
        const std::size_t rest = lines[line].size() - at;
        if (left < rest) {
          at += left;
          break;
        }
        left -= rest;
        at = 0;
        ++line;
      }
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd out{fd_, POLLOUT, 0};
      ::poll(&out, 1, 50);
    } else {
      return write_error(n);
    }
  }
  return std::nullopt;
}

void LineWriter::finish(std::int64_t timeout_ms) {
  if (joined_) return;
  {
    std::unique_lock hold(lock_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    finishing_ = true;
    while (!failed_.load() && (writing_ || !queue_.empty())) {
      if (wake_.wait_until(hold, deadline) == std::cv_status::timeout) break;
    }
    finishing_ = false;
  }
  stop();
}

void LineWriter::stop() {
  if (joined_) return;
  thread_.request_stop();
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  joined_ = true;
}

}  // namespace vorn::engine
