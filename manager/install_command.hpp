#pragma once
// `install`: from nothing to a served model in one run. The machine is checked against the
// site's catalog, the driver, optional system tools and ECC are offered, the model and format
// are chosen, the serving questions asked, the engine installed and checked, the model files
// fetched and recorded, and the model started. The serving questions live here too.

#include "manager/catalog.hpp"
#include "manager/cli.hpp"
#include "manager/console.hpp"
#include "manager/failure.hpp"
#include "manager/hardware.hpp"
#include "manager/home.hpp"
#include "manager/install_engine.hpp"
#include "manager/settings.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace vorn::ai::commands {

// The engine release keys this program trusts (none: releases are not checked).
const install::EngineKeys& engine_keys();
void use_engine_keys(install::EngineKeys keys);

// Bytes still to fetch for a format whose model files go under `models_folder`.
uint64_t format_bytes_to_download(const std::filesystem::path& home, const home::HomeState& state,
                                  const catalog::RatedFormat& chosen,
                                  const std::filesystem::path& models_folder);

Result<json::Ordered> ask_settings(const std::vector<hardware::Gpu>& gpus,
                                   const home::HomeState& state,
                                   const catalog::RatedFormat& chosen, const settings::Pairs& set,
                                   bool interactive, const cli::Console& io = {});
Result<uint16_t> ask_port(const home::HomeState& state, const std::optional<json::Ordered>& running,
                          std::optional<uint16_t> option, bool interactive,
                          const cli::Console& io = {});
bool ask_public(const home::HomeState& state, cli::Public option, bool interactive,
                const cli::Console& io = {});
Result<std::filesystem::path> ask_models_dir(const std::filesystem::path& home,
                                             const home::HomeState& state,
                                             const catalog::RatedFormat& chosen,
                                             const std::optional<std::string>& option,
                                             const std::filesystem::path& proposed,
                                             bool interactive, const cli::Console& io = {});
Result<bool> check_boot(const cli::CommandOptions& options);

// The installed engine of a bundle file runs here: its executable's self-check.
Status check_engine(const std::filesystem::path& home, const std::string& engine_file);

// Stops the running model when it runs on the engine `bundle` (it is about to be replaced).
void stop_model_on_engine(const std::filesystem::path& home, const std::string& bundle);

Result<int> install_command(const cli::CommandOptions& options);

}  // namespace vorn::ai::commands
