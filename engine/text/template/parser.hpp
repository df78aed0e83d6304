// Turns template tokens into a Program. Throws Error (syntax error) with the line.
#pragma once

#include <string>
#include <string_view>

#include "engine/text/template/ast.hpp"
#include "engine/text/template/lexer.hpp"

namespace vorn::text::templates {

Program parse_template(std::string name, std::string_view source, const Syntax& syntax);

}  // namespace vorn::text::templates
