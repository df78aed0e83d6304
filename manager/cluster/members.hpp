#pragma once
// Asking the servers of this server's cluster: one control connection to a recorded Member,
// which must answer with the key recorded for it, one request and one answer; several Members
// asked for their status at once; and each status answer as one line.
//
// Each exchange is bounded as a whole: the handshake by its deadline, then the request and
// the answer together by the caller's time-out, so a member that dribbles bytes costs at most
// those two.

#include "manager/cluster/channel.hpp"
#include "manager/cluster/file.hpp"
#include "manager/failure.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace vorn::ai::cluster {

inline constexpr int kStatusSeconds = 5;

Result<channel::Channel> connect_member(const std::filesystem::path& home, const Member& member);
// The answer when its "ok" is true; else the failure text.
Result<json::Ordered> ask_member(const std::filesystem::path& home, const Member& member,
                                 const json::Ordered& request, int seconds);
Result<json::Ordered> status_request(const std::filesystem::path& home, const Member& member);
// One result per Member, in order; the Members are asked at once.
std::vector<Result<json::Ordered>> ask_members(const std::filesystem::path& home, const std::vector<Member>& members);
std::string member_status_line(const Result<json::Ordered>& result);

// A failure to reach the other side with the hint to check address, agent and firewall.
Failure connect_hint(const Failure& failure, const std::string& other_side, const net::SocketAddress& tried);

// An IP socket address as the cluster files write it, or nothing.
std::optional<net::SocketAddress> parse_socket_address(std::string_view text);

}  // namespace vorn::ai::cluster
