#pragma once
// The work of the menu's cluster threads: each runs to its end on the thread that calls it and
// reports exactly once through the sending function it is given (the menu's channel). The menu
// starts them detached with start_detached.

#include "manager/cluster/file.hpp"
#include "manager/node/discovery.hpp"

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vorn::ai::cluster {

// The end of a join: the lines to show, or the first failure's message.
struct Joined {
  bool ok = false;
  std::vector<std::string> lines;
  std::string error;
};
// The end of a remove: one text either way.
struct ClusterDone {
  std::string text;
};
// The answers of a search and the addresses the queries went to.
struct Found {
  std::vector<node::FoundServer> servers;
  std::vector<std::string> asked;
};
// One (member id, status line) pair per member, in the members' order.
struct Scanned {
  std::vector<std::pair<std::string, std::string>> lines;
};
// A background job's process ended with this status.
struct JobExited {
  int status = 0;
};
using ClusterMessage = std::variant<Joined, ClusterDone, Found, Scanned, JobExited>;
using SendMessage = std::function<void(ClusterMessage)>;

void join_thread(const std::filesystem::path& home, const std::string& address, const std::string& code,
                 const SendMessage& send);
void remove_thread(const std::filesystem::path& home, const std::string& node, const SendMessage& send);
void find_servers_thread(const std::vector<net::IpAddress>& extra, const SendMessage& send);
void scan_thread(const std::filesystem::path& home, const std::vector<Member>& members, const SendMessage& send);

// A background job the menu started: its process and the descriptors the menu still holds for
// it (-1 for none). Standard input is closed first; the others after the report.
struct JobHandles {
  pid_t pid = -1;
  int input = -1;
  int output = -1;
  int error = -1;
};
void job_wait_thread(JobHandles job, const SendMessage& send);

// Runs `work` on a thread of its own that nobody joins; false when no thread could be started.
bool start_detached(std::function<void()> work);

}  // namespace vorn::ai::cluster
