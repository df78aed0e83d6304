#pragma once
// Helpers shared by the files of the JSON-schema converter (json_schema*.cpp), for them
// alone. They fail as their comments say; nothing here throws otherwise.

#include <cstdint>
#include <optional>
#include <string>

#include "engine/grammar/core/json_schema.hpp"

namespace vorn::grammar {

SchemaSpecPtr make_spec(SchemaSpec spec);
// The JSON text of a literal as the grammar writes it: compact, floats in the shortest
// form that reads back.
void dump_literal(const Json& v, std::string& out);
// The least 64-bit integer at or above `d` (above when exclusive); none when every
// 64-bit integer lies below it. Bounds past the 64-bit range on the open side clamp.
std::optional<std::int64_t> lowest_integer_from(double d, bool exclusive);
// The greatest 64-bit integer at or below `d` (below when exclusive); none when every
// 64-bit integer lies above it.
std::optional<std::int64_t> highest_integer_to(double d, bool exclusive);

}  // namespace vorn::grammar
