#pragma once
// The `vorn-ai cluster` commands: show, open, close, join, remove, leave, mode and scan.

#include "manager/cli.hpp"
#include "manager/failure.hpp"

namespace vorn::ai::commands {

Result<int> cluster_command(const cli::Command& c);

}  // namespace vorn::ai::commands
