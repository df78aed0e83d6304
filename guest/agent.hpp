#pragma once
// The agent's start-up and read loop: the command line, the identity commands and files
// take, the port, and the loop that hands every request line to `dispatch`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "guest/state.hpp"

namespace vorn::guest {

inline constexpr std::string_view kUsage =
    "Usage: vorn-guest [--port DEVICE | --stdio] [--root DIR] [--user NAME] [--max-procs N] "
    "[--version]\n";
inline constexpr std::size_t kLineCap = 67108864;  // 64 MiB

struct Options {
  std::optional<std::string> port;
  bool stdio = false;
  std::optional<std::string> root;
  std::string user = "agent";
  std::uint64_t max_procs = 1024;
};

// What the command line asks for: run, print a text and exit 0, or refuse (exit 2).
struct ParsedOptions {
  enum class Action { Run, Print, Refuse } action = Action::Run;
  Options options;
  std::string text;  // the text to print, or the refusal message
};
ParsedOptions parse_options(const std::vector<std::string>& args);

// The account commands and files run as, from the passwd text (effective uid given).
Identity lookup_user(std::uint32_t euid, const std::string& user,
                     const std::string& passwd_path = "/etc/passwd");
std::string identity_text(const Identity& identity);

// The first regular file of /bin/bash, /usr/bin/bash, /bin/sh (under `root`), else /bin/sh.
std::string choose_shell(const std::string& root = "");

// Candidate paths of the console port: the given one, or the well-known name and every
// virtio port whose name file says vorn.agent (under `root`, for tests).
std::vector<std::string> port_candidates(const std::optional<std::string>& port,
                                         const std::string& root = "");

// The whole program; returns the exit status.
int run_agent(const std::vector<std::string>& args);

}  // namespace vorn::guest
