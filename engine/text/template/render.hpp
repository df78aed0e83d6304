// Rendering of compiled templates (used by Environment::render).
#pragma once

#include <memory>
#include <string>

#include "engine/text/template/environment.hpp"

namespace vorn::text::templates {

std::string render_program(const Environment& environment, std::shared_ptr<const Program> program,
                           const Value& context);

Traced render_traced(const Environment& environment, std::shared_ptr<const Program> program,
                     const Value& context);

}  // namespace vorn::text::templates
