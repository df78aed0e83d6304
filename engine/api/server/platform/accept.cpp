#include "engine/api/server/platform/accept.hpp"

#include <dlfcn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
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

using RecvFunction = ssize_t (*)(int, void*, size_t, int);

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

void serve_socket(int socket) {
  (void)next_recv();
  header_socket = socket;
  reading_headers = socket >= 0;
  header_bytes = 0;
}

void headers_read() { reading_headers = false; }

void next_request() {
  reading_headers = header_socket >= 0;
  header_bytes = 0;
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
  const ssize_t got = real(socket, buffer, length, flags);
  if (got > 0 && reading_headers && socket == header_socket) {
    header_bytes += static_cast<std::size_t>(got);
    if (header_bytes > kHeaderBytes) {
      errno = EMSGSIZE;
      return -1;
    }
  }
  return got;
}
