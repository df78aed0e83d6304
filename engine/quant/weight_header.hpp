#pragma once
// The header of a safetensors-style weight file: an 8-byte little-endian length N, N bytes
// of JSON, then the data area that every offset in the header counts from.

#include <cstdint>
#include <limits>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "engine/quant/mapped_file.hpp"

namespace vorn {

// Reads one header value that must be a JSON integer in 0 .. 2^63-1. Anything else (a
// float, a string, a negative value, an unsigned value of 2^63 or more) throws
// std::runtime_error "Weight header requires a nonnegative representable integer".
template <class T, class Json = nlohmann::json>
T weight_header_integer(const Json& value) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (value.is_number_unsigned()) {
    const auto v = value.template get<std::uint64_t>();
    if (v <= kMax) return static_cast<T>(v);
  } else if (value.is_number_integer()) {
    const auto v = value.template get<std::int64_t>();
    if (v >= 0) return static_cast<T>(v);
  }
  throw std::runtime_error("Weight header requires a nonnegative representable integer");
}

// Reads and validates the header of `file`: sets `header_size` to N first, then checks every
// tensor entry (or the packed-block counts) against the data area and returns the parsed
// header unchanged. Tensor bytes for offsets [begin, end) lie at file offset 8 + N + begin.
// Failures are std::runtime_error with the messages listed in weight_header.cpp; JSON syntax
// and type errors are the library's own.
nlohmann::json weight_header(const MappedFile& file, std::uint64_t& header_size);

}  // namespace vorn
