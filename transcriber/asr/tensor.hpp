#pragma once
// The native recogniser's view of bundle tensors: element formats, their byte layouts and
// the named-tensor table over part memory that the caller owns.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::asr {

enum class Dtype : std::uint32_t { F32 = 0, Q7b32 = 1, T2b128 = 2 };

// "f32" -> F32, "q7b32" -> Q7b32, "t2b128" -> T2b128; any other word throws
// std::runtime_error "asr: the unknown tensor format WORD".
Dtype dtype_of(std::string_view word);

// Values per scale: 32 for q7b32, 128 for t2b128.
std::int64_t group_length(Dtype d);
// The code that stands for zero: 64 for q7b32, 1 for t2b128.
int zero_code(Dtype d);
// Bytes of codes per 32-value block: 32 for q7b32, 8 for t2b128.
std::int64_t block_bytes(Dtype d);

// Writes the 32 unsigned codes of one 32-value block (the zero code not subtracted).
void unpack_block(Dtype d, const std::uint8_t* src, std::uint8_t* dst);

struct Tensor {
  std::string name;
  Dtype dtype = Dtype::F32;
  std::vector<std::int64_t> shape;
  const std::uint8_t* data = nullptr;  // inside a caller's part; not owned

  std::int64_t count() const;  // product of the shape, 1 for no dimensions
  std::int64_t rows() const;   // shape[0] for a matrix, else 1
  std::int64_t cols() const;   // last dimension, 0 without dimensions

  std::vector<float> scales() const;  // throws std::logic_error for f32
  void dequantize_row(std::int64_t row, float* out) const;
  std::vector<float> values() const;
};

// Byte size of a tensor; throws std::runtime_error "asr: NAME has a bad shape" when a
// dimension is negative or the size does not fit in 64 bits.
std::uint64_t byte_size(const std::string& name, Dtype d, const std::vector<std::int64_t>& shape);

class Bundle {
 public:
  void add(std::string name, Dtype dtype, std::vector<std::int64_t> shape, const std::uint8_t* part,
           std::uint64_t part_length, std::uint64_t offset);
  const Tensor& at(const std::string& name) const;
  bool contains(const std::string& name) const { return tensors_.count(name) != 0; }

 private:
  std::map<std::string, Tensor> tensors_;
};

}  // namespace vorn::asr
