#include "engine/api/server/server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <httplib.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include "engine/api/outputs/errors.hpp"
#include "engine/api/outputs/response_store.hpp"
#include "engine/api/requests/anthropic.hpp"
#include "engine/api/requests/plans.hpp"
#include "engine/api/requests/responses.hpp"
#include "engine/api/server/drafts.hpp"
#include "engine/api/server/generation.hpp"
#include "engine/api/server/platform/accept.hpp"
#include "engine/api/server/pool.hpp"
#include "engine/api/server/stream_writers.hpp"
#include "engine/api/server/tenancy.hpp"
#include "engine/textio/text.hpp"

namespace vorn::engine::api {
namespace {

constexpr std::uint64_t kMiB = 1048576;
// A GET or DELETE may carry a small body, which the library reads itself.
constexpr std::uint64_t kSmallBody = 64 * 1024;
// The status logged for a request whose client left before its answer; no reply is written.
constexpr int kClientLeft = 499;
// Most further events an event stream takes from its channel before it writes.
constexpr int kEventsPerWrite = 64;
// Header blocks cut off are logged at most this often per client address.
constexpr std::chrono::seconds kCutLogInterval{60};
// How long a write may wait for a client that does not read.
constexpr std::chrono::milliseconds kWriteTimeout{5000};

// Takes one off a count of open requests when it goes out of scope.
struct Decrement {
  std::atomic<std::int64_t>& count;
  ~Decrement() { --count; }
};

// Reason phrases of the statuses the HTTP library answers by itself.
std::string reason_phrase(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return status < 500 ? "Bad Request" : "Internal Server Error";
  }
}

// No route here serves byte ranges: a Range header is ignored, as HTTP lets a server do. The
// library would otherwise cut every answer to the ranges asked for (POST answers and errors
// too) and send the piece under the route's own status, 200 or 400, as if it were the whole.
// It parses the header before any handler runs; the request is ours to change until routed.
void ignore_ranges(const httplib::Request& request) {
  const_cast<httplib::Request&>(request).ranges.clear();
}

// A request with neither a length nor a transfer coding has no body; the library would read
// one until the connection ends (the client waits out the read time-out for its answer).
void no_length_no_body(const httplib::Request& request) {
  if (request.has_header("Content-Length") || request.has_header("Transfer-Encoding")) return;
  const_cast<httplib::Request&>(request).headers.emplace("Content-Length", "0");
}

bool anthropic_path(const std::string& path) {
  return path == "/v1/messages" || path == "/v1/messages/count_tokens";
}

bool open_route(const std::string& method, const std::string& path) {
  return method == "GET" && (path == "/health" || path == "/metrics" || path == "/version" ||
                             path == "/" || path == "/v1" || path == "/v1/");
}

// Compares the whole presented value, whatever the key's length and wherever they differ.
bool same_key(std::string_view presented, std::string_view key) {
  unsigned char diff = presented.size() == key.size() ? 0 : 1;
  for (std::size_t i = 0; i < presented.size(); ++i) {
    const char expected = key.empty() ? '\0' : key[i % key.size()];
    diff = static_cast<unsigned char>(diff | (presented[i] ^ expected));
  }
  return diff == 0;
}

bool truthy(const Json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer()) return value.get<std::int64_t>() != 0;
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() != 0;
  if (value.is_number_float()) return value.get<double>() != 0;
  if (value.is_array() || value.is_object()) return !value.empty();
  return true;
}

// Bytes of the request's text for the context check: keys, and strings other than the values
// of "url", "data", "image_url" and "video_url".
std::uint64_t text_bytes(const Json& value) {
  std::uint64_t count = 0;
  std::vector<std::pair<const Json*, bool>> stack{{&value, false}};
  while (!stack.empty()) {
    const auto [node, skipped] = stack.back();
    stack.pop_back();
    if (node->is_object()) {
      for (const auto& [key, member] : node->items()) {
        count += key.size();
        const bool skip = key == "url" || key == "data" || key == "image_url" || key == "video_url";
        stack.emplace_back(&member, skip);
      }
    } else if (node->is_array()) {
      for (const auto& element : *node) stack.emplace_back(&element, false);
    } else if (node->is_string() && !skipped) {
      count += node->get_ref<const std::string&>().size();
    }
  }
  return count;
}

void check_text(const Json& body, const Config& settings, const std::string& name) {
  const std::uint64_t count = text_bytes(body);
  const auto capacity = static_cast<std::uint64_t>(std::max<std::int32_t>(settings.capacity, 0));
  if (capacity * 128 >= count) return;
  const std::string tokens = std::to_string(settings.capacity);
  throw Error("This model's maximum context length is " + tokens +
                  " tokens. However, the request's text is " + std::to_string(count) +
                  " bytes, more than " + tokens +
                  " tokens can hold (a token is at most 128 bytes). Please reduce the length of "
                  "the " +
                  name + ".",
              name, "context_length_exceeded");
}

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

// The body length a request declares (0 without a Content-Length or with one that is not a
// plain count, which is refused before any body byte is read).
std::uint64_t declared_length(const httplib::Request& request) {
  const std::string declared = request.get_header_value("Content-Length");
  std::uint64_t length = 0;
  for (const char c : declared) {
    if (c < '0' || c > '9') return 0;
    length = length > (UINT64_MAX - 9) / 10 ? UINT64_MAX : length * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return length;
}

// The codings of the Transfer-Encoding headers in order, lower-cased, without parameters.
std::vector<std::string> transfer_codings(const httplib::Request& request) {
  std::vector<std::string> codings;
  const std::size_t headers = request.get_header_value_count("Transfer-Encoding");
  for (std::size_t h = 0; h < headers; ++h) {
    const std::string value = request.get_header_value("Transfer-Encoding", h);
    std::size_t start = 0;
    while (start <= value.size()) {
      std::size_t end = value.find(',', start);
      if (end == std::string::npos) end = value.size();
      std::string coding = value.substr(start, end - start);
      coding = coding.substr(0, coding.find(';'));
      while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.pop_back();
      std::size_t lead = 0;
      while (lead < coding.size() && (coding[lead] == ' ' || coding[lead] == '\t')) ++lead;
      coding.erase(0, lead);
      for (char& c : coding) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // Empty list elements are allowed and skipped.
      if (!coding.empty()) codings.push_back(std::move(coding));
      start = end + 1;
    }
  }
  return codings;
}

bool carries_body(const httplib::Request& request) {
  return request.has_header("Transfer-Encoding") || declared_length(request) > 0;
}

// The chat plan of a body rewritten from another dialect: its refusals name the fields and
// indexes as the client sent them.
Plan dialect_plan(const Json& chat, const RequestSettings& settings, const Json& record, const Identifiers& ids,
                  const Origins& origins) {
  try {
    return chat_plan(chat, settings, record, ids);
  } catch (const Error& error) {
    throw origins.rename(error);
  }
}

std::string landing_text(const httplib::Request& request, const Config& settings) {
  std::string host = request.get_header_value("Host");
  if (host.empty()) host = "HOST:PORT";
  const std::string base = "http://" + valid_utf8(host) + "/v1";
  const bool keys = !settings.keys.empty();
  Json example = Json::object();
  example["model"] = keys ? std::string("<model from /v1/models>") : settings.served_name;
  Json message = Json::object();
  message["role"] = "user";
  message["content"] = "Hi";
  example["messages"] = Json::array({message});
  // One blank after every colon and comma between members.
  const std::string spaced = space_json_text(dump_json(example));
  std::string text;
  text += "Vorn AI: an OpenAI-compatible API (no web page here).\n\n";
  text += "Base URL for OpenAI clients: " + base + "\n";
  if (keys) text += "API key: Authorization: Bearer <key> (vorn-ai shows where the key is)\n";
  text += "\n";
  text += "  POST /v1/chat/completions   chat (OpenAI)\n";
  text += "  POST /v1/completions        text completion\n";
  text += "  POST /v1/responses          OpenAI Responses\n";
  text += "  POST /v1/messages           Anthropic Messages\n";
  text += "  GET  /v1/models             the served model\n";
  text += "  GET  /health                ok once the model is ready\n";
  text += "  GET  /metrics               Prometheus\n";
  text += "\nTry it:\n";
  text += "  curl " + base + "/chat/completions -H 'Content-Type: application/json'";
  if (keys) text += " -H 'Authorization: Bearer <key>'";
  text += " \\\n";
  text += "    -d '" + spaced + "'\n";
  text += "\nChat in the terminal: vorn-ai (the menu, then Chat).\n";
  return text;
}

}  // namespace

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
  Json read_body(const httplib::Request& request, const httplib::ContentReader& reader,
                 bool& cut);
  std::vector<std::int64_t> render(const Json& envelope, const Config& config);
  void tokenize(const httplib::Request& request, httplib::Response& response, const Json& body);
  void detokenize(httplib::Response& response, const Json& body);
};

void Server::Impl::json(httplib::Response& response, int status, const Json& value) const {
  response.status = status;
  response.set_content(dump_json(value), "application/json");
}

// The one place where errors become replies: the Anthropic object on the Messages paths,
// the OpenAI object elsewhere.
void Server::Impl::reply_error(httplib::Response& response, const std::string& path,
                               const Error& error) {
  Error shown(public_message(error.message), error.param, error.code, error.status, error.type);
  json(response, shown.status, anthropic_path(path) ? anthropic_error(shown) : shown.body());
}

std::string_view Server::Impl::authorized(const httplib::Request& request) const {
  if (settings.keys.empty()) return {};
  const std::string authorization = request.get_header_value("Authorization");
  const std::string header = request.get_header_value("x-api-key");
  const bool bearer = authorization.size() > 6 && authorization.compare(0, 7, "Bearer ") == 0;
  const std::string_view presented =
      bearer ? std::string_view(authorization).substr(7) : std::string_view();
  std::optional<std::size_t> match;
  for (std::size_t i = 0; i < settings.keys.size(); ++i) {
    const bool by_bearer = bearer && same_key(presented, settings.keys[i]);
    const bool by_header = same_key(header, settings.keys[i]);
    if ((by_bearer || by_header) && !match) match = i;
  }
  if (!match) throw Error("invalid API key", "", "", 401, "authentication_error");
  return settings.keys[*match];
}

std::uint64_t Server::Impl::response_owner(std::string_view key) const {
  for (std::size_t i = 0; i < settings.keys.size(); ++i) {
    if (settings.keys[i] == key) return i;
  }
  return settings.keys.size();
}

Json Server::Impl::ready() const {
  const std::string failure = hub.failure();
  if (!failure.empty()) throw Error(failure, "", "worker_exited", 503, "server_error");
  if (!hub.loading().empty()) throw Error("the model is loading", "", "", 503, "server_error");
  return hub.ready();
}

Config Server::Impl::current() const {
  Config config = settings;
  const Json record = hub.ready();
  if (!record.is_object()) return config;
  config.family = record.value("family", config.family);
  config.features = record.contains("features") ? record.at("features") : Json::object();
  config.capacity = record.value("capacity", config.capacity);
  if (!config.thinking_default_set) {
    config.thinking_default = record.value("thinking", config.thinking_default);
  }
  return config;
}

bool Server::Impl::known_model(const Config& config, const Json& model) const {
  if (model.is_null()) return true;
  if (!model.is_string()) return false;
  const auto& name = model.get_ref<const std::string&>();
  if (name == config.served_name) return true;
  return std::find(config.aliases.begin(), config.aliases.end(), name) != config.aliases.end();
}

// Checks made once the headers are in and before any body byte is read: the key on key
// routes, then a declared body over the limit.
std::optional<Error> Server::Impl::refusal(const httplib::Request& request) const {
  if (!open_route(request.method, request.path)) {
    try {
      (void)authorized(request);
    } catch (const Error& error) {
      return error;
    }
  }
  const std::uint64_t limit = request.method == "POST" ? settings.max_request_bytes : kSmallBody;
  const bool chunked = request.has_header("Transfer-Encoding");
  // The library reads a body as chunks only for the exact word "chunked"; any other coding
  // list would have it read until the connection ends. A list whose last coding is not
  // chunked leaves the body without an end; other codings before it are not served.
  if (chunked) {
    const std::vector<std::string> codings = transfer_codings(request);
    if (codings.empty() || codings.back() != "chunked") {
      return Error("the Transfer-Encoding header must end with chunked", "", "", 400);
    }
    if (std::find(codings.begin(), codings.end() - 1, "chunked") != codings.end() - 1) {
      return Error("the Transfer-Encoding header names chunked more than once", "", "", 400);
    }
    if (codings.size() > 1) {
      return Error("transfer coding " + dump_json(Json(valid_utf8(codings.front()))) + " is not supported", "", "",
                   501, "server_error");
    }
    // The library knows chunked only as the whole value of one header (parameters or empty
    // list elements beside it would leave the body unframed).
    std::string value = request.get_header_value("Transfer-Encoding");
    for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (request.get_header_value_count("Transfer-Encoding") != 1 || value != "chunked") {
      return Error("the Transfer-Encoding header must be chunked alone", "", "", 400);
    }
  }
  // Lengths that differ leave the end of the body open to two readings (the library takes the
  // first; a proxy in front may take another): the request is refused.
  const std::size_t lengths = request.get_header_value_count("Content-Length");
  for (std::size_t i = 1; i < lengths; ++i) {
    if (request.get_header_value("Content-Length", i) != request.get_header_value("Content-Length")) {
      return Error("the request has Content-Length headers that differ", "", "", 400);
    }
  }
  if (request.has_header("Content-Length")) {
    const std::string declared = request.get_header_value("Content-Length");
    std::uint64_t length = 0;
    bool number = !declared.empty();
    for (const char c : declared) {
      if (c < '0' || c > '9') {
        number = false;
        break;
      }
      // A count past 64 bits is still a count, only too large.
      length = length > (UINT64_MAX - 9) / 10 ? UINT64_MAX : length * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (!number) return Error("the Content-Length header is not a byte count", "", "", 400);
    if (length > limit) {
      return Error("request body exceeds the configured limit of " +
                       std::to_string(settings.max_request_bytes / kMiB) +
                       " MiB (--max-request-mb)",
                   "", "request_too_large", 413);
    }
  }
  if (chunked && request.method != "POST") {
    return Error("request body exceeds the configured limit of " +
                     std::to_string(settings.max_request_bytes / kMiB) + " MiB (--max-request-mb)",
                 "", "request_too_large", 413);
  }
  return std::nullopt;
}

Json Server::Impl::read_body(const httplib::Request& request, const httplib::ContentReader& reader,
                             bool& cut) {
  std::string text;
  bool over = false;
  bool overloaded = false;
  std::uint64_t held = 0;
  struct Give {
    BodyBudget& budget;
    std::uint64_t& held;
    ~Give() { budget.give(held); }
  } give{budget, held};
  const bool whole = reader([&](const char* data, std::size_t length) {
    if (text.size() + length > settings.max_request_bytes) {
      over = true;
      return false;
    }
    if (!budget.take(length)) {
      overloaded = true;
      return false;
    }
    held += length;
    text.append(data, length);
    return true;
  });
  // The rest of a refused body is never read: the connection closes after the reply.
  cut = over || overloaded || !whole;
  if (over) {
    throw Error("request body exceeds the configured limit of " +
                    std::to_string(settings.max_request_bytes / kMiB) + " MiB (--max-request-mb)",
                "", "request_too_large", 413);
  }
  if (overloaded) {
    throw Error("the server is holding too many request bodies; try again later", "",
                "overloaded", 503, "server_error");
  }
  // A body the library could not read to its end (a broken compressed stream, a bad chunk,
  // a connection cut short) is refused whole: what arrived before the fault is never run.
  if (!whole) throw Error("the request body could not be read to its end");
  (void)request;
  if (text.empty()) text = "{}";
  Json body;
  try {
    body = parse_json(text);
  } catch (const std::exception& e) {
    throw Error(std::string("the request body is not valid JSON: ") + json_parse_message(e.what()));
  }
  if (!body.is_object()) throw Error("request body must be an object");
  return body;
}

void Server::Impl::handle(const httplib::Request& request, httplib::Response& response,
                          const std::string& method, const httplib::ContentReader* reader) {
  ++handling;
  const Decrement leave{handling};
  std::string label;
  bool cut = false;
  try {
    try {
      if (method == "GET") {
        get(request, response);
      } else if (method == "POST") {
        const std::string_view key = authorized(request);
        const Json body = read_body(request, *reader, cut);
        post(request, response, body, key, label);
      } else {
        remove(request, response);
      }
    } catch (const Error&) {
      throw;
    } catch (const std::exception& e) {
      throw Error(std::string("invalid request: ") + public_message(e.what()));
    }
  } catch (const Error& error) {
    if (error.status == kClientLeft) {
      // Nobody reads a reply, and a client leaving is no failure of the server.
      response.status = kClientLeft;
      cut = true;
    } else {
      hub.stats().failure();
      reply_error(response, request.path, error);
    }
  }
  if (cut) {
    response.set_header("Connection", "close");
    end_after_reply();
  }
  log_request(method, request.path, response.status, label);
}

void Server::Impl::header_cut(const std::string& peer) {
  hub.stats().header_cut();
  const auto now = std::chrono::steady_clock::now();
  std::uint64_t count = 0;
  {
    std::lock_guard<std::mutex> hold(cut_lock);
    // Addresses quiet for a minute are forgotten, so the table stays small.
    if (cut_log.size() > 4096) {
      std::erase_if(cut_log, [&](const auto& entry) { return now - entry.second.first > kCutLogInterval; });
    }
    auto found = cut_log.find(peer);
    if (found == cut_log.end()) found = cut_log.emplace(peer, std::make_pair(now - 2 * kCutLogInterval, 0)).first;
    ++found->second.second;
    if (now - found->second.first < kCutLogInterval) return;
    count = std::exchange(found->second.second, 0);
    found->second.first = now;
  }
  Json line = Json::object();
  line["http_header_timeout"] = valid_utf8(peer);
  line["connections"] = count;
  log_line(line);
}

void Server::Impl::log_request(const std::string& method, const std::string& path, int status,
                               const std::string& label) const {
  if (!settings.log_requests) return;
  Json line = Json::object();
  line["http"] = valid_utf8(method);
  line["path"] = valid_utf8(path);
  line["status"] = status;
  if (!label.empty()) line["cacheTenant"] = label;
  log_line(line);
}

void Server::Impl::get(const httplib::Request& request, httplib::Response& response) {
  const std::string& path = request.path;
  if (path == "/health") {
    const std::string failure = hub.failure();
    const std::string loading = hub.loading();
    response.status = loading.empty() ? 200 : 503;
    std::string body = failure.empty() ? loading : failure;
    if (body.empty()) {
      const Json record = hub.ready();
      const bool degraded = record.is_object() && record.value("degraded", false);
      body = degraded ? "ok (degraded)" : "ok";
    }
    response.set_content(body, "text/plain; charset=utf-8");
    return;
  }
  if (path == "/metrics") {
    const Json record = hub.ready();
    const std::uint64_t slots =
        record.is_object() ? record.value("slots", std::uint64_t{1}) : std::uint64_t{1};
    response.set_content(hub.stats().render(slots), "text/plain; version=0.0.4");
    return;
  }
  if (path == "/version") {
    json(response, 200, Json{{"version", "vorn-openai/3"}});
    return;
  }
  if (path == "/" || path == "/v1" || path == "/v1/") {
    response.set_content(landing_text(request, settings), "text/plain; charset=utf-8");
    return;
  }
  const std::string_view key = authorized(request);
  const std::string models = "/v1/models";
  if (path == models || path.rfind(models + "/", 0) == 0) {
    (void)ready();
    const Config config = current();
    Json model = Json::object();
    model["id"] = settings.served_name;
    model["object"] = "model";
    model["created"] = created;
    model["owned_by"] = "vorn";
    model["root"] = settings.served_name;
    model["max_model_len"] = config.capacity;
    model["thinking_default"] = config.thinking_default;
    if (!settings.format.empty()) model["format"] = settings.format;
    if (path == models) {
      Json list = Json::object();
      list["object"] = "list";
      list["data"] = Json::array({model});
      json(response, 200, list);
      return;
    }
    const std::string id = path.substr(models.size() + 1);
    if (!known_model(settings, Json(valid_utf8(id)))) {
      throw Error("The model does not exist.", "model", "model_not_found", 404);
    }
    json(response, 200, model);
    return;
  }
  const std::string responses = "/v1/responses/";
  if (path.rfind(responses, 0) == 0) {
    const std::string id = path.substr(responses.size());
    const auto stored = store.get(id, response_owner(key));
    if (!stored) throw Error("Response with id '" + valid_utf8(id) + "' not found.", "", "", 404);
    json(response, 200, stored->first);
    return;
  }
  throw Error("no route " + path, "", "", 404);
}

void Server::Impl::remove(const httplib::Request& request, httplib::Response& response) {
  const std::string_view key = authorized(request);
  const std::string& path = request.path;
  const std::string responses = "/v1/responses/";
  if (path.size() > responses.size() && path.rfind(responses, 0) == 0) {
    const std::string id = path.substr(responses.size());
    if (store.erase(id, response_owner(key))) {
      Json answer = Json::object();
      answer["id"] = id;
      answer["object"] = "response";
      answer["deleted"] = true;
      json(response, 200, answer);
      return;
    }
  }
  throw Error("no stored response at " + valid_utf8(path), "", "", 404);
}

void Server::Impl::post(const httplib::Request& request, httplib::Response& response,
                        const Json& body, std::string_view key, std::string& label) {
  const Config config = current();
  const std::string& path = request.path;
  if (path == "/tokenize") {
    // Text prompts are checked too: they are tokenized here, in the serving process.
    check_text(body, config, body.contains("messages") ? "messages" : "prompt");
    tokenize(request, response, body);
    return;
  }
  if (path == "/detokenize") {
    detokenize(response, body);
    return;
  }
  if (path == "/v1/vorn/draft" || path == "/v1/vorn/draft/cancel") {
    draft(request, response, body, key);
    return;
  }
  if (path == "/v1/messages/count_tokens") {
    check_text(body, config, "messages");
    count_tokens(response, body);
    return;
  }
  if (path == "/v1/chat/completions" || path == "/v1/messages") {
    check_text(body, config, "messages");
  } else if (path == "/v1/completions") {
    check_text(body, config, "prompt");
  } else if (path == "/v1/responses") {
    check_text(body, config, "input");
  } else {
    throw Error("no route " + valid_utf8(path), "", "", 404);
  }
  generate(request, response, body, key, label);
}

CacheTenant Server::Impl::tenant(const httplib::Request& request, const Json& body,
                                 std::string_view key) const {
  const std::string header = request.get_header_value("X-VORN-Cache-Salt");
  const std::string proxy =
      cache_salt(header.empty() ? Json(nullptr) : Json(valid_utf8(header)), "X-VORN-Cache-Salt");
  const std::string salt =
      cache_salt(body.contains("cache_salt") ? body.at("cache_salt") : Json(nullptr), "cache_salt");
  return request_tenant(isolation, settings.keys.size(), key, proxy, salt);
}

void Server::Impl::generate(const httplib::Request& request, httplib::Response& response,
                            const Json& body, std::string_view key, std::string& label) {
  const std::string& path = request.path;
  const CacheTenant chosen = tenant(request, body, key);
  label = chosen.label;
  const Json record = ready();
  const Config config = current();
  const RequestSettings request_config = request_settings(config);
  const Identifiers ids = [](std::string_view prefix) { return identifier(prefix); };
  if (path == "/v1/completions") {
    Plan plan = completion_plan(body, request_config, record, text, ids);
    complete(request, response, body, std::move(plan), Shape::Chat, nullptr, chosen);
  } else if (path == "/v1/responses") {
    const std::uint64_t owner = response_owner(key);
    Origins origins;
    auto [chat, history] = responses_body(
        body,
        [this, owner](const std::string& id) -> std::optional<Json> {
          auto stored = store.get(id, owner);
          if (!stored) return std::nullopt;
          return std::move(stored->second);
        },
        &origins);
    Plan plan = dialect_plan(chat, request_config, record, ids, origins);
    plan.owner = owner;
    complete(request, response, body, std::move(plan), Shape::Responses, std::move(history), chosen);
  } else if (path == "/v1/messages") {
    Origins origins;
    const Json chat = anthropic_body(body, request_config, &origins);
    Plan plan = dialect_plan(chat, request_config, record, ids, origins);
    complete(request, response, body, std::move(plan), Shape::Messages, nullptr, chosen);
  } else {
    Plan plan = chat_plan(body, request_config, record, ids);
    drafts.seen(body, chosen);
    complete(request, response, body, std::move(plan), Shape::Chat, nullptr, chosen);
  }
}

void Server::Impl::complete(const httplib::Request& request, httplib::Response& response,
                            const Json& body, Plan plan, Shape shape, Json history,
                            const CacheTenant& tenant) {
  const Text* handle = nullptr;
  if (shape == Shape::Responses) {
    try {
      handle = &text();
    } catch (const std::exception&) {
      handle = nullptr;
    }
  }
  const std::string header = request.get_header_value("X-VORN-Session");
  if (header.size() > 512) {
    throw Error("X-VORN-Session must not exceed 512 characters", "X-VORN-Session");
  }
  // Session names reach the worker as JSON text.
  const std::string session =
      tenant.label == "private" ? std::string() : scoped(tenant, "session", valid_utf8(header));
  for (auto& worker_request : plan.requests) tag(worker_request, tenant);
  const Config config = current();
  const bool metrics = request.get_header_value("X-VORN-Metrics") == "1";
  auto generation = std::make_shared<Generation>(hub, config, std::move(plan), body, shape,
                                                 std::move(history), store, handle, metrics, session);
  GoneCheck check;
  const auto gone = [&check] { return check(); };
  while (!generation->finished() && (!generation->streamed() || generation->output_empty())) {
    generation->advance(gone);
  }
  // A client that left gets nothing: no answer is written (nor a response stored for it).
  if (generation->disconnected()) {
    response.status = kClientLeft;
    response.set_header("Connection", "close");
    end_after_reply();
    return;
  }
  if (generation->error() && !generation->opened()) {
    json(response, generation->error()->status, generation->error_body());
    return;
  }
  if (generation->streamed()) {
    stream(request, response, generation, body, session, shape);
    return;
  }
  const Json answer = generation->answer();
  json(response, generation->error() ? generation->error()->status : 200, answer);
  if (shape == Shape::Chat) remember(*generation, body, session);
}

// The event stream: one call of the provider writes every event as it comes (one chunk each)
// until the last, waiting for the worker in between; the library's own loop around it would
// look at the socket once more per event. Whatever goes wrong inside ends the stream and
// cancels the request; nothing may escape to the HTTP library, which would end the process.
void Server::Impl::stream(const httplib::Request& request, httplib::Response& response,
                          std::shared_ptr<Generation> generation, Json body, std::string session,
                          Shape shape) {
  // An HTTP/1.0 client knows no chunks: it gets the events as they are, and the end of the
  // connection marks the end of the stream.
  const bool chunked = request.version != "HTTP/1.0";
  // The status stays unset (-1, also in the request log) until the library writes the head
  // of the stream, with 200.
  response.set_header("Cache-Control", "no-cache");
  response.set_header("X-Accel-Buffering", "no");
  // A failed write ends the stream on its own; between writes the peer's hang-up is looked
  // for now and then.
  auto provider = [this, generation, chunked](std::size_t /*offset*/, httplib::DataSink& sink) {
    try {
      // With the connection's socket at hand the writers send the events as they come.
      if (const int socket = current_socket(); socket >= 0) {
        if (!writers.run(generation, socket, kWriteTimeout, chunked)) return false;
        sink.done();
        return true;
      }
      GoneCheck check;
      const auto gone = [&check] { return check(); };
      for (;;) {
        if (gone()) {
          generation->disconnect();
          return false;
        }
        while (generation->output_empty()) {
          if (generation->finished()) {
            sink.done();
            return true;
          }
          generation->advance(gone);
          if (generation->disconnected()) return false;
        }
        // Events that have already arrived leave in the same write (a bounded number, so that
        // a worker faster than the client still sees its text go out).
        for (int more = 0; more < kEventsPerWrite && generation->event_waiting(); ++more) {
          generation->advance(gone);
        }
        if (generation->disconnected()) return false;
        // Everything queued goes out together, each event still its own chunk.
        std::vector<std::string> texts;
        while (!generation->output_empty()) texts.push_back(generation->chunk());
        bool written = true;
        for (const auto& text : texts) written = written && sink.write(text.data(), text.size());
        if (!written) {
          generation->disconnect();
          return false;
        }
      }
    } catch (const std::exception&) {
      generation->disconnect();
      return false;
    }
  };
  // The library calls `release` once, when the response ends, however it ended.
  ++streaming;
  auto release = [this, generation, body = std::move(body), session = std::move(session),
                  shape](bool success) {
    const Decrement leave{streaming};
    try {
      if (!success) {
        generation->disconnect();
      } else if (shape == Shape::Chat) {
        remember(*generation, body, session);
      }
    } catch (const std::exception&) {
      generation->disconnect();
    }
  };
  if (chunked) {
    response.set_chunked_content_provider("text/event-stream", std::move(provider), std::move(release));
    return;
  }
  // Without a length the library writes what the provider gives as it is; the connection
  // ends after the stream, also for a client that asked to keep it.
  response.set_header("Connection", "close");
  end_after_reply();
  response.set_content_provider("text/event-stream", std::move(provider), std::move(release));
}

void Server::Impl::remember(const Generation& generation, const Json& body, const std::string& session) {
  if (generation.error() || generation.choices().size() != 1) return;
  const Choice& choice = generation.choices().front();
  if (!choice.tool_calls.is_null() && !choice.tool_calls.empty()) return;
  drafts.remember(session, body, choice.message());
}

void Server::Impl::draft(const httplib::Request& request, httplib::Response& response, const Json& body,
                         std::string_view key) {
  if (!body.contains("id") || !body.at("id").is_string()) throw Error("a draft needs an id");
  const CacheTenant chosen = tenant(request, body, key);
  if (request.path == "/v1/vorn/draft/cancel") {
    drafts.cancel(body.at("id").get<std::string>(), chosen);
  } else {
    if (!body.contains("text") || !body.at("text").is_string()) throw Error("a draft needs text");
    if (!drafts.start(body, current(), chosen)) throw Error("nothing is known to extend", "", "", 404);
  }
  response.status = 204;
}

void Server::Impl::count_tokens(httplib::Response& response, const Json& body) {
  const Config config = current();
  Origins origins;
  const Json chat = anthropic_body(body, request_settings(config), &origins);
  std::size_t count = 0;
  try {
    count = render_messages(chat, config).size();
  } catch (const Error& error) {
    throw origins.rename(error);
  }
  Json answer = Json::object();
  answer["input_tokens"] = count;
  answer["context_management"] = Json{{"original_input_tokens", count}};
  json(response, 200, answer);
}

// The prompt's ids as the worker prepares them: the messages planned like a chat request,
// sent as one "tokenize" request.
std::vector<std::int64_t> Server::Impl::render_messages(const Json& body, const Config& config) {
  const Json record = ready();
  const Json options = record.is_object() && record.contains("options")
                           ? record.at("options")
                           : Json::array({"maxTokens", "sampling", "ignoreEos", "effort", "tools"});
  if (!options.is_array() || std::find(options.begin(), options.end(), Json("tokenize")) == options.end()) {
    throw Error("tokenize messages is not supported by this worker", "messages");
  }
  const bool no_prompt = body.contains("add_generation_prompt") && body.at("add_generation_prompt") == Json(false);
  const bool continuing = body.contains("continue_final_message") && truthy(body.at("continue_final_message"));
  if (no_prompt || continuing) {
    throw Error("the worker renders messages with the generation prompt only", "add_generation_prompt");
  }
  Json rendering = Json::object();
  for (const char* name : {"messages", "tools", "tool_choice", "chat_template_kwargs", "reasoning_effort"}) {
    if (body.contains(name)) rendering[name] = body.at(name);
  }
  Plan plan = chat_plan(rendering, request_settings(config), hub.ready(),
                        [](std::string_view prefix) { return identifier(prefix); });
  Json envelope = std::move(plan.requests.at(0));
  envelope["type"] = "tokenize";
  return render(envelope, config);
}

void Server::Impl::tokenize(const httplib::Request& request, httplib::Response& response,
                            const Json& body) {
  (void)request;
  const Config config = current();
  const Json model = body.contains("model") ? body.at("model") : Json(nullptr);
  if (!known_model(config, model)) {
    throw Error("The model does not exist.", "model", "model_not_found", 404);
  }
  if (body.contains("messages")) {
    const auto ids = render_messages(body, config);
    Json answer = Json::object();
    answer["count"] = ids.size();
    answer["max_model_len"] = config.capacity;
    answer["tokens"] = ids;
    if (body.contains("return_token_strs") && truthy(body.at("return_token_strs"))) {
      answer["token_strs"] = text().token_strings(ids);
    }
    json(response, 200, answer);
    return;
  }
  if (!body.contains("prompt") || !body.at("prompt").is_string()) {
    throw Error("prompt must be a text", "prompt");
  }
  const bool special = body.contains("add_special_tokens") ? truthy(body.at("add_special_tokens"))
                                                           : true;
  const Text& handle = text();
  const auto ids = handle.encode(body.at("prompt").get<std::string>(), special);
  Json answer = Json::object();
  answer["count"] = ids.size();
  answer["max_model_len"] = config.capacity;
  answer["tokens"] = ids;
  if (body.contains("return_token_strs") && truthy(body.at("return_token_strs"))) {
    answer["token_strs"] = handle.token_strings(ids);
  }
  json(response, 200, answer);
}

void Server::Impl::detokenize(httplib::Response& response, const Json& body) {
  const Config config = current();
  const Json model = body.contains("model") ? body.at("model") : Json(nullptr);
  if (!known_model(config, model)) {
    throw Error("The model does not exist.", "model", "model_not_found", 404);
  }
  const Error not_ids("tokens must be a list of token ids", "tokens");
  if (!body.contains("tokens") || !body.at("tokens").is_array()) throw not_ids;
  const Text& handle = text();
  const Json meta = handle.metadata();
  const std::int64_t vocabulary = meta.value("vocab_size", std::int64_t{0});
  std::vector<std::int64_t> ids;
  for (const auto& element : body.at("tokens")) {
    if (!element.is_number_integer()) throw not_ids;
    if (element.is_number_unsigned()) {
      if (element.get<std::uint64_t>() >= static_cast<std::uint64_t>(std::max<std::int64_t>(vocabulary, 0))) {
        throw Error("Token id " + dump_json(element) + " is out of vocabulary", "tokens");
      }
    } else {
      if (element.get<std::int64_t>() < 0) throw not_ids;
      if (element.get<std::int64_t>() >= vocabulary) {
        throw Error("Token id " + dump_json(element) + " is out of vocabulary", "tokens");
      }
    }
    ids.push_back(element.get<std::int64_t>());
  }
  json(response, 200, Json{{"prompt", handle.decode(ids, true)}});
}

// Sends one tokenize request and waits for its ids, giving up when the client goes away;
// every way out but the ids cancels the request in the worker.
std::vector<std::int64_t> Server::Impl::render(const Json& envelope, const Config& config) {
  const auto channel = hub.submit({envelope});
  const auto deadline = deadline_after(config.event_timeout);
  try {
    for (;;) {
      if (client_gone()) throw Error("client disconnected", "", "", kClientLeft, "server_error");
      Json event;
      try {
        event = channel->next(100);
      } catch (const Error& error) {
        if (error.code == "worker_timeout" && std::chrono::steady_clock::now() < deadline) continue;
        throw;
      }
      const std::string type = event.value("type", "");
      if (type == "tokens") return event.at("ids").get<std::vector<std::int64_t>>();
      if (type == "error") {
        std::string detail = "tokenize_failed";
        if (event.contains("detail")) {
          detail = event.at("detail").is_string() ? event.at("detail").get<std::string>()
                                                  : dump_json(event.at("detail"));
        } else if (event.contains("error")) {
          detail = event.at("error").is_string() ? event.at("error").get<std::string>()
                                                 : dump_json(event.at("error"));
        }
        throw Error("the request could not be prepared: " + detail, "messages");
      }
    }
  } catch (...) {
    hub.cancel(channel, false);
    throw;
  }
}

void Server::Impl::configure() {
  PoolLimits pool_limits;
  pool_limits.base = limits.base_threads;
  pool_limits.threads = limits.threads + limits.reserve;
  pool_limits.held = limits.threads;
  pool_limits.waiting = limits.waiting;
  platform::set_header_blocks(limits.header_blocks);
  const Error slow("the request's header block was not complete in time", "", "request_timeout", 408);
  const std::string slow_body = dump_json(slow.body());
  platform::on_header_cut("HTTP/1.1 408 Request Timeout\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(slow_body.size()) + "\r\nConnection: close\r\n\r\n" + slow_body,
                          [](void* context, const std::string& peer) { static_cast<Impl*>(context)->header_cut(peer); },
                          this);
  http.new_task_queue = [this, pool_limits] {
    auto* created_pool = new Pool(pool_limits);
    pool.store(created_pool);
    return created_pool;
  };
  http.set_tcp_nodelay(true);
  http.set_read_timeout(30, 0);
  http.set_write_timeout(std::chrono::duration_cast<std::chrono::seconds>(kWriteTimeout).count(), 0);
  http.set_payload_max_length(settings.max_request_bytes);
  http.set_socket_options([this](int socket) {
    const int one = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    listening = socket;
  });
  const auto refuse = [this](const httplib::Request& request, httplib::Response& response) {
    const auto error = refusal(request);
    if (!error) return false;
    hub.stats().failure();
    reply_error(response, request.path, *error);
    response.set_header("Connection", "close");
    end_after_reply();
    log_request(request.method, request.path, response.status, "");
    return true;
  };
  http.set_expect_100_continue_handler(
      [refuse](const httplib::Request& request, httplib::Response& response) {
        ignore_ranges(request);
        return refuse(request, response) ? response.status : 100;
      });
  http.set_pre_routing_handler(
      [this, refuse](const httplib::Request& request, httplib::Response& response) {
        platform::headers_read();
        ignore_ranges(request);
        no_length_no_body(request);
        if (!request.has_header("Transfer-Encoding")) {
          platform::body_length(declared_length(request));
        }
        // Bytes after a refused request are the rest of its body, not a request.
        if (close_if_ending()) return httplib::Server::HandlerResponse::Handled;
        if (refuse(request, response)) return httplib::Server::HandlerResponse::Handled;
        // A length beside chunked coding may be read otherwise by a proxy in front: the
        // request is answered, and its connection ends after the answer.
        if (request.has_header("Transfer-Encoding") && request.has_header("Content-Length")) {
          response.set_header("Connection", "close");
          end_after_reply();
        }
        // A body may come slowly and a generation lasts: such a request holds its thread, and
        // one past the holds is refused before its body is read.
        if ((request.method == "POST" || carries_body(request)) && !hold_current()) {
          hub.stats().failure();
          reply_error(response, request.path,
                      Error("the server is serving as many requests as it can hold; try again later", "",
                            "overloaded", 503, "server_error"));
          response.set_header("Connection", "close");
          end_after_reply();
          log_request(request.method, request.path, response.status, "");
          return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
      });
  // The library calls this once a reply is written. A refused request's connection ends
  // here: the rest of its body may hold no line break, and the library would otherwise wait
  // the whole read time-out for one before closing.
  http.set_logger([](const httplib::Request&, const httplib::Response&) {
    release_current();
    platform::next_request();
    close_if_ending();
  });
  http.Get("/.*", [this](const httplib::Request& request, httplib::Response& response) {
    handle(request, response, "GET", nullptr);
  });
  http.Delete("/.*", [this](const httplib::Request& request, httplib::Response& response) {
    handle(request, response, "DELETE", nullptr);
  });
  http.Post("/.*", [this](const httplib::Request& request, httplib::Response& response,
                          const httplib::ContentReader& reader) {
    handle(request, response, "POST", &reader);
  });
  http.set_error_handler([this](const httplib::Request& request, httplib::Response& response) {
    if (!response.body.empty()) return;
    // A header block cut off for taking too long gets no reply: the connection ends.
    if (platform::header_expired()) end_after_reply();
    // The library's own refusals of what follows a refused body (a request line too long,
    // unreadable headers) get no reply either: the connection ends.
    if (close_if_ending()) return;
    std::string message;
    std::string code;
    if (response.status == 413) {
      end_after_reply();
      message = "request body exceeds the configured limit of " +
                std::to_string(settings.max_request_bytes / kMiB) + " MiB (--max-request-mb)";
      code = "request_too_large";
    } else if (response.status == 404) {
      message = "no route";
    } else {
      message = reason_phrase(response.status);
    }
    const Error error(message, "", code, response.status,
                      response.status < 500 ? "invalid_request_error" : "server_error");
    const Json body = anthropic_path(request.path) ? anthropic_error(error) : error.body();
    response.set_content(dump_json(body), "application/json");
  });
  http.set_exception_handler(
      [this](const httplib::Request& request, httplib::Response& response, std::exception_ptr) {
        // The exception's text stays in the server: it may name internals.
        hub.stats().failure();
        reply_error(response, request.path,
                    Error("internal server error", "", "", 500, "server_error"));
      });
}

Server::Server(Config settings, Hub& hub, TextAccess text, ServerLimits limits)
    : impl_(std::make_unique<Impl>(std::move(settings), hub, std::move(text), limits)) {}

Server::~Server() { stop(); }

int Server::start() {
  Impl& s = *impl_;
  if (s.listener.joinable()) {
    s.http.stop();
    s.listener.join();
  }
  int port = s.settings.port;
  if (port == 0) {
    port = s.http.bind_to_any_port(s.settings.host);
    if (port < 0) throw std::runtime_error("cannot bind native HTTP listener");
  } else if (!s.http.bind_to_port(s.settings.host, port)) {
    throw std::runtime_error("cannot bind native HTTP listener");
  }
  // The library listens with a backlog of 5; a burst of clients needs the system's most.
  if (s.listening >= 0) {
    ::listen(s.listening, SOMAXCONN);
    platform::watch_listener(
        s.listening,
        [](void* context, int socket) {
          auto* impl = static_cast<Impl*>(context);
          Pool* pool = impl->pool.load();
          if (pool != nullptr && !pool->admits()) return false;
          const int one = 1;
          ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          return true;
        },
        &s);
  }
  s.running = true;
  s.listener = std::thread([&s] {
    s.http.listen_after_bind();
    s.running = false;
  });
  // The library's stop closes the listening socket only once its accept loop has begun: a stop
  // before that (a worker that fails at once) would leave the loop waiting in accept for good.
  while (!s.http.is_running() && s.running) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return port;
}

bool Server::running() const { return impl_->running.load(); }

void Server::events_delivered() { impl_->writers.wake(); }

bool Server::drain(std::chrono::milliseconds limit) {
  const Impl& s = *impl_;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (s.handling.load() + s.streaming.load() > 0) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void Server::stop() {
  Impl& s = *impl_;
  if (s.listening >= 0) platform::forget_listener(s.listening);
  s.http.stop();
  if (s.listener.joinable()) s.listener.join();
  s.listening = -1;
}

TextAccess text_access(std::string model) {
  struct State {
    std::mutex lock;
    std::unique_ptr<Text> text;
    std::optional<std::string> failure;
    std::string model;
  };
  auto state = std::make_shared<State>();
  state->model = std::move(model);
  return [state]() -> const Text& {
    std::lock_guard<std::mutex> hold(state->lock);
    const auto refuse = [&] {
      throw Error("this server has no tokenizer for text prompts (" + *state->failure + ")",
                  "prompt");
    };
    if (state->failure) refuse();
    if (!state->text) {
      try {
        std::filesystem::path folder(state->model);
        if (folder.filename() == "tokenizer.json") folder = folder.parent_path();
        state->text = std::make_unique<Text>(folder);
      } catch (const std::exception& e) {
        state->failure = e.what();
        refuse();
      }
    }
    return *state->text;
  };
}

}  // namespace vorn::engine::api
