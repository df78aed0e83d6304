#pragma once
// A compile-time refusal of the plainly exponential shape of rule: an alternative that is
// the rule twice, alone or around a byte string ("a ::= a a", "a ::= a "+" a"). Once such
// a rule can read a byte, every text it matches splits in more ways with each repetition:
// the parser's sets hold an item per earlier split and fills slow down with the text until
// the matcher's step cap stops them. Rules of that shape that can only match the empty
// text, or that the root never reaches, are left alone; other ambiguity is met by the cap.
//
// Errors: FatalError naming the rule and the alternative.

#include "engine/grammar/core/flat_grammar.hpp"

namespace vorn::grammar {

void refuse_doubled_rules(const FlatGrammar& grammar);

}  // namespace vorn::grammar
