// Python semantics of the template operators.
#pragma once

#include <string>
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
// Python's int(x) of a float, exactly, as decimal text; Error (invalid operation) for an
// infinity or NaN.
std::string float_integer_text(double x);
// The integer value of the decimal text: a machine integer when it fits, else a BigInteger.
Value integer_from_text(const std::string& digits);
// x in container.
bool contains(const Value& container, const Value& item);

}  // namespace vorn::text::templates
