#pragma once
// NVIDIA driver plans: whether a driver is needed, the package-manager commands that
// install one for this distribution, and showing and running such command lists (the ECC
// changes use the same record and runner). Plans never hold "sudo": it is added when a plan
// is shown or run by a user who is not root. Commands are argument words, never shell text.

#include "manager/hardware.hpp"

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vorn::ai::driver {

// Hosts of the outside sites the plans name; the paths below them are fixed.
inline constexpr const char* kCudaReposBase = "https://developer.download.nvidia.com/compute/cuda/repos";
inline constexpr const char* kEpelBase = "https://dl.fedoraproject.org";
inline constexpr const char* kDriverGuide =
    "https://docs.nvidia.com/datacenter/tesla/driver-installation-guide/";
// Where the Debian keyring package is fetched to: a root-owned folder (mode 0700), so no
// other user can put a package of their own in its place before dpkg installs it.
inline constexpr const char* kKeyringFolder = "/var/cache/vorn-ai";

struct Current {};
struct Missing {};
struct Outdated {
  std::string driver;
};
using DriverStatus = std::variant<Current, Missing, Outdated>;

struct CommandPlan {
  std::vector<std::vector<std::string>> commands;
  std::string title;
  std::string note;

  bool operator==(const CommandPlan&) const = default;
};

struct NothingToDo {};
struct TryCompat {};
struct HostOnly {
  std::string text;
};
struct Ask {
  CommandPlan plan;
};
struct Run {
  CommandPlan plan;
};
struct Blocked {
  CommandPlan plan;
  std::string reason;
};
using DriverPlan = std::variant<NothingToDo, TryCompat, HostOnly, Ask, Run, Blocked>;

enum class SudoAccess { Root, Available, Unavailable };
enum class Consent { Given, Withheld, AskFirst };
enum class CompatChance { NotOffered, Untried, Other };

// Root when the effective user is 0, Available when "sudo" is on the PATH, else Unavailable.
SudoAccess sudo_access();

DriverStatus outdated_version(const hardware::Machine& machine, const std::string& required);
// The first number of the required version (580 when none), at least 580.
uint64_t driver_branch(const std::string& required);
DriverPlan install_plan(const DriverStatus& status, const hardware::Machine& machine,
                        const std::string& required, CompatChance compat, SudoAccess sudo,
                        Consent consent);

std::vector<std::string> with_sudo(const std::vector<std::string>& words, SudoAccess sudo,
                                   bool interactive);
// One display line: plain words as they are, others in single quotes.
std::string shell_line(const std::vector<std::string>& words);
// "    $ {line}" per command, sudo added as for an interactive run.
void print_commands(const std::vector<std::vector<std::string>>& commands, SudoAccess sudo);
// Runs the commands in order with the terminal ("$ {line}" before each); stops at the first
// that fails. Nothing on success, else the message. `path` is the PATH the programs are
// found on (this process's when absent).
std::optional<std::string> run_commands(const std::vector<std::vector<std::string>>& commands,
                                        SudoAccess sudo, bool interactive,
                                        const std::optional<std::string>& path = std::nullopt);

}  // namespace vorn::ai::driver
