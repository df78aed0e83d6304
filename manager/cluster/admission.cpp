#include "manager/cluster/admission.hpp"

#include "manager/cluster/file.hpp"
#include "manager/cluster/lock.hpp"
#include "manager/cluster/window.hpp"
#include "manager/crypto.hpp"
#include "manager/hardware.hpp"
#include "manager/node/agent_run.hpp"
#include "manager/text.hpp"

#include <unistd.h>

namespace vorn::ai::cluster {
namespace {

namespace fs = std::filesystem;
using json::Ordered;

std::optional<channel::CodeKey> from_hex(const std::string& text) {
  if (text.size() != 64) return std::nullopt;
  channel::CodeKey key{};
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < 32; ++i) {
    const int high = digit(text[2 * i]);
    const int low = digit(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    key[i] = static_cast<uint8_t>(high * 16 + low);
  }
  return key;
}

Admission refused(std::string reason) { return Admission{std::move(reason), std::nullopt}; }

Status answer_with(channel::Channel& channel, const Ordered& answer, const channel::Deadline& deadline) {
  return channel::send(channel, answer, deadline);
}

Ordered failed_answer(const std::string& error) {
  Ordered answer = Ordered::object();
  answer["ok"] = false;
  answer["error"] = error;
  return answer;
}

uint16_t request_port(const Ordered& request) {
  const Ordered* port = json::member(request, "port");
  if (port == nullptr || !port->is_number_integer()) return channel::kDefaultPort;
  const bool fits = port->is_number_unsigned() ? port->get<uint64_t>() >= 1 && port->get<uint64_t>() <= 65535
                                               : port->get<int64_t>() >= 1 && port->get<int64_t>() <= 65535;
  return fits ? static_cast<uint16_t>(port->get<int64_t>()) : channel::kDefaultPort;
}

}  // namespace

bool private_peer(const net::IpAddress& peer) { return net::is_private(peer, true); }

Admission admit(const fs::path& home, const node::NodeKey& key, channel::Purpose purpose,
                const std::string& peer_key, const net::IpAddress& peer) {
  const std::string host = hardware::host_name();
  const auto lock = cluster_lock(home);
  if (!lock) return refused(host + " cannot write its files");
  const ClusterFile file = load(home);
  if (purpose == channel::Purpose::Control) {
    bool known = false;
    if (file.main) {
      known = file.main->key_bytes() == peer_key;
    } else {
      for (const Member& node : file.nodes) known = known || node.key_bytes() == peer_key;
    }
    if (known) return {};
    return refused(host + " does not know this server's key: they are not in one cluster (any more). Join it "
                          "again: `vorn-ai cluster join ADDRESS CODE`");
  }
  if (peer_key == node::public_key(key)) {
    return refused("that is this server's own address: run `vorn-ai cluster join` on the server to add");
  }
  if (file.main) {
    return refused(host + " is a node of " + file.main->name + " (" + display_address(file.main->address) +
                   "), not a main server: type the main server's address");
  }
  auto window = load_open(home);
  if (!window) {
    return refused("joining is closed on " + host +
                   ": there, open Servers together → Let a server join (or run `vorn-ai cluster open`) for a code");
  }
  if (const auto problem = open_problem(*window)) {
    return refused("the code is " + *problem + ": make a new one on " + host +
                   " ([n] on its Let a server join screen, or `vorn-ai cluster open`)");
  }
  if (!window->is_public && !private_peer(peer)) {
    return refused(host + " lets servers join from private addresses only, and this one comes from " + peer.text() +
                   ". If the two servers share no private network, open joining there with `vorn-ai cluster open "
                   "--public` (the engines' data then crosses the internet unencrypted)");
  }
  const auto code = from_hex(window->hash);
  if (!code) return refused("joining is broken on " + host + ": make a new code there");
  window->tries = window->tries == UINT32_MAX ? window->tries : window->tries + 1;
  if (!save_open(home, *window)) return refused(host + " cannot write its files");
  return Admission{std::nullopt, code};
}

Status record_join(const fs::path& home, const node::NodeKey& key, channel::Channel& channel, const Ordered& request,
                   const net::IpAddress& peer, const channel::CodeKey& admitted,
                   const channel::Deadline& deadline) {
  const Ordered* op = json::member(request, "op");
  if (op == nullptr || !op->is_string() || op->get_ref<const std::string&>() != "join") {
    return answer_with(channel, failed_answer("a join connection asks to join"), deadline);
  }
  Member member;
  member.id = node::node_id(channel.peer_key);
  const Ordered* name = json::member(request, "name");
  member.name = name != nullptr ? clean_text(*name, kMemberNameChars) : "";
  if (text::trim(member.name).empty()) member.name = peer.text();
  member.key = crypto::base64url(channel.peer_key);
  member.address = channel::address_text(net::SocketAddress{peer, request_port(request)});
  member.joined = unix_now();
  std::string mode;
  {
    auto lock = cluster_lock(home);
    if (!lock) return lock.failure();
    ClusterFile file = load(home);
    auto window = load_open(home);
    if (!window || window->used) {
      return answer_with(channel, failed_answer("another server joined with this code just now: make a new one"),
                         deadline);
    }
    if (from_hex(window->hash) != admitted) {
      return answer_with(channel,
                         failed_answer("the code was replaced by a new one on " + hardware::host_name() +
                                       " meanwhile: type the new one"),
                         deadline);
    }
    if (file.main) return answer_with(channel, failed_answer("this server joined another cluster meanwhile"), deadline);
    std::erase_if(file.nodes, [&](const Member& m) { return m.key == member.key; });
    file.nodes.push_back(member);
    if (auto saved = save(home, file); !saved) return saved.failure();
    window->used = true;
    if (auto saved = save_open(home, *window); !saved) return saved.failure();
    mode = file.mode;
  }
  node::log_line(STDOUT_FILENO, member.name + " (" + member.address + ") joined: node " + member.id);
  Ordered answer = Ordered::object();
  answer["ok"] = true;
  answer["name"] = hardware::host_name();
  answer["id"] = node::own_id(key);
  answer["mode"] = mode;
  return answer_with(channel, answer, deadline);
}

}  // namespace vorn::ai::cluster
