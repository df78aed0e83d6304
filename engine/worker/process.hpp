// What the engine's entry needs to know about its own process: where the executable lies
// and which environment variables belong to the engine.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "engine/worker/executable.hpp"

namespace vorn::engine {

// Called first by main. The worker's parent watch is installed by the worker itself; there
// is nothing to do before the command is known.
void worker_parent();

// The process environment variables that concern the engine: names beginning "INFERENCE_",
// "VORN_" or "RO41_", and CUDA_VISIBLE_DEVICES. Entries without "=" are skipped; a later
// entry of the same name wins.
std::map<std::string, std::string> worker_environment();

}  // namespace vorn::engine
