#include "engine/api/core/fields.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <stdexcept>
#include <utility>

#include "engine/api/core/errors.hpp"
#include "engine/entry/exact_integer.hpp"

namespace vorn::engine::api {
namespace {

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

bool is(const Json& value, std::string_view text) {
  return value.is_string() && value.get_ref<const std::string&>() == text;
}

Json entries(const Json& value) {
  Json result = Json::array();
  if (value.is_null()) return result;
  if (value.is_array()) return value;
  if (value.is_object()) {
    for (const auto& [key, entry] : value.items()) result.push_back(entry);
    return result;
  }
  result.push_back(value);
  return result;
}

std::string lower_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

FamilyGroup family_group(std::string_view family) {
  if (family.starts_with("deepseek")) return FamilyGroup::Deepseek;
  if (family.starts_with("glm")) return FamilyGroup::Glm;
  return FamilyGroup::Other;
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

Json effort(const Json& value, std::string_view family) {
  const FamilyGroup group = family_group(family);
  if (value.is_string()) {
    const std::string lowered = lower_ascii(value.get<std::string>());
    for (const EffortWord& row : kEffortWords) {
      if (row.word != lowered) continue;
      const std::string_view sent = group == FamilyGroup::Deepseek ? row.deepseek
                                    : group == FamilyGroup::Glm    ? row.glm
                                                              : row.other;
      if (sent.empty()) throw unsupported_effort();
      return std::string(sent);
    }
    if (group == FamilyGroup::Deepseek) {
      if (const auto number = decimal_effort(lowered)) return *number;
    }
    throw unsupported_effort();
  }
  if (group == FamilyGroup::Deepseek && value.is_number_integer()) {
    // An unsigned value beyond the signed range escapes as the reader's own exception.
    const auto number = exact_integer<std::int64_t>(value);
    if (number >= 1 && number <= 100) return number;
  }
  throw unsupported_effort();
}

}  // namespace vorn::engine::api
