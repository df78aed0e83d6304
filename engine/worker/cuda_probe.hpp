// The cuda-probe command: does the CUDA driver library load, and what does it say.
#pragma once

#include "engine/json/json.hpp"

namespace vorn::engine::startup {

// Loads "libcuda.so.1" by name. On success {"rc": cuInit(0), "version": driver version,
// "library": path of the loaded file}; otherwise {"error": "libcuda: ..."}. Never throws for a
// missing or broken library.
Json cuda_probe();

}  // namespace vorn::engine::startup
