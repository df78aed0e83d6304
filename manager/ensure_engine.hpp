#pragma once
// Making sure the engine a model runs on is on this machine before the model starts: a
// missing or incomplete engine folder is installed afresh from the site and checked.

#include "manager/failure.hpp"

#include <cstdint>
#include <filesystem>
#include <string>

namespace vorn::ai::commands {

// The engine recorded for the installed model `model`, installed from the site when its
// executable is not found here (nothing to do for a model without a record). `connections`:
// the download connections of the engine bundle.
Status ensure_engine(const std::filesystem::path& home, const std::string& model,
                     uint64_t connections = 8);

}  // namespace vorn::ai::commands
