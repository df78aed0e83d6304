#include "manager/account.hpp"

#include "manager/console.hpp"
#include "manager/home.hpp"
#include "manager/json_read.hpp"
#include "manager/origins.hpp"
#include "manager/text.hpp"

#include "common/files/files.hpp"
#include "common/files/read.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <mutex>
#include <set>
#include <thread>
#include <unistd.h>

namespace vorn::ai::account {
namespace {

using json::Ordered;
using http::HttpError;

constexpr const char* kClientId = "vorn-cli";
constexpr const char* kExpired = "the sign-in code expired: run `vorn-ai login` again";

bool is_error_code(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!std::isalpha(static_cast<unsigned char>(c)) && c != '_') return false;
  }
  return true;
}

std::optional<std::string> error_code(const Ordered& body) {
  auto e = json::string_member(body, "error");
  if (e && is_error_code(*e)) return e;
  return std::nullopt;
}

bool printable_ascii(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '!' || c > '~') return false;
  }
  return true;
}

std::optional<uint64_t> whole_number(const Ordered* v, uint64_t low, uint64_t high) {
  if (!v || !(v->is_number_unsigned() || v->is_number_integer())) return std::nullopt;
  if (v->is_number_integer() && v->get<int64_t>() < 0) return std::nullopt;
  const auto n = v->get<uint64_t>();
  if (n < low || n > high) return std::nullopt;
  return n;
}

// account.json must be one object without repeated keys and nothing after it.
class StrictCheck : public nlohmann::json_sax<Ordered> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return open(); }
  bool key(string_t& k) override { return keys_.back().insert(k).second; }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool open() {
    keys_.emplace_back();
    return keys_.size() < 128;
  }
  bool close() {
    keys_.pop_back();
    return true;
  }
  std::vector<std::set<std::string>> keys_;
};

std::optional<Account> parse_account(const std::string& text) {
  StrictCheck check;
  if (!Ordered::sax_parse(text, &check)) return std::nullopt;
  auto doc = json::parse_ordered(text, 128);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto server = json::string_member(*doc, "server");
  auto email = json::string_member(*doc, "email");
  auto session = json::string_member(*doc, "session");
  if (!server || !email || !session) return std::nullopt;
  return Account{*server, *email, *session};
}

std::filesystem::path account_path(const std::filesystem::path& home) {
  return home / "account.json";
}

Failure failed(std::string text) {
  return Failure{std::move(text), 1};
}

// The process's downloads grant.
struct GrantCache {
  std::mutex mutex;
  std::optional<std::filesystem::path> home;
  std::string server;
  std::optional<DownloadGrant> grant;
};

GrantCache& grant_cache() {
  static GrantCache cache;
  return cache;
}

Failure failure_of(const HttpError& e) {
  return e.into_failure();
}

std::string site_link(const std::string& server) {
  const auto& hosts = origins::built_in();
  if (server == hosts.account && http::api_through_mirror()) return hosts.web_app_mirror;
  return hosts.web_app;
}

// The origin of a link: the text up to the first "/", "?" or "#" after its "://".
std::string link_origin(const std::string& link) {
  const auto at = link.find("://");
  if (at == std::string::npos) return link;
  const auto end = link.find_first_of("/?#", at + 3);
  return link.substr(0, end);
}

bool valid_user_code(const std::string& code) {
  if (code.empty() || code.size() > 32) return false;
  for (char c : code) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
  }
  return true;
}

bool control_free(const std::string& s) {
  // Code points below U+0020 and from U+007F to U+009F (C1 is 0xC2 0x80-0x9F in UTF-8).
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return false;
    if (c == 0xc2 && i + 1 < s.size()) {
      const auto d = static_cast<unsigned char>(s[i + 1]);
      if (d >= 0x80 && d <= 0x9f) return false;
    }
  }
  return true;
}

}  // namespace

Result<std::string> api_origin() {
  const char* name = origins::kAccountVariable;
  auto given = text::env(name);
  if (!given || text::trim(*given).empty()) return origins::built_in().account;
  auto checked = check_origin(text::trim(*given));
  if (!checked) {
    return Failure::usage(std::string(name) + " " + *given +
                          ": an https origin (http only on this machine)");
  }
  return *checked;
}

std::optional<std::string> check_origin(std::string_view given) {
  std::string s(given);
  if (!s.empty() && s.back() == '/') s.pop_back();
  s = text::ascii_lower(s);
  auto split = http::split_scheme(s);
  if (!split) return std::nullopt;
  const auto& [scheme, authority] = *split;
  std::string host = authority;
  if (const auto colon = authority.rfind(':'); colon != std::string::npos) {
    const auto port = authority.substr(colon + 1);
    const bool digits = !port.empty() && std::all_of(port.begin(), port.end(), [](char c) {
      return c >= '0' && c <= '9';
    });
    if (digits) host = authority.substr(0, colon);
  }
  if (host.empty()) return std::nullopt;
  for (char c : authority) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                    c == ':' || c == '[' || c == ']';
    if (!ok) return std::nullopt;
  }
  const bool local = host == "localhost" || host == "127.0.0.1" || host == "[::1]";
  if (scheme != "https" && !(scheme == "http" && local)) return std::nullopt;
  return s;
}

std::string account_text(const Account& a) {
  Ordered o = Ordered::object();
  o["server"] = a.server;
  o["email"] = a.email;
  o["session"] = a.session;
  return json::pretty(o);
}

Result<std::optional<Account>> load(const std::filesystem::path& home, const std::string& server) {
  std::string text;
  try {
    text = vorn::files::read_regular(account_path(home), 1 << 20);
  } catch (const vorn::files::ReadError& e) {
    if (e.reason == vorn::files::ReadError::Reason::Missing) return std::optional<Account>();
    return Failure::from_io(e.what());
  }
  auto account = parse_account(text);
  if (!account || account->server != server || account->session.empty()) {
    return std::optional<Account>();
  }
  return account;
}

Status save(const std::filesystem::path& home, const Account& account) {
  return home::write_atomic(account_path(home), account_text(account), 0600);
}

Clock system_clock() {
  return Clock{[] { return std::chrono::steady_clock::now(); },
               [](std::chrono::steady_clock::duration d) { std::this_thread::sleep_for(d); }};
}

std::string shown_code(const std::string& code) {
  if (code.size() == 8) return code.substr(0, 4) + "-" + code.substr(4);
  return code;
}

Result<Account> sign_in(const std::filesystem::path& home, const std::string& server,
                        const Clock& clock) {
  Ordered request = Ordered::object();
  request["client_id"] = kClientId;
  auto answer = http::api_call("POST", server + "/api/auth/device/code", std::nullopt, request);
  if (!answer) return failure_of(answer.error());
  if (answer->status != 200) return failure_of(api_error(server, answer->status, answer->body));

  const auto& body = answer->body;
  auto link = json::string_member(body, "verification_uri_complete");
  if (!link || link->empty()) link = json::string_member(body, "verification_uri");
  const auto user_code = json::string_member(body, "user_code");
  const auto device_code = json::string_member(body, "device_code");
  const auto expires_in = whole_number(json::member(body, "expires_in"), 1, 3600);
  const auto interval = whole_number(json::member(body, "interval"), 1, 60);
  const bool usable = link && printable_ascii(*link) && check_origin(link_origin(*link)) &&
                      user_code && valid_user_code(*user_code) && device_code &&
                      !device_code->empty() && expires_in && interval;
  if (!usable) return failed(server + " answered the sign-in with something else");

  cli::print_flush("• Sign in to your free Vorn AI account: approve the code " +
                   shown_code(*user_code) +
                   " at the link below, in any browser on any device (within " +
                   std::to_string((*expires_in + 59) / 60) + " minutes; Ctrl-C stops)\n  " + *link +
                   "\n");
  // A code that never reached the screen cannot be approved: waiting for it would only
  // hold the terminal until it expires. The program's end says why the output failed.
  if (cli::output_error() != 0) return failed("the sign-in code could not be shown");

  const auto deadline = clock.now() + std::chrono::seconds(*expires_in);
  std::chrono::steady_clock::duration wait = std::chrono::seconds(*interval);
  std::string token;
  for (;;) {
    const auto now = clock.now();
    if (now < deadline) clock.sleep(std::min(wait, deadline - now));
    if (clock.now() >= deadline) return failed(kExpired);
    Ordered poll = Ordered::object();
    poll["grant_type"] = "urn:ietf:params:oauth:grant-type:device_code";
    poll["device_code"] = *device_code;
    poll["client_id"] = kClientId;
    auto r = http::api_call("POST", server + "/api/auth/device/token", std::nullopt, poll);
    if (!r) {
      if (r.error().kind() == HttpError::Kind::Failed) continue;
      return failure_of(r.error());
    }
    if (r->status == 429 || r->status >= 500) continue;
    if (r->status == 200) {
      auto access = json::string_member(r->body, "access_token");
      if (access && !access->empty()) {
        token = *access;
        break;
      }
    }
    const auto code = error_code(r->body);
    if (code == "authorization_pending") continue;
    if (code == "slow_down") {
      wait += std::chrono::seconds(5);
      continue;
    }
    if (code == "expired_token") return failed(kExpired);
    if (code == "access_denied") return failed("the sign-in was denied");
    return failure_of(api_error(server, r->status, r->body));
  }

  auto me = http::api_call("GET", server + "/api/me", token, std::nullopt);
  if (!me) return failure_of(me.error());
  if (me->status != 200) return failure_of(api_error(server, me->status, me->body));
  std::string email;
  if (const auto* user = json::member(me->body, "user")) {
    auto e = json::string_member(*user, "email");
    if (e && control_free(*e)) email = *e;
  }
  Account account{server, email, token};
  if (auto saved = save(home, account); !saved) return saved.failure();
  cli::print_flush("✓ Signed in as " + email + "\n");
  return account;
}

Result<bool> sign_out(const std::filesystem::path& home) {
  const auto path = account_path(home);
  std::string text;
  try {
    text = vorn::files::read_regular(path, 1 << 20);
  } catch (const vorn::files::ReadError&) {
    return false;
  }
  if (auto account = parse_account(text)) {
    // The session goes only to a server this program would have signed in with.
    if (auto origin = check_origin(account->server); origin && *origin == account->server) {
      (void)http::api_call("POST", account->server + "/api/auth/sign-out", account->session,
                           Ordered::object());
    }
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Failure::from_io("cannot remove " + path.string() + ": " +
                            vorn::files::os_error_text(errno));
  }
  return true;
}

HttpError api_error(const std::string& server, uint16_t status, const Ordered& body) {
  const auto code = error_code(body);
  if (status == 401) {
    return HttpError::own(failed(
        "the Vorn AI session has ended: sign in again with `vorn-ai login` (`vorn-ai install` "
        "signs in by itself)"));
  }
  if (status == 403 && code == "verify_email") {
    return HttpError::own(failed("verify your email first (the link in the mail; " +
                                 site_link(server) + "), then run the same command again"));
  }
  if (status == 429 || status >= 500) {
    return HttpError::failed(server + ": the server answered " + std::to_string(status));
  }
  return HttpError::own(failed(server + " refused (" + std::to_string(status) +
                               (code ? ": " + *code : std::string()) + ")"));
}

http::Outcome<DownloadGrant> downloads_token(const std::filesystem::path& home,
                                             const std::string& server) {
  auto loaded = load(home, server);
  if (!loaded) return HttpError::own(loaded.failure());
  if (!*loaded) {
    return HttpError::own(failed(
        "downloads from this site need a free Vorn AI account: sign in with `vorn-ai login`"));
  }
  const auto session = (*loaded)->session;
  auto answer =
      http::api_call("POST", server + "/api/downloads/token", session, Ordered::object());
  if (!answer) return answer.error();
  if (answer->status == 200) {
    auto token = json::string_member(answer->body, "token");
    auto base_text = json::string_member(answer->body, "baseURL");
    auto base = base_text ? check_origin(*base_text) : std::nullopt;
    if (!token || !printable_ascii(*token) || !base) {
      return HttpError::own(failed(server + " answered with a download grant this vorn-ai cannot use"));
    }
    return DownloadGrant{*token, *base};
  }
  if (answer->status == 401) {
    auto again = load(home, server);
    if (again && *again && (*again)->session == session) {
      ::unlink(account_path(home).c_str());
    }
  }
  return api_error(server, answer->status, answer->body);
}

Result<std::string> downloads_base(const std::filesystem::path& home) {
  auto origin = api_origin();
  if (!origin) return origin.failure();
  auto& cache = grant_cache();
  std::lock_guard lock(cache.mutex);
  if (!cache.home) {
    cache.home = home;
    cache.server = *origin;
  }
  if (cache.grant) return cache.grant->base;
  auto grant = downloads_token(*cache.home, cache.server);
  if (!grant) return grant.error().into_failure();
  cache.grant = *grant;
  return grant->base;
}

std::optional<std::string> grant_token_for(std::string_view url) {
  auto& cache = grant_cache();
  std::lock_guard lock(cache.mutex);
  if (!cache.grant) return std::nullopt;
  const auto& base = cache.grant->base;
  if (url.size() > base.size() && url.substr(0, base.size()) == base && url[base.size()] == '/') {
    return cache.grant->token;
  }
  return std::nullopt;
}

std::optional<HttpError> renew_grant_if(const std::string& sent) {
  auto& cache = grant_cache();
  std::lock_guard lock(cache.mutex);
  if (!cache.grant || cache.grant->token != sent || !cache.home) return std::nullopt;
  auto grant = downloads_token(*cache.home, cache.server);
  if (!grant) return grant.error();
  cache.grant = *grant;
  return std::nullopt;
}

Result<std::string> download_url(const std::filesystem::path& home, const std::string& public_base,
                                 const std::vector<std::string>& gated, const std::string& path) {
  for (const auto& prefix : gated) {
    if (path.rfind(prefix, 0) == 0) {
      auto base = downloads_base(home);
      if (!base) return base.failure();
      return *base + "/" + path;
    }
  }
  return public_base + "/" + path;
}

}  // namespace vorn::ai::account
