// The request hub between the HTTP threads and the worker child: HTTP threads submit a
// request's worker envelopes and wait on its channel; the serving loop takes the queued
// envelope lines to the worker and hands every worker event back, which the hub routes by
// request id into the waiting channel.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/api/core/errors.hpp"
#include "engine/api/server/event_route.hpp"
#include "engine/api/server/stats.hpp"
#include "engine/json/json.hpp"

namespace vorn::engine::api {

// The refusal of a wait for the worker that lasted its whole time-out (504 "worker_timeout").
Error worker_timeout_error();

// The steady-clock time `seconds` from now. A wait too long for the clock to count (a time-out
// of years given as a setting, or infinity) gives the clock's last instant, so it never ends early.
std::chrono::steady_clock::time_point deadline_after(double seconds);

// Byte limits of what waits for the worker.
struct HubLimits {
  // Most requests active at once (queued for or running in the worker).
  std::uint64_t active = 4096;
  // Most bytes of one request's envelopes (all choices together).
  std::uint64_t request_bytes = 1ULL << 30;
  // Most bytes submitted but not yet written to the worker.
  std::uint64_t unwritten_bytes = 3ULL << 29;
  // Most bytes of undelivered events in one channel.
  std::uint64_t channel_bytes = 64ULL << 20;
};

class Hub {
 public:
  class Channel {
   public:
    // The next event, waiting up to `ms` milliseconds; throws api::Error 504 "worker_timeout"
    // when none came, 503 "worker_exited" with the closing reason once closed and empty.
    Json next(double ms);
    // True when an event waits to be taken (`next` would not wait).
    bool waiting();
    // The next event if one has arrived, without waiting; throws like `next` once closed and
    // empty.
    std::optional<Json> poll();
    // From now on `listener` is called after every event that arrives and when the channel
    // closes (from the hub's side, without the channel's lock held for an event); null stops it.
    using Listener = std::function<void()>;
    void listen(std::shared_ptr<const Listener> listener);

   private:
    friend class Hub;
    // An event as it arrived: its value, or the worker's line of it (`text` not empty) that
    // the taker parses outside the lock; `length` counts against the channel's limit.
    struct Arrived {
      Json event;
      std::string text;
      std::uint64_t length = 0;
    };
    // The value of an event taken from the queue.
    static Json opened(Arrived arrived);
    void close(const std::string& reason);
    // The listener, taken under the channel's lock.
    std::shared_ptr<const Listener> listener_locked() const { return listener_; }

    std::mutex lock_;
    std::condition_variable signal_;
    std::deque<Arrived> events_;
    std::set<std::string> ids_;
    std::uint64_t bytes_ = 0;
    bool closed_ = false;
    std::string reason_;
    std::shared_ptr<const Listener> listener_;
  };

  explicit Hub(HubLimits limits = {});
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Queues one envelope per choice and opens their channel. Throws api::Error: 503 while
  // failed, loading or full, 413 "request_too_large" for envelopes over the request limit,
  // 503 "overloaded" when the bytes not yet written to the worker would pass their limit,
  // 400 for a duplicate id or an envelope that cannot be written as JSON.
  std::shared_ptr<Channel> submit(const std::vector<Json>& envelopes);
  // Submits one envelope whose channel the hub keeps until its final event, which calls
  // `done` (with the hub's lock held).
  void post(const Json& envelope, std::function<void()> done);
  // One worker event; returns true. `length` is its size as received, which counts against
  // the channel's limit; without it the event is written out to measure it.
  bool emit(const Json& event);
  bool emit(Json event, std::uint64_t length);
  // One worker event line that `route_event` read as `route` (views into `line`): an event
  // the hub or its statistics read is parsed and emitted as above; any other is routed by its
  // type and id alone and reaches its channel as text, parsed by the thread that takes it.
  bool emit_text(std::string&& line, const EventRoute& route);
  // Cancels the channel's active requests in the worker and closes it.
  void cancel(const std::shared_ptr<Channel>& channel, bool count);
  void cancel(const std::string& id);
  // The queued envelope lines (each a compact JSON object and a line feed), oldest first.
  std::vector<std::string> commands();
  // Bytes the worker's writer still holds (set by the serving loop each pass).
  void set_unwritten(std::uint64_t bytes);
  // A descriptor that turns readable whenever lines are queued for the worker, so the serving
  // loop can sleep in poll until there is work; `commands` clears it.
  int wake_descriptor() const { return wake_; }

  Json ready() const;
  std::string loading() const;
  std::string failure() const;
  std::uint64_t inflight() const;

  void fail(const std::string& reason, const std::string& client_text);
  void restart();

  Stats& stats() { return stats_; }

 private:
  std::string loading_locked() const;
  void queue_line(std::string line);
  void queue_cancel(const std::string& id);
  // Empties the wake counter (with the lock held).
  void clear_wake();
  // Puts an arrived event of `type` for request `id` into its channel (the rest of `emit`).
  void route(std::string_view type, std::string_view id, Channel::Arrived arrived);

  HubLimits limits_;
  mutable std::mutex lock_;
  std::map<std::string, std::weak_ptr<Channel>, std::less<>> requests_;
  std::map<std::string, std::pair<std::shared_ptr<Channel>, std::function<void()>>, std::less<>> posts_;
  std::deque<std::string> queue_;
  std::uint64_t queued_bytes_ = 0;
  std::uint64_t unwritten_ = 0;
  Json state_ = nullptr;
  bool failed_ = false;
  std::string failure_;
  Stats stats_;
  int wake_ = -1;
};

// A prefix, then 16 hexadecimal digits of a random 64-bit number and 16 of a process-wide
// counter.
std::string identifier(std::string_view prefix);

// For test programs whose output is compared byte for byte: from now on ids carry zeros in
// place of their random digits, and the clocks that stamp envelopes and the model's creation
// time read 0.
void use_fixed_identity();
bool fixed_identity();

}  // namespace vorn::engine::api
