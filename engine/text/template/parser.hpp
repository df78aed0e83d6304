// Turns template tokens into a Program. Throws Error (syntax error) with the line.
#pragma once

#include <string>
#include <string_view>

#include "text/template/ast.hpp"
#include "text/template/lexer.hpp"

namespace vorn_text::templates {

Program parse_template(std::string name, std::string_view source, const Syntax& syntax);

}  // namespace vorn_text::templates
