// Exact arithmetic on integers written as decimal text ("-123"), for the integers beyond 128
// bits that requests may carry; Python's integers have no size limit, and neither do these
// up to Python's own limit on printing an integer (4300 digits).
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace vorn::text::templates::decimal {

inline constexpr std::size_t kMaxDigits = 4300;

// Each takes and returns canonical decimal text: an optional "-", no leading zeros, "0" for
// zero. Throws Error (invalid operation) when a result would pass max_digits.
std::string add(std::string_view a, std::string_view b);
std::string subtract(std::string_view a, std::string_view b);
std::string multiply(std::string_view a, std::string_view b);
// Python's floor division and modulo (the remainder takes the divisor's sign). Throws Error
// (invalid operation) for a zero divisor.
std::pair<std::string, std::string> divide(std::string_view a, std::string_view b);
// -1, 0 or 1.
int compare(std::string_view a, std::string_view b);

}  // namespace vorn::text::templates::decimal
