#include "text/model/truthy.hpp"

#include "text/json/template_values.hpp"
#include "text/template/error.hpp"

namespace vorn_text::model {

bool truthy(const json::Value* value) {
  if (value == nullptr) return false;
  try {
    return json::from_json(*value).truthy();
  } catch (const templates::Error&) {
    return false;
  }
}

}  // namespace vorn_text::model
