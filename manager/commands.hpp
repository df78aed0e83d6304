#pragma once
// The command executor: runs the one Command of a vorn-ai process on the main thread and
// gives its exit code or its Failure (cli::run prints the Failure).

#include "manager/cli.hpp"
#include "manager/failure.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace vorn::ai::commands {

Result<int> execute(const cli::Command& command);

// The last `count` lines of a file, read from at most its last 64 KiB; empty when the file
// cannot be read or is not a regular file.
std::vector<std::string> tail_lines(const std::filesystem::path& path, uint64_t count);

}  // namespace vorn::ai::commands
