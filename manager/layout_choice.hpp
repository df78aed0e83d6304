#pragma once
// The GPU layout an install settles for the chosen format: --parallel, else the layout kept
// for the model, else one worked out from the GPUs this process may use. Only one model on
// the CUDA engines with the chat worker takes a layout; it is told when it uses two GPUs.

#include "manager/catalog.hpp"
#include "manager/failure.hpp"
#include "manager/hardware.hpp"
#include "manager/home.hpp"

#include <optional>
#include <string>

namespace vorn::ai::commands {

inline constexpr const char* kDefaultWorker = "vorn_llm.chat_worker";

// The worker module of a format: its own, else its engine's, else the chat worker.
std::string worker_module(const catalog::Format& format, const catalog::Engine& engine);

// The layout name, nothing when the format takes none, or the Failure. `visible` is
// CUDA_VISIBLE_DEVICES (set and valid UTF-8), read from the environment when not given.
Result<std::optional<std::string>> choose_layout(
    const hardware::Machine& machine, const home::HomeState& state,
    const catalog::RatedFormat& chosen, const catalog::EngineEntry& engine,
    const std::optional<std::string>& parallel);
Result<std::optional<std::string>> choose_layout(
    const hardware::Machine& machine, const home::HomeState& state,
    const catalog::RatedFormat& chosen, const catalog::EngineEntry& engine,
    const std::optional<std::string>& parallel, const std::optional<std::string>& visible);

}  // namespace vorn::ai::commands
