#pragma once
// GPU layouts of a format: "single" (one GPU), "tp2" (the model split across two) and "dp2"
// (a copy on each of two). Checks a layout asked for, picks the GPUs for one (as the text the
// engine gets in CUDA_VISIBLE_DEVICES) and chooses the layout nobody asked for.

#include "manager/failure.hpp"
#include "manager/hardware.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vorn::ai::layout {

Status check(const std::string& model_id, const std::string& backend, const std::string& worker,
             const std::string& layout);

// The chosen GPUs, each its uuid (its index when the uuid is empty), joined with ",".
// `ccs` empty stands for 90 and 120; `visible` is CUDA_VISIBLE_DEVICES when set.
Result<std::string> pick_gpus(const hardware::Machine& machine, const std::string& layout,
                              const std::vector<uint32_t>& ccs,
                              const std::optional<std::string>& visible, double min_gb);

// "tp2" when two or more usable GPUs make a tp2 pick, else "single".
std::string default_layout(const hardware::Machine& machine, const std::vector<uint32_t>& ccs,
                           const std::optional<std::string>& visible, double min_gb);

}  // namespace vorn::ai::layout
