#include "transcriber/pelko/kernels/tensor.hpp"

#include <algorithm>
#include <cstring>
#include <ostream>

#include "transcriber/pelko/kernels/fatal.hpp"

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

std::ostream& operator<<(std::ostream& os, Dtype d) {
  return os << dtype_name(d);
}

quant::QuantFormat quant_format_of(Dtype d) {
  switch (d) {
    case Dtype::Q4b32:
      return quant::QuantFormat::Q4b32;
    case Dtype::T2b128:
      return quant::QuantFormat::T2b128;
    case Dtype::F32:
    case Dtype::Q7b32:
      break;
  }
  return quant::QuantFormat::Q7b32;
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
  if (tensor_.shape.size() < 2) index_error("a table's shape", 1, tensor_.shape.size());
  Matrix m;
  m.rows = tensor_.shape[0];
  m.cols = tensor_.shape[1];
  const std::uint64_t n = m.rows * m.cols;
  const auto all = tensor_.byte_view();
  if (tensor_.dtype == Dtype::F32) {
    m.values = {reinterpret_cast<const float*>(all.data()), all.size() / 4};
    return m;
  }
  m.quantized = true;
  m.format = quant_format_of(tensor_.dtype);
  const std::uint64_t code_bytes = n / 32 * quant::group_bytes_of(m.format);
  if (code_bytes > all.size()) index_error("the codes of a table", code_bytes, all.size());
  if (code_bytes % 4 != 0) fatal("f32 views start on a 4-byte boundary");
  m.codes = all.first(code_bytes);
  m.scales = {reinterpret_cast<const float*>(all.data() + code_bytes),
              (all.size() - code_bytes) / 4};
  return m;
}

void Matrix::dequantize_row(std::uint64_t row, std::span<float> out) const {
  if (!quantized) {
    if (out.size() != cols) index_error("a row of f32 weights", out.size(), cols);
    const std::uint64_t begin = row * cols;
    if (begin + cols > values.size()) index_error("f32 weights", begin + cols, values.size());
    std::memcpy(out.data(), values.data() + begin, cols * sizeof(float));
    return;
  }
  const std::uint64_t group_bytes = quant::group_bytes_of(format);
  const std::uint64_t first_group = row * cols / 32;
  const std::uint64_t groups_left =
      codes.size() / group_bytes > first_group ? codes.size() / group_bytes - first_group : 0;
  const std::uint64_t groups = std::min<std::uint64_t>(out.size() / 32, groups_left);
  const std::int32_t offset = quant::offset_of(format);
  const std::uint64_t per_scale = quant::block_of(format) / 32;
  std::uint8_t unpacked[32];
  for (std::uint64_t i = 0; i < groups; ++i) {
    const std::uint64_t g = first_group + i;
    const std::uint64_t scale_index = g / per_scale;
    if (scale_index >= scales.size()) index_error("the scales", scale_index, scales.size());
    const float scale = scales[scale_index];
    quant::unpack_group(format, codes.data() + g * group_bytes, unpacked);
    for (int j = 0; j < 32; ++j) {
      out[32 * i + j] = static_cast<float>(static_cast<std::int32_t>(unpacked[j]) - offset) * scale;
    }
  }
}

std::vector<float> Table::dequantize() const {
  const Matrix m = matrix();
  if (m.cols == 0) fatal("attempt to divide by zero: a table of no columns");
  std::vector<float> out(m.rows * m.cols, 0.0f);
  for (std::uint64_t r = 0; r < m.rows; ++r) {
    m.dequantize_row(r, std::span<float>(out).subspan(r * m.cols, m.cols));
  }
  return out;
}

}  // namespace vorn::kernels::tensor
