#pragma once
// The node agent's listener: accepts cluster connections and serves each on a thread of its
// own, at most 16 at a time and at most 4 from one source address, so that a few slow or
// hostile sources cannot hold the port.

#include "common/files/fd.hpp"
#include "manager/net/addresses.hpp"

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace vorn::ai::cluster {

inline constexpr size_t kMaxConnections = 16;
inline constexpr size_t kMaxPerSource = 4;
inline constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);

class ConnectionLimits {
 public:
  // Held for as long as a connection is served; gives its place back when it goes away.
  class Slot {
   public:
    Slot(Slot&& other) noexcept;
    Slot& operator=(Slot&& other) noexcept;
    Slot(const Slot&) = delete;
    ~Slot();

   private:
    friend class ConnectionLimits;
    Slot(ConnectionLimits* limits, net::IpAddress source) : limits_(limits), source_(source) {}
    ConnectionLimits* limits_;
    net::IpAddress source_;
  };

  explicit ConnectionLimits(size_t total = kMaxConnections, size_t per_source = kMaxPerSource)
      : total_(total), per_source_(per_source) {}
  std::optional<Slot> take(const net::IpAddress& source);
  size_t in_flight() const;

 private:
  void give_back(const net::IpAddress& source);

  const size_t total_;
  const size_t per_source_;
  mutable std::mutex mutex_;
  size_t in_flight_ = 0;
  std::vector<std::pair<net::IpAddress, size_t>> sources_;
};

struct AcceptLoop {
  int listener = -1;
  ConnectionLimits* limits = nullptr;
  // Serves one accepted connection; runs on its own thread.
  std::function<void(vorn::files::Fd socket, const net::IpAddress& peer)> serve;
  // Seams for tests; the defaults are accept4 (close-on-exec), a sleep, and a detached thread
  // (false when it cannot be started).
  std::function<int(int listener, sockaddr_storage* peer, socklen_t* length)> accept;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<bool(std::function<void()>)> start;
  // The loop ends when this turns true (the agent's loop runs until the process ends).
  const std::atomic<bool>* stop = nullptr;
};

// Accepts until `stop`: repeats interrupted accepts at once, backs off 100 ms after other
// failures (descriptors or memory running out), and closes connections beyond the limits at
// once, unanswered.
void accept_loop(const AcceptLoop& loop);

}  // namespace vorn::ai::cluster
