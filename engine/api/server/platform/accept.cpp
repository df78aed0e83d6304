#include "engine/api/server/platform/accept.hpp"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace vorn::engine::api::platform {
namespace {

using AcceptFunction = int (*)(int, sockaddr*, socklen_t*);

struct Watch {
  AcceptHook hook = nullptr;
  void* context = nullptr;
};

std::mutex& watch_lock() {
  static std::mutex lock;
  return lock;
}

std::unordered_map<int, Watch>& watches() {
  static std::unordered_map<int, Watch> map;
  return map;
}

thread_local int accepted = -1;

// The connection this thread serves, and the header bytes received on it for the request
// being read (counting only while its header block is read).
thread_local int header_socket = -1;
thread_local bool reading_headers = false;
thread_local std::size_t header_bytes = 0;
// When the header block being read began (unset for a later request until its first byte),
// the peer's address key, and whether this connection counts as slow for it.
thread_local std::optional<std::chrono::steady_clock::time_point> header_since;
thread_local std::string peer_key;
thread_local bool counted_slow = false;
thread_local bool expired = false;
// Where the header block being read stands: whether the last byte ended a line, whether a
// carriage return began the line, and whether the blank line that ends the block was read.
thread_local bool line_start = false;
thread_local bool blank_cr = false;
thread_local bool block_ended = false;
// Bytes of the current body not yet read, when its length is known.
thread_local std::optional<std::uint64_t> body_left;

void start_block() {
  line_start = false;
  blank_cr = false;
  block_ended = false;
  body_left.reset();
}

// How many of the `count` bytes at `bytes` belong to the header block: all of them, or those
// up to and including the line feed of its closing blank line.
std::size_t block_part(const char* bytes, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const char c = bytes[i];
    if (blank_cr && c == '\n') {
      block_ended = true;
      return i + 1;
    }
    blank_cr = line_start && c == '\r';
    line_start = c == '\n';
  }
  return count;
}

std::mutex& slow_lock() {
  static std::mutex lock;
  return lock;
}

std::unordered_map<std::string, std::size_t>& slow_counts() {
  static std::unordered_map<std::string, std::size_t> map;
  return map;
}

// The client's address as a key: an IPv4 address (also one mapped into IPv6), or the first 64
// bits of an IPv6 one; "" for anything else.
std::string address_key(int socket) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getpeername(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return {};
  if (address.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    return std::string("4") + std::string(reinterpret_cast<const char*>(&v4->sin_addr), 4);
  }
  if (address.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    const auto* bytes = reinterpret_cast<const char*>(&v6->sin6_addr);
    if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) return std::string("4") + std::string(bytes + 12, 4);
    return std::string("6") + std::string(bytes, 8);
  }
  return {};
}

void forget_slow() {
  if (!counted_slow) return;
  counted_slow = false;
  std::lock_guard<std::mutex> hold(slow_lock());
  const auto found = slow_counts().find(peer_key);
  if (found != slow_counts().end() && --found->second == 0) slow_counts().erase(found);
}

// Whether the header block being read may go on; on false the connection is to be dropped.
bool header_time_left() {
  if (!header_since || expired) return !expired;
  const auto spent = std::chrono::steady_clock::now() - *header_since;
  if (spent > std::chrono::seconds(kHeaderSeconds)) {
    expired = true;
    return false;
  }
  if (spent > std::chrono::seconds(kSlowHeaderSeconds) && !counted_slow && !peer_key.empty()) {
    std::lock_guard<std::mutex> hold(slow_lock());
    std::size_t& count = slow_counts()[peer_key];
    if (count >= kSlowHeadersPerAddress) {
      expired = true;
      return false;
    }
    ++count;
    counted_slow = true;
  }
  return true;
}

// Milliseconds until `header_time_left` has something new to say.
long long header_check_in() {
  if (!header_since) return -1;
  const auto mark = *header_since + (counted_slow || peer_key.empty() ? std::chrono::seconds(kHeaderSeconds)
                                                                      : std::chrono::seconds(kSlowHeaderSeconds));
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(mark - std::chrono::steady_clock::now());
  return std::max<long long>(left.count() + 1, 1);
}

using RecvFunction = ssize_t (*)(int, void*, size_t, int);
using PollFunction = int (*)(pollfd*, nfds_t, int);

PollFunction next_poll() {
  static const auto kNext = reinterpret_cast<PollFunction>(dlsym(RTLD_NEXT, "poll"));
  return kNext;
}

RecvFunction next_recv() {
  static const auto kNext = reinterpret_cast<RecvFunction>(dlsym(RTLD_NEXT, "recv"));
  return kNext;
}

AcceptFunction next_accept() {
  static const auto kNext = reinterpret_cast<AcceptFunction>(dlsym(RTLD_NEXT, "accept"));
  return kNext;
}

}  // namespace

void watch_listener(int listener, AcceptHook hook, void* context) {
  (void)next_accept();
  std::lock_guard<std::mutex> hold(watch_lock());
  watches()[listener] = Watch{hook, context};
}

void forget_listener(int listener) {
  std::lock_guard<std::mutex> hold(watch_lock());
  watches().erase(listener);
}

int take_accepted() { return std::exchange(accepted, -1); }

bool header_expired() { return expired; }

void serve_socket(int socket) {
  (void)next_recv();
  (void)next_poll();
  forget_slow();
  expired = false;
  header_socket = socket;
  reading_headers = socket >= 0;
  header_bytes = 0;
  peer_key = socket >= 0 ? address_key(socket) : std::string();
  header_since.reset();
  if (socket >= 0) header_since = std::chrono::steady_clock::now();
  start_block();
}

void headers_read() {
  reading_headers = false;
  header_since.reset();
  forget_slow();
  block_ended = true;
}

void body_length(std::uint64_t bytes) { body_left = bytes; }

void next_request() {
  expired = false;
  reading_headers = header_socket >= 0;
  header_bytes = 0;
  header_since.reset();
  forget_slow();
  start_block();
}

}  // namespace vorn::engine::api::platform

extern "C" int accept(int listener, sockaddr* address, socklen_t* length) {
  using namespace vorn::engine::api::platform;
  const auto real = next_accept();
  if (real == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  for (;;) {
    const int socket = real(listener, address, length);
    if (socket < 0) return socket;
    Watch watch;
    {
      std::lock_guard<std::mutex> hold(watch_lock());
      const auto found = watches().find(listener);
      if (found == watches().end()) return socket;
      watch = found->second;
    }
    if (watch.hook != nullptr && !watch.hook(watch.context, socket)) {
      ::close(socket);
      continue;
    }
    accepted = socket;
    return socket;
  }
}

extern "C" ssize_t recv(int socket, void* buffer, size_t length, int flags) {
  using namespace vorn::engine::api::platform;
  const auto real = next_recv();
  if (real == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  const bool headers = reading_headers && socket == header_socket;
  if (headers && !header_time_left()) {
    errno = ETIMEDOUT;
    return -1;
  }
  ssize_t got = 0;
  if (socket != header_socket || (flags & MSG_PEEK) != 0 || length == 0) {
    got = real(socket, buffer, length, flags);
  } else if (!block_ended) {
    // Look first, then take no more than the rest of the header block.
    got = real(socket, buffer, length, flags | MSG_PEEK);
    if (got > 0) {
      const std::size_t part = block_part(static_cast<const char*>(buffer), static_cast<std::size_t>(got));
      got = real(socket, buffer, part, flags);
    }
  } else if (body_left && *body_left > 0) {
    got = real(socket, buffer, static_cast<std::size_t>(std::min<std::uint64_t>(length, *body_left)), flags);
    if (got > 0) *body_left -= static_cast<std::uint64_t>(got);
  } else {
    got = real(socket, buffer, length, flags);
  }
  if (got > 0 && headers) {
    if (!header_since) header_since = std::chrono::steady_clock::now();
    header_bytes += static_cast<std::size_t>(got);
    if (header_bytes > kHeaderBytes) {
      errno = EMSGSIZE;
      return -1;
    }
  }
  return got;
}

extern "C" int poll(pollfd* fds, nfds_t count, int timeout) {
  using namespace vorn::engine::api::platform;
  const auto real = next_poll();
  if (real == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  // The library's wait for more of a header block: it ends when the block's time is up.
  if (count != 1 || !reading_headers || fds[0].fd != header_socket || (fds[0].events & POLLIN) == 0 ||
      !header_since) {
    return real(fds, count, timeout);
  }
  const auto until = timeout < 0 ? std::chrono::steady_clock::time_point::max()
                                 : std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
  for (;;) {
    if (!header_time_left()) return 0;
    const auto now = std::chrono::steady_clock::now();
    long long wait = header_check_in();
    if (until != std::chrono::steady_clock::time_point::max()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
      if (left <= 0) return 0;
      wait = std::min(wait, static_cast<long long>(left));
    }
    const int ready = real(fds, count, static_cast<int>(std::min<long long>(wait, INT_MAX)));
    if (ready != 0) return ready;
  }
}
