#include "engine/api/server/platform/accept.hpp"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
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
// whether it is the connection's first, and whether it was cut off.
thread_local std::optional<std::chrono::steady_clock::time_point> header_since;
thread_local bool first_block = false;
thread_local bool expired = false;
// Where the header block being read stands: whether the last byte ended a line, whether a
// carriage return began the line, and whether the blank line that ends the block was read.
thread_local bool line_start = false;
thread_local bool blank_cr = false;
thread_local bool block_ended = false;
// Bytes of the current body not yet read, when its length is known.
thread_local std::optional<std::uint64_t> body_left;
// The name of the header line being read, lower-cased, while it is short enough to be one of
// the framing headers and its colon has not come; and how many lines of the block named each.
constexpr std::size_t kLongestFramingName = sizeof("transfer-encoding") - 1;
thread_local std::string line_name;
thread_local bool name_done = false;
thread_local FramingLines framing;

void start_block() {
  line_start = false;
  blank_cr = false;
  block_ended = false;
  body_left.reset();
  line_name.clear();
  name_done = false;
  framing = {};
}

// Follows the name of each header line, so that a framing header the HTTP library drops (it
// keeps no header whose value is empty) is still known to have been sent.
void follow_name(char c) {
  if (c == '\n') {
    line_name.clear();
    name_done = false;
    return;
  }
  if (name_done) return;
  if (c == ':') {
    name_done = true;
    if (line_name == "content-length") ++framing.content_length;
    if (line_name == "transfer-encoding") ++framing.transfer_encoding;
    return;
  }
  if (line_name.size() > kLongestFramingName) return;
  line_name.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
}

// How many of the `count` bytes at `bytes` belong to the header block: all of them, or those
// up to and including the line feed of its closing blank line.
std::size_t block_part(const char* bytes, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const char c = bytes[i];
    follow_name(c);
    if (blank_cr && c == '\n') {
      block_ended = true;
      return i + 1;
    }
    blank_cr = line_start && c == '\r';
    line_start = c == '\n';
  }
  return count;
}

// This thread's place among the open header blocks. Another thread that ends it sets
// `evicted` and wakes it through `wake` (an event descriptor of the thread's own, so that
// nothing is done to a socket that may already be closed and its number reused).
struct Block {
  int wake = -1;
  std::atomic<bool> evicted{false};
  std::uint64_t key = 0;
  Block() = default;
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  ~Block();
};

struct Blocks {
  std::mutex lock;
  // Open header blocks by key; keys only grow, so the first is the oldest.
  std::map<std::uint64_t, Block*> open;
  std::uint64_t last = 0;
  std::size_t bound = kHeaderBlocks;
  std::string reply;
  HeaderCutHook hook = nullptr;
  void* context = nullptr;
};

Blocks& blocks() {
  static Blocks* shared = new Blocks;  // never destroyed: pool threads may outlive statics
  return *shared;
}

thread_local Block block;

void leave_block() {
  if (block.key == 0) return;
  Blocks& all = blocks();
  std::lock_guard<std::mutex> hold(all.lock);
  all.open.erase(block.key);
  block.key = 0;
}

Block::~Block() {
  leave_block();
  if (wake >= 0) ::close(wake);
}

void make_wake() {
  if (block.wake < 0) block.wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

// Opens this thread's header block, ending the oldest open ones while the bound is reached.
void enter_block() {
  leave_block();
  make_wake();
  std::uint64_t drained = 0;
  if (block.wake >= 0) [[maybe_unused]] const auto got = ::read(block.wake, &drained, sizeof drained);
  block.evicted = false;
  Blocks& all = blocks();
  std::lock_guard<std::mutex> hold(all.lock);
  while (!all.open.empty() && all.open.size() >= all.bound) {
    Block* oldest = all.open.begin()->second;
    all.open.erase(all.open.begin());
    oldest->evicted = true;
    const std::uint64_t one = 1;
    if (oldest->wake >= 0) [[maybe_unused]] const auto put = ::write(oldest->wake, &one, sizeof one);
  }
  block.key = ++all.last;
  all.open.emplace(block.key, &block);
}

std::string peer_text(int socket) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getpeername(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return "unknown";
  char text[INET6_ADDRSTRLEN] = {};
  const void* bytes = nullptr;
  if (address.ss_family == AF_INET6) {
    bytes = &reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr;
  } else if (address.ss_family == AF_INET) {
    bytes = &reinterpret_cast<const sockaddr_in*>(&address)->sin_addr;
  } else {
    return "unknown";
  }
  if (::inet_ntop(address.ss_family, bytes, text, sizeof text) == nullptr) return "unknown";
  return text;
}

// Ends the header block being read: a client that sent part of a request (or opened the
// connection for one) is told and counted; an idle keep-alive connection just ends.
void cut_block() {
  expired = true;
  leave_block();
  if (header_bytes == 0 && !first_block) return;
  Blocks& all = blocks();
  std::string reply;
  HeaderCutHook hook = nullptr;
  void* context = nullptr;
  {
    std::lock_guard<std::mutex> hold(all.lock);
    reply = all.reply;
    hook = all.hook;
    context = all.context;
  }
  if (header_bytes > 0 && !reply.empty()) {
    [[maybe_unused]] const auto sent = ::send(header_socket, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  if (hook != nullptr) hook(context, peer_text(header_socket));
}

// Whether the header block being read may go on; on false it has been cut off.
bool header_time_left() {
  if (expired) return false;
  const bool late =
      header_since && std::chrono::steady_clock::now() - *header_since > std::chrono::seconds(kHeaderSeconds);
  if (!late && !block.evicted.load()) return true;
  cut_block();
  return false;
}

// Milliseconds until the header block's time is up, or -1 while it has not begun.
long long header_check_in() {
  if (!header_since) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      *header_since + std::chrono::seconds(kHeaderSeconds) - std::chrono::steady_clock::now());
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

void set_header_blocks(std::size_t bound) {
  Blocks& all = blocks();
  std::lock_guard<std::mutex> hold(all.lock);
  all.bound = std::max<std::size_t>(bound, 1);
}

void on_header_cut(std::string reply, HeaderCutHook hook, void* context) {
  Blocks& all = blocks();
  std::lock_guard<std::mutex> hold(all.lock);
  all.reply = std::move(reply);
  all.hook = hook;
  all.context = context;
}

void serve_thread() { make_wake(); }

void serve_socket(int socket) {
  (void)next_recv();
  (void)next_poll();
  expired = false;
  header_socket = socket;
  reading_headers = socket >= 0;
  header_bytes = 0;
  first_block = socket >= 0;
  header_since.reset();
  if (socket >= 0) {
    header_since = std::chrono::steady_clock::now();
    enter_block();
  } else {
    leave_block();
  }
  start_block();
}

void headers_read() {
  reading_headers = false;
  header_since.reset();
  leave_block();
  block_ended = true;
}

void body_length(std::uint64_t bytes) { body_left = bytes; }

FramingLines framing_lines() { return framing; }

void next_request() {
  expired = false;
  reading_headers = header_socket >= 0;
  header_bytes = 0;
  first_block = false;
  header_since.reset();
  if (header_socket >= 0) enter_block();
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
  // The library's wait for more of a header block (or for the first byte of one) ends when
  // the block's time is up or another connection ended it, as a failed wait, so that the
  // library gives the connection up at once.
  if (count != 1 || !reading_headers || fds[0].fd != header_socket || (fds[0].events & POLLIN) == 0) {
    return real(fds, count, timeout);
  }
  const auto until = timeout < 0 ? std::chrono::steady_clock::time_point::max()
                                 : std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
  for (;;) {
    if (!header_time_left()) {
      errno = ETIMEDOUT;
      return -1;
    }
    const auto now = std::chrono::steady_clock::now();
    long long wait = header_check_in();
    // Without the event descriptor an eviction is seen at the next look.
    if (block.wake < 0) wait = wait < 0 ? 100 : std::min(wait, 100LL);
    if (until != std::chrono::steady_clock::time_point::max()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
      if (left <= 0) return 0;
      wait = wait < 0 ? left : std::min(wait, static_cast<long long>(left));
    }
    pollfd both[2] = {fds[0], pollfd{block.wake, POLLIN, 0}};
    const nfds_t watched = block.wake >= 0 ? 2 : 1;
    const int ready = real(both, watched, wait < 0 ? -1 : static_cast<int>(std::min<long long>(wait, INT_MAX)));
    if (ready < 0) return ready;
    fds[0].revents = both[0].revents;
    if (both[0].revents != 0) return 1;
  }
}
