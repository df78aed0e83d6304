// Python methods on strings and maps, for method calls the engine does not define itself.
#pragma once

#include <optional>
#include <string_view>

#include "engine/text/template/environment.hpp"

namespace vorn::text::templates {

// str: capitalize count endswith find format isalnum isalpha isascii isdigit islower
// isnumeric isspace isupper join lower lstrip replace rfind rstrip split splitlines
// startswith strip title upper; dict: get items keys values. Nothing for other methods.
std::optional<Value> python_method(State& state, const Value& self, std::string_view name,
                                   const Arguments& arguments);

}  // namespace vorn::text::templates
