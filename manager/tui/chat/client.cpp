// The chat's HTTP side over libcurl: the streamed answer and the opening models question.
// Both talk to this machine's own server, so no proxy is used.

#include <curl/curl.h>

#include <thread>

#include "manager/curl_sockets.hpp"
#include "manager/text.hpp"
#include "manager/tui/chat/chat.hpp"

namespace vorn::ai::tui::chat {
namespace {

// An error answer's body is read up to this size; its first 500 characters are shown.
constexpr std::size_t kErrorBodyLimit = 64 * 1024;
constexpr std::size_t kErrorShown = 500;

struct Headers {
  curl_slist* list = nullptr;
  ~Headers() { curl_slist_free_all(list); }
  void add(const std::string& line) {
    if (curl_slist* next = curl_slist_append(list, line.c_str())) list = next;
  }
};

struct Easy {
  CURL* handle = curl_easy_init();
  ~Easy() {
    if (handle) curl_easy_cleanup(handle);
  }
};

// Up to `count` code points of `s` (invalid bytes count as U+FFFD).
std::string first_characters(std::string_view s, std::size_t count) {
  const std::string clean = text::lossy_utf8(s);
  std::size_t i = 0;
  for (std::size_t n = 0; i < clean.size() && n < count; ++n) {
    ++i;
    while (i < clean.size() && (static_cast<unsigned char>(clean[i]) & 0xC0) == 0x80) ++i;
  }
  return clean.substr(0, i);
}

void set_common(CURL* e, const std::string& url, Headers& headers,
                const std::optional<std::string>& api_key) {
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  http::close_sockets_on_exec(e);
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  if (api_key) headers.add("Authorization: Bearer " + *api_key);
}

struct Transfer {
  CURL* handle = nullptr;
  const Request* request = nullptr;
  const EventSink* sink = nullptr;
  StreamReader* reader = nullptr;
  long status = -1;  // read at the first byte of the body
  bool body_seen = false;
  std::string error_body;
  bool stopped() const { return request->stop && request->stop->load(); }
};

size_t on_body(char* data, size_t size, size_t count, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  const std::size_t n = size * count;
  if (t->stopped()) return 0;  // cuts the transfer
  if (t->status < 0) curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &t->status);
  if (t->status >= 400) {
    const std::size_t room = kErrorBodyLimit - std::min(kErrorBodyLimit, t->error_body.size());
    t->error_body.append(data, std::min(room, n));
    return n;
  }
  t->body_seen = true;
  t->reader->feed(std::string_view(data, n), [t](ChatEvent e) {
    if (!t->stopped()) (*t->sink)(t->request->number, std::move(e));
  });
  return t->reader->done() ? 0 : n;
}

int on_progress(void* arg, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(arg)->stopped() ? 1 : 0;
}

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

struct Collect {
  std::string body;
};
size_t collect(char* data, size_t size, size_t count, void* arg) {
  auto* c = static_cast<Collect*>(arg);
  const std::size_t n = size * count;
  if (c->body.size() + n > kErrorBodyLimit * 16) return 0;
  c->body.append(data, n);
  return n;
}

}  // namespace

void stream_answer(const Request& request, const EventSink& sink, const Now& now) {
  const std::string body = request_body(request.model, request.history, request.thinking);
  const auto start = now();
  StreamReader reader(start, now);
  Transfer t;
  t.request = &request;
  t.sink = &sink;
  t.reader = &reader;
  auto send = [&](ChatEvent e) {
    if (!t.stopped()) sink(request.number, std::move(e));
  };

  Easy easy;
  if (!easy.handle) {
    send(Failed{"the model does not answer: the HTTP client could not start"});
    return;
  }
  CURL* e = easy.handle;
  t.handle = e;
  Headers headers;
  const std::string url = completions_url(request.base);
  set_common(e, url, headers, request.api_key);
  headers.add("Content-Type: application/json");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(e, CURLOPT_POST, 1L);
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
  // Each read may wait up to an hour (a long think); nothing limits the whole answer.
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, 3600L);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, discard);
  // The progress callback runs while the transfer waits too: a stop ends a stalled answer.
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
  const CURLcode rc = curl_easy_perform(e);
  if (t.stopped()) return;
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 400) {
    send(Failed{std::to_string(status) + ": " + first_characters(t.error_body, kErrorShown)});
    return;
  }
  if (reader.done()) return;
  if (rc != CURLE_OK) {
    if (!t.body_seen && status == 0) {
      send(Failed{std::string("the model does not answer: ") + curl_easy_strerror(rc)});
    } else {
      send(Failed{"the answer stopped"});
    }
    return;
  }
  reader.finish(send);
}

void start_request(Request request, EventSink sink) {
  std::thread([request = std::move(request), sink = std::move(sink)] {
    stream_answer(request, sink, [] { return Clock::now(); });
  }).detach();
}

bool ask_thinking_default(const std::string& base, const std::optional<std::string>& api_key,
                          std::chrono::milliseconds limit) {
  Easy easy;
  if (!easy.handle) return true;
  CURL* e = easy.handle;
  Headers headers;
  std::string url(base);
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += "/models";
  set_common(e, url, headers, api_key);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limit.count()));
  // The whole exchange, so a server that accepts and never answers cannot hold the menu.
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  Collect c;
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &c);
  if (curl_easy_perform(e) != CURLE_OK) return true;
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status >= 300) return true;
  return thinking_default(c.body);
}

}  // namespace vorn::ai::tui::chat
