// Transfers of the HTTPS client on libcurl: the agents (one per proxy and read time-out,
// sharing connections, DNS and TLS sessions) and one transfer per request, an easy handle
// driven by its own multi handle whose body the reader pulls, paused while it holds enough.
#include "manager/http.hpp"

#include "manager/console.hpp"
#include "manager/curl_sockets.hpp"
#include "manager/http_parts.hpp"
#include "manager/json_read.hpp"
#include "manager/text.hpp"
#include "manager/tls.hpp"
#include "manager/update.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <tuple>
#include <vector>

namespace vorn::ai::http {
namespace {

using parts::host_of;
using parts::is_loopback_host;
using parts::starts_with;

constexpr auto kConnectTimeout = std::chrono::seconds(20);
constexpr long kMaxRedirects = 5;
constexpr uint64_t kApiBodyCap = parts::kMiB;
// Body bytes held per transfer before libcurl is paused until the reader catches up.
constexpr size_t kHold = 1 << 20;

// ---------------------------------------------------------------------------------------
// Agents

void curl_init_once() {
  static const bool kReady = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)kReady;
}

struct Agent {
  CURLSH* share = nullptr;
  std::optional<ProxySpec> proxy;
  std::chrono::seconds read_timeout{60};
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  Agent() = default;
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;
  ~Agent() {
    if (share) curl_share_cleanup(share);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Agent*>(self)->locks[static_cast<size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Agent*>(self)->locks[static_cast<size_t>(data)].unlock();
  }
};

struct AgentCache {
  std::mutex mutex;
  std::vector<std::tuple<std::optional<std::string>, std::chrono::seconds, std::shared_ptr<Agent>>>
      entries;
};

AgentCache& agents() {
  static AgentCache cache;
  return cache;
}

std::shared_ptr<Agent> build_agent(const std::optional<std::string>& proxy,
                                   std::chrono::seconds timeout) {
  curl_init_once();
  auto agent = std::make_shared<Agent>();
  agent->read_timeout = timeout;
  agent->share = curl_share_init();
  curl_share_setopt(agent->share, CURLSHOPT_LOCKFUNC, &Agent::lock);
  curl_share_setopt(agent->share, CURLSHOPT_UNLOCKFUNC, &Agent::unlock);
  curl_share_setopt(agent->share, CURLSHOPT_USERDATA, agent.get());
  curl_share_setopt(agent->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(agent->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(agent->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  if (proxy) {
    auto parsed = parse_proxy(*proxy);
    if (auto* spec = std::get_if<ProxySpec>(&parsed)) {
      agent->proxy = std::move(*spec);
    } else {
      const auto line = "vorn-ai: the proxy " + proxy_shown(*proxy) + " is not usable (" +
                        std::get<std::string>(parsed) + "); connecting directly\n";
      cli::print_flush(line, {stdin, stderr});
    }
  }
  return agent;
}

std::shared_ptr<Agent> agent_for(std::string_view url) {
  const auto proxy = proxy_for(url);
  const auto timeout = read_timeout(url);
  auto& cache = agents();
  std::lock_guard lock(cache.mutex);
  for (auto& [p, t, agent] : cache.entries) {
    if (p == proxy && t == timeout) return agent;
  }
  auto agent = build_agent(proxy, timeout);
  cache.entries.emplace_back(proxy, timeout, agent);
  return agent;
}

CURLcode on_ssl_context(CURL*, void* ctx, void*) {
  return tls::config().apply(static_cast<SSL_CTX*>(ctx)) ? CURLE_OK : CURLE_SSL_CERTPROBLEM;
}

// ---------------------------------------------------------------------------------------
// One transfer: an easy handle driven by its own multi handle, its body pulled by the reader.

class Transfer {
 public:
  Transfer(std::shared_ptr<Agent> agent, std::string url)
      : agent_(std::move(agent)), url_(std::move(url)) {
    easy_ = curl_easy_init();
    multi_ = curl_multi_init();
    errors_[0] = '\0';
  }
  ~Transfer() {
    if (attached_) curl_multi_remove_handle(multi_, easy_);
    curl_easy_cleanup(easy_);
    curl_multi_cleanup(multi_);
    curl_slist_free_all(headers_);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  void prepare(TimeLimit limit) {
    CURL* e = easy_;
    curl_easy_setopt(e, CURLOPT_URL, url_.c_str());
    close_sockets_on_exec(e);
    curl_easy_setopt(e, CURLOPT_SHARE, agent_->share);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errors_);
    curl_easy_setopt(e, CURLOPT_USERAGENT, (std::string("vorn-ai/") + update::kVersion).c_str());
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kConnectTimeout.count() * 1000));
    // The read time-out: a transfer that moves nothing for that long fails.
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(agent_->read_timeout.count()));
    if (limit) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*limit).count();
      curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(ms, 1)));
    }
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
    // Redirects stay on https; only a plain-http URL on this machine may move to http.
    const bool local_http = starts_with(text::ascii_lower(url_), "http://") &&
                            is_loopback_host(host_of(url_));
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, local_http ? "http,https" : "https");
    curl_easy_setopt(e, CURLOPT_UNRESTRICTED_AUTH, 0L);
    // Proxies are ours to choose: an empty value turns libcurl's own environment reading off.
    curl_easy_setopt(e, CURLOPT_NOPROXY, "");
    if (agent_->proxy) {
      const auto& p = *agent_->proxy;
      curl_easy_setopt(e, CURLOPT_PROXY, p.url.c_str());
      curl_easy_setopt(e, CURLOPT_PROXYTYPE, p.type);
      if (p.has_credentials) {
        curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, p.user.c_str());
        curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, p.password.c_str());
      }
    } else {
      curl_easy_setopt(e, CURLOPT_PROXY, "");
    }
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_SSLVERSION,
                     static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3));
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &on_ssl_context);
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 512L * 1024);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  }

  void add_header(const std::string& line) { headers_ = curl_slist_append(headers_, line.c_str()); }

  void post(const std::string& body) {
    post_body_ = body;
    curl_easy_setopt(easy_, CURLOPT_POST, 1L);
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, post_body_.c_str());
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_body_.size()));
  }

  // Starts the transfer and waits for the final answer's status line and headers.
  void start() {
    if (headers_) curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    curl_multi_add_handle(multi_, easy_);
    attached_ = true;
    while (!headers_final_ && !done_) pump();
  }

  bool transport_failed() const { return done_ && result_ != CURLE_OK && !headers_final_; }
  // The transport's reason alone; the readers of a body put the URL before it themselves.
  std::string reason() const { return errors_[0] ? errors_ : curl_easy_strerror(result_); }
  std::string failure_text() const { return url_ + ": " + reason(); }

  uint16_t status() const {
    long code = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
    return static_cast<uint16_t>(code);
  }

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers_seen_) {
      if (n == name) return v;
    }
    return std::nullopt;
  }

  Outcome<size_t> read(char* buffer, size_t size) { return take(buffer, nullptr, size); }
  Outcome<size_t> append(std::string& out, size_t size) { return take(nullptr, &out, size); }

  const std::string& url() const { return url_; }

 private:
  // Up to `size` bytes into `buffer`, or appended to `text`. While nothing is held,
  // libcurl's writes land there directly; only what does not fit is held for the next read.
  Outcome<size_t> take(char* buffer, std::string* text, size_t size) {
    const bool direct = offset_ == pending_.size();
    target_ = direct ? buffer : nullptr;
    target_text_ = direct ? text : nullptr;
    target_size_ = size;
    target_used_ = 0;
    while (target_used_ == 0 && offset_ == pending_.size() && !done_) {
      if (paused_) {
        paused_ = false;
        curl_easy_pause(easy_, CURLPAUSE_CONT);
        if (target_used_ > 0 || offset_ < pending_.size()) break;
      }
      pump();
    }
    target_ = nullptr;
    target_text_ = nullptr;
    if (target_used_ > 0) return target_used_;
    if (offset_ < pending_.size()) {
      const size_t n = std::min(size, pending_.size() - offset_);
      if (text) {
        text->append(pending_, offset_, n);
      } else {
        std::copy_n(pending_.data() + offset_, n, buffer);
      }
      offset_ += n;
      return n;
    }
    if (result_ != CURLE_OK) return HttpError::failed(reason());
    return size_t{0};
  }

  // One step of the transfer. It waits on the sockets only when the step brought nothing:
  // data that libcurl already holds (a paused write, a decrypted TLS record) shows no
  // readiness on the socket.
  void pump() {
    const size_t held = pending_.size() - offset_ + target_used_;
    const bool was_final = headers_final_;
    int running = 0;
    curl_multi_perform(multi_, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        done_ = true;
        result_ = msg->data.result;
      }
    }
    if (done_ || paused_ || running == 0 || pending_.size() - offset_ + target_used_ != held ||
        headers_final_ != was_final) {
      return;
    }
    long wait_ms = -1;
    curl_multi_timeout(multi_, &wait_ms);
    if (wait_ms < 0 || wait_ms > 200) wait_ms = 200;
    if (wait_ms > 0) curl_multi_poll(multi_, nullptr, 0, static_cast<int>(wait_ms), nullptr);
  }

  static size_t on_body(char* data, size_t, size_t n, void* self_ptr) {
    auto* self = static_cast<Transfer*>(self_ptr);
    self->headers_final_ = true;
    if (self->pending_.size() - self->offset_ >= kHold) {
      self->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (self->offset_ > 0 && self->offset_ == self->pending_.size()) {
      self->pending_.clear();
      self->offset_ = 0;
    }
    size_t taken = 0;
    if ((self->target_ || self->target_text_) && self->pending_.empty()) {
      taken = std::min(n, self->target_size_ - self->target_used_);
      if (self->target_text_) {
        self->target_text_->append(data, taken);
      } else {
        std::memcpy(self->target_ + self->target_used_, data, taken);
      }
      self->target_used_ += taken;
    }
    self->pending_.append(data + taken, n - taken);
    return n;
  }

  static size_t on_header(char* data, size_t, size_t n, void* self_ptr) {
    auto* self = static_cast<Transfer*>(self_ptr);
    std::string_view line(data, n);
    if (starts_with(line, "HTTP/")) {
      self->headers_seen_.clear();
      return n;
    }
    if (line == "\r\n" || line == "\n") {
      const auto code = self->status();
      const bool redirect = code >= 300 && code < 400 && self->header("location");
      if (code >= 200 && !redirect) self->headers_final_ = true;
      return n;
    }
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      self->headers_seen_.emplace_back(text::ascii_lower(line.substr(0, colon)),
                                       text::trim(line.substr(colon + 1)));
    }
    return n;
  }

  std::shared_ptr<Agent> agent_;
  std::string url_;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  curl_slist* headers_ = nullptr;
  bool attached_ = false;
  char errors_[CURL_ERROR_SIZE];
  std::string post_body_;
  std::string pending_;
  size_t offset_ = 0;
  // The buffer or text of the read under way, if nothing is held.
  char* target_ = nullptr;
  std::string* target_text_ = nullptr;
  size_t target_size_ = 0;
  size_t target_used_ = 0;
  bool paused_ = false;
  bool done_ = false;
  bool headers_final_ = false;
  CURLcode result_ = CURLE_OK;
  std::vector<std::pair<std::string, std::string>> headers_seen_;
};

class TransferBody : public Body {
 public:
  explicit TransferBody(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}
  Outcome<size_t> read(char* buffer, size_t size) override { return t_->read(buffer, size); }
  Outcome<size_t> append(std::string& out, size_t size) override { return t_->append(out, size); }

 private:
  std::unique_ptr<Transfer> t_;
};

std::optional<uint64_t> content_range_start(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const auto v = text::trim(*value);
  if (!starts_with(v, "bytes ")) return std::nullopt;
  auto rest = std::string_view(v).substr(6);
  const auto dash = rest.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  return text::parse_unsigned(text::trim(rest.substr(0, dash)));
}

}  // namespace

namespace parts {

Outcome<ApiAnswer> api_request(const std::string& method, const std::string& url,
                               const std::optional<std::string>& token,
                               const std::optional<json::Ordered>& body) {
  auto t = std::make_unique<Transfer>(agent_for(url), url);
  t->prepare(std::chrono::seconds(30));
  if (token) t->add_header("Authorization: Bearer " + *token);
  if (body) {
    t->add_header("Content-Type: application/json");
    t->post(body->dump());
  } else if (method == "POST") {
    t->post("");
  }
  t->start();
  if (t->transport_failed()) return HttpError::failed(t->failure_text());
  ApiAnswer answer;
  answer.status = t->status();
  TransferBody reader(std::move(t));
  auto bytes = read_all(reader, kApiBodyCap);
  if (!bytes) return HttpError::failed(url + ": " + bytes.error().text());
  if (!text::valid_utf8(*bytes)) return HttpError::failed(url + ": the answer is not UTF-8 text");
  auto parsed = json::parse_ordered(*bytes, 128);
  answer.body = parsed ? std::move(*parsed) : json::Ordered();
  return answer;
}


}  // namespace parts

size_t agent_count() {
  auto& cache = agents();
  std::lock_guard lock(cache.mutex);
  return cache.entries.size();
}

Outcome<HttpResponse> get(const std::string& url, const std::optional<ByteRange>& range,
                          TimeLimit limit, const std::optional<std::string>& token) {
  auto t = std::make_unique<Transfer>(agent_for(url), url);
  t->prepare(limit);
  if (token) t->add_header("Authorization: Bearer " + *token);
  if (range) {
    std::string value = "Range: bytes=" + std::to_string(range->start) + "-";
    if (range->end) value += std::to_string(*range->end);
    t->add_header(value);
  }
  t->start();
  if (t->transport_failed()) return HttpError::failed(t->failure_text());
  const auto status = t->status();
  if (status == 429 || status >= 500) {
    return HttpError::failed(url + ": the site answered " + std::to_string(status));
  }
  if (status >= 400 || status < 200 || (status >= 300 && status < 400)) {
    return HttpError::refused(status, url);
  }
  HttpResponse r;
  r.status = status;
  r.range_start = content_range_start(t->header("content-range"));
  r.cf_ray = t->header("cf-ray");
  if (auto length = t->header("content-length")) r.length = text::parse_unsigned(*length);
  r.body = std::make_unique<TransferBody>(std::move(t));
  return r;
}

}  // namespace vorn::ai::http
