#pragma once
// The HTTPS client of vorn-ai, on libcurl: every request to the maker's site goes through
// here (catalog, account API, engine and model downloads, mirror probes).
//
// Agents: one per (proxy, read time-out), a libcurl share of connections, DNS and TLS
// sessions, built once and reused; each request is its own easy handle whose body is pulled
// through a multi handle with pause, so only get_bytes and api_call hold a body (capped).
// Proxies and NO_PROXY are decided here; libcurl never reads the environment.
//
// Safety rules beyond the plain client: TLS verification is always on (tls.hpp); redirects
// lead to https only (http only from an http loopback URL) and a bearer token is dropped
// when a redirect changes the host or port; a proxy password is never printed.
//
// Mirror: the two download origins and the account API have a mirror; the process moves to
// it after a location probe or two failures of the main download host (logged to the
// download log, never to the terminal).

#include "manager/failure.hpp"
#include "manager/json_util.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace vorn::ai::http {

// NOLINTBEGIN(readability-identifier-naming)
class HttpError {
 public:
  enum class Kind { Refused, Failed, Own };

  static HttpError refused(uint16_t status, std::string url);
  static HttpError failed(std::string text);
  static HttpError own(Failure failure);

  Kind kind() const { return kind_; }
  uint16_t status() const { return status_; }
  // "{} is not on the site (404)", "the site refused {} ({})", the Failed text or the Own
  // Failure's message.
  std::string text() const;
  Failure into_failure() const;

 private:
  Kind kind_ = Kind::Failed;
  uint16_t status_ = 0;
  std::string text_;  // URL for Refused, the text for Failed
  Failure own_;
};
// NOLINTEND(readability-identifier-naming)

// A value or the HttpError that stopped it.
template <class T>
class Outcome {
 public:
  Outcome(T value) : v_(std::move(value)) {}
  Outcome(HttpError error) : v_(std::move(error)) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  T& operator*() { return value(); }
  T* operator->() { return &value(); }
  const HttpError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, HttpError> v_;
};

struct ByteRange {
  uint64_t start = 0;
  std::optional<uint64_t> end;  // inclusive
};

// A response body, read in pieces. read() gives the count of bytes (0 at the end) or the
// HttpError of a broken transfer.
class Body {
 public:
  virtual ~Body() = default;
  virtual Outcome<size_t> read(char* buffer, size_t size) = 0;
  // Appends up to `size` bytes to `out`, with the same count or error as read(). By default
  // through read(); a body that writes into the text itself skips zeroing its new room.
  virtual Outcome<size_t> append(std::string& out, size_t size);
};

struct HttpResponse {
  uint16_t status = 0;
  std::optional<uint64_t> range_start;
  std::optional<std::string> cf_ray;
  std::optional<uint64_t> length;  // Content-Length, or the size of a local file's range
  std::unique_ptr<Body> body;
};

using TimeLimit = std::optional<std::chrono::nanoseconds>;

// "scheme" and the rest, split at the first "://".
std::optional<std::pair<std::string, std::string>> split_scheme(std::string_view text);

std::optional<std::string> mirror_origin();
std::optional<std::string> mirror_url(std::string_view url);

// The proxy value (untrimmed, as the environment gives it) a request to `url` goes through,
// or none for a direct connection.
std::optional<std::string> proxy_for(std::string_view url);
// A proxy value as libcurl takes it: "scheme://host:port", with user and password apart.
struct ProxySpec {
  std::string url;
  long type = 0;  // CURLPROXY_*
  std::string user;
  std::string password;
  bool has_credentials = false;
};
// The parsed value, or the reason it is not usable.
std::variant<ProxySpec, std::string> parse_proxy(std::string_view value);
// The value as messages show it: a password becomes "***".
std::string proxy_shown(std::string_view value);

// The read time-out a request to `url` gets: 20 s on a mirrored origin, else 60 s.
std::chrono::seconds read_timeout(std::string_view url);

Outcome<HttpResponse> get(const std::string& url, const std::optional<ByteRange>& range,
                          TimeLimit limit, const std::optional<std::string>& token);
Outcome<HttpResponse> fetch(const std::string& url, const std::optional<ByteRange>& range,
                            TimeLimit limit);
Outcome<HttpResponse> open_download(const std::string& url, const std::optional<ByteRange>& range,
                                    TimeLimit limit);
Outcome<std::string> get_bytes(const std::string& url, uint64_t max_bytes, uint64_t seconds);
Outcome<std::string> get_with_mirror(const std::string& url, uint64_t max_bytes, uint64_t seconds);

void report_main_failure(const std::string& url, const std::string& reason);
void switch_to_mirror(const std::string& url, const std::string& reason);
bool check_location();
bool downloads_through_mirror();

struct ApiAnswer {
  uint16_t status = 0;
  json::Ordered body;
};
Outcome<ApiAnswer> api_call(const std::string& method, const std::string& url,
                            const std::optional<std::string>& token,
                            const std::optional<json::Ordered>& body);
bool api_through_mirror();

// How many bytes a file of `size` yields for a range: 0 when start is at or past the end or
// after the range's end, else min(end, size - 1) - start + 1 (an open range ends at the
// file's end). Computed without wrapping.
uint64_t file_range_length(uint64_t size, uint64_t start, std::optional<uint64_t> end);

// The count of agents built so far (tests check their reuse).
size_t agent_count();

}  // namespace vorn::ai::http
