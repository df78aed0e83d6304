#include <stdexcept>

#include "engine/text/tokenizer/components.hpp"

namespace vorn::text::tokenizer::json_field {

std::string string_or(const nlohmann::json& j, const char* key, std::string fallback) {
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return fallback;
  if (!it->is_string()) fail(std::string("\"") + key + "\" must be a string");
  return it->get<std::string>();
}

bool bool_or(const nlohmann::json& j, const char* key, bool fallback) {
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return fallback;
  if (!it->is_boolean()) fail(std::string("\"") + key + "\" must be a boolean");
  return it->get<bool>();
}

const std::string& type_of(const nlohmann::json& j, const char* what) {
  if (!j.is_object()) fail(std::string(what) + " must be an object");
  const auto it = j.find("type");
  if (it == j.end() || !it->is_string()) fail(std::string(what) + " has no \"type\"");
  return it->get_ref<const std::string&>();
}

void fail(const std::string& message) {
  throw std::invalid_argument("tokenizer: " + message);
}

}  // namespace vorn::text::tokenizer::json_field
