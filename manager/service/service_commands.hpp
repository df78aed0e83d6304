#pragma once
// The commands of the serving service: serve, start, stop, status, remove and uninstall,
// and the choice of the installed model and format a command means.

#include "manager/cli.hpp"
#include "manager/failure.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace vorn::ai::commands {

// The installed model and format a command means: a model named by its exact id first, else
// by one display name ignoring ASCII case (several such names are refused); the format by
// its exact name.
Result<std::pair<std::string, std::string>> pick_model_format(
    const std::filesystem::path& home, const std::optional<std::string>& model,
    const std::optional<std::string>& format);

Result<int> serve_command(const cli::CommandOptions& options);
Result<int> status_command();
Result<int> stop_command();
Result<int> start_command(const cli::CommandOptions& options);
Result<int> remove_command(const cli::CommandOptions& options);
Result<int> uninstall_command(const cli::CommandOptions& options);

}  // namespace vorn::ai::commands
