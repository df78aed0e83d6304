#pragma once
// The node agent's side of cluster connections: one thread per accepted connection runs the
// answering handshake, the admission, one request and its answer, and a line in the log.

#include "common/files/fd.hpp"
#include "manager/cluster/channel.hpp"
#include "manager/failure.hpp"
#include "manager/node/identity.hpp"
#include "manager/node/status_body.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace vorn::ai::cluster {

// Loads the node key and starts the listener thread on the bound, listening socket; returns at
// once. The socket is closed when the key cannot be loaded.
Status spawn_connection(const std::filesystem::path& home, vorn::files::Fd listener,
                        std::shared_ptr<node::SharedStatus> status);

// Serves one accepted connection to its end; failures go to the log on standard output.
void serve_connection(const std::filesystem::path& home, const node::NodeKey& key, vorn::files::Fd socket,
                      const net::IpAddress& peer, const node::SharedStatus& status);

json::Ordered ok_answer();

}  // namespace vorn::ai::cluster
