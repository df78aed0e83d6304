#pragma once
// The one way the agent's events leave: a queue of serialised lines in front of a single
// writer thread, so lines from many threads never interleave and a slow client never
// blocks the request reader for long. The queue holds about 16 MiB: command output past
// that is cut, other large events wait for room, and small events always pass.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::guest {

using Json = nlohmann::json;  // members kept in ascending byte order of their names

inline constexpr std::size_t kQueueBound = 16u << 20;
inline constexpr std::size_t kLargeEvent = 65536;
inline constexpr std::size_t kThreadStack = 256u << 10;

class EventQueue {
 public:
  // Queues `event` as one line. False when an "out" event was replaced by the truncated
  // marker because the queue is full; its sender stops sending output then.
  bool send_event(const Json& event);
  void send_error(const std::optional<std::string>& id, std::optional<std::string_view> op,
                  std::string_view message);

  // The writer thread's body: writes every line to `fd`, forever. Write errors lose
  // that line only.
  [[noreturn]] void writer_loop(int fd);
  // Takes the next line out as the writer would, without writing (for tests).
  std::optional<std::string> take_for_test();
  // Waits until a sender is held up waiting for room (for tests).
  void wait_for_held_sender_for_test();
  // Waits until every queued line was written.
  void wait_drained();

  std::size_t queued() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  std::size_t queued_ = 0;
  bool writing_ = false;
  int waiting_ = 0;  // senders waiting for room
};

void add_id(Json& event, const std::optional<std::string>& id);

// Starts a detached thread with the given stack size (0: the platform's default).
// False when the thread could not be started.
bool spawn_thread(std::size_t stack, std::function<void()> work);

// Accepted work that is not finished: queued and running file jobs, statistics threads
// and command threads. The end of standard input waits for it to reach zero.
using InFlight = std::atomic<std::uint64_t>;

// First-in first-out file jobs for the single file worker.
class JobChannel {
 public:
  void push(std::function<void()> job);
  std::function<void()> pop();  // waits

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
};

}  // namespace vorn::guest
