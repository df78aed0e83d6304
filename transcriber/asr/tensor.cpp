#include "transcriber/asr/tensor.hpp"

#include <cstring>
#include <stdexcept>

namespace vorn::asr {

Dtype dtype_of(std::string_view word) {
  if (word == "f32") return Dtype::F32;
  if (word == "q7b32") return Dtype::Q7b32;
  if (word == "t2b128") return Dtype::T2b128;
  throw std::runtime_error("asr: the unknown tensor format " + std::string(word));
}

std::int64_t group_length(Dtype d) {
  return d == Dtype::T2b128 ? 128 : 32;
}
int zero_code(Dtype d) {
  return d == Dtype::T2b128 ? 1 : 64;
}
std::int64_t block_bytes(Dtype d) {
  return d == Dtype::T2b128 ? 8 : 32;
}

void unpack_block(Dtype d, const std::uint8_t* src, std::uint8_t* dst) {
  if (d == Dtype::Q7b32) {
    std::memcpy(dst, src, 32);
    return;
  }
  for (int k = 0; k < 32; ++k) dst[k] = (src[k % 8] >> (2 * (k / 8))) & 3;
}

std::int64_t Tensor::count() const {
  std::int64_t n = 1;
  for (auto d : shape) n *= d;
  return n;
}

std::int64_t Tensor::rows() const {
  return shape.size() == 2 ? shape[0] : 1;
}
std::int64_t Tensor::cols() const {
  return shape.empty() ? 0 : shape.back();
}

std::vector<float> Tensor::scales() const {
  if (dtype == Dtype::F32) throw std::logic_error(name + ": f32 has no scales");
  const std::int64_t n = count();
  const std::int64_t code_bytes = dtype == Dtype::Q7b32 ? n : n / 4;
  std::vector<float> s(static_cast<std::size_t>(n / group_length(dtype)));
  std::memcpy(s.data(), data + code_bytes, s.size() * sizeof(float));
  return s;
}

void Tensor::dequantize_row(std::int64_t row, float* out) const {
  const std::int64_t c = cols();
  if (dtype == Dtype::F32) {
    std::memcpy(out, data + 4 * row * c, static_cast<std::size_t>(c) * sizeof(float));
    return;
  }
  const std::int64_t n = count();
  const std::int64_t code_bytes = dtype == Dtype::Q7b32 ? n : n / 4;
  const int zero = zero_code(dtype);
  const std::int64_t per_scale = dtype == Dtype::T2b128 ? 4 : 1;
  std::uint8_t codes[32];
  for (std::int64_t j = 0; j < c / 32; ++j) {
    const std::int64_t g = row * (c / 32) + j;
    unpack_block(dtype, data + g * block_bytes(dtype), codes);
    float scale;
    std::memcpy(&scale, data + code_bytes + 4 * (g / per_scale), sizeof scale);
    for (int k = 0; k < 32; ++k) out[32 * j + k] = static_cast<float>(codes[k] - zero) * scale;
  }
}

std::vector<float> Tensor::values() const {
  std::vector<float> v(static_cast<std::size_t>(count()), 0.0f);
  const std::int64_t r = rows();
  const std::int64_t c = cols();
  for (std::int64_t i = 0; i < r && c > 0; ++i) dequantize_row(i, v.data() + i * c);
  if (shape.empty() && dtype == Dtype::F32) std::memcpy(v.data(), data, sizeof(float));
  return v;
}

std::uint64_t byte_size(const std::string& name, Dtype d, const std::vector<std::int64_t>& shape) {
  std::uint64_t n = 1;
  for (auto dim : shape) {
    if (dim < 0 || __builtin_mul_overflow(n, static_cast<std::uint64_t>(dim), &n)) {
      throw std::runtime_error("asr: " + name + " has a bad shape");
    }
  }
  // Counts are kept as signed 64-bit numbers everywhere after this.
  if (n > (std::uint64_t{1} << 60)) throw std::runtime_error("asr: " + name + " has a bad shape");
  switch (d) {
    case Dtype::F32:
      return 4 * n;
    case Dtype::Q7b32:
      return n + 4 * (n / 32);
    case Dtype::T2b128:
      return n / 4 + 4 * (n / 128);
  }
  return 0;
}

void Bundle::add(std::string name, Dtype dtype, std::vector<std::int64_t> shape,
                 const std::uint8_t* part, std::uint64_t part_length, std::uint64_t offset) {
  if (dtype != Dtype::F32 &&
      (shape.size() != 2 || shape[1] < 0 || shape[1] % group_length(dtype) != 0)) {
    throw std::runtime_error("asr: " + name + " is not whole groups of rows");
  }
  const std::uint64_t size = byte_size(name, dtype, shape);
  if (offset > part_length || part_length - offset < size) {
    throw std::runtime_error("asr: " + name + " runs past its part");
  }
  if (tensors_.count(name)) throw std::runtime_error("asr: " + name + " twice in the bundle");
  const std::uint8_t* data = part + offset;
  // The NEON kernels take q7b32 codes as signed bytes once the zero code is subtracted;
  // a code above 127 would give a different value there than in the portable kernels.
  if (dtype == Dtype::Q7b32) {
    const std::uint64_t n = size / 9 * 8;  // size = n + n / 8
    for (std::uint64_t i = 0; i < n; ++i) {
      if (data[i] > 127) throw std::runtime_error("asr: " + name + " has a code above 127");
    }
  }
  Tensor t{name, dtype, std::move(shape), data};
  tensors_.emplace(std::move(name), std::move(t));
}

const Tensor& Bundle::at(const std::string& name) const {
  auto it = tensors_.find(name);
  if (it == tensors_.end()) throw std::runtime_error("asr: the bundle has no tensor " + name);
  return it->second;
}

}  // namespace vorn::asr
