// The mirror of the HTTPS client: the two download origins and the account API have one.
// The process moves to it after a location probe or two failures of the main download
// host; what it does is logged to the download log, never to the terminal.
#include "manager/http.hpp"

#include "manager/download_log.hpp"
#include "manager/http_parts.hpp"
#include "manager/origins.hpp"
#include "manager/text.hpp"

#include <atomic>
#include <mutex>

namespace vorn::ai::http {
namespace {

using parts::kMiB;
using parts::read_all;
using parts::starts_with;

constexpr uint64_t kProbeBodyCap = 4096;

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

}  // namespace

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

std::chrono::seconds read_timeout(std::string_view url) {
  return mirror_url(url) ? std::chrono::seconds(20) : std::chrono::seconds(60);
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
  if (!mirror_origin() || !on_api) return parts::api_request(method, url, token, body);
  const auto mirrored = hosts.account_mirror + url.substr(hosts.account.size());
  auto& state = mirror_state();
  if (state.api_via_mirror || check_location()) return parts::api_request(method, mirrored, token, body);
  auto first = parts::api_request(method, url, token, body);
  if (first || first.error().kind() != HttpError::Kind::Failed) return first;
  if (!state.api_via_mirror.exchange(true)) {
    download::log("our API fails from here (" + first.error().text() + "): its calls go through " +
                  hosts.account_mirror);
  }
  return parts::api_request(method, mirrored, token, body);
}

bool api_through_mirror() {
  return mirror_state().api_via_mirror;
}

}  // namespace vorn::ai::http
