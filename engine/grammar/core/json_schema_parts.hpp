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
// The integer bound that a number bound `d` gives: the least integer at or above it
// (above it when exclusive) for a lower bound, the greatest at or below it for an upper
// one. An infinite bound gives none; `empty` is set when no integer meets it.
std::optional<BigInteger> integer_bound(double d, bool exclusive, bool lower, bool& empty);
// Refuses (CheckError naming the keyword) a schema object whose count keywords (minLength,
// maxItems, ...) are not whole numbers of at least 0.
void check_count_keywords(const Json& schema);

}  // namespace vorn::grammar
