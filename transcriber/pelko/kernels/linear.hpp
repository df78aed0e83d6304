#pragma once
// A linear layer of the pelko recogniser: a weight table and an optional bias.

#include <optional>
#include <string>
#include <variant>

#include "transcriber/pelko/kernels/tensor.hpp"

namespace vorn::kernels::linear {

class Linear {
 public:
  // The layer, or the refusal text when the bias length differs from the rows.
  static std::variant<Linear, std::string> make(tensor::Table weight,
                                                std::optional<tensor::Vector> bias);

  const tensor::Table& weight() const { return weight_; }
  const std::optional<tensor::Vector>& bias() const { return bias_; }

 private:
  Linear(tensor::Table w, std::optional<tensor::Vector> b)
      : weight_(std::move(w)), bias_(std::move(b)) {}
  tensor::Table weight_;
  std::optional<tensor::Vector> bias_;
};

}  // namespace vorn::kernels::linear
