#include "engine/worker/loop.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "engine/worker/lines.hpp"
#include "engine/worker/signals.hpp"

namespace vorn::stall {

// Hooks for a platform that reports stalls by other means; here the progress file is enough.
bool beat() { return false; }
void publish(const std::string& /*report*/) {}

}  // namespace vorn::stall

namespace vorn::engine {
namespace {

constexpr int kLinesPerPass = 32;
constexpr std::int64_t kFinishMs = 5000;
constexpr int kIdleWaitMs = 50;

void write_all(const std::string& text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const ssize_t n = ::write(2, text.data() + at, text.size() - at);
    if (n > 0) {
      at += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return;  // standard error is gone; nothing else can report it
    }
  }
}

}  // namespace

void write_diagnostic(const Json& line) { write_all(dump_json_for_log(line) + "\n"); }

void fatal_exit(const std::string& message) {
  write_diagnostic(Json{{"fatal", message}, {"exit", 70}});
  std::_Exit(70);
}

int worker_loop(WorkerSession& session, WorkerIO& io, const Json& ready, const LoopHooks& hooks) {
  io.send(ready);
  bool closing = false;
  bool output_reported = false;
  bool more_input = false;  // the last pass stopped at its line cap
  for (;;) {
    if (io.failed() && !output_reported) {
      // The serving side reads events only: say on standard error why the worker stops.
      write_diagnostic(Json{{"error", "output_failed"}, {"detail", io.failure()}});
      output_reported = true;
    }
    if (worker_interrupted() || io.closed() || io.failed() || closing) {
      session.close();
      closing = true;
    } else {
      int n = 0;
      for (; n < kLinesPerPass; ++n) {
        if (worker_interrupted() || io.closed()) break;
        std::optional<std::string> line;
        try {
          line = io.read();
        } catch (const std::exception& e) {
          write_diagnostic(Json{{"error", "input_failed"}, {"detail", e.what()}});
          session.close();
          closing = true;
          break;
        }
        if (!line) break;
        try {
          Json envelope = parse_json(*line);
          if (hooks.before_envelope) {
            for (Json& extra : hooks.before_envelope(envelope)) session.receive(std::move(extra));
          }
          session.receive(std::move(envelope));
        } catch (const WorkerFatal& e) {
          fatal_exit(e.what());
        } catch (const std::exception& e) {
          write_diagnostic(Json{{"error", "invalid_envelope"}, {"detail", e.what()}});
        }
      }
      more_input = n == kLinesPerPass;
    }
    try {
      session.tick();
    } catch (const WorkerFatal& e) {
      fatal_exit(e.what());
    }
    if (!closing && hooks.after_tick) {
      for (Json& extra : hooks.after_tick()) session.receive(std::move(extra));
    }
    if (stall::beat()) stall::publish(session.stall_state());
    const bool busy = session.busy();
    if ((closing || worker_interrupted() || io.closed()) && !busy) break;
    // Idle: sleep until a line arrives or a signal comes, looking round now and then.
    if (!busy && !more_input) io.wait(worker_wake_fd(), kIdleWaitMs);
  }
  io.finish(kFinishMs);
  return 0;
}

}  // namespace vorn::engine
