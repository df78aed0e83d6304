#pragma once
// The systemd unit vorn-ai.service that starts the served model at boot: its text, where it
// lives, the quoting of its values, and the systemctl and loginctl calls around it.
//
// The unit runs as root (scope "system", /etc/systemd/system) for the superuser and as the
// user's own unit (scope "user", ~/.config/systemd/user) for anyone else. Its text is built
// from a model id, a format and a home folder that may come from anywhere, so every value
// is quoted for systemd and a value holding a control character is refused before anything
// is written: a line feed in a model id must never add a directive to a unit that root runs.

#include "manager/failure.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vorn::ai::boot {

inline constexpr const char* kUnitName = "vorn-ai.service";

// "system" for the superuser, else "user".
std::string current_scope();
std::filesystem::path unit_path(const std::string& scope, const std::string& unit_name);
// A word quoted for a unit value; `exec` for ExecStart= (where "$" is doubled as well).
std::string unit_quote(const std::string& word, bool exec);

// What the unit says.
struct UnitSpec {
  std::string scope;
  std::string executable;  // canonical path of this program
  std::string model;
  std::string format;
  uint16_t port = 8000;
  bool is_public = false;
  std::optional<std::string> parallel;
  std::string home;  // absolute
  std::optional<std::string> visible_devices;
};
// The unit's text, or "cannot start at boot: {} holds a control character" (the value
// quoted) when a value holds U+0000 to U+001F or U+007F.
Result<std::string> unit_text(const UnitSpec& spec);

struct CommandRun {
  int status = 0;  // wait status
  std::string out;
  std::string err;
  bool success() const;
};
// systemctl (with --user for the user scope) and the words; nothing when it cannot run.
std::optional<CommandRun> systemctl(const std::string& scope, const std::vector<std::string>& words);
// Standard error when not empty, else standard output; lossy UTF-8, trimmed.
std::string output_text(const std::optional<CommandRun>& run);
// The current scope when its unit file exists.
std::optional<std::string> installed_scope();
// `systemctl is-active vorn-ai.service` of the current scope when its unit file exists, else "".
std::string unit_state();

}  // namespace vorn::ai::boot
