// Drives the HTTP layer and the account code from the command line for the site tests, and
// prints each outcome as one JSON line:
//   http_probe bytes URL MAX SECONDS
//   http_probe digest URL MAX SECONDS            the same, with the body's SHA-256
//   http_probe open URL [START [END]]            reads the whole body
//   http_probe api METHOD URL [TOKEN [BODY]]
//   http_probe api-twice METHOD URL               two calls in one process
//   http_probe repeat URL N                      N GETs, then the count of agents
//   http_probe sign-in HOME SERVER               on a virtual clock: the waits it slept
//   http_probe grant HOME URL THREADS            THREADS parallel fetches under the grant
//   http_probe catalog                           site_origin and a fresh load
//   http_probe anchors                           the trust store's anchor count
// VORN_TEST_BUNDLES (":"-separated) replaces the system bundle list when set;
// VORN_TEST_ORIGINS the built-in hosts.

#include "manager/account.hpp"
#include "manager/catalog.hpp"
#include "manager/crypto.hpp"
#include "manager/http.hpp"
#include "manager/tls.hpp"
#include "manager/tests/test_origins.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace ai = vorn::ai;
namespace http = vorn::ai::http;
namespace account = vorn::ai::account;
namespace tls = vorn::ai::tls;
using json = nlohmann::json;

const char* kind_name(http::HttpError::Kind k) {
  switch (k) {
    case http::HttpError::Kind::Refused:
      return "Refused";
    case http::HttpError::Kind::Failed:
      return "Failed";
    case http::HttpError::Kind::Own:
      return "Own";
  }
  return "";
}

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

json error_json(const http::HttpError& e) {
  return {{"ok", false}, {"kind", kind_name(e.kind())}, {"text", e.text()}, {"status", e.status()}};
}

int emit(const json& j) {
  std::cout << j.dump() << "\n";
  return 0;
}

json open_once(const std::string& url, const std::optional<http::ByteRange>& range) {
  auto r = http::open_download(url, range, std::nullopt);
  if (!r) return error_json(r.error());
  json j = {{"ok", true}, {"status", r->status}};
  j["range_start"] = r->range_start ? json(*r->range_start) : json();
  j["cf_ray"] = r->cf_ray ? json(*r->cf_ray) : json();
  std::string body;
  char buf[65536];
  for (;;) {
    auto n = r->body->read(buf, sizeof buf);
    if (!n) {
      j["ok"] = false;
      j["body_error"] = n.error().text();
      break;
    }
    if (*n == 0) break;
    body.append(buf, *n);
  }
  j["size"] = body.size();
  j["body"] = hex(body.size() <= 4096 ? body : body.substr(0, 64));
  return j;
}

void set_bundles() {
  const char* list = std::getenv("VORN_TEST_BUNDLES");
  if (!list) return;
  std::vector<std::filesystem::path> paths;
  std::string s = list;
  size_t begin = 0;
  while (begin <= s.size()) {
    auto end = s.find(':', begin);
    if (end == std::string::npos) end = s.size();
    if (end > begin) paths.emplace_back(s.substr(begin, end - begin));
    begin = end + 1;
  }
  tls::set_bundle_list(std::move(paths));
}

}  // namespace

using json = nlohmann::json;

int main(int argc, char** argv) {
  vorn::ai::testing::use_test_origins();
  set_bundles();
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.empty()) return 2;
  const auto& cmd = a[0];
  if (cmd == "anchors") return emit({{"anchors", tls::config().anchor_count()},
                                     {"built_in", tls::built_in_count()}});
  if (cmd == "bytes" && a.size() == 4) {
    auto r = http::get_bytes(a[1], std::stoull(a[2]), std::stoull(a[3]));
    if (!r) return emit(error_json(r.error()));
    return emit({{"ok", true}, {"size", r->size()}, {"body", hex(r->size() <= 4096 ? *r : "")}});
  }
  if (cmd == "digest" && a.size() == 4) {
    auto r = http::get_bytes(a[1], std::stoull(a[2]), std::stoull(a[3]));
    if (!r) return emit(error_json(r.error()));
    return emit({{"ok", true}, {"size", r->size()}, {"sha256", ai::crypto::sha256_hex(*r)}});
  }
  if (cmd == "mirror-bytes" && a.size() == 4) {
    auto r = http::get_with_mirror(a[1], std::stoull(a[2]), std::stoull(a[3]));
    if (!r) return emit(error_json(r.error()));
    return emit({{"ok", true}, {"size", r->size()}, {"body", hex(r->size() <= 4096 ? *r : "")}});
  }
  if (cmd == "open" && a.size() >= 2) {
    std::optional<http::ByteRange> range;
    if (a.size() >= 3) {
      range = http::ByteRange{std::stoull(a[2]), std::nullopt};
      if (a.size() >= 4) range->end = std::stoull(a[3]);
    }
    return emit(open_once(a[1], range));
  }
  if (cmd == "opens" && a.size() >= 2) {  // several opens in one process, in turn
    json all = json::array();
    for (size_t i = 1; i < a.size(); ++i) all.push_back(open_once(a[i], std::nullopt));
    return emit(all);
  }
  if (cmd == "api" && a.size() >= 3) {
    std::optional<std::string> token;
    if (a.size() >= 4 && !a[3].empty()) token = a[3];
    std::optional<ai::json::Ordered> body;
    if (a.size() >= 5) body = ai::json::Ordered::parse(a[4]);
    auto r = http::api_call(a[1], a[2], token, body);
    if (!r) return emit(error_json(r.error()));
    return emit({{"ok", true}, {"status", r->status}, {"body", json::parse(r->body.dump())}});
  }
  if (cmd == "catalog") {  // the site's catalog as the install command loads it
    auto origin = ai::catalog::site_origin();
    if (!origin) return emit({{"ok", false}, {"text", origin.failure().message}, {"code", origin.failure().code}});
    auto loaded = ai::catalog::load(*origin, std::getenv("VORN_HOME"), false);
    if (!loaded) return emit({{"ok", false}, {"text", loaded.failure().message}, {"code", loaded.failure().code}});
    return emit({{"ok", true}, {"models", loaded->catalog.models.size()}});
  }
  if (cmd == "api-twice" && a.size() == 3) {
    json all = json::array();
    for (int i = 0; i < 2; ++i) {
      auto r = http::api_call(a[1], a[2], std::nullopt, std::nullopt);
      all.push_back(r ? json{{"ok", true}, {"status", r->status}} : error_json(r.error()));
    }
    return emit(all);
  }
  if (cmd == "repeat" && a.size() == 3) {
    const int n = std::stoi(a[2]);
    int good = 0;
    for (int i = 0; i < n; ++i) {
      auto r = http::get_bytes(a[1], 1 << 20, 30);
      if (r) ++good;
    }
    return emit({{"good", good}, {"agents", http::agent_count()}});
  }
  if (cmd == "sign-in" && a.size() == 3) {
    auto now = std::chrono::steady_clock::time_point{};
    json sleeps = json::array();
    account::Clock clock{[&] { return now; },
                         [&](std::chrono::steady_clock::duration d) {
                           sleeps.push_back(std::chrono::duration<double>(d).count());
                           now += d;
                         }};
    std::cout.flush();
    auto r = account::sign_in(a[1], a[2], clock);
    std::fflush(stdout);
    json j = {{"sleeps", sleeps}};
    if (r) {
      j["ok"] = true;
      j["email"] = r->email;
    } else {
      j["ok"] = false;
      j["text"] = r.failure().message;
      j["code"] = r.failure().code;
    }
    std::cerr << j.dump() << "\n";
    return 0;
  }
  if (cmd == "grant" && a.size() == 4) {
    auto base = account::downloads_base(a[1]);
    if (!base) return emit({{"ok", false}, {"text", base.failure().message}});
    const int threads = std::stoi(a[3]);
    std::vector<json> results(static_cast<size_t>(threads));
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) {
      pool.emplace_back([&, i] { results[static_cast<size_t>(i)] = open_once(*base + a[2], std::nullopt); });
    }
    for (auto& t : pool) t.join();
    return emit({{"ok", true}, {"base", *base}, {"results", results}});
  }
  return 2;
}
