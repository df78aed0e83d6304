#include "manager/http.hpp"

#include "manager/heap_reserve.hpp"

#include "manager/account.hpp"
#include "manager/console.hpp"
#include "manager/curl_sockets.hpp"
#include "manager/download_log.hpp"
#include "manager/json_read.hpp"
#include "manager/origins.hpp"
#include "manager/text.hpp"
#include "manager/tls.hpp"
#include "manager/update.hpp"

#include "common/files/files.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

namespace vorn::ai::http {

// ---------------------------------------------------------------------------------------
// Errors

HttpError HttpError::refused(uint16_t status, std::string url) {
  HttpError e;
  e.kind_ = Kind::Refused;
  e.status_ = status;
  e.text_ = std::move(url);
  return e;
}

HttpError HttpError::failed(std::string text) {
  HttpError e;
  e.kind_ = Kind::Failed;
  e.text_ = std::move(text);
  return e;
}

HttpError HttpError::own(Failure failure) {
  HttpError e;
  e.kind_ = Kind::Own;
  e.own_ = std::move(failure);
  return e;
}

std::string HttpError::text() const {
  switch (kind_) {
    case Kind::Refused:
      if (status_ == 404) return text_ + " is not on the site (404)";
      return "the site refused " + text_ + " (" + std::to_string(status_) + ")";
    case Kind::Failed:
      return text_;
    case Kind::Own:
      return own_.message;
  }
  return text_;
}

Failure HttpError::into_failure() const {
  if (kind_ == Kind::Own) return own_;
  return Failure{text(), 1};
}

namespace {

constexpr auto kConnectTimeout = std::chrono::seconds(20);
constexpr long kMaxRedirects = 5;
constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kApiBodyCap = kMiB;
constexpr uint64_t kProbeBodyCap = 4096;
// Body bytes held per transfer before libcurl is paused until the reader catches up.
constexpr size_t kHold = 1 << 20;

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

// A variable of an upper/lower-case pair: set, UTF-8 and not blank; the value untrimmed.
std::optional<std::string> pair_value(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    auto v = text::env(name);
    if (v && !text::trim(*v).empty()) return v;
  }
  return std::nullopt;
}

std::string host_of(std::string_view url) {
  auto split = split_scheme(url);
  if (!split) return {};
  std::string_view rest = split->second;
  rest = rest.substr(0, std::min(rest.size(), rest.find_first_of("/?#")));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  std::string host;
  if (!rest.empty() && rest.front() == '[') {
    auto inner = rest.substr(0, std::min(rest.size(), rest.find(']')));
    while (!inner.empty() && inner.front() == '[') inner.remove_prefix(1);
    host = inner;
  } else {
    host = rest.substr(0, std::min(rest.size(), rest.find(':')));
  }
  return text::ascii_lower(host);
}

bool no_proxy_matches(const std::string& host) {
  auto list = pair_value("NO_PROXY", "no_proxy");
  if (!list) return false;
  size_t begin = 0;
  while (begin <= list->size()) {
    auto end = list->find(',', begin);
    if (end == std::string::npos) end = list->size();
    auto entry = text::ascii_lower(text::trim(list->substr(begin, end - begin)));
    begin = end + 1;
    entry = entry.substr(0, entry.find(':'));
    if (entry == "*") return true;
    while (starts_with(entry, "*.")) entry.erase(0, 2);
    while (starts_with(entry, ".")) entry.erase(0, 1);
    if (entry.empty()) continue;
    if (host == entry) return true;
    if (host.size() > entry.size() + 1 && host.compare(host.size() - entry.size(), entry.size(), entry) == 0 &&
        host[host.size() - entry.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

bool is_loopback_host(const std::string& host) {
  return host == "localhost" || host == "::1" || starts_with(host, "127.");
}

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

// ---------------------------------------------------------------------------------------
// Local files

class FileBody : public Body {
 public:
  FileBody(int fd, uint64_t left) : fd_(fd), left_(left) {}
  ~FileBody() override { ::close(fd_); }
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;
  Outcome<size_t> read(char* buffer, size_t size) override {
    if (left_ == 0) return size_t{0};
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, static_cast<size_t>(std::min<uint64_t>(size, left_)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return HttpError::failed(vorn::files::os_error_text(errno));
      left_ -= static_cast<uint64_t>(n);
      if (n == 0) left_ = 0;
      return static_cast<size_t>(n);
    }
  }

 private:
  int fd_;
  uint64_t left_;
};

Outcome<HttpResponse> fetch_file(const std::string& url, const std::optional<ByteRange>& range) {
  const std::string path = url.substr(7);
  // O_NONBLOCK: a FIFO must not hang the open; fstat then refuses it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return HttpError::refused(404, url);
    return HttpError::failed(path + ": " + vorn::files::os_error_text(errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return HttpError::failed(path + ": not a regular file");
  }
  const auto size = static_cast<uint64_t>(st.st_size);
  HttpResponse r;
  if (range) {
    if (::lseek(fd, static_cast<off_t>(std::min<uint64_t>(range->start, INT64_MAX)), SEEK_SET) < 0) {
      const int err = errno;
      ::close(fd);
      return HttpError::failed(vorn::files::os_error_text(err));
    }
    r.status = 206;
    r.range_start = range->start;
    r.length = file_range_length(size, range->start, range->end);
    r.body = std::make_unique<FileBody>(fd, *r.length);
  } else {
    r.status = 200;
    r.length = size;
    r.body = std::make_unique<FileBody>(fd, size);
  }
  return r;
}

// ---------------------------------------------------------------------------------------
// Mirror state

struct MirrorState {
  std::mutex location_mutex;
  std::optional<bool> location;
  std::atomic<bool> downloads_via_mirror{false};
  std::atomic<bool> api_via_mirror{false};
  std::atomic<uint32_t> main_failures{0};
};

MirrorState& mirror_state() {
  static MirrorState state;
  return state;
}

// Counts the main host's read failures and resets the count after a healthy first MiB.
class MirrorWatch : public Body {
 public:
  MirrorWatch(std::string url, std::unique_ptr<Body> inner)
      : url_(std::move(url)), inner_(std::move(inner)), started_(std::chrono::steady_clock::now()) {}
  Outcome<size_t> read(char* buffer, size_t size) override {
    return watched(inner_->read(buffer, size));
  }
  Outcome<size_t> append(std::string& out, size_t size) override {
    return watched(inner_->append(out, size));
  }

 private:
  Outcome<size_t> watched(Outcome<size_t> r) {
    if (!r) {
      report_main_failure(url_, r.error().text());
      return r;
    }
    const uint64_t n = *r;
    if (read_ < kMiB && read_ + n >= kMiB &&
        std::chrono::steady_clock::now() - started_ <= std::chrono::seconds(30)) {
      mirror_state().main_failures = 0;
    }
    read_ += n;
    return r;
  }

  std::string url_;
  std::unique_ptr<Body> inner_;
  std::chrono::steady_clock::time_point started_;
  uint64_t read_ = 0;
};

// Reads up to `cap` bytes straight into the result; `expected` (a length the answer
// announced) sizes it once, with room for the one byte more that tells the end (or an
// answer longer than it said) without growing, and so copying, the whole buffer. Without a
// length, a cap of moderate size is taken as the room at once where the system maps large
// pages as they are written: room never used then costs nothing.
Outcome<std::string> read_all(Body& body, uint64_t cap, std::optional<uint64_t> expected = {}) {
  constexpr uint64_t kStep = 1 << 18;
  constexpr uint64_t kRoomAtOnce = 256ull << 20;
  constexpr size_t kMapperFrom = size_t{8} << 20;
  constexpr size_t kMapperAhead = size_t{16} << 20;
  std::string out;
  // Page by page, first touches cost more than the copying on some virtual machines: each
  // buffer is mapped in large pages as it is written, or else step by step in one call each.
  bool on_touch = false;
  size_t mapped = 0;
  auto grow_to = [&](size_t capacity) {
    std::string bigger;
    bigger.reserve(capacity);
    on_touch = map_on_touch(bigger.data(), capacity);
    mapped = 0;
    bigger.append(out);
    out.swap(bigger);
  };
  if (expected) {
    grow_to(static_cast<size_t>(*expected < cap ? *expected + 1 : cap));
  } else if (cap >= kStep && cap <= kRoomAtOnce) {
    grow_to(static_cast<size_t>(cap));
    if (!on_touch) out = std::string();  // grown as it fills instead
  }
  // Large rooms are mapped on another thread ahead of the writing, all of it when the answer
  // told its length: the first touches then overlap the transfer.
  std::optional<MapperAhead> mapper;
  auto map_room = [&] {
    mapper.reset();
    if (out.capacity() >= kMapperFrom) {
      mapper.emplace(out.data(), out.capacity(), expected ? 0 : kMapperAhead);
    }
  };
  map_room();
  while (out.size() < cap) {
    const size_t used = out.size();
    const auto want = static_cast<size_t>(std::min<uint64_t>(kStep, cap - used));
    if (out.capacity() < used + want) {
      mapper.reset();  // before the room moves
      grow_to(std::max(out.capacity() * 2, used + want));
      map_room();
    }
    if (!mapper && !on_touch && mapped < used + want) {
      const auto end = std::min(out.capacity(), used + 4 * kStep);
      map_ahead(out.data() + mapped, end - mapped);
      mapped = end;
    }
    // Appended in place: room that is written at once is not zeroed first.
    auto n = body.append(out, want);
    if (!n) return n.error();
    if (*n == 0) break;
    if (mapper) mapper->wrote(out.size());
  }
  return out;
}

// The "loc=" of a probe answer: a location text, "" when it answers without one, or none
// when the origin does not answer.
std::optional<std::string> probe_location(const std::string& origin) {
  const auto url = origin + "/cdn-cgi/trace";
  auto r = get(url, std::nullopt, std::chrono::seconds(5), std::nullopt);
  if (!r) {
    if (r.error().kind() == HttpError::Kind::Refused) return std::string();
    return std::nullopt;
  }
  auto body = read_all(*r->body, kProbeBodyCap);
  if (!body) return std::nullopt;
  const auto text = text::lossy_utf8(*body);
  size_t begin = 0;
  while (begin < text.size()) {
    auto end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    auto line = text.substr(begin, end - begin);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (starts_with(line, "loc=")) return text::trim(line.substr(4));
    begin = end + 1;
  }
  return std::string();
}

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

}  // namespace

// ---------------------------------------------------------------------------------------

Outcome<size_t> Body::append(std::string& out, size_t size) {
  const size_t at = out.size();
  out.resize(at + size);
  auto n = read(out.data() + at, size);
  out.resize(n ? at + *n : at);
  return n;
}

std::optional<std::pair<std::string, std::string>> split_scheme(std::string_view text) {
  const auto at = text.find("://");
  if (at == std::string_view::npos) return std::nullopt;
  return std::make_pair(std::string(text.substr(0, at)), std::string(text.substr(at + 3)));
}

std::optional<std::string> mirror_origin() {
  if (auto v = text::env("VORN_MIRROR")) {
    auto t = text::trim(*v);
    if (t == "-") return std::nullopt;
    while (!t.empty() && t.back() == '/') t.pop_back();
    if (!t.empty()) return t;
  }
  return origins::built_in().mirror;
}

std::optional<std::string> mirror_url(std::string_view url) {
  auto mirror = mirror_origin();
  if (!mirror) return std::nullopt;
  const auto& hosts = origins::built_in();
  for (const auto& origin : {hosts.site, hosts.downloads}) {
    if (url.size() > origin.size() && starts_with(url, origin) && url[origin.size()] == '/') {
      return *mirror + std::string(url.substr(origin.size()));
    }
  }
  return std::nullopt;
}

std::optional<std::string> proxy_for(std::string_view url) {
  if (!split_scheme(url)) return std::nullopt;
  const auto host = host_of(url);
  if (is_loopback_host(host)) return std::nullopt;
  if (no_proxy_matches(host)) return std::nullopt;
  auto value = starts_with(url, "https://") ? pair_value("HTTPS_PROXY", "https_proxy")
                                            : pair_value("HTTP_PROXY", "http_proxy");
  if (!value) value = pair_value("ALL_PROXY", "all_proxy");
  return value;
}

std::variant<ProxySpec, std::string> parse_proxy(std::string_view value) {
  std::string v(value);
  while (!v.empty() && v.back() == '/') v.pop_back();
  ProxySpec spec;
  std::string scheme = "http";
  std::string rest = v;
  if (auto split = split_scheme(v)) {
    scheme = text::ascii_lower(split->first);
    rest = split->second;
  }
  long port = 80;
  if (scheme == "http") {
    spec.type = CURLPROXY_HTTP;
  } else if (scheme == "socks4") {
    spec.type = CURLPROXY_SOCKS4;
    port = 1080;
  } else if (scheme == "socks4a") {
    spec.type = CURLPROXY_SOCKS4A;
    port = 1080;
  } else if (scheme == "socks5" || scheme == "socks") {
    spec.type = CURLPROXY_SOCKS5;
    scheme = "socks5";
    port = 1080;
  } else {
    return "the scheme " + text::quoted(scheme) + " is not http, socks4, socks4a or socks5";
  }
  if (const auto at = rest.rfind('@'); at != std::string::npos) {
    const auto credentials = rest.substr(0, at);
    rest = rest.substr(at + 1);
    const auto colon = credentials.find(':');
    spec.user = credentials.substr(0, colon);
    spec.password = colon == std::string::npos ? "" : credentials.substr(colon + 1);
    spec.has_credentials = true;
  }
  std::string host = rest;
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string::npos) return std::string("an IPv6 address without its \"]\"");
    const auto after = host.substr(close + 1);
    host = host.substr(0, close + 1);
    if (!after.empty()) {
      auto p = after[0] == ':' ? text::parse_unsigned(after.substr(1), 65535) : std::nullopt;
      if (!p || *p == 0) return std::string("a bad port");
      port = static_cast<long>(*p);
    }
  } else if (const auto colon = host.rfind(':'); colon != std::string::npos) {
    auto p = text::parse_unsigned(host.substr(colon + 1), 65535);
    if (!p || *p == 0) return std::string("a bad port");
    port = static_cast<long>(*p);
    host = host.substr(0, colon);
  }
  if (host.empty()) return std::string("no host");
  for (char c : host) {
    const bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' ||
                    c == '_' || c == ':' || c == '[' || c == ']';
    if (!ok) return "the host " + text::quoted(host) + " is not a host name";
  }
  spec.url = scheme + "://" + host + ":" + std::to_string(port);
  return spec;
}

std::string proxy_shown(std::string_view value) {
  std::string v(value);
  const auto start = v.find("://") == std::string::npos ? 0 : v.find("://") + 3;
  const auto at = v.rfind('@');
  if (at == std::string::npos || at < start) return v;
  const auto colon = v.find(':', start);
  if (colon == std::string::npos || colon > at) return v;
  return v.substr(0, colon + 1) + "***" + v.substr(at);
}

std::chrono::seconds read_timeout(std::string_view url) {
  return mirror_url(url) ? std::chrono::seconds(20) : std::chrono::seconds(60);
}

size_t agent_count() {
  auto& cache = agents();
  std::lock_guard lock(cache.mutex);
  return cache.entries.size();
}

uint64_t file_range_length(uint64_t size, uint64_t start, std::optional<uint64_t> end) {
  if (size == 0 || start >= size) return 0;
  const uint64_t last = end ? std::min(*end, size - 1) : size - 1;
  if (start > last) return 0;
  return last - start + 1;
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

Outcome<HttpResponse> fetch(const std::string& url, const std::optional<ByteRange>& range,
                            TimeLimit limit) {
  if (starts_with(url, "file://")) return fetch_file(url, range);
  const auto token = account::grant_token_for(url);
  auto r = get(url, range, limit, token);
  if (r || !token || r.error().kind() != HttpError::Kind::Refused || r.error().status() != 401) {
    return r;
  }
  if (auto renewal = account::renew_grant_if(*token)) return *renewal;
  const auto fresh = account::grant_token_for(url);
  if (!fresh) return HttpError::failed(url + ": the download server refused a fresh grant (401)");
  auto again = get(url, range, limit, fresh);
  if (!again && again.error().kind() == HttpError::Kind::Refused && again.error().status() == 401) {
    return HttpError::failed(url + ": the download server refused a fresh grant (401)");
  }
  return again;
}

bool check_location() {
  auto& state = mirror_state();
  std::lock_guard lock(state.location_mutex);
  if (state.location) return *state.location;
  const auto mirror = mirror_origin();
  if (!mirror) {
    state.location = false;
    return false;
  }
  const auto& hosts = origins::built_in();
  std::optional<std::string> reason;
  const auto location = probe_location(hosts.account);
  if (!location) {
    if (probe_location(hosts.account_mirror)) reason = hosts.account + " does not answer from here";
  } else if (*location == "RU") {
    reason = "Cloudflare places this machine in Russia";
  }
  if (reason) {
    download::log(*reason + ": downloads come from the mirror " + *mirror +
                  ", what it has, and the account's API through " + hosts.account_mirror);
    state.downloads_via_mirror = true;
    state.api_via_mirror = true;
  }
  state.location = reason.has_value();
  return *state.location;
}

bool downloads_through_mirror() {
  return mirror_state().downloads_via_mirror;
}

void report_main_failure(const std::string& url, const std::string& reason) {
  if (!mirror_url(url)) return;
  if (mirror_state().main_failures.fetch_add(1) + 1 >= 2) switch_to_mirror(url, reason);
}

void switch_to_mirror(const std::string& url, const std::string& reason) {
  if (mirror_state().downloads_via_mirror.exchange(true)) return;
  download::log("our host stalls or fails from here (" + url + ": " + reason +
                "): the rest comes from the mirror " + mirror_origin().value_or("") + ", what it has");
}

Outcome<HttpResponse> open_download(const std::string& url, const std::optional<ByteRange>& range,
                                    TimeLimit limit) {
  const auto mirrored = mirror_url(url);
  if (!mirrored) return fetch(url, range, limit);
  check_location();
  auto main_host = [&]() -> Outcome<HttpResponse> {
    auto r = fetch(url, range, limit);
    if (!r) {
      if (r.error().kind() == HttpError::Kind::Failed) report_main_failure(url, r.error().text());
      return r;
    }
    r->body = std::make_unique<MirrorWatch>(url, std::move(r->body));
    return r;
  };
  if (mirror_state().downloads_via_mirror) {
    auto r = fetch(*mirrored, range, limit);
    if (r || r.error().kind() != HttpError::Kind::Refused) return r;
    auto main = main_host();
    if (!main && main.error().kind() == HttpError::Kind::Failed) {
      return HttpError::failed(main.error().text() + " (the mirror does not have " + *mirrored +
                               ": it carries what runs on an A100 or a Tesla A2)");
    }
    return main;
  }
  return main_host();
}

Outcome<std::string> get_bytes(const std::string& url, uint64_t max_bytes, uint64_t seconds) {
  auto r = open_download(url, std::nullopt, std::chrono::seconds(seconds));
  if (!r) return r.error();
  const uint64_t cap = max_bytes == UINT64_MAX ? max_bytes : max_bytes + 1;
  auto body = read_all(*r->body, cap, r->length);
  if (!body) return HttpError::failed(url + ": " + body.error().text());
  if (body->size() > max_bytes) {
    return HttpError::failed(url + ": larger than " + std::to_string(max_bytes) + " bytes");
  }
  return body;
}

Outcome<std::string> get_with_mirror(const std::string& url, uint64_t max_bytes, uint64_t seconds) {
  auto first = get_bytes(url, max_bytes, seconds);
  if (first || first.error().kind() != HttpError::Kind::Failed) return first;
  const auto mirrored = mirror_url(url);
  if (!mirrored || downloads_through_mirror()) return first;
  auto second = get_bytes(*mirrored, max_bytes, seconds);
  if (!second) return first;
  switch_to_mirror(url, first.error().text());
  return second;
}

Outcome<ApiAnswer> api_call(const std::string& method, const std::string& url,
                            const std::optional<std::string>& token,
                            const std::optional<json::Ordered>& body) {
  const auto& hosts = origins::built_in();
  const bool on_api = url.size() > hosts.account.size() && starts_with(url, hosts.account) &&
                      url[hosts.account.size()] == '/';
  if (!mirror_origin() || !on_api) return api_request(method, url, token, body);
  const auto mirrored = hosts.account_mirror + url.substr(hosts.account.size());
  auto& state = mirror_state();
  if (state.api_via_mirror || check_location()) return api_request(method, mirrored, token, body);
  auto first = api_request(method, url, token, body);
  if (first || first.error().kind() != HttpError::Kind::Failed) return first;
  if (!state.api_via_mirror.exchange(true)) {
    download::log("our API fails from here (" + first.error().text() + "): its calls go through " +
                  hosts.account_mirror);
  }
  return api_request(method, mirrored, token, body);
}

bool api_through_mirror() {
  return mirror_state().api_via_mirror;
}

}  // namespace vorn::ai::http
