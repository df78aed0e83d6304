#pragma once
// The command line of vorn-transcriber:
//   vorn-transcriber --model DIR [--engine vorn|pelko] [--threads N] [--check FILE]
//   vorn-transcriber --version
// Failures are Error values with the texts the "fatal" line shows.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vorn::transcriber::cli {

inline constexpr const char* kVersion = "0.1.0";
inline constexpr const char* kUsage =
    "Usage: vorn-transcriber --model DIR [--engine vorn|pelko] [--threads N] [--check FILE]";
// More recogniser threads than this is a mistake, not a wish.
inline constexpr std::uint64_t kMaxThreads = 256;

struct Options {
  bool version = false;  // print the version and stop; nothing else is set
  std::string model;
  std::optional<std::string> engine;
  std::uint64_t threads = 0;
  std::optional<std::string> check;
};

Options parse(const std::vector<std::string>& args);

}  // namespace vorn::transcriber::cli
