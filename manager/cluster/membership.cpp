#include "manager/cluster/membership.hpp"

#include "manager/cluster.hpp"
#include "manager/cluster/channel.hpp"
#include "manager/cluster/lock.hpp"
#include "manager/cluster/members.hpp"
#include "manager/cluster/window.hpp"
#include "manager/crypto.hpp"
#include "manager/hardware.hpp"
#include "manager/node/follower.hpp"
#include "manager/node/identity.hpp"
#include "manager/text.hpp"
#include "manager/update.hpp"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vorn::ai::cluster {
namespace {

namespace fs = std::filesystem;
using json::Ordered;

constexpr int kTellSeconds = 10;
// A node answers a remove once its part has ended, which takes up to the part's whole stop
// when the part ignores SIGTERM.
constexpr int kRemoveSeconds =
    kTellSeconds + static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(kFollowerEndBound).count());

std::string names_of(const std::vector<Member>& nodes) {
  std::string out;
  for (const Member& m : nodes) out += (out.empty() ? "" : ", ") + m.name;
  return out;
}

bool ascii_equal_fold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

Failure bad_address(std::string_view trimmed) {
  return Failure::usage(text::quoted(trimmed) +
                        ": the main server's address, as 10.0.0.11 or 10.0.0.11:47391 (its Let a server join screen "
                        "shows it)");
}

constexpr int kGoodbyeSeconds = 3;

Ordered op_request(const char* op) {
  Ordered request = Ordered::object();
  request["op"] = op;
  return request;
}

}  // namespace

bool stop_part(const fs::path& home) {
  return stop_follower(home);
}

std::optional<std::string> part_text(const fs::path& home) {
  const auto follower = load_follower(home);
  if (!follower) return std::nullopt;
  return follower_text(*follower);
}

// Port 0 names no listener: a main server is never there, so the text is no address to join.
Result<net::SocketAddress> join_target(std::string_view typed) {
  const std::string trimmed = text::trim(typed);
  if (trimmed.empty() || text::has_white_space(trimmed)) return bad_address(trimmed);
  if (auto address = parse_socket_address(trimmed)) {
    if (address->port == 0) return bad_address(trimmed);
    return *address;
  }
  if (auto ip = net::IpAddress::parse(trimmed)) return net::SocketAddress{*ip, channel::cluster_port()};
  std::string host = trimmed;
  std::string port = std::to_string(channel::cluster_port());
  if (const auto colon = trimmed.rfind(':'); colon != std::string::npos) {
    host = trimmed.substr(0, colon);
    port = trimmed.substr(colon + 1);
    if (text::parse_unsigned(port, 65535).value_or(0) == 0 || host.empty()) return bad_address(trimmed);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) return bad_address(trimmed);
  std::optional<net::SocketAddress> first;
  std::optional<net::SocketAddress> first_v4;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    const auto ip = net::IpAddress::from_sockaddr(a->ai_addr);
    if (!ip) continue;
    const net::SocketAddress address{*ip, static_cast<uint16_t>(*text::parse_unsigned(port, 65535))};
    if (!first) first = address;
    if (!first_v4 && ip->family == AF_INET) first_v4 = address;
  }
  ::freeaddrinfo(found);
  if (first_v4) return *first_v4;
  if (first) return *first;
  return bad_address(trimmed);
}

Result<Member> join(const fs::path& home, std::string_view address_typed, std::string_view code_typed) {
  const auto code = parse_join_code(code_typed);
  if (!code) {
    return Failure::usage(
        "the code is 12 letters and digits, as the main server shows it (W3RB-6JNT-Q8KF; dashes and case do not "
        "matter)");
  }
  auto target = join_target(address_typed);
  if (!target) return target.failure();
  const ClusterFile file = load(home);
  if (!file.main && !file.nodes.empty()) {
    return Failure::from_io("this server is the main server of " + names_of(file.nodes) +
                            ": it cannot join another. Remove its nodes first (`vorn-ai cluster remove NODE`)");
  }
  if (file.main) {
    const auto recorded = parse_socket_address(file.main->address);
    if (!recorded || !(*recorded == *target)) {
      return Failure::from_io("this server is a node of " + file.main->name + " (" +
                              display_address(file.main->address) +
                              ") already: `vorn-ai cluster leave` first, then join the other");
    }
  }
  auto key = node::load_or_make_key(home);
  if (!key) return key.failure();
  channel::ConnectOptions options;
  options.control = false;
  options.code_key = channel::code_key(*code);
  auto connected = channel::connect(*target, *key, options);
  if (!connected) return connect_hint(connected.failure(), "the main server", *target);
  Ordered request = Ordered::object();
  request["op"] = "join";
  request["name"] = hardware::host_name();
  request["port"] = channel::cluster_port();
  request["version"] = update::kVersion;
  const channel::Deadline deadline(channel::kRequestTime);
  if (auto sent = channel::send(*connected, request, deadline); !sent) return sent.failure();
  auto answer = channel::receive(*connected, deadline);
  if (!answer) return answer.failure();
  const Ordered* ok = json::member(*answer, "ok");
  if (ok == nullptr || !ok->is_boolean() || !ok->get<bool>()) {
    const Ordered* error = json::member(*answer, "error");
    return Failure::from_io(error != nullptr && error->is_string() ? clean_text(*error, channel::kMaxRefusal)
                                                                   : std::string("the main server refused"));
  }
  Member main;
  main.id = node::node_id(connected->peer_key);
  const Ordered* name = json::member(*answer, "name");
  main.name = name != nullptr ? clean_text(*name, kMemberNameChars) : "";
  main.key = crypto::base64url(connected->peer_key);
  main.address = channel::address_text(*target);
  main.joined = unix_now();
  ClusterFile joined;
  joined.main = main;
  if (auto saved = save(home, joined); !saved) return saved.failure();
  (void)close(home);
  return main;
}

std::vector<const Member*> match_member(const std::vector<Member>& nodes, std::string_view text) {
  std::vector<const Member*> out;
  for (const Member& m : nodes) {
    if (text == m.id || ascii_equal_fold(text, m.name) || text == address_ip(m.address) || text == m.address) {
      out.push_back(&m);
    }
  }
  return out;
}

Result<Removed> remove_node(const fs::path& home, std::string_view typed) {
  Member chosen;
  {
    auto lock = cluster_lock(home);
    if (!lock) return lock.failure();
    ClusterFile file = load(home);
    if (file.main) {
      return Failure::from_io("this server is a node of " + file.main->name +
                              ": `vorn-ai cluster leave` takes it out");
    }
    if (file.nodes.empty()) return Failure::from_io("no node has joined this server");
    const std::string trimmed = text::trim(typed);
    const auto matches = match_member(file.nodes, trimmed);
    if (matches.size() > 1) return Failure::from_io("several nodes are " + text::quoted(trimmed) + ": name one by its id");
    if (matches.empty()) {
      std::string listed;
      for (const Member& m : file.nodes) {
        listed += (listed.empty() ? "" : "; ") + m.name + " " + m.id + " " + address_ip(m.address);
      }
      return Failure::from_io("no node " + text::quoted(trimmed) + " here (the nodes: " + listed +
                              "): name one by its name, id or address");
    }
    chosen = *matches.front();
    std::erase_if(file.nodes, [&](const Member& m) { return m.key_bytes() == chosen.key_bytes(); });
    if (auto saved = save(home, file); !saved) return saved.failure();
  }
  Removed removed{chosen, std::nullopt};
  if (auto told = ask_member(home, chosen, op_request("remove"), kRemoveSeconds); !told) {
    removed.not_told = told.failure().message;
  }
  return removed;
}

void tell_cluster_goodbye(const fs::path& home) {
  const ClusterFile file = load(home);
  (void)stop_part(home);
  if (file.main) (void)ask_member(home, *file.main, op_request("leave"), kGoodbyeSeconds);
  for (const Member& node : file.nodes) (void)ask_member(home, node, op_request("remove"), kGoodbyeSeconds);
}

void leave_here(const fs::path& home) {
  (void)stop_part(home);
  auto lock = cluster_lock(home);
  std::error_code ignored;
  fs::remove(home / "cluster.json", ignored);
  fs::remove(home / "cluster-follow.key", ignored);
}

Result<Left> leave(const fs::path& home) {
  const ClusterFile file = load(home);
  if (!file.main) {
    if (!file.nodes.empty()) {
      return Failure::from_io("this is the main server of " + names_of(file.nodes) +
                              ": `vorn-ai cluster remove NODE` takes a node out");
    }
    return Failure::from_io("this server is in no cluster");
  }
  Left left{*file.main, {}};
  if (stop_part(home)) left.notes.emplace_back("its part of the main server's model stopped");
  if (auto told = ask_member(home, *file.main, op_request("leave"), kTellSeconds); !told) {
    const auto key = node::read_key(home);
    const std::string me = key ? node::own_id(*key) : hardware::host_name();
    left.notes.push_back(file.main->name + " did not hear it (" + told.failure().message + "): there, `vorn-ai cluster remove " +
                         me + "` takes this server off its list");
  }
  leave_here(home);
  return left;
}

Status set_mode(const fs::path& home, std::string_view mode) {
  if (mode != "auto" && mode != "pipeline" && mode != "tp" && mode != "dp") {
    return Failure::usage(text::quoted(mode) + ": auto, pipeline, tp or dp");
  }
  auto lock = cluster_lock(home);
  if (!lock) return lock.failure();
  ClusterFile file = load(home);
  if (file.main) {
    return Failure::from_io("the mode is the main server's: set it on " + file.main->name + " (" +
                            display_address(file.main->address) + ")");
  }
  file.mode = std::string(mode);
  return save(home, file);
}

std::vector<std::string> joined_lines(const fs::path& home, const Member& main) {
  const auto key = node::read_key(home);
  const std::string own = key ? node::own_id(*key) : "";
  return {
      "Joined " + main.name + " (" + display_address(main.address) + ", node " + main.id + ").",
      main.name + " lists this server as node " + own +
          " (`vorn-ai cluster` there): the same id on both means the right two servers.",
      "When the main server starts its model in a cluster mode, this server runs part of it: its own model stops "
      "then.",
      "On " + main.name + ": start the model again (`vorn-ai start`) to use this server; `vorn-ai cluster mode` "
                          "there says how.",
      "Leave: `vorn-ai cluster leave` (or Servers together → Leave the cluster).",
  };
}

}  // namespace vorn::ai::cluster
