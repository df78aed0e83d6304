#pragma once

#include <cstdint>

namespace vorn::spec {

// Gate activation of a dense MLP: out = act(gate) × up.
// NOLINTBEGIN(readability-identifier-naming): the documented names of the model description
enum class Activation : std::int32_t {
  silu = 0,       // g / (1 + e^-g)
  gelu_tanh = 1,  // 0.5·g·(1 + tanh(0.7978846·(g + 0.044715·g³)))
};
// NOLINTEND(readability-identifier-naming)

}  // namespace vorn::spec
