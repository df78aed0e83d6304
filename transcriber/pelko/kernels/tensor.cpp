#include "transcriber/pelko/kernels/tensor.hpp"

#include <cstring>

namespace vorn::kernels::tensor {

const char* dtype_name(Dtype d) {
  switch (d) {
    case Dtype::F32:
      return "F32";
    case Dtype::Q7b32:
      return "Q7b32";
    case Dtype::Q4b32:
      return "Q4b32";
    case Dtype::T2b128:
      return "T2b128";
  }
  return "?";
}

std::uint64_t group_of(Dtype d) {
  switch (d) {
    case Dtype::F32:
      return 1;
    case Dtype::Q7b32:
    case Dtype::Q4b32:
      return 32;
    case Dtype::T2b128:
      return 128;
  }
  return 1;
}

std::string shape_text(std::span<const std::uint64_t> shape) {
  std::string s = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(shape[i]);
  }
  return s + "]";
}

std::variant<Table, std::string> Table::make(Tensor tensor) {
  if (tensor.dtype == Dtype::F32) {
    if (tensor.shape.size() != 2)
      return "a tensor of shape " + shape_text(tensor.shape) + ": a matrix expected";
    return Table(std::move(tensor));
  }
  const std::uint64_t group = group_of(tensor.dtype);
  if (tensor.shape.size() != 2 || tensor.shape[1] % group != 0) {
    return std::string("a ") + dtype_name(tensor.dtype) + " tensor of shape " +
           shape_text(tensor.shape) + ": a matrix of whole groups of " + std::to_string(group) +
           " expected";
  }
  return Table(std::move(tensor));
}

Matrix Table::matrix() const {
  const std::uint64_t rows = tensor_.shape[0];
  const std::uint64_t cols = tensor_.shape[1];
  const std::uint64_t n = rows * cols;
  std::uint64_t code_bytes = 4 * n;
  switch (tensor_.dtype) {
    case Dtype::F32:
      code_bytes = 4 * n;
      break;
    case Dtype::Q7b32:
      code_bytes = n;
      break;
    case Dtype::Q4b32:
      code_bytes = n / 2;
      break;
    case Dtype::T2b128:
      code_bytes = n / 4;
      break;
  }
  const auto all = tensor_.byte_view();
  return Matrix{rows, cols, all.first(code_bytes), all.subspan(code_bytes)};
}

}  // namespace vorn::kernels::tensor
