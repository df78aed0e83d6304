#pragma once
// What tests and benchmarks may see and steer of a Metal backend beyond the backend interface:
// the emulated device it runs on, its encoding counters, a matrix's GPU layout and kernel
// variants, and a forced variant. Not for the engine itself. Matrix handles that the backend
// did not make throw std::out_of_range; use_variant throws std::invalid_argument
// "metal: no GPU layout" or "metal: no variant NAME".

#include <cstdint>
#include <string>
#include <vector>

#include "engine/backends/metal/metal_backend.hpp"

namespace vorn::metal::platform {
class DeviceObject;
}

namespace vorn::backends::metal {

class MetalTestAccess {
 public:
  explicit MetalTestAccess(MetalBackend& backend) : backend_(backend) {}

  vorn::metal::platform::DeviceObject& gpu();
  // Dispatches encoded, command buffers committed, barriers encoded, waits.
  struct Counters {
    std::int64_t dispatches = 0;
    std::int64_t commits = 0;
    std::int64_t barriers = 0;
    std::int64_t waits = 0;
  };
  Counters counters() const;
  // Whether a prepared matrix has a GPU layout, and the names of its kernel variants per slot.
  bool has_layout(runtime::Matrix w) const;
  std::vector<std::string> variants(runtime::Matrix w) const;
  // Products with this matrix use the named kernel variant (any candidate the tuner could
  // choose); slots it cannot serve keep their defaults.
  void use_variant(runtime::Matrix w, const std::string& name);

 private:
  MetalBackend& backend_;
};

}  // namespace vorn::backends::metal
