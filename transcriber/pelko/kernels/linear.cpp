#include "transcriber/pelko/kernels/linear.hpp"

namespace vorn::kernels::linear {

std::variant<Linear, std::string> Linear::make(tensor::Table weight,
                                               std::optional<tensor::Vector> bias) {
  const std::uint64_t rows = weight.matrix().rows;
  if (bias && bias->values.size() != rows) {
    return "bias of " + std::to_string(bias->values.size()) + " for " + std::to_string(rows) +
           " outputs";
  }
  return Linear(std::move(weight), std::move(bias));
}

}  // namespace vorn::kernels::linear
