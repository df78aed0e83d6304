#pragma once
// The tables of kernel emulations each kernel source file contributes.

#include <map>
#include <string>

#include "engine/backends/metal/platform/device.hpp"

namespace vorn::metal::emulation {

// Kernels of executor.metal.
void add_executor(std::map<std::string, platform::Emulation>& table);
void add_executor_footprints(std::map<std::string, platform::Footprint>& table);
void add_executor_read_footprints(std::map<std::string, platform::Footprint>& table);
// Kernels of matvec.metal.
void add_matvec(std::map<std::string, platform::Emulation>& table);
void add_matvec_footprints(std::map<std::string, platform::Footprint>& table);

}  // namespace vorn::metal::emulation
