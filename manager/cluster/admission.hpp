#pragma once
// Who the node agent serves: a control connection only from a server cluster.json knows, a
// join only while a join window is open and usable (each join connection that reaches the
// code check uses one of its five tries). After the handshake, a joining server is recorded
// as a node; of two that proved one code at once, only the first is.

#include "manager/cluster/channel.hpp"
#include "manager/net/addresses.hpp"
#include "manager/node/identity.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace vorn::ai::cluster {

struct Admission {
  std::optional<std::string> refusal;      // why not, when refused
  std::optional<channel::CodeKey> code;    // the window's code key, for an admitted join
};

Admission admit(const std::filesystem::path& home, const node::NodeKey& key, channel::Purpose purpose,
                const std::string& peer_key, const net::IpAddress& peer);

// The private and local peer addresses a window that is not public takes.
bool private_peer(const net::IpAddress& peer);

// Records the server behind a join connection and answers it; a failure ends the connection
// unanswered (the caller logs it). `admitted` is the code key the connection proved: a window
// opened again since then holds another code, and the old one no longer joins.
Status record_join(const std::filesystem::path& home, const node::NodeKey& key, channel::Channel& channel,
                   const json::Ordered& request, const net::IpAddress& peer, const channel::CodeKey& admitted,
                   const channel::Deadline& deadline);

}  // namespace vorn::ai::cluster
