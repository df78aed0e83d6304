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
// Left recursion through several rules (`a ::= b x | y; b ::= a z | w`) or behind parts that
// can match the empty text (`a ::= n a x | y`, n nullable) is then rewritten group by group
// (rules that can begin one another's texts) by the standard ordering and substitution:
// the empty text of a rule in a group moves to a rule of its own (`r ::= r' | ""`), a part
// that can match nothing before a group's rule splits into its non-empty texts and nothing,
// a rule's alternatives that begin with an earlier rule of the group take that rule's, and
// direct left recursion becomes repetition as above. Each step keeps every rule's language.
// A group whose alternatives would grow past a few thousand items, or that meets a member
// set or tag dispatch on its left edge, is left as written.

#include "engine/grammar/core/grammar.hpp"

namespace vorn::grammar {

// The grammar with every such rule rewritten, or the same grammar when there is none.
Grammar rewrite_left_recursion(const Grammar& grammar);

}  // namespace vorn::grammar
