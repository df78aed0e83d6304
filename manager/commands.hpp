#pragma once
// The command executor: runs the one Command of a vorn-ai process on the main thread and
// gives its exit code or its Failure (cli::run prints the Failure).

#include "manager/cli.hpp"
#include "manager/failure.hpp"
#include "manager/hardware.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace vorn::ai::commands {

Result<int> execute(const cli::Command& command);

// The last `count` lines of a file, read from at most its last 64 KiB; empty when the file
// cannot be read or is not a regular file.
std::vector<std::string> tail_lines(const std::filesystem::path& path, uint64_t count);

// The machine summary block: "This machine", the description, the disk where models go.
void print_machine(const hardware::Machine& machine, const std::filesystem::path& models_dir);
// The larger of the folder's free space and the roomiest candidate place's.
uint64_t largest_free_space(const std::filesystem::path& folder);

// `vorn-ai ecc` with its mode and --yes.
Result<int> ecc_command(cli::EccMode mode, bool yes);

}  // namespace vorn::ai::commands
