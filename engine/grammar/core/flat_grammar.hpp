#pragma once
// The matcher's form of a grammar: every rule a list of alternatives, every alternative a
// run of elements in one flat array closed by an End element, so that an Earley item is a
// position in that array. Nested choices and repeated sequences become rules of their
// own; nothing is unrolled: a repetition is one element whose count the item carries.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/grammar/core/grammar.hpp"

namespace vorn::grammar {

enum class ElemKind : std::uint8_t {
  End,          // end of an alternative
  Str,          // a = string index; item sub = bytes matched so far
  Class,        // a = class index; item sub2 = open UTF-8 character
  ClassRepeat,  // a = class index, min/max; item sub = count, sub2 = open character
  Ref,          // a = rule
  Repeat,       // a = rule, min/max; item sub = count
  Dispatch,     // a = dispatch index, min/max characters of free text; item sub = automaton
                // state, or -1 - trigger while its rule runs; sub2 = characters so far
                // (counted only when bounded)
  MemberSet,    // a = member set index; item sub = members used (bit i), sub2 = phase:
                // 0 before the first member, 1 after a member, 2 after a separator
  Automaton,    // a = automaton index; item sub = node, sub2 = open UTF-8 character
};

struct Elem {
  ElemKind kind = ElemKind::End;
  std::int32_t a = 0;
  std::int32_t min = 0;
  std::int32_t max = -1;
};

// Aho-Corasick automaton over the triggers and excluded strings of one tag dispatch.
struct DispatchTable {
  std::vector<std::array<std::int32_t, 256>> next;
  std::vector<std::int32_t> trigger_at;  // per state: trigger completed here, or -1
  std::vector<bool> dead;                // per state: an excluded string completed here
  std::vector<std::int32_t> rules;       // per trigger
  std::vector<std::string> triggers;
  bool loop = false;
};

// Members in any order of one member set: their rules, the required ones, the separator
// rule and the rule of further members (-1: none).
struct MemberSetTable {
  std::vector<std::int32_t> rules;
  std::uint32_t required = 0;
  std::int32_t separator = -1;
  std::int32_t other = -1;
};

// A nondeterministic automaton for a repetition of a regular expression whose body repeats
// again (such as "(a+)+"): as rules, every way of splitting the text among the repetitions
// would be an item of its own, which makes matching quadratic or worse; as an automaton
// the parser holds at most one item per node, all with the same start. Where two nodes
// whose characters overlap can be live at once, the automaton is made deterministic
// (subset construction over code points, within max_deterministic_nodes): each state is a
// fork over disjoint classes, so a set holds one state whatever the text's splits. A
// regular expression matched once (`x{1}`, as regex.hpp marks a whole pattern) becomes an
// automaton only in that case; one that starts with a long counted repetition of one
// character before other parts (`[^"]{0,168}s[0-9a-f]{8}`), whose deterministic form would
// pair every count with every state of the rest, keeps that repetition's count in its
// parser item and makes the rest an automaton of its own. Node 0 is the
// entry; each node scans a byte or a character of a class, or forks. A long choice of
// byte strings is an automaton too: the minimal one of its strings, whose states fork to
// their out-going bytes (and to the exit when a string ends there).
struct AutomatonNode {
  enum class Kind : std::uint8_t { Byte, Class, Fork, Exit };
  Kind kind = Kind::Exit;
  std::int32_t a = 0;      // Byte: the byte; Class: the class index
  std::int32_t next = -1;  // the node after the byte or character; Fork: first branch
  std::int32_t alt = -1;   // Fork: second branch (-1: none)
};

struct AutomatonTable {
  std::vector<AutomatonNode> nodes;
  bool nullable = false;    // the exit is reachable without a byte
  bool productive = false;  // the exit is reachable at all
  // Built minimal (a choice of byte strings): no two nodes that scan are equivalent, and
  // the nodes that scan the same byte into the same state are one node.
  bool minimal = false;
  // Built from right-linear rules (a pattern's automaton paired with a count of its
  // characters): nodes that agree on the texts of a few characters (the counts near the
  // bound) take their entries from one another (token_cache.hpp).
  bool linear = false;
};

struct FlatGrammar {
  std::vector<Elem> seq;
  std::vector<std::int32_t> pos_rule;
  std::vector<std::vector<std::int32_t>> rule_alts;  // start positions
  std::vector<std::string> rule_names;
  std::vector<bool> nullable;
  std::vector<std::string> strings;
  std::vector<std::vector<CharRange>> classes;  // negation applied
  std::vector<DispatchTable> dispatches;
  std::vector<MemberSetTable> member_sets;
  std::vector<AutomatonTable> automata;
  std::int32_t root = 0;
  // Rules below this are the grammar's own, in its order; later ones were made here.
  std::int32_t own_rules = 0;

  std::size_t memory_bytes() const;
};

struct FlattenLimits {
  std::size_t max_positions = 1u << 22;  // grammar size cap
  int max_depth = 512;                   // expression nesting cap
  // Largest automaton for a nested repetition; a larger one stays as rules.
  std::size_t max_automaton_nodes = 4096;
  // Largest deterministic form of such an automaton (and of a regular expression marked
  // for it, see flatten); a larger one keeps its nondeterministic form.
  std::size_t max_deterministic_nodes = std::size_t{1} << 13;
  // Largest automaton of right-linear rules matched once (a rule reference `r{1}`, as a
  // pattern's automaton paired with a count of its characters is); a larger one stays as
  // rules.
  std::size_t max_linear_automaton_nodes = std::size_t{1} << 15;
  // Work (nodes visited) all such constructions of one grammar may spend, kept or not: a
  // tool list of thousands of patterns tried one each, a few milliseconds apiece. The
  // patterns past it keep their nondeterministic form.
  std::size_t max_determinize_work = std::size_t{1} << 23;
  // A choice of at least this many byte strings (a long enum) becomes a minimal automaton
  // of its strings: as rules, every byte of the output would advance one item per string.
  std::size_t min_string_choice = 16;
  // A choice with at least this many alternatives that start with a byte string (a long
  // tool list) is left-factored: alternatives that start alike share one run of bytes and
  // branch where their texts part, so a parser set holds one item per next byte there,
  // not one per alternative.
  std::size_t min_factored_choice = 16;
};

// Builds the flat form, pruning alternatives that can match nothing. Throws FatalError
// when the root can match nothing or a cap is passed (the message names the cap).
FlatGrammar flatten(const Grammar& grammar, const FlattenLimits& limits = {});

// Calls `call(rule)` for each rule the element calls: a reference's or repetition's rule,
// a tag dispatch's tag rules, a member set's member, further-member and separator rules.
template <typename F>
void for_each_called_rule(const FlatGrammar& g, const Elem& el, F&& call) {
  switch (el.kind) {
    case ElemKind::Ref:
    case ElemKind::Repeat: call(el.a); break;
    case ElemKind::Dispatch:
      for (auto r : g.dispatches[static_cast<std::size_t>(el.a)].rules) call(r);
      break;
    case ElemKind::MemberSet: {
      const auto& t = g.member_sets[static_cast<std::size_t>(el.a)];
      for (auto r : t.rules) call(r);
      if (t.separator >= 0) call(t.separator);
      if (t.other >= 0) call(t.other);
      break;
    }
    default: break;
  }
}

// A rule's name for a message. One made here (a nested choice, a factored run) is named
// after the grammar's own rule that holds it: "item (its part expr_12)".
std::string rule_shown(const FlatGrammar& g, std::int32_t rule);

// Whether a code point in [lo, hi] belongs to the (sorted, merged) ranges.
bool class_intersects(const std::vector<CharRange>& ranges, std::uint32_t lo, std::uint32_t hi);

}  // namespace vorn::grammar
