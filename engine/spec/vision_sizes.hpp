#pragma once

#include <string>

#include "engine/spec/config_reader.hpp"
#include "engine/spec/model_spec.hpp"

namespace vorn::spec::config {

// Refuses a vision tower whose derived widths a backend could not hold: the flattened
// patch (3 colours × temporal × patch²) and the merged patch group (hidden × merge²).
inline void check_vision_sizes(const Vision& vision) {
  checked_size("patch_size", "3 × temporal_patch_size × patch_size²",
               {3, vision.temporal_patch_size, vision.patch_size, vision.patch_size});
  checked_size("spatial_merge_size", "hidden_size × spatial_merge_size²",
               {vision.hidden_size, vision.spatial_merge_size, vision.spatial_merge_size});
  checked_size("intermediate_size", "intermediate_size × hidden_size",
               {vision.intermediate_size, vision.hidden_size}, kMaxTable);
}

}  // namespace vorn::spec::config
