// The HTTP front of the serve command: listens with cpp-httplib on our own thread pool,
// checks API keys before any body is read, serves the read-only and token routes, and answers
// every failure as a JSON error in the client's dialect.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "engine/api/server/config.hpp"
#include "engine/api/server/hub.hpp"

namespace vorn::engine {
class Text;
}

namespace vorn::engine::api {

using TextAccess = std::function<const Text&()>;

// Limits of the server that tests lower.
struct ServerLimits {
  // Most bytes of request bodies held at once, over all requests.
  std::uint64_t body_bytes = 1ULL << 31;
  std::size_t base_threads = 16;
  // Most threads held by requests that may take long (POST bodies, generations, streams):
  // a further one is refused at once with 503 "overloaded".
  std::size_t threads = 4096;
  // Threads beyond those, for header blocks and the quick routes; more than `header_blocks`.
  std::size_t reserve = 512;
  // Most connections in their header block at once (idle keep-alive ones included).
  std::size_t header_blocks = 256;
  std::size_t waiting = 4096;
  // Threads that write event streams; 0: half the machine's processors (1 to 8).
  std::size_t stream_writers = 0;
};

class Server {
 public:
  // Throws std::invalid_argument for an unknown isolation mode.
  Server(Config settings, Hub& hub, TextAccess text, ServerLimits limits = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and starts the listener thread; returns the bound port. Throws std::runtime_error
  // "cannot bind native HTTP listener".
  int start();
  bool running() const;
  // The serving loop has handed the hub a batch of worker events: let the stream writers share
  // out what they have not taken yet.
  void events_delivered();
  // Waits until no request is in a route handler and every event stream is fully written, at
  // most `limit`; true when nothing is left. Called once the hub has ended every request, so
  // that stopping does not cut their last bytes off.
  bool drain(std::chrono::milliseconds limit);
  void stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The serve command's tokenizer accessor: loads the tokenizer of `model` (a folder holding
// tokenizer.json, or that file) on first use; a failed load answers every later call with the
// same 400 error.
TextAccess text_access(std::string model);

}  // namespace vorn::engine::api
