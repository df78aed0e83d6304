// Readers of single request fields, shared by the plan builders and the dialect converters.
// Every refusal is an api::Error 400 "invalid_request_error" whose param names the field.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/json/json.hpp"

namespace vorn::engine::api {

// Whether the value is the string `text`.
bool is(const Json& value, std::string_view text);

// The elements of a list, the member values of an object, nothing for null, or any other
// value once.
Json entries(const Json& value);

// The text with A-Z lowered; every other byte unchanged.
std::string lower_ascii(std::string text);

// The model families whose reasoning efforts differ from the rest, by the family's prefix.
enum class FamilyGroup { Deepseek, Glm, Other };
FamilyGroup family_group(std::string_view family);

// The first member called `name` of `object`, or nullptr when `object` is no object or has
// none (names compared byte for byte; the first match counts).
const Json* member(const Json& object, std::string_view name);
// The same member's value, null when there is none.
const Json& field(const Json& object, std::string_view name);
// Whether `object` is an object with a member `name` (of any value, null too).
bool has(const Json& object, std::string_view name);

// The member as an exact signed 64-bit integer in [minimum, maximum]; `fallback` (unchecked)
// when the object lacks it or it is null. "<name> must be an integer", "<name> is outside
// the supported range".
std::int64_t integer(const Json& object, std::string_view name, std::int64_t fallback,
                     std::int64_t minimum, std::int64_t maximum);

// The member as a JSON boolean; `fallback` when absent or null. Anything else fails with
// "<shown> must be a boolean (true or false)", `shown` being `display` or else `name`.
bool flag(const Json& object, std::string_view name, bool fallback, std::string_view display);

// The worker request's "effort" for a non-null reasoning effort and the model family;
// "reasoning_effort is not supported by this model" for what the family does not take.
Json effort(const Json& value, std::string_view family);

}  // namespace vorn::engine::api
