// The worker's end of the serve/worker pipes: request lines from descriptor 0, event lines to
// descriptor 1 through a writer thread, so a slow reader never blocks the scheduler.
//
// Failures: `read` throws std::invalid_argument "worker envelope exceeds input limit" for a
// line over the limit (the transport cannot recover from it) and std::runtime_error "cannot
// read worker input" for a failed read. `send` refuses, and fails the output for good, when
// the budget is exceeded or the pipe broke. An event whose line is longer than the event
// limit (what the serving side reads) is not queued and leaves the output healthy. The
// constructor throws std::runtime_error "cannot configure worker pipes".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "engine/json/json.hpp"
#include "engine/worker/lines.hpp"

namespace vorn::engine {

// The longest event line the serving side reads.
inline constexpr std::uint64_t kEventLineLimit = 67108864;

class WorkerIO {
 public:
  using Sent = LineWriter::Sent;

  // Over descriptors 0 and 1.
  WorkerIO(std::uint64_t line_limit, std::uint64_t budget,
           std::uint64_t event_limit = kEventLineLimit);
  // Over the given descriptors (tests); they must outlive the transport.
  WorkerIO(int input, int output, std::uint64_t line_limit, std::uint64_t budget,
           std::uint64_t event_limit = kEventLineLimit);
  ~WorkerIO();
  WorkerIO(const WorkerIO&) = delete;
  WorkerIO& operator=(const WorkerIO&) = delete;

  std::optional<std::string> read();
  // True when the line was queued.
  bool send(const Json& value) { return offer(value) == Sent::Queued; }
  // Queued, refused for length only, or refused (the output has failed).
  Sent offer(const Json& value) { return writer_->send(value); }
  void finish(std::int64_t timeout_ms) { writer_->finish(timeout_ms); }
  bool closed() const { return reader_.closed(); }
  // Waits at most `timeout_ms` for input to arrive or for `also` (ignored when negative) to
  // turn readable. Lines already read and not handed out are not seen here.
  void wait(int also, int timeout_ms) const;
  bool failed() const { return writer_->failed(); }
  // Why the output failed; empty while it has not.
  std::string failure() const { return writer_->failure(); }

 private:
  int input_;
  int output_;
  int saved_input_flags_ = 0;
  int saved_output_flags_ = 0;
  LineReader reader_;
  std::unique_ptr<LineWriter> writer_;
};

}  // namespace vorn::engine
