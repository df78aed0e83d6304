// The tojson filter: a template value as JSON text in the style of Python's json.dumps with
// its default separators (", " and ": "), floats in Python's shortest form and integers of
// any size with their exact digits.
#pragma once

#include <string>

#include "engine/text/jsonvalue/json.hpp"
#include "engine/text/template/value.hpp"

namespace vorn::text::templates {

// The formatter of tojson's text: Python's separators and number forms.
struct PythonSpacing {
  static const json::Format& format();
  // An integer literal as written; anything else as Python writes the nearest double.
  static void number(std::string& out, const json::Number& number);
};

// The text of tojson. Throws Error (invalid operation) when the value has no JSON form.
std::string tojson_text(const Value& value, bool ensure_ascii, bool sort_keys);

// The filter: the input value and the optional boolean keywords "ensure_ascii" and
// "sort_keys"; returns a safe string.
Value tojson(const Value& value, const Arguments& arguments);

}  // namespace vorn::text::templates
