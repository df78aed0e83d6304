#include "engine/api/requests/fields.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <stdexcept>
#include <utility>

#include "engine/api/outputs/errors.hpp"
#include "engine/entry/exact_integer.hpp"

namespace vorn::engine::api {
namespace {

enum class Family { Deepseek, Glm, Other };

Family family_group(std::string_view family) {
  if (family.size() >= 8 && family.starts_with("deepseek")) return Family::Deepseek;
  if (family.size() >= 3 && family.starts_with("glm")) return Family::Glm;
  return Family::Other;
}

struct EffortWord {
  std::string_view word;
  // What each family group sends; empty where the group refuses the word.
  std::string_view deepseek, glm, other;
};

constexpr std::array<EffortWord, 6> kEffortWords = {{
    {"low", "low", "low", "low"},
    {"minimal", "", "minimal", "low"},
    {"medium", "medium", "medium", "medium"},
    {"high", "high", "high", "xhigh"},
    {"xhigh", "", "xhigh", "xhigh"},
    {"max", "max", "max", "xhigh"},
}};

Error unsupported_effort() {
  return Error("reasoning_effort is not supported by this model", "reasoning_effort");
}

// The deepseek reading of a decimal effort: the whole text through the standard signed
// conversion (leading blanks and a sign allowed), 1 to 100.
std::optional<std::int64_t> decimal_effort(const std::string& text) {
  try {
    std::size_t used = 0;
    const long long value = std::stoll(text, &used, 10);
    if (used != text.size() || value < 1 || value > 100) return std::nullopt;
    return value;
  } catch (const std::logic_error&) {
    return std::nullopt;
  }
}

}  // namespace

bool truthy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return value.get<bool>();
    case Json::value_t::number_integer: return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned: return value.get<std::uint64_t>() != 0;
    case Json::value_t::number_float: return value.get<double>() != 0.0;
    case Json::value_t::array:
    case Json::value_t::object: return !value.empty();
    default: return true;
  }
}

const Json* member(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  for (const auto& [key, value] : object.items()) {
    if (key == name) return &value;
  }
  return nullptr;
}

const Json& field(const Json& object, std::string_view name) {
  static const Json kNull = nullptr;
  const Json* found = member(object, name);
  return found == nullptr ? kNull : *found;
}

bool has(const Json& object, std::string_view name) { return member(object, name) != nullptr; }

std::int64_t integer(const Json& object, std::string_view name, std::int64_t fallback,
                     std::int64_t minimum, std::int64_t maximum) {
  const Json* value = member(object, name);
  if (value == nullptr || value->is_null()) return fallback;
  const std::string field(name);
  std::int64_t read = 0;
  try {
    read = exact_integer<std::int64_t>(*value);
  } catch (const std::exception&) {
    throw Error(field + " must be an integer", field);
  }
  if (read < minimum || read > maximum) throw Error(field + " is outside the supported range", field);
  return read;
}

bool flag(const Json& object, std::string_view name, bool fallback, std::string_view display) {
  const Json* value = member(object, name);
  if (value == nullptr || value->is_null()) return fallback;
  if (value->is_boolean()) return value->get<bool>();
  const std::string shown(display.empty() ? name : display);
  throw Error(shown + " must be a boolean (true or false)", shown);
}

bool known_model(const RequestSettings& settings, const Json& model) {
  if (model.is_null()) return true;
  if (!model.is_string()) return false;
  const auto& name = model.get_ref<const std::string&>();
  return name == settings.served_name ||
         std::find(settings.aliases.begin(), settings.aliases.end(), name) != settings.aliases.end();
}

Json effort(const Json& value, std::string_view family) {
  const Family group = family_group(family);
  if (value.is_string()) {
    std::string lowered = value.get<std::string>();
    for (char& c : lowered) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (const EffortWord& row : kEffortWords) {
      if (row.word != lowered) continue;
      const std::string_view sent = group == Family::Deepseek ? row.deepseek
                                    : group == Family::Glm    ? row.glm
                                                              : row.other;
      if (sent.empty()) throw unsupported_effort();
      return std::string(sent);
    }
    if (group == Family::Deepseek) {
      if (const auto number = decimal_effort(lowered)) return *number;
    }
    throw unsupported_effort();
  }
  if (group == Family::Deepseek && value.is_number_integer()) {
    // An unsigned value beyond the signed range escapes as the reader's own exception.
    const auto number = exact_integer<std::int64_t>(value);
    if (number >= 1 && number <= 100) return number;
  }
  throw unsupported_effort();
}

}  // namespace vorn::engine::api
