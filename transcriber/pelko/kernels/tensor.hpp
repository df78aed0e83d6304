#pragma once
// Weight tensors of the pelko recogniser as the bundle store hands them over: the bytes of
// one tensor in 8-byte words, and the matrix and vector views its layers are built from.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "transcriber/pelko/kernels/quant.hpp"

namespace vorn::kernels::tensor {

enum class Dtype : std::uint32_t { F32, Q7b32, Q4b32, T2b128 };

// "F32", "Q7b32", ... as the loaders' messages write them.
const char* dtype_name(Dtype d);
std::ostream& operator<<(std::ostream& os, Dtype d);
// The element group that shares one scale: 1 for F32.
std::uint64_t group_of(Dtype d);
// The quantized format of a dtype other than F32.
quant::QuantFormat quant_format_of(Dtype d);

// "[640, 80]"
std::string shape_text(std::span<const std::uint64_t> shape);

struct Tensor {
  std::vector<std::uint64_t> shape;
  // Zero-filled words, ceil(bytes / 8) of them, so the tensor starts 8-byte aligned.
  std::vector<std::uint64_t> data;
  std::uint64_t bytes = 0;
  Dtype dtype = Dtype::F32;

  std::span<const std::uint8_t> byte_view() const {
    return {reinterpret_cast<const std::uint8_t*>(data.data()), static_cast<std::size_t>(bytes)};
  }
};

// A read-only view of a table, valid while the table lives. Row r holds the weights of
// output r; a quantized row starts at code byte r * (cols / 32) * group bytes and at scale
// r * cols / block.
struct Matrix {
  bool quantized = false;
  quant::QuantFormat format = quant::QuantFormat::Q7b32;  // quantized only
  std::span<const float> values;                          // F32 only
  std::span<const std::uint8_t> codes;                    // quantized only
  std::span<const float> scales;                          // quantized only
  std::uint64_t rows = 0;
  std::uint64_t cols = 0;

  // Decodes row `row` into out (cols values for an F32 row; for a quantized view, as many
  // whole groups of 32 as out holds and the codes still have from the row's first group).
  void dequantize_row(std::uint64_t row, std::span<float> out) const;
};

// A two-dimensional weight table; the constructor function refuses other shapes.
class Table {
 public:
  // The table, or the refusal text.
  static std::variant<Table, std::string> make(Tensor tensor);

  // No copy, no allocation.
  Matrix matrix() const;
  Dtype dtype() const { return tensor_.dtype; }
  // rows x cols values, decoded row after row.
  std::vector<float> dequantize() const;

 private:
  explicit Table(Tensor t) : tensor_(std::move(t)) {}
  Tensor tensor_;
};

// An f32 vector built from a one-dimensional F32 tensor.
struct Vector {
  std::vector<float> values;
};

}  // namespace vorn::kernels::tensor
