#pragma once
// manifest.json of a speech bundle: the part files with their sizes and BLAKE3 digests, and
// every tensor with its element format, shape, part and offset.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transcriber/pelko/bundle/error.hpp"
#include "transcriber/pelko/kernels/tensor.hpp"

namespace vorn::bundle::manifest {

using kernels::tensor::Dtype;

struct Source {
  std::string repo;
  std::string revision;
  std::string profile;
};

struct Part {
  std::string file;
  std::uint64_t bytes = 0;
  std::string blake3;
};

struct TensorEntry {
  Dtype dtype = Dtype::F32;
  std::vector<std::uint64_t> shape;
  std::uint64_t part = 0;
  std::uint64_t offset = 0;
};

inline constexpr std::uint32_t kFormat = 1;

// The words of the tensor formats as manifests write them: "f32", "q7b32", "q4b32",
// "t2b128". The one table of them, both ways.
const char* dtype_word(Dtype d);
std::optional<Dtype> dtype_of_word(std::string_view word);

struct Manifest {
  std::uint32_t format = kFormat;
  Source model;
  std::vector<Part> parts;
  std::map<std::string, TensorEntry> tensors;  // byte order of the names

  static Result<Manifest> parse(std::string_view text);
};

// The byte size of a tensor of this format and shape; false when the count or the size
// does not fit in 64 bits.
bool tensor_bytes(Dtype dtype, const std::vector<std::uint64_t>& shape, std::uint64_t& bytes);

}  // namespace vorn::bundle::manifest
