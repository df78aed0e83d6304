#include "engine/text/model/template_error.hpp"

namespace vorn::text::model {

std::string template_error(const templates::Error& error) {
  const std::string kind(templates::kind_text(error.kind()));
  const std::string detail = error.has_detail() ? error.detail() : kind;
  if (error.kind() == templates::ErrorKind::InvalidOperation) {
    return "the chat template refused the messages: " + detail;
  }
  return "the chat template could not render the messages: " + kind + ": " + detail;
}

}  // namespace vorn::text::model
