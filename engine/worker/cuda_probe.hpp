// The cuda-probe command: does the CUDA driver library load, and what does it say.
#pragma once

#include <string>

#include "engine/json/json.hpp"

namespace vorn::engine::startup {

// Loads "libcuda.so.1" by name. On success {"rc": cuInit(0), "version": driver version,
// "library": path of the loaded file}; otherwise {"error": "libcuda: ..."}. Never throws for a
// missing or broken library.
Json cuda_probe();

// The same over a named library and maps file (tests point them at fakes). `library` is
// passed to dlopen as it is; the reported path is the mapped file's, read from `maps`.
Json cuda_probe(const std::string& library, const std::string& maps);

}  // namespace vorn::engine::startup
