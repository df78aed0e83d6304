#pragma once
// Command cgroups: every command and everything it starts lives in a cgroup v2 group of
// its own below one shared `commands` group that carries the limits of all commands
// together. The agent uses only a group that the service manager delegated to it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "guest/fd.hpp"

namespace vorn::guest {

// Where the system's files are; tests point these into a namespace of their own.
struct CgroupSystem {
  std::string cgroup_root = "/sys/fs/cgroup";
  std::string self_cgroup = "/proc/self/cgroup";
  std::string meminfo = "/proc/meminfo";
};

struct CommandCgroups {
  std::string commands_folder;
  std::atomic<std::uint64_t> next{1};
  std::int32_t agent_pid = 0;
};

struct CommandGroup {
  std::string path;
  Fd procs;  // the group's cgroup.procs, write-only, close-on-exec
};

struct CgroupSetup {
  std::shared_ptr<CommandCgroups> cgroups;  // null on failure
  std::string reason;
};

// Runs once at start-up; prints its non-fatal complaints on standard error.
CgroupSetup setup_command_cgroups(const CgroupSystem& sys = {});

// A new group cmd-{pid}-{n} (mode 0755) with its cgroup.procs open; or the errno.
std::variant<CommandGroup, int> make_command_group(CommandCgroups& cgroups);

void kill_group(const std::string& group);
std::vector<std::int32_t> group_pids(const std::string& group);
bool group_is_empty(const std::string& group);
// Removes the folder, killing and retrying for up to 2 s.
void remove_group(const std::string& group);
bool is_delegated(const std::string& folder);
// 0 on success (an existing folder counts), else the errno.
int make_folder(const std::string& folder);

}  // namespace vorn::guest
