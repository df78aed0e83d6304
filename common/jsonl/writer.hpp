#pragma once
// The JSON writer of the small programs: compact (no white space), members in the order
// the value holds them (nlohmann::json keeps them in ascending byte order,
// nlohmann::ordered_json in insertion order), floats in their shortest round-trip form
// ("0.0", "12.5", "1e20"), non-finite floats as null, strings with the short escapes
// and \u00XX (lowercase) for the other control characters.

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/jsonl/text.hpp"

namespace vorn::jsonl {

void write_string(std::string& out, std::string_view s);

template <class BasicJson>
void write_value(std::string& out, const BasicJson& v) {
  using T = nlohmann::detail::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
      out += "null";
      return;
    case T::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case T::number_unsigned:
      out += std::to_string(v.template get<std::uint64_t>());
      return;
    case T::number_integer:
      out += std::to_string(v.template get<std::int64_t>());
      return;
    case T::number_float: {
      const double f = v.template get<double>();
      out += std::isfinite(f) ? float_json(f) : "null";
      return;
    }
    case T::string:
      write_string(out, v.template get_ref<const std::string&>());
      return;
    case T::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        write_value(out, e);
      }
      out += ']';
      return;
    }
    case T::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        write_string(out, it.key());
        out += ':';
        write_value(out, it.value());
      }
      out += '}';
      return;
    }
    case T::binary:
      out += "null";
      return;
  }
}

// One value as compact JSON text.
template <class BasicJson>
std::string to_json(const BasicJson& v) {
  std::string out;
  write_value(out, v);
  return out;
}

// One value as a JSON line: compact text and "\n".
template <class BasicJson>
std::string to_line(const BasicJson& v) {
  std::string out;
  write_value(out, v);
  out += '\n';
  return out;
}

}  // namespace vorn::jsonl
