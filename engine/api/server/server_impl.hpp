// The serve command's HTTP front from the inside: the state every part of the server shares
// and the steps its files call on one another. The library's wiring and the public calls are
// in server.cpp, the checks before and while a body is read in admission.cpp, the plain routes
// in routes.cpp, the token routes in token_routes.cpp, generation and drafts in
// generation_route.cpp and the event stream in event_stream.cpp. Only those files include it.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "engine/api/core/errors.hpp"
#include "engine/api/outputs/response_store.hpp"
#include "engine/api/requests/plans.hpp"
#include "engine/api/server/drafts.hpp"
#include "engine/api/server/generation.hpp"
#include "engine/api/server/pool.hpp"
#include "engine/api/server/server.hpp"
#include "engine/api/server/stream_writers.hpp"
#include "engine/api/server/tenancy.hpp"

namespace vorn::engine::api {

inline constexpr std::uint64_t kMiB = 1048576;
// A GET or DELETE may carry a small body, which the library reads itself.
inline constexpr std::uint64_t kSmallBody = 64 * 1024;
// The status logged for a request whose client left before its answer; no reply is written.
inline constexpr int kClientLeft = 499;
// Most further events an event stream takes from its channel before it writes.
inline constexpr int kEventsPerWrite = 64;
// Header blocks cut off are logged at most this often per client address.
inline constexpr std::chrono::seconds kCutLogInterval{60};
// How long a write may wait for a client that does not read.
inline constexpr std::chrono::milliseconds kWriteTimeout{5000};

// Takes one off a count of open requests when it goes out of scope.
struct Decrement {
  std::atomic<std::int64_t>& count;
  ~Decrement() { --count; }
};

// The body budget shared by every request: bytes of bodies being read or held.
class BodyBudget {
 public:
  explicit BodyBudget(std::uint64_t limit) : limit_(limit) {}
  bool take(std::uint64_t bytes) {
    std::uint64_t held = held_.load();
    do {
      if (held + bytes > limit_) return false;
    } while (!held_.compare_exchange_weak(held, held + bytes));
    return true;
  }
  void give(std::uint64_t bytes) { held_.fetch_sub(bytes); }

 private:
  std::uint64_t limit_;
  std::atomic<std::uint64_t> held_{0};
};

// Whether a path is one of the Anthropic routes, whose errors take the Anthropic form.
bool anthropic_path(const std::string& path);
// The body length a request declares (0 without a Content-Length or with one that is not a
// plain count, which is refused before any body byte is read).
std::uint64_t declared_length(const httplib::Request& request);
// A framing header that the client sent and the library dropped (an empty value), as the
// refusal it earns; checked before anything adds a header of our own to the request.
std::optional<Error> dropped_framing(const httplib::Request& request);
// 413 "request_too_large": a body over the --max-request-mb limit of `limit` bytes.
Error body_too_large(std::uint64_t limit);
// Whether a request declares a body: a transfer coding or a length above zero.
bool carries_body(const httplib::Request& request);

struct Server::Impl {
  Impl(Config config, Hub& hub_ref, TextAccess access, ServerLimits server_limits)
      : settings(std::move(config)),
        isolation(cache_isolation(settings)),
        hub(hub_ref),
        text(std::move(access)),
        limits(server_limits),
        budget(server_limits.body_bytes),
        writers(server_limits.stream_writers > 0 ? server_limits.stream_writers : StreamWriters::default_threads()),
        created(fixed_identity() ? 0 : static_cast<std::int64_t>(std::time(nullptr))),
        store(static_cast<std::uint64_t>(std::max<std::int32_t>(settings.responses_store, 0))),
        drafts(hub_ref) {
    configure();
  }

  Config settings;
  std::string isolation;
  Hub& hub;
  TextAccess text;
  ServerLimits limits;
  BodyBudget budget;
  // Declared before the library's server: it is stopped, and every stream ended, first.
  StreamWriters writers;
  httplib::Server http;
  std::atomic<bool> running{false};
  std::atomic<Pool*> pool{nullptr};
  // Requests in a route handler, and event streams not yet fully written; stopping the
  // library cuts both off, so a shutdown first waits for them (see `drain`).
  std::atomic<std::int64_t> handling{0};
  std::atomic<std::int64_t> streaming{0};
  std::thread listener;
  int listening = -1;
  std::int64_t created;
  ResponseStore store;
  Drafts drafts;
  // Header blocks cut off per client address since its last log line, and when that was.
  std::mutex cut_lock;
  std::map<std::string, std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> cut_log;

  void configure();
  void configure_connections();
  void configure_gates();
  void configure_routes();
  void configure_error_replies();
  void handle(const httplib::Request& request, httplib::Response& response,
              const std::string& method, const httplib::ContentReader* reader);
  void get(const httplib::Request& request, httplib::Response& response);
  void remove(const httplib::Request& request, httplib::Response& response);
  void post(const httplib::Request& request, httplib::Response& response, const Json& body,
            std::string_view key, std::string& label);
  void generate(const httplib::Request& request, httplib::Response& response, const Json& body,
                std::string_view key, std::string& label);
  void complete(const httplib::Request& request, httplib::Response& response, const Json& body, Plan plan,
                Shape shape, Json history, const CacheTenant& tenant);
  void remember(const Generation& generation, const Json& body, const std::string& session);
  void stream(const httplib::Request& request, httplib::Response& response,
              std::shared_ptr<Generation> generation, Json body, std::string session, Shape shape);
  void draft(const httplib::Request& request, httplib::Response& response, const Json& body,
             std::string_view key);
  void count_tokens(httplib::Response& response, const Json& body);
  CacheTenant tenant(const httplib::Request& request, const Json& body, std::string_view key) const;
  std::vector<std::int64_t> render_messages(const Json& body, const Config& config);
  std::string_view authorized(const httplib::Request& request) const;
  std::uint64_t response_owner(std::string_view key) const;
  void json(httplib::Response& response, int status, const Json& value) const;
  // A connection whose header block was cut off: counted, and logged once a minute per address.
  void header_cut(const std::string& peer);
  // One request-log line on standard error when logging is on.
  void log_request(const std::string& method, const std::string& path, int status,
                   const std::string& label) const;
  Json ready() const;
  Config current() const;
  bool known_model(const Config& config, const Json& model) const;
  void reply_error(httplib::Response& response, const std::string& path, const Error& error);
  std::optional<Error> refusal(const httplib::Request& request) const;
  void refuse_early(const httplib::Request& request, httplib::Response& response, const Error& error);
  Json read_body(const httplib::Request& request, const httplib::ContentReader& reader,
                 bool& cut);
  std::vector<std::int64_t> render(const Json& envelope, const Config& config);
  void tokenize(const httplib::Request& request, httplib::Response& response, const Json& body);
  void detokenize(httplib::Response& response, const Json& body);
};

}  // namespace vorn::engine::api
