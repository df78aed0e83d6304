#pragma once
// The `run` command's options: one left-to-right pass, the last occurrence of an option
// wins. A parse failure is an OptionsError whose text is the message of the error event
// (exit status 2); ranges that depend on the host are checked later, at start-up.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vorn::vm {

struct RunOptions {
  std::string disk;
  std::optional<std::string> seed;
  std::string efiVars;
  bool createEfiVars = false;
  std::int64_t cpus = 2;
  std::uint64_t memoryMB = 2048;
  std::string console;
  std::string agentSocket;
  std::optional<std::string> network;
  std::optional<std::string> pidfile;
  bool stopWithParent = false;
};

class OptionsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses the arguments after "run".
RunOptions parseRunOptions(const std::vector<std::string>& args);

// The five usage lines, each ending in "\n".
extern const char* const kUsageText;

}  // namespace vorn::vm
