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
