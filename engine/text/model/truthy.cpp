#include "engine/text/model/truthy.hpp"

#include "engine/text/jsonvalue/template_values.hpp"
#include "engine/text/template/error.hpp"

namespace vorn::text::model {

bool truthy(const json::Value* value) {
  if (value == nullptr) return false;
  try {
    return json::from_json(*value).truthy();
  } catch (const templates::Error&) {
    return false;
  }
}

}  // namespace vorn::text::model
