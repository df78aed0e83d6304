#include "manager/cluster/listener.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>
#include <thread>

namespace vorn::ai::cluster {

ConnectionLimits::Slot::Slot(Slot&& other) noexcept
    : limits_(std::exchange(other.limits_, nullptr)), source_(other.source_) {}

ConnectionLimits::Slot& ConnectionLimits::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    if (limits_ != nullptr) limits_->give_back(source_);
    limits_ = std::exchange(other.limits_, nullptr);
    source_ = other.source_;
  }
  return *this;
}

ConnectionLimits::Slot::~Slot() {
  if (limits_ != nullptr) limits_->give_back(source_);
}

std::optional<ConnectionLimits::Slot> ConnectionLimits::take(const net::IpAddress& source) {
  const std::lock_guard lock(mutex_);
  if (in_flight_ >= total_) return std::nullopt;
  auto it = std::find_if(sources_.begin(), sources_.end(), [&](const auto& e) { return e.first == source; });
  if (it != sources_.end() && it->second >= per_source_) return std::nullopt;
  if (it == sources_.end()) {
    sources_.emplace_back(source, 1);
  } else {
    ++it->second;
  }
  ++in_flight_;
  return Slot(this, source);
}

size_t ConnectionLimits::in_flight() const {
  const std::lock_guard lock(mutex_);
  return in_flight_;
}

void ConnectionLimits::give_back(const net::IpAddress& source) {
  const std::lock_guard lock(mutex_);
  --in_flight_;
  auto it = std::find_if(sources_.begin(), sources_.end(), [&](const auto& e) { return e.first == source; });
  if (it != sources_.end() && --it->second == 0) sources_.erase(it);
}

void accept_loop(const AcceptLoop& loop) {
  const auto accept = loop.accept ? loop.accept : [](int listener, sockaddr_storage* peer, socklen_t* length) {
    return ::accept4(listener, reinterpret_cast<sockaddr*>(peer), length, SOCK_CLOEXEC);
  };
  const auto sleep = loop.sleep ? loop.sleep : [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  const auto start = loop.start ? loop.start : [](std::function<void()> work) {
    try {
      std::thread(std::move(work)).detach();
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  };
  while (loop.stop == nullptr || !loop.stop->load()) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    const int fd = accept(loop.listener, &peer, &length);
    if (fd < 0) {
      const int error = errno;
      // A connection that went away before it was taken, or a signal: accept the next one.
      // Anything else (out of descriptors or memory, a broken listener) would repeat at once,
      // so the loop waits before it tries again instead of spinning.
      if (error != EINTR && error != ECONNABORTED && error != EAGAIN && error != EWOULDBLOCK) sleep(kAcceptBackoff);
      continue;
    }
    vorn::files::Fd socket(fd);
    const auto source = net::IpAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&peer));
    if (!source) continue;
    auto slot = loop.limits->take(*source);
    if (!slot) continue;
    // The slot travels with the work: if the thread cannot start, the work is dropped and
    // the slot with it.
    auto work = [serve = loop.serve, conn = std::make_shared<vorn::files::Fd>(std::move(socket)), peer = *source,
                 held = std::make_shared<ConnectionLimits::Slot>(std::move(*slot))]() mutable {
      serve(std::move(*conn), peer);
      held.reset();
    };
    (void)start(std::move(work));
  }
}

}  // namespace vorn::ai::cluster
