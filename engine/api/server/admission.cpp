// What a request must pass before its route runs: the API key, the framing of its body (one
// Content-Length, or chunked coding alone) and the declared size, checked before any body
// byte is read; then the body itself, read under its own limit and the budget all bodies share.
#include "engine/api/server/server_impl.hpp"

#include <cctype>
#include <cstdint>

#include "engine/api/server/config.hpp"
#include "engine/api/server/platform/accept.hpp"

namespace vorn::engine::api {
namespace {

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

// The count a Content-Length value states: digits alone, nothing for an empty value or any
// other byte. A count past 64 bits is still a count, only too large: it saturates.
std::optional<std::uint64_t> content_length(std::string_view declared) {
  if (declared.empty()) return std::nullopt;
  std::uint64_t length = 0;
  for (const char c : declared) {
    if (c < '0' || c > '9') return std::nullopt;
    length = length > (UINT64_MAX - 9) / 10 ? UINT64_MAX : length * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return length;
}

}  // namespace

Error body_too_large(std::uint64_t limit) {
  return Error("request body exceeds the configured limit of " + std::to_string(limit / kMiB) +
                   " MiB (--max-request-mb)",
               "", "request_too_large", 413);
}

std::uint64_t declared_length(const httplib::Request& request) {
  return content_length(request.get_header_value("Content-Length")).value_or(0);
}

std::optional<Error> dropped_framing(const httplib::Request& request) {
  const platform::FramingLines sent = platform::framing_lines();
  if (sent.content_length > request.get_header_value_count("Content-Length")) {
    return Error("the Content-Length header is not a byte count", "", "", 400);
  }
  if (sent.transfer_encoding > request.get_header_value_count("Transfer-Encoding")) {
    return Error("the Transfer-Encoding header must be chunked alone", "", "", 400);
  }
  return std::nullopt;
}

bool carries_body(const httplib::Request& request) {
  return request.has_header("Transfer-Encoding") || declared_length(request) > 0;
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
    const auto length = content_length(request.get_header_value("Content-Length"));
    if (!length) return Error("the Content-Length header is not a byte count", "", "", 400);
    if (*length > limit) {
      return body_too_large(settings.max_request_bytes);
    }
  }
  if (chunked && request.method != "POST") {
    return body_too_large(settings.max_request_bytes);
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
    throw body_too_large(settings.max_request_bytes);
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

}  // namespace vorn::engine::api
