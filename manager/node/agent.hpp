#pragma once
// Finding, stopping and describing the node agent: `vorn-ai node run` in the background,
// found through HOME/node.pid and its command-line words.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vorn::ai::node {

struct AgentPid {
  bool running = false;
  pid_t pid = 0;
};

// The command-line words of a process, or nothing when it is gone or unreadable.
std::optional<std::vector<std::string>> process_words(pid_t pid);
// The pid of node.pid when that process runs with the words "node" "run" in a row.
AgentPid agent_pid(const std::filesystem::path& home);

// Whether systemctl says the agent's unit of the scope ("system" or "user") is active.
bool unit_active(const std::string& scope);

// Stops a running agent (and removes its systemd unit when one is installed): SIGTERM, then
// SIGKILL when it still runs after about 3 s. Signals go
// through a pidfd opened on the process whose words were checked, so a pid reused by another
// program in between is never signalled. node.pid is removed. True when an agent ran.
bool stop_agent(const std::filesystem::path& home,
                std::chrono::milliseconds grace = std::chrono::milliseconds(3000));

struct AgentState {
  std::optional<std::string> id;
  std::optional<std::string> how;
  uint16_t port = 47390;
  bool enabled = false;
  bool is_public = false;
};
AgentState agent_state(const std::filesystem::path& home);
std::string status_line(const AgentState& state);

}  // namespace vorn::ai::node
