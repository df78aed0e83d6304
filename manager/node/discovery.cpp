#include "manager/node/discovery.hpp"

#include "common/files/files.hpp"
#include "manager/console.hpp"
#include "manager/crypto.hpp"
#include "manager/json_read.hpp"
#include "manager/text.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <tuple>

namespace vorn::ai::node {
namespace {

namespace vc = vorn::crypto;
using json::Ordered;

constexpr size_t kReceiveBuffer = 65536;
constexpr auto kReceiveWait = std::chrono::milliseconds(50);
constexpr std::chrono::milliseconds kBursts[] = {std::chrono::milliseconds(0), std::chrono::milliseconds(400),
                                                 std::chrono::milliseconds(1000)};

bool nonce_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

bool is_integer_one(const Ordered* value) {
  if (value == nullptr || !value->is_number_integer()) return false;
  if (value->is_number_unsigned()) return value->get<uint64_t>() == 1;
  return value->get<int64_t>() == 1;
}

std::optional<Ordered> parse_untrusted(std::string_view text) {
  return json::parse_ordered(text, kJsonDepth);
}

// A JSON array's first `n` elements, or an empty array for anything else.
Ordered first_elements(const Ordered* value, size_t n) {
  Ordered out = Ordered::array();
  if (value == nullptr || !value->is_array()) return out;
  for (size_t i = 0; i < value->size() && i < n; ++i) out.push_back((*value)[i]);
  return out;
}

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

Failure system_failure() { return Failure::from_io(vorn::files::os_error_text(errno)); }

std::string number_text(double value) {
  char buffer[64];
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  if (error != std::errc()) return "0";
  return {buffer, end};
}

}  // namespace

std::string query_datagram(std::string_view nonce) {
  Ordered query = Ordered::object();
  query["vorn"] = "discover";
  query["v"] = 1;
  query["nonce"] = std::string(nonce);
  query["pad"] = "";
  const size_t bare = query.dump().size();
  if (bare < kQuerySize) query["pad"] = std::string(kQuerySize - bare, '0');
  return query.dump();
}

std::optional<std::string> query_nonce(std::string_view datagram) {
  if (datagram.size() < kQuerySize || datagram.size() > kQueryMaxSize) return std::nullopt;
  const auto parsed = parse_untrusted(datagram);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Ordered* vorn = json::member(*parsed, "vorn");
  if (vorn == nullptr || !vorn->is_string() || vorn->get_ref<const std::string&>() != "discover") {
    return std::nullopt;
  }
  if (!is_integer_one(json::member(*parsed, "v"))) return std::nullopt;
  const Ordered* nonce = json::member(*parsed, "nonce");
  if (nonce == nullptr || !nonce->is_string()) return std::nullopt;
  const auto& text = nonce->get_ref<const std::string&>();
  if (text.size() < 16 || text.size() > 64 || !std::all_of(text.begin(), text.end(), nonce_char)) {
    return std::nullopt;
  }
  return text;
}

std::string answer_datagram(const NodeKey& key, Ordered body, std::string_view nonce) {
  body["nonce"] = std::string(nonce);
  body["id"] = own_id(key);
  // The body holds texts of this machine (its system's name, GPU names) that need not be
  // UTF-8; their bad bytes are written as U+FFFD instead of losing the whole answer.
  const std::string body_text = body.dump(-1, ' ', false, Ordered::error_handler_t::replace);
  Ordered answer = Ordered::object();
  answer["vorn"] = "node";
  answer["v"] = 1;
  answer["body"] = body_text;
  answer["key"] = ai::crypto::base64url(public_key(key));
  answer["sig"] = ai::crypto::base64url(sign(key, body_text));
  return answer.dump();
}

bool QueryGate::admit(const net::IpAddress& source, uint64_t second) {
  if (second != second_) {
    second_ = second;
    total_ = 0;
    per_source_.clear();
  }
  if (total_ >= 50) return false;
  auto it = std::find_if(per_source_.begin(), per_source_.end(),
                         [&](const auto& entry) { return entry.first == source; });
  if (it == per_source_.end()) {
    per_source_.emplace_back(source, 0);
    it = per_source_.end() - 1;
  }
  if (it->second >= 5) return false;
  ++it->second;
  ++total_;
  return allow_public_ || net::is_private(source);
}

std::optional<std::string> answer_query(const NodeKey& key, const Ordered& body, std::string_view datagram) {
  const auto nonce = query_nonce(datagram);
  if (!nonce) return std::nullopt;
  return answer_datagram(key, body, *nonce);
}

std::optional<CheckedAnswer> check_answer(std::string_view datagram, std::string_view nonce) {
  const auto parsed = parse_untrusted(datagram);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Ordered* vorn = json::member(*parsed, "vorn");
  if (vorn == nullptr || !vorn->is_string() || vorn->get_ref<const std::string&>() != "node") {
    return std::nullopt;
  }
  if (!is_integer_one(json::member(*parsed, "v"))) return std::nullopt;
  const auto body_text = json::string_member(*parsed, "body");
  if (!body_text) return std::nullopt;
  const auto key_text = json::string_member(*parsed, "key");
  if (!key_text) return std::nullopt;
  const auto key = ai::crypto::from_base64url(*key_text);
  if (!key) return std::nullopt;
  const auto sig_text = json::string_member(*parsed, "sig");
  if (!sig_text) return std::nullopt;
  const auto sig = ai::crypto::from_base64url(*sig_text);
  if (!sig) return std::nullopt;
  if (!ai::crypto::verify_signature(*key, *body_text, *sig)) {
    return std::nullopt;
  }
  auto body = parse_untrusted(*body_text);
  if (!body || !body->is_object()) return std::nullopt;
  const auto body_nonce = json::string_member(*body, "nonce");
  if (!body_nonce || *body_nonce != nonce) return std::nullopt;
  const auto body_id = json::string_member(*body, "id");
  if (!body_id || *body_id != node_id(*key)) return std::nullopt;
  return CheckedAnswer{*key, *key_text, std::move(*body)};
}

void record_answer(std::vector<FoundServer>& found, const CheckedAnswer& answer,
                   const net::IpAddress& source) {
  for (FoundServer& server : found) {
    // The full key decides; ids of 48 bits can be made to collide.
    if (ai::crypto::from_base64url(server.key) != answer.key_bytes) continue;
    if (server.addresses.size() < kMaxServerAddresses &&
        std::find(server.addresses.begin(), server.addresses.end(), source) == server.addresses.end()) {
      server.addresses.push_back(source);
    }
    return;
  }
  if (found.size() >= kMaxServers) return;
  const Ordered& body = answer.body;
  FoundServer server;
  server.id = node_id(answer.key_bytes);
  server.key = answer.key_text;
  server.host = text_field(body, "host", 120);
  server.version = text_field(body, "version", 40);
  server.os = text_field(body, "os", 80);
  server.gpus = gpu_list(body);
  for (auto [key, field] : {std::pair{"model", &server.model}, std::pair{"cluster", &server.cluster},
                            std::pair{"mode", &server.mode}}) {
    if (const Ordered* value = json::member(body, key); value != nullptr && value->is_string()) {
      *field = clean_text(value->get_ref<const std::string&>(), 80);
    }
  }
  if (const Ordered* network = json::member(body, "network")) server.network = capped_network(*network);
  server.addresses.push_back(source);
  found.push_back(std::move(server));
}

Gpu found_gpu(const Ordered& element) {
  Gpu gpu{"GPU", 0};
  if (!element.is_object()) return gpu;
  if (const Ordered* name = json::member(element, "name"); name != nullptr && name->is_string()) {
    gpu.name = clean_text(name->get_ref<const std::string&>(), 80);
  }
  if (const Ordered* memory = json::member(element, "memory");
      memory != nullptr && memory->is_number_integer() &&
      (memory->is_number_unsigned() || memory->get<int64_t>() >= 0)) {
    gpu.memory = memory->get<uint64_t>();
  }
  return gpu;
}

std::vector<Gpu> gpu_list(const Ordered& body) {
  std::vector<Gpu> out;
  const Ordered* gpus = body.is_object() ? json::member(body, "gpus") : nullptr;
  if (gpus == nullptr || !gpus->is_array()) return out;
  for (size_t i = 0; i < gpus->size() && i < kMaxGpus; ++i) out.push_back(found_gpu((*gpus)[i]));
  return out;
}

void sort_found(std::vector<FoundServer>& found) {
  std::sort(found.begin(), found.end(), [](const FoundServer& a, const FoundServer& b) {
    return std::tie(a.host, a.id, a.key) < std::tie(b.host, b.id, b.key);
  });
}

namespace {

// The bidirectional marks, embeddings, overrides and isolates (U+061C, U+200E, U+200F,
// U+202A to U+202E, U+2066 to U+2069): a terminal that honours them reorders the text after
// them, the program's own included.
bool bidi_control(std::string_view c) {
  if (c.size() == 2) return c == "\xd8\x9c";
  if (c.size() != 3 || static_cast<unsigned char>(c[0]) != 0xE2) return false;
  const auto b1 = static_cast<unsigned char>(c[1]);
  const auto b2 = static_cast<unsigned char>(c[2]);
  if (b1 == 0x80) return b2 == 0x8E || b2 == 0x8F || (b2 >= 0xAA && b2 <= 0xAE);
  return b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9;
}

}  // namespace

std::string clean_text(std::string_view text, size_t max_chars) {
  std::string out;
  size_t kept = 0;
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    size_t length = 1;
    if (b >= 0xF0) {
      length = 4;
    } else if (b >= 0xE0) {
      length = 3;
    } else if (b >= 0xC0) {
      length = 2;
    }
    length = std::min(length, text.size() - i);
    const bool c0_or_del = b < 0x20 || b == 0x7F;
    const bool c1 = b == 0xC2 && length == 2 && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    if (!c0_or_del && !c1 && !bidi_control(text.substr(i, length))) {
      if (kept == max_chars) break;
      out.append(text.substr(i, length));
      ++kept;
    }
    i += length;
  }
  return out;
}

std::string clean_lines(std::string_view text, size_t max_chars) {
  std::string out;
  size_t budget = max_chars;
  while (budget > 0 && !text.empty()) {
    const size_t end = text.find('\n');
    const std::string line = clean_text(text.substr(0, end), budget);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty()) continue;
    if (!out.empty()) out += '\n';
    out += line;
    budget -= text::code_points(line);
  }
  return out;
}

std::string text_field(const Ordered& object, std::string_view key, size_t max_chars) {
  if (!object.is_object()) return {};
  const Ordered* value = json::member(object, std::string(key));
  if (value == nullptr || !value->is_string()) return {};
  return clean_text(value->get_ref<const std::string&>(), max_chars);
}

Ordered capped_network(const Ordered& network) {
  if (!network.is_object()) return network.is_null() ? Ordered() : Ordered::object();
  Ordered out = Ordered::object();
  for (const auto& [key, value] : network.items()) {
    if (key == "interfaces") {
      Ordered interfaces = first_elements(&value, kMaxInterfaces);
      for (Ordered& element : interfaces) {
        if (!element.is_object()) continue;
        for (const char* list : {"addresses", "rdma"}) {
          if (const Ordered* inner = json::member(element, list); inner != nullptr && inner->is_array()) {
            element[list] = first_elements(inner, list[0] == 'a' ? kMaxInterfaceAddresses : kMaxRdma);
          }
        }
      }
      out[key] = std::move(interfaces);
    } else if (key == "rdma") {
      out[key] = first_elements(&value, kMaxRdma);
    } else if (key == "gpudirect") {
      out[key] = value;
    }
  }
  return out;
}

std::string gpu_summary(const std::vector<Gpu>& gpus) {
  if (gpus.empty()) return "no GPU";
  std::vector<std::pair<Gpu, size_t>> groups;
  for (const Gpu& gpu : gpus) {
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == gpu; });
    if (it == groups.end()) {
      groups.emplace_back(gpu, 1);
    } else {
      ++it->second;
    }
  }
  std::string out;
  for (const auto& [gpu, count] : groups) {
    if (!out.empty()) out += " + ";
    const std::string name = clean_text(gpu.name, 80);
    if (count == 1) {
      out += name + " " + cli::size_text(gpu.memory);
    } else {
      out += std::to_string(count) + " × " + name + " " + cli::size_text(gpu.memory);
    }
  }
  return out;
}

std::vector<std::string> interface_lines(const FoundServer& server) {
  std::vector<std::string> lines;
  const Ordered network = capped_network(server.network);
  if (!network.is_object()) return lines;
  auto text_or = [](const Ordered& object, const char* key, std::string_view fallback) {
    const Ordered* value = json::member(object, key);
    return value != nullptr && value->is_string() ? clean_text(value->get_ref<const std::string&>(), 120)
                                                  : std::string(fallback);
  };
  if (const Ordered* interfaces = json::member(network, "interfaces"); interfaces != nullptr) {
    for (const Ordered& element : *interfaces) {
      std::vector<std::string> parts;
      parts.push_back(element.is_object() ? text_or(element, "name", "?") : "?");
      parts.push_back(element.is_object() ? text_or(element, "kind", "") : "");
      const Ordered* up = element.is_object() ? json::member(element, "up") : nullptr;
      if (up != nullptr && up->is_boolean() && up->get<bool>()) {
        const Ordered* speed = json::member(element, "speed");
        if (speed != nullptr && speed->is_number_integer() &&
            (speed->is_number_unsigned() || speed->get<int64_t>() >= 0)) {
          parts.push_back(net::speed_text(speed->get<uint64_t>()));
        }
      } else {
        parts.push_back("no link");
      }
      if (element.is_object()) {
        if (const Ordered* list = json::member(element, "addresses"); list != nullptr && list->is_array()) {
          for (const Ordered& a : *list) parts.push_back(a.is_string() ? clean_text(a.get_ref<const std::string&>(), 120) : "");
        }
        if (const Ordered* list = json::member(element, "rdma"); list != nullptr && list->is_array()) {
          for (const Ordered& r : *list) {
            parts.push_back("RDMA " + (r.is_string() ? clean_text(r.get_ref<const std::string&>(), 120) : ""));
          }
        }
      }
      std::string line;
      for (size_t i = 0; i < parts.size(); ++i) line += (i == 0 ? "" : " ") + parts[i];
      lines.push_back(std::move(line));
    }
  }
  if (const Ordered* rdma = json::member(network, "rdma"); rdma != nullptr) {
    for (const Ordered& port : *rdma) {
      if (!port.is_object()) continue;
      const Ordered* state = json::member(port, "state");
      if (state == nullptr || !state->is_string() || state->get_ref<const std::string&>() != "ACTIVE") continue;
      const Ordered* link = json::member(port, "link");
      const bool roce = link != nullptr && link->is_string() && link->get_ref<const std::string&>() == "roce";
      const Ordered* rate = json::member(port, "rate");
      const double value = rate != nullptr && rate->is_number() ? rate->get<double>() : 0.0;
      lines.push_back("RDMA " + text_or(port, "port", "?") + " " + (roce ? "RoCE" : "InfiniBand") + " " +
                      number_text(value) + " Gb/s");
    }
  }
  return lines;
}

std::vector<net::SocketAddress> query_targets(uint16_t port, const std::vector<net::IpAddress>& extra,
                                              const std::vector<net::LocalAddress>& locals) {
  std::vector<net::SocketAddress> out;
  auto add = [&](const net::IpAddress& ip) {
    const net::SocketAddress target{ip, port};
    if (std::find(out.begin(), out.end(), target) == out.end()) out.push_back(target);
  };
  for (const net::LocalAddress& local : locals) {
    if (!local.up || !local.running || local.address.family != AF_INET) continue;
    if (!net::is_private(local.address, false) || local.prefix > 30) continue;
    const uint32_t host_bits = local.prefix == 0 ? 0xFFFFFFFFu : (0xFFFFFFFFu >> local.prefix);
    add(net::IpAddress::v4(local.address.v4_value() | host_bits));
  }
  for (const net::IpAddress& ip : extra) add(ip);
  return out;
}

std::vector<net::SocketAddress> query_targets(uint16_t port, const std::vector<net::IpAddress>& extra) {
  return query_targets(port, extra, net::local_addresses());
}

Result<std::vector<FoundServer>> discover(const std::vector<net::SocketAddress>& targets,
                                          std::chrono::nanoseconds duration, const RandomSource& random) {
  const Socket socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (socket.fd() < 0) return system_failure();
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return system_failure();
  const int yes = 1;
  if (::setsockopt(socket.fd(), SOL_SOCKET, SO_BROADCAST, &yes, sizeof yes) != 0) return system_failure();
  timeval wait{0, static_cast<suseconds_t>(std::chrono::microseconds(kReceiveWait).count())};
  if (::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0) return system_failure();

  // No fallback when the random source fails: nothing is sent.
  std::array<uint8_t, kNonceBytes> nonce_bytes{};
  const int error = random ? random(nonce_bytes) : vc::random_fill(nonce_bytes);
  if (error != 0) {
    return Failure::from_io("the system's random source: " + vorn::files::os_error_text(error));
  }
  const std::string nonce = ai::crypto::base64url(
      std::string_view(reinterpret_cast<const char*>(nonce_bytes.data()), nonce_bytes.size()));
  const std::string query = query_datagram(nonce);

  std::vector<FoundServer> found;
  std::string buffer(kReceiveBuffer, '\0');
  const auto start = std::chrono::steady_clock::now();
  size_t bursts_sent = 0;
  for (;;) {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (elapsed >= duration) break;
    if (bursts_sent < std::size(kBursts) && elapsed >= kBursts[bursts_sent]) {
      for (const net::SocketAddress& target : targets) {
        socklen_t length = 0;
        const sockaddr_storage to = target.to_sockaddr(length);
        // A target out of reach does not stop the others.
        (void)::sendto(socket.fd(), query.data(), query.size(), 0, reinterpret_cast<const sockaddr*>(&to), length);
      }
      ++bursts_sent;
    }
    sockaddr_storage from{};
    socklen_t from_length = sizeof from;
    const ssize_t n = ::recvfrom(socket.fd(), buffer.data(), buffer.size(), 0,
                                 reinterpret_cast<sockaddr*>(&from), &from_length);
    if (n < 0) continue;
    const auto answer = check_answer(std::string_view(buffer.data(), static_cast<size_t>(n)), nonce);
    if (!answer) continue;
    const auto source = net::IpAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&from));
    if (!source) continue;
    record_answer(found, *answer, *source);
  }
  sort_found(found);
  return found;
}

}  // namespace vorn::ai::node
