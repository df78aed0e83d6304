// The worker's main thread after start-up: writes "ready", then alternates between reading at
// most 32 request lines and ticking the session, until its input closes, a signal arrives or
// its output fails and nothing is left in flight. An idle worker sleeps in poll on its input
// and on the signal wake descriptor (at most 50 ms at a time), so neither a request nor
// SIGTERM waits for a timer. A failed output is reported once on standard error as
// {"error":"output_failed","detail":...}. A WorkerFatal ends the process at once with status
// 70 and one "fatal" line on standard error.
#pragma once

#include <functional>
#include <vector>

#include "engine/json/json.hpp"
#include "engine/worker/session.hpp"
#include "engine/worker/transport.hpp"

namespace vorn::engine {

struct LoopHooks {
  // Given each parsed envelope; the envelopes it returns are received before it.
  std::function<std::vector<Json>(const Json&)> before_envelope;
  // After each tick while open; the envelopes it returns are received.
  std::function<std::vector<Json>()> after_tick;
};

// 0 after an orderly end; does not return after a fatal failure.
int worker_loop(WorkerSession& session, WorkerIO& io, const Json& ready, const LoopHooks& hooks);

// One diagnostic line on standard error: the object's compact JSON (bytes that are not UTF-8
// replaced by U+FFFD) and a newline.
void write_diagnostic(const Json& line);

// Writes {"fatal": message, "exit": 70} and ends the process with status 70 at once.
[[noreturn]] void fatal_exit(const std::string& message);

}  // namespace vorn::engine
