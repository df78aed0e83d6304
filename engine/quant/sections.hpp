#pragma once
// The byte sizes of the sections ("codes", "scales", "table") of a packed matrix: the one
// rule that container writers and the container reader share.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::quant {

using SectionSizes = std::map<std::string, std::uint64_t, std::less<>>;

// "[" + dimensions joined by ", " + "]"; {4096, 11008} gives "[4096, 11008]".
std::string shape_text(const std::vector<std::int64_t>& shape);

// The sections a matrix of `format` with `shape` (rows, columns) and `scale_dtype` needs,
// with their exact byte sizes. Throws std::invalid_argument with the registry's messages
// ("unknown weight format ", "... tensors are matrices, got ...", "... columns are not a
// multiple of 128", "... rows must be a multiple of 16, columns of 128", "... has no
// canonical sections", "unknown scale dtype ", "unknown trellis code ") and, for shapes
// whose sizes do not fit 64 bits, NAME + " " + shape + ": section sizes overflow".
SectionSizes section_sizes(std::string_view format, const std::vector<std::int64_t>& shape,
                           std::string_view scale_dtype);

}  // namespace vorn::quant
