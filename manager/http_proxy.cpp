// Which proxy a request goes through, decided here from the environment (HTTPS_PROXY,
// HTTP_PROXY, ALL_PROXY, NO_PROXY in either case) since libcurl never reads it, and the
// proxy value as libcurl takes it and as messages show it (the password hidden).
#include "manager/http.hpp"

#include "manager/http_parts.hpp"
#include "manager/text.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>

namespace vorn::ai::http {
namespace parts {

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

bool is_loopback_host(const std::string& host) {
  return host == "localhost" || host == "::1" || starts_with(host, "127.");
}

}  // namespace parts

namespace {

using parts::host_of;
using parts::is_loopback_host;
using parts::starts_with;

// A variable of an upper/lower-case pair: set, UTF-8 and not blank; the value untrimmed.
std::optional<std::string> pair_value(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    auto v = text::env(name);
    if (v && !text::trim(*v).empty()) return v;
  }
  return std::nullopt;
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

}  // namespace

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

}  // namespace vorn::ai::http
