#pragma once
// A compile-time rewrite of direct left recursion into repetition:
//   a ::= a t1 | ... | a tn | b1 | ... | bm   becomes   a ::= b1 t* | ... | bm t*,  t = t1 | ... |
//   tn
// A parse of the first form is a base followed by tails read left to right, which is what
// the second form reads, so the language is the same. As written, every byte after the
// base completes the rule once more and a fill tries each token through the whole parser;
// as a repetition a class in the tail is one element the mask cache answers at once.
// An alternative whose first item is a rule that is only a reference (`r ::= a`, in a
// chain) counts as starting with the rule itself. Rules left as they are: those with no
// base, and those whose tails call the rule again at their top level (`a ::= a a`,
// `a ::= a "+" a`), whose refusal or step cap stays as it was.

#include "engine/grammar/core/grammar.hpp"

namespace vorn::grammar {

// The grammar with every such rule rewritten, or the same grammar when there is none.
Grammar rewrite_left_recursion(const Grammar& grammar);

}  // namespace vorn::grammar
