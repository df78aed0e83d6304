#pragma once
// `vorn-ai models` (also `list`): the site's catalog as it applies to this machine, each model
// with its mark and reason, each format with size, description, state and settings.

#include "manager/catalog.hpp"
#include "manager/failure.hpp"
#include "manager/hardware.hpp"

#include <optional>
#include <string>
#include <vector>

namespace vorn::ai::commands {

// The listing of rated models; `gpus` are the machine's, `visible` CUDA_VISIBLE_DEVICES when
// set. Every text that came from the site passes text::printable.
std::string models_text(const std::vector<catalog::ModelRating>& rated,
                        const std::vector<hardware::Gpu>& gpus,
                        const std::optional<std::string>& visible);

Result<int> models_command();

}  // namespace vorn::ai::commands
