// The host document: what the machine the engine runs on is, for the compatibility check and
// the model admission.
#pragma once

#include <filesystem>
#include <string>

#include "engine/json/json.hpp"

namespace vorn::engine::release {

// Where the probe reads the machine from; tests point it at fixtures.
struct HostSources {
  std::filesystem::path cpuinfo = "/proc/cpuinfo";
  std::string nvml = "libnvidia-ml.so.1";  // a file name (searched) or a path
};

// Members in order: os, arch, cpu_features, gpu, then glibc (Linux) or macos (macOS).
// `gpus` runs the NVIDIA probe. Throws std::runtime_error "cannot observe host architecture"
// only when uname fails.
Json host(bool gpus);
Json host(bool gpus, const HostSources& sources);

}  // namespace vorn::engine::release
