#include "keys/platform/x11_hand_over.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace vorn::keys::platform::x11 {
namespace {

// Reads exactly `n` bytes (blocking); false at the end of input or on an error.
bool receive_all(int fd, char* out, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::read(fd, out, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

template <class T>
void put(std::string& out, T v) {
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}
void put_text(std::string& out, const std::string& s) {
  put<std::uint64_t>(out, s.size());
  out += s;
}
template <class T>
bool get(int fd, T& v) {
  return receive_all(fd, reinterpret_cast<char*>(&v), sizeof v);
}
bool get_text(int fd, std::string& s, std::uint64_t& budget) {
  std::uint64_t n = 0;
  if (!get(fd, n) || n > budget) return false;
  budget -= n;
  s.resize(n);
  return receive_all(fd, s.data(), n);
}

}  // namespace

std::string encode_hand_over(const HandOver& hand_over) {
  std::string message;
  put<std::uint64_t>(message, hand_over.owner);
  put<std::uint32_t>(message, static_cast<std::uint32_t>(hand_over.entries.size()));
  for (const auto& e : hand_over.entries) {
    put_text(message, e.target);
    put_text(message, e.type);
    put<std::int32_t>(message, e.format);
    put_text(message, e.data);
  }
  return message;
}

std::optional<HandOver> read_hand_over(int fd) {
  HandOver h;
  std::uint32_t count = 0;
  if (!get(fd, h.owner) || !get(fd, count) || count == 0 || count > kMaxHandOverEntries) {
    return std::nullopt;
  }
  std::uint64_t budget = kHandOverSizeLimit;
  h.entries.resize(count);
  for (auto& e : h.entries) {
    std::int32_t format = 8;
    if (!get_text(fd, e.target, budget) || !get_text(fd, e.type, budget) || !get(fd, format) ||
        !get_text(fd, e.data, budget)) {
      return std::nullopt;
    }
    if (format != 8 && format != 16 && format != 32) return std::nullopt;
    e.format = format;
  }
  return h;
}

bool send_all(int fd, const std::string& data, std::chrono::steady_clock::time_point deadline) {
  using Clock = std::chrono::steady_clock;
  std::size_t done = 0;
  while (done < data.size()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace vorn::keys::platform::x11
