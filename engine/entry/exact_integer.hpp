// One rule for every integer the engine takes from JSON: it must be written as an integer
// (no fraction, no exponent) and fit the target type exactly. Nothing is rounded, truncated
// or wrapped, so a document cannot smuggle a different number past a check.
#pragma once

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <type_traits>

namespace vorn::engine {

inline constexpr const char* kInexactInteger = "request integers must be exact and in range";
inline constexpr const char* kIntegerRange = "request integer is out of range";

// Works for both JSON object forms (key-sorted and ordered); big integers that the engine's
// reader carries as binary values are not integers here and are refused as inexact.
template <typename T, typename Json>
T exact_integer(const Json& value) {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
  if (!value.is_number_integer()) throw std::invalid_argument(kInexactInteger);
  if (value.is_number_unsigned()) {
    const auto raw = value.template get<std::uint64_t>();
    if (raw > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      throw std::invalid_argument(kIntegerRange);
    }
    return static_cast<T>(raw);
  }
  const auto raw = value.template get<std::int64_t>();
  if constexpr (std::is_unsigned_v<T>) {
    if (raw < 0) throw std::invalid_argument(kIntegerRange);
    if (static_cast<std::uint64_t>(raw) > std::numeric_limits<T>::max()) {
      throw std::invalid_argument(kIntegerRange);
    }
  } else {
    if (raw < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
        raw > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
      throw std::invalid_argument(kIntegerRange);
    }
  }
  return static_cast<T>(raw);
}

}  // namespace vorn::engine
