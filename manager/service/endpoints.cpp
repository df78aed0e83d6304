#include "manager/service/endpoints.hpp"

#include "manager/catalog.hpp"
#include "manager/home.hpp"
#include "manager/http.hpp"
#include "manager/service/plan.hpp"
#include "manager/text.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vorn::ai::service {
namespace {

using json::Ordered;

// The host after the pod id and port in a pod's proxy URL.
constexpr const char* kPodProxyDomain = "proxy.runpod.net";

std::string p_url(const std::string& host, uint16_t port) {
  return "http://" + host + ":" + std::to_string(port) + "/v1";
}

std::optional<uint32_t> parse_ipv4(const std::string& s) {
  in_addr a{};
  if (::inet_pton(AF_INET, s.c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

// A text inside single quotes of a shell word.
std::string shell_single(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

bool is_private_ipv4(const std::string& address) {
  const auto ip = parse_ipv4(address);
  if (!ip) return false;
  const uint32_t a = *ip;
  auto in = [a](uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
  return in(0x0A000000, 8) || in(0x7F000000, 8) || in(0xAC100000, 12) || in(0xC0A80000, 16) ||
         in(0xA9FE0000, 16) || in(0x64400000, 10);
}

std::string local_address() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "127.0.0.1";
  std::string out = "127.0.0.1";
  sockaddr_in any{};
  any.sin_family = AF_INET;
  sockaddr_in far{};
  far.sin_family = AF_INET;
  far.sin_port = htons(1);
  far.sin_addr.s_addr = htonl(0x0AFFFFFF);
  sockaddr_in own{};
  socklen_t len = sizeof own;
  // 10.255.255.255 is the broadcast address of a 10.0.0.0/8 network: without this a
  // machine on such a network would count as having none.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&far), sizeof far) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &len) == 0) {
    char buf[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, &own.sin_addr, buf, sizeof buf)) out = buf;
  }
  ::close(fd);
  return out;
}

std::vector<PlaceIn> places_from(uint16_t port,
                                 const std::function<std::optional<std::string>(const std::string&)>& env,
                                 const std::function<std::optional<std::string>()>& trace,
                                 const std::string& local) {
  std::vector<PlaceIn> out;
  const auto p = std::to_string(port);
  if (auto pod = env("RUNPOD_POD_ID")) {
    out.push_back({"https://" + *pod + "-" + p + "." + kPodProxyDomain + "/v1",
                   "RunPod proxy, when the pod exposes port " + p + " over HTTP"});
    auto ip = env("RUNPOD_PUBLIC_IP");
    auto mapped = env("RUNPOD_TCP_PORT_" + p);
    if (ip && mapped) out.push_back({"http://" + *ip + ":" + *mapped + "/v1", "RunPod public TCP port"});
  } else if (auto body = trace()) {
    size_t start = 0;
    while (start < body->size()) {
      auto end = body->find('\n', start);
      if (end == std::string::npos) end = body->size();
      auto line = body->substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      start = end + 1;
      if (line.rfind("ip=", 0) != 0) continue;
      const auto ip = line.substr(3);
      if (parse_ipv4(ip) && !is_private_ipv4(ip)) {
        out.push_back({p_url(ip, port),
                       "internet, when port " + p + " is open and forwarded to this machine"});
      }
      break;
    }
  }
  if (local == "127.0.0.1") {
    if (out.empty()) out.push_back({p_url("127.0.0.1", port), "this machine only"});
  } else {
    bool listed = false;
    for (const auto& place : out) listed = listed || place.url.find("//" + local + ":") != std::string::npos;
    if (!listed) out.push_back({p_url(local, port), "local network"});
  }
  return out;
}

std::vector<PlaceIn> places(uint16_t port) {
  auto env = [](const std::string& name) { return home::container_env(name); };
  auto trace = []() -> std::optional<std::string> {
    auto origin = catalog::site_origin();
    if (!origin) return std::nullopt;
    auto body = http::get_with_mirror(*origin + "/cdn-cgi/trace", 1024, 3);
    if (!body || !text::valid_utf8(*body)) return std::nullopt;
    return *body;
  };
  return places_from(port, env, trace, local_address());
}

Result<EndpointSummary> endpoints(const std::filesystem::path& home, const Ordered& record) {
  const auto state = home::load_state(home);
  EndpointSummary e;
  const uint16_t port = port_of(record, 0);
  const auto* pub = json::member(record, "public");
  const bool is_public = pub && pub->is_boolean() && pub->get<bool>();
  e.local_url = p_url("127.0.0.1", port);
  if (!is_public) {
    e.places.push_back({e.local_url, "this machine only"});
  } else {
    const auto* addresses = json::member(record, "addresses");
    bool good = addresses && addresses->is_array() && !addresses->empty();
    if (good) {
      for (const auto& a : *addresses) {
        auto url = json::string_member(a, "url");
        auto where = json::string_member(a, "where");
        if (!url || !where) {
          good = false;
          break;
        }
        e.places.push_back({*url, *where});
      }
    }
    if (!good) e.places = {{p_url(local_address(), port), "local network"}};
  }
  e.url = e.places.front().url;
  const auto model = json::string_member(record, "model").value_or("");
  const auto* models = json::member(state, "models");
  const auto* mr = models ? json::member(*models, model) : nullptr;
  e.served = (mr ? json::string_member(*mr, "served_name") : std::nullopt).value_or(model);
  if (is_public) {
    auto key = home::api_key(home);
    if (!key) return key.failure();
    e.api_key = *key;
  }
  e.format = json::string_member(record, "format").value_or("");
  e.parallel = json::string_member(record, "parallel");
  e.unit = json::string_member(record, "unit");
  return e;
}

std::pair<std::string, std::string> examples(const EndpointSummary& e, bool show_key) {
  const std::string brk = " \\\n";
  const std::string auth =
      e.api_key ? "  -H 'Authorization: Bearer " + shell_single(show_key ? *e.api_key : "<key>") + "'"
                : "";
  Ordered served = e.served;
  const std::string body = "{\"model\": " + served.dump(-1, ' ', false, Ordered::error_handler_t::replace) +
                           ", \"messages\": [{\"role\": \"user\", \"content\": \"Hello!\"}]}";
  std::string chat = "curl " + e.url + "/chat/completions" + brk + "  -H 'Content-Type: application/json'";
  if (e.api_key) chat += brk + auth;
  chat += brk + "  -d '" + shell_single(body) + "'";
  std::string base = e.url;
  if (base.size() >= 3 && base.compare(base.size() - 3, 3, "/v1") == 0) base.resize(base.size() - 3);
  std::string health = "curl " + base + "/health";
  if (e.api_key) health += brk + auth;
  return {chat, health};
}

std::string layout_label(const std::string& layout) {
  if (layout == "tp2") return "TP2: split one model across two GPUs";
  if (layout == "dp2") return "DP2: recommended from 16 concurrent streams";
  return "";
}

}  // namespace vorn::ai::service
