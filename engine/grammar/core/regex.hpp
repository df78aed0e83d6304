#pragma once
// Regular expressions as grammar expressions. The whole text must match (as Python's
// re.fullmatch with re.ASCII). Supported: literals, ".", classes with ranges and negation,
// \d \D \w \W \s \S (ASCII meanings), \n \t \r \f \v \0 \xHH \uHHHH \UHHHHHHHH and escaped
// punctuation, groups "( )", "(?: )", "(?P<n> )", "(?<n> )", alternation, "*", "+", "?",
// "{m}", "{m,}", "{m,n}" (a lazy "?" after a quantifier changes nothing), "^" at the start
// and "$" at the end. "." matches every character but "\n".
//
// Refused with CheckError: back-references, look-ahead and look-behind, possessive
// quantifiers, word boundaries, anchors elsewhere, inline flags, counts above
// kMaxRepeatCount, and nesting deeper than 256 groups.

#include <cstdint>
#include <string_view>

#include "engine/grammar/core/grammar.hpp"

namespace vorn::grammar {

// Adds the expression of `regex` to the builder and returns its id.
std::int32_t regex_to_expr(GrammarBuilder& builder, std::string_view regex);

}  // namespace vorn::grammar
