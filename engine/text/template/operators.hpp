// Python semantics of the template operators.
#pragma once

#include <string_view>

#include "engine/text/template/value.hpp"

namespace vorn::text::templates {

// + - * / // % ** and ~ (string concatenation).
Value binary_operation(std::string_view op, const Value& left, const Value& right);
// == != < > <= >= in, not in.
bool comparison(std::string_view op, const Value& left, const Value& right);
Value negate(const Value& value);
// value[start:stop:step] for lists and strings; absent parts are undefined.
Value slice(const Value& value, const Value& start, const Value& stop, const Value& step);
// x in container.
bool contains(const Value& container, const Value& item);

}  // namespace vorn::text::templates
