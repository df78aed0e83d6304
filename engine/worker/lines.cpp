#include "engine/worker/lines.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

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

std::optional<std::string> LineReader::read() {
  std::uint64_t taken = 0;
  for (;;) {
    const auto newline = input_.find('\n');
    if (newline != std::string::npos) {
      if (newline > limit_) too_long();
      std::string line = input_.substr(0, newline);
      input_.erase(0, newline + 1);
      return line;
    }
    if (input_.size() > limit_) too_long();
    if (end_) {
      if (input_.empty()) return std::nullopt;
      return std::exchange(input_, std::string());
    }
    if (taken >= kReadPerCall) return std::nullopt;
    const std::string piece = chunk();
    if (piece.empty()) return std::nullopt;
    input_ += piece;
    taken += piece.size();
  }
}

std::string LineReader::chunk() {
  char buffer[kChunk];
  const ssize_t n = ::read(fd_, buffer, sizeof buffer);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return {};
    throw std::runtime_error(messages_.read_error);
  }
  if (n == 0) {
    end_ = true;
    return {};
  }
  return std::string(buffer, static_cast<std::size_t>(n));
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
  Sent result = Sent::Queued;
  {
    std::lock_guard hold(lock_);
    const bool refused = failed_.load() || line.size() > rules_.budget ||
                         queued_ + line.size() > rules_.budget ||
                         (rules_.refuse_after_stop && thread_.get_stop_token().stop_requested());
    if (refused) {
      failed_.store(true);
      result = Sent::Refused;
    } else {
      queued_ += line.size();
      queue_.push_back(std::move(line));
    }
  }
  wake_.notify_all();
  return result;
}

void LineWriter::run(const std::stop_token& stop) {
  for (;;) {
    std::string line;
    {
      std::unique_lock hold(lock_);
      wake_.wait(hold, stop, [this] { return failed_.load() || !queue_.empty(); });
      if (stop.stop_requested() || failed_.load()) return;
      line = std::move(queue_.front());
      queue_.pop_front();
      writing_ = true;
    }
    const bool ok = write_line(line, stop);
    {
      std::lock_guard hold(lock_);
      queued_ -= line.size();
      writing_ = false;
      if (!ok) failed_.store(true);
    }
    wake_.notify_all();
    if (!ok) return;
  }
}

bool LineWriter::write_line(const std::string& line, const std::stop_token& stop) {
  std::size_t at = 0;
  while (at < line.size()) {
    if (stop.stop_requested()) return !rules_.fail_on_stop;
    const ssize_t n = ::write(fd_, line.data() + at, line.size() - at);
    if (n > 0) {
      at += static_cast<std::size_t>(n);
    } else if (n == 0) {
      return false;
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd out{fd_, POLLOUT, 0};
      ::poll(&out, 1, 50);
    } else {
      return false;
    }
  }
  return true;
}

void LineWriter::finish(std::int64_t timeout_ms) {
  if (joined_) return;
  {
    std::unique_lock hold(lock_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!failed_.load() && (writing_ || !queue_.empty())) {
      if (wake_.wait_until(hold, deadline) == std::cv_status::timeout) break;
    }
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
