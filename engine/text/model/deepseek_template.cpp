#include "text/model/deepseek_template.hpp"

namespace vorn_text::model {

std::string_view deepseek_template() {
  static constexpr std::string_view source = R"jinja(PLACEHOLDER)jinja";
  return source;
}

}  // namespace vorn_text::model
