#pragma once
// What start-up decides once and every request then reads: whose identity commands and
// file operations take, the folders, the shell, the command cgroups.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "guest/cgroup.hpp"
#include "guest/files.hpp"

namespace vorn::guest {

inline constexpr std::string_view kVersion = "0.8.0";

// The agent does not run as root: commands and files run as its own user.
struct IdentityUnchanged {};
// Commands and files are refused with this text.
struct IdentityRefused {
  std::string text;
};
// The unprivileged account commands and files run as.
struct IdentityUser {
  std::string name;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
};
using Identity = std::variant<IdentityUnchanged, IdentityRefused, IdentityUser>;

struct AgentState {
  FileArea area;
  std::string shell;
  Identity identity;
  std::shared_ptr<CommandCgroups> cgroups;  // null: commands run without a group of their own
  std::uint64_t max_procs = 1024;
  bool restricted = false;  // --stdio or --root: no power-off
};

}  // namespace vorn::guest
