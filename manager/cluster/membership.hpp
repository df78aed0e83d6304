#pragma once
// Joining a main server, taking a node out, leaving, and the cluster mode. Each keeps
// cluster.json right on this server first, then tells the other server; one that cannot be
// reached does not stop the local change.

#include "manager/cluster/file.hpp"
#include "manager/failure.hpp"
#include "manager/net/addresses.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vorn::ai::cluster {

// This server's part of a main server's model: stopping it (true when one was running) and
// the text that describes it (none when there is no part).
bool stop_part(const std::filesystem::path& home);
std::optional<std::string> part_text(const std::filesystem::path& home);

// The main server's Member once this server joined it.
Result<Member> join(const std::filesystem::path& home, std::string_view address, std::string_view code);
// The socket address a typed main server address stands for: "1.2.3.4:5", "[fd00::1]:5", a
// bare IP with the cluster port, or a host name resolved by the system.
Result<net::SocketAddress> join_target(std::string_view typed);

struct Removed {
  Member member;
  std::optional<std::string> not_told;  // why the node did not hear it
};
Result<Removed> remove_node(const std::filesystem::path& home, std::string_view text);

struct Left {
  Member main;
  std::vector<std::string> notes;
};
Result<Left> leave(const std::filesystem::path& home);
// Ends this server's part and its membership (the main server's "remove", and leave).
void leave_here(const std::filesystem::path& home);

// Before this server's cluster files go away: its part ends, its main server hears that it
// leaves and its nodes that they are removed, each asked once for at most 3 s, one after the
// other. Nothing here fails; the files are left to the caller.
void tell_cluster_goodbye(const std::filesystem::path& home);

Status set_mode(const std::filesystem::path& home, std::string_view mode);
std::vector<const Member*> match_member(const std::vector<Member>& nodes, std::string_view text);

// The five lines shown after this server joined a main server.
std::vector<std::string> joined_lines(const std::filesystem::path& home, const Member& main);

}  // namespace vorn::ai::cluster
