// The worker session: stands between the worker loop and the scheduler. It checks each
// request envelope, keeps the requests in flight, prepares prompts on two threads of its own
// (one for generate and draft requests, one for tokenize requests, so neither tokenizing nor
// chat-template rendering ever stalls decoding), hands prepared requests to the scheduler on
// the main thread, answers tokenize requests itself and publishes every event through `emit`.
//
// Failures: envelope errors become "error" events or diagnostics through `log` and never end
// the worker. A CacheFatal and every failure of a scheduler pass leave `tick` as WorkerFatal.
// An `emit` that refuses (the output failed) closes the session at the next tick. An event
// too long for one line (emit throws EventTooLong) is not sent: its request ends with the
// session's error "event exceeds the line limit" and the scheduler's later events for it are
// dropped.
//
// Threads: every public call runs on the main thread; `prepare` runs on the two session
// threads, possibly on both at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "engine/json/json.hpp"
#include "engine/scheduler/cache_pages.hpp"
#include "engine/scheduler/config.hpp"
#include "engine/scheduler/errors.hpp"
#include "engine/scheduler/executor_slots.hpp"
#include "engine/step/cache_backend.hpp"
#include "engine/step/slot_backend.hpp"

namespace vorn::engine {

// An event whose line would exceed what the serving side reads.
class EventTooLong : public std::length_error {
 public:
  EventTooLong() : std::length_error("event exceeds the line limit") {}
};

class WorkerSession {
 public:
  // (request envelope, draft request, the request's cancel flag) → its prompt; throws to fail
  // the request.
  using Prepare =
      std::function<PreparedPrompt(const Json&, bool, const std::atomic<bool>&)>;
  // True when the event was queued; false when the output refused it; EventTooLong when the
  // event alone is too long to send.
  using Emit = std::function<bool(const Json&)>;
  using Log = std::function<void(const Json&)>;

  WorkerSession(SlotBackend& backend, ExecutorSlots& slots, SchedulerConfig config,
                SchedulerModel model, Prepare prepare, Emit emit, Log log,
                CacheBackend* cache_backend, CachePages* pages);
  ~WorkerSession();
  WorkerSession(const WorkerSession&) = delete;
  WorkerSession& operator=(const WorkerSession&) = delete;

  // True when the envelope was taken or answered; false when ignored or refused without an
  // event.
  bool receive(Json envelope);
  // One session tick; true while the session is busy afterwards.
  bool tick();
  bool busy() const;
  // {"active":N,"scheduler":<the scheduler's own report>} for stall reports.
  std::string stall_state() const;
  // Accepts nothing more and cancels every generate request in flight. Idempotent.
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The first 2,000 characters of a text (a character being one UTF-8 sequence).
std::string detail_text(const std::string& text);

}  // namespace vorn::engine
