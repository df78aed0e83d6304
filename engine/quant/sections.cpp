#include "engine/quant/sections.hpp"
#include "engine/quant/errors.hpp"

#include <stdexcept>

#include "engine/quant/formats.hpp"
#include "engine/quant/row_codec.hpp"

namespace vorn::quant {

namespace {

// Products of untrusted dimensions: a size that wraps would let a manifest describe a
// huge tensor with a tiny section, so overflow is refused instead.
class Sizer {
 public:
  Sizer(std::string_view name, const std::vector<std::int64_t>& shape)
      : name_(name), shape_(shape) {}

  std::uint64_t operator()(std::initializer_list<std::uint64_t> factors) const {
    std::uint64_t product = 1;
    for (std::uint64_t factor : factors) {
      if (__builtin_mul_overflow(product, factor, &product)) {
        fail(std::string(name_) + " " + shape_text(shape_) + ": section sizes overflow");
      }
    }
    return product;
  }

 private:
  std::string_view name_;
  const std::vector<std::int64_t>& shape_;
};

std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) {
  return a / b + (a % b != 0);
}

}  // namespace

std::string shape_text(const std::vector<std::int64_t>& shape) {
  std::string text = "[";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(shape[i]);
  }
  return text + "]";
}

SectionSizes section_sizes(std::string_view name, const std::vector<std::int64_t>& shape,
                           std::string_view scale_dtype) {
  const Format& f = format(name);
  if (shape.size() != 2 || shape[0] < 1 || shape[1] < 1) {
    fail(f.name + " tensors are matrices, got " + shape_text(shape));
  }
  const auto rows = static_cast<std::uint64_t>(shape[0]);
  const auto cols = static_cast<std::uint64_t>(shape[1]);
  const auto group = static_cast<std::uint64_t>(group_size());
  const Sizer size(f.name, shape);
  const std::string where = f.name + " " + shape_text(shape);
  SectionSizes sizes;

  if (f.family == "integer" || f.family == "codebook") {
    if (f.family == "codebook" && cols % group != 0) {
      fail(where + ": columns are not a multiple of " + std::to_string(group));
    }
    sizes["codes"] = size({rows, static_cast<std::uint64_t>(row_lsb_bytes(f.bits, shape[1]))});
    const auto sb = static_cast<std::uint64_t>(scale_bytes(scale_dtype));
    sizes["scales"] = size({rows, ceil_div(cols, group), sb});
    if (f.family == "codebook") sizes["table"] = size({static_cast<std::uint64_t>(f.levels), 4});
    return sizes;
  }
  if (f.family == "fp8" || f.family == "fp4") {
    if (f.block[0] < 1 || f.block[1] < 1) fail(f.name + " has no scale block");
    sizes["codes"] =
        f.family == "fp8"
            ? size({rows, cols})
            : size({rows, static_cast<std::uint64_t>(row_lsb_bytes(f.bits, shape[1]))});
    const auto sb = static_cast<std::uint64_t>(scale_bytes(scale_dtype));
    sizes["scales"] = size({ceil_div(rows, static_cast<std::uint64_t>(f.block[0])), sb,
                            ceil_div(cols, static_cast<std::uint64_t>(f.block[1]))});
    return sizes;
  }
  if (f.family == "trellis") {
    const Code& c = code(f.code);
    if (rows % 16 != 0 || cols % group != 0) {
      fail(where + ": rows must be a multiple of 16, columns of " + std::to_string(group));
    }
    sizes["codes"] = size({rows, cols, static_cast<std::uint64_t>(f.bits)}) / 8;
    const auto sb = static_cast<std::uint64_t>(scale_bytes(scale_dtype));
    sizes["scales"] = size({rows, cols / group, sb});
    if (c.rule == "table") {
      sizes["table"] = size({static_cast<std::uint64_t>(c.v), std::uint64_t{1} << c.q, 4});
    }
    return sizes;
  }
  fail(f.name + " (" + f.family + ") has no canonical sections");
}

}  // namespace vorn::quant
