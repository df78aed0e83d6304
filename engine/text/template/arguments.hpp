// Binding of call arguments to named parameters for built-in filters, tests, functions and
// methods.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "engine/text/template/error.hpp"
#include "engine/text/template/value.hpp"

namespace vorn::text::templates {

// The arguments by parameter position; absent ones are undefined. Throws "too many
// arguments" for extra positional or unknown keyword arguments.
inline std::vector<Value> bind(const Arguments& arguments, std::string_view callee,
                               std::initializer_list<std::string_view> names) {
  std::vector<Value> bound(names.size());
  if (arguments.positional.size() > names.size()) {
    throw Error(ErrorKind::TooManyArguments, std::string(callee) + " takes at most " +
                                                 std::to_string(names.size()) + " arguments");
  }
  for (std::size_t i = 0; i < arguments.positional.size(); ++i) bound[i] = arguments.positional[i];
  for (const auto& [key, value] : arguments.keywords) {
    std::size_t i = 0;
    for (std::string_view name : names) {
      if (name == key) break;
      ++i;
    }
    if (i == names.size()) {
      throw Error(ErrorKind::TooManyArguments,
                  std::string(callee) + " got an unexpected keyword argument '" + key + "'");
    }
    bound[i] = value;
  }
  return bound;
}

inline const Value& required(const std::vector<Value>& bound, std::size_t i,
                             std::string_view callee) {
  if (bound[i].is_undefined()) {
    throw Error(ErrorKind::MissingArgument, std::string(callee) + " is missing an argument");
  }
  return bound[i];
}

inline const std::string& string_argument(const Value& v, std::string_view callee) {
  if (!v.is_string()) {
    throw Error(ErrorKind::InvalidOperation, std::string(callee) + " expects a string argument");
  }
  return v.as_string();
}

inline long long integer_argument(const Value& v, std::string_view callee, long long fallback) {
  if (v.is_undefined() || v.is_none()) return fallback;
  const auto n = v.as_i64();
  if (!n || !(v.is_int() || v.is_bool())) {
    throw Error(ErrorKind::InvalidOperation, std::string(callee) + " expects an integer argument");
  }
  return *n;
}

// A run of decimal digits (a width, precision or field index in a format string) as a
// number, saturating instead of overflowing.
inline std::size_t saturating_digits(std::string_view digits) {
  std::size_t value = 0;
  for (char c : digits) {
    value =
        std::min<std::size_t>(value * 10 + static_cast<std::size_t>(c - '0'), std::size_t{1} << 40);
  }
  return value;
}

}  // namespace vorn::text::templates
