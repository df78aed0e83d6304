// The integer check of schemas given to the grammar library. The library reads schemas with
// its own number model, in which an integer beyond 64 bits becomes a double; a "const" or
// "enum" holding such an integer would make the grammar demand another number than the
// client asked for. check_grammar_numbers refuses those schemas before they are compiled.
//
// The walk follows the schema's value and name schemas, "$ref" pointers into the schema
// itself (segments unescaped as the library's reader does: "~1" is '/', "~0" is '~', and
// percent escapes), combinators, object and array keywords; each node at most once per kind.
//
// Failure: GrammarError "integer literal loses precision in XGrammar: " and the first
// offending literal's JSON text. Nothing else is refused; the schema is only read.
#pragma once

#include "engine/grammar/hooks.hpp"
#include "engine/json/json.hpp"

namespace vorn::engine {

void check_grammar_numbers(const Json& schema);

}  // namespace vorn::engine
