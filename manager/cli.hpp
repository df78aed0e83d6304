#pragma once
// The command line of vorn-ai: a fixed, hand-written grammar (command words, one option
// table per word, value forms, positionals and sub-commands), the help text, and the
// program entry that hands one Command to the executor and turns its result into an exit.

#include "manager/failure.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vorn::ai::cli {

enum class Public { Absent, Yes, No };

struct CommandOptions {
  std::optional<uint64_t> workers;  // 1 to 64
  std::optional<uint64_t> lines;
  std::optional<uint64_t> seconds;  // 1 to 60
  std::vector<std::pair<std::string, std::string>> set;
  std::optional<std::string> model;
  std::optional<std::string> format;
  std::optional<std::string> models_dir;
  std::optional<std::string> parallel;  // "single", "tp2" or "dp2"
  std::optional<uint16_t> port;
  bool yes = false;
  bool boot = false;
  bool install_driver = false;
  bool check = false;
  bool follow = false;
  bool log = false;
  bool prepared = false;
  bool node = false;
  bool json = false;
  Public public_access = Public::Absent;

  bool operator==(const CommandOptions&) const = default;
};

enum class Kind {
  Cluster,
  Install,
  Start,
  Stop,
  Status,
  Logs,
  Models,
  Check,
  Update,
  Uninstall,
  Serve,
  Remove,
  Driver,
  Ecc,
  Login,
  Logout,
  Node,
  ClusterScan,
  None,
  Tui,
  Help,
  Version,
};

enum class EccMode { Show, Off, On };
enum class NodeAction { Enable, Disable, Status, Run };
enum class ClusterAction { Show, Open, Close, Join, Remove, Leave, Mode };

struct Command {
  Kind kind = Kind::None;
  CommandOptions options;
  EccMode ecc = EccMode::Show;
  NodeAction node = NodeAction::Status;
  ClusterAction cluster = ClusterAction::Show;
  std::string address;                 // cluster join: as typed
  std::string code;                    // cluster join: normalised 12 characters
  std::string node_name;               // cluster remove: as typed
  std::string mode;                    // cluster mode
  std::vector<std::string> addresses;  // cluster scan
};

// Parses the arguments after the program name. Every refusal is a usage Failure (code 2).
Result<Command> parse(const std::vector<std::string>& args);

// The usage Failure of a malformed --set value.
Failure set_error(const std::string& value);

// The whole help text, or the short one without the cluster commands; no final newline.
std::string help_text(bool full);

// Prints a Failure as the program does ("✗ " and the message, then the help hint for a
// usage failure that does not mention --help) and gives its exit code.
int report(const Failure& failure);

// The program entry: never returns.
[[noreturn]] void run(int argc, char** argv);

}  // namespace vorn::ai::cli
