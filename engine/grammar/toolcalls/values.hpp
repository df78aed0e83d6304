// Argument values of tool calls: the raw text of one parameter turned into a JSON value,
// guided by the parameter's declared type, for the three call markups. Integers keep every
// digit; Python-style literals ("True", "None", single quotes, tuples) are read; nothing
// fails in the Qwen3-Coder and GLM 4.7 typings: what cannot be converted stays the raw text
// as a JSON string.
//
// Decisions beyond the plain rules: in the Qwen3-Coder typing the null and boolean tests
// look at the text without its surrounding blanks (a grammar may write whitespace there),
// and a parameter typed only by "anyOf" or "oneOf" takes the alternatives' "type" members as
// its type list.
#pragma once

#include <string>

#include "engine/json/json.hpp"

namespace vorn::engine::api::values {

// Every byte through the C library's tolower.
std::string lower(std::string s);
// The six ASCII blanks trimmed from both ends.
std::string trim(std::string s);
// An exact integer; std::invalid_argument "not an integer literal" otherwise.
Json integer_literal(std::string s);
// A Python literal as JSON; std::invalid_argument ("unterminated literal", "unsupported
// literal") or the JSON reader's error.
Json python_literal(const std::string& s);

// The three typings: the Qwen3-Coder one with the function's "properties" object, the GLM
// 4.7 one with the parameter's declared "type" (null when none), the DSML one with the tag's
// "string" attribute (its JSON reader's error propagates).
Json qwen_value(const std::string& raw, const std::string& name, const Json& properties);
Json glm_value(const std::string& raw, const Json& type);
Json dsml_value(const std::string& raw, const std::string& string_attribute);

}  // namespace vorn::engine::api::values
