#pragma once
// The compile-time bound on what one mask fill can cost. A fill covers the live items of
// the parser's last set from the mask cache (one entry per item) and runs the union of
// their uncertain tokens through the parser, each token's first byte meeting every item
// of the set. So a set of W items, S of them scanning, whose entries leave U tokens
// uncertain costs about S + U * W parser steps per token's mask.
//
// As a fill does, the estimate looks up the entries of the items that did not arise in the
// set (the rest is their closure), or of its scanning items where one of those has no
// entry; a kernel entry that leaves many tokens uncertain is taken in the context of a
// caller that alone calls its rule (a character class inside a string leaves almost every
// token uncertain on its own, its string's count entry almost none). A set that grows keeps
// its items for every byte of a token: accepting one costs what a byte costs there times
// kBytesPerToken, which is charged as well (`([a-z]{1,3}){0,2000}`: thousands of items
// whose entries leave nothing uncertain, but tens of thousands of steps per byte).
//
// The widest sets come from predictions: a rule called where bytes came before it (not at
// the start of an alternative, whose set its own caller's prediction already holds), a
// repetition's next round, a running tag of a tag dispatch, a member set's next member or
// separator, a run of elements that may be empty reached by a byte (`"[a-z]?[b-z]?..."`),
// and the start. For each of these the parser makes the set, then the sets the
// next bytes keep as wide (items that take the same byte go on together), a few bytes
// deep. For sets of at least kWideSet items the mask cache entries of the scanning items
// are built (the fills would build them at once) and their uncertain tokens counted. Sets
// that completions join later are not summed: the bound is that of the widest prediction.
// One kind of set grows with the text instead: a counted repetition whose rounds split a
// text several ways keeps an item per split, up to its count bound. Such a repetition is
// walked along the bytes that widen it most, and a set still growing is charged what a
// fill's parse and a byte cost where the walk ends, times its growth up to the bound.
// So does a class repetition followed by a counted one whose characters overlap its own,
// when no deterministic automaton holds the two (`[a-c]{2,4000}[^b]{0,3000}`, past its
// caps): the later one starts anew at each character, an item per start. Such a set is
// followed byte by byte until its cost passes the cap, it stops growing, or a few thousand
// bytes.
// Ambiguity of other kinds (rules such as "r ::= r r | x", which only EBNF can write)
// is not bounded here.
// The cost per step was measured at about 30 ns on the benchmark machine
// (fill_cost_bench), so the default cap of 2^17 steps keeps a fill under about 4 ms.
//
// Errors: FatalError "grammar: fill cost cap of N reached: ..." naming the rule whose
// prediction is too wide (or whose set grows with the text), its items and uncertain
// tokens, when the estimate passes the cap; or naming the rule of the set it was pricing
// when the entries it builds pass their allowance of work (widest_fill).

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "engine/grammar/core/flat_grammar.hpp"
#include "engine/grammar/core/token_cache.hpp"

namespace vorn::grammar {

struct FillCost {
  std::uint64_t cost = 0;     // parser steps per token's mask (S + U * W)
  std::size_t items = 0;      // W: items of the set
  std::size_t scanning = 0;   // S: items that scan a byte
  std::size_t uncertain = 0;  // U: uncertain tokens of their entries, counted once
  std::int32_t rule = -1;     // the rule whose set it is
  bool grows = false;         // a set that grows with the text (counted parts that overlap)
  std::uint64_t accepting = 0;  // parser steps of accepting a token in such a set
  // The entries of the wide sets took more than their allowance of work to build: the sets
  // were not all priced (`rule` and `items` are those of the set being priced then).
  bool over_build = false;
};

// Narrower sets are not counted: however their entries leave tokens uncertain, a set of a
// few dozen items costs at most some hundreds of microseconds (fill_cost_bench).
inline constexpr std::size_t kWideSet = 64;

// The bytes some item of a parser set may take next (a superset: the parser decides).
std::bitset<256> next_bytes(const FlatGrammar& grammar, std::span<const Item> set);

// The costliest set of the grammar by the estimate above (a zero cost when no set is
// wide). Builds the entries it counts on up to `threads` threads, under the compile
// budget of the calling thread. A set that grows with the text is followed until its
// cost passes `cap` (0: as far as it grows, within a few thousand bytes). A zero cost
// once an entry's build has passed the cache's step cap (TokenCache::costly_build), for
// which the compiler refuses the grammar by itself. The entries it builds may take
// `build_work` units of TokenCache::work in all (0: no bound); past that it stops
// (FillCost::over_build) once the builds under way end, so it spends at most that and an
// entry per thread, whatever the load: the entries of the wide sets a grammar makes are
// otherwise bounded only in number by the sets found (a run of 20,000 optional parts makes
// a set at each part, whose entry walks the vocabulary through the parts after it).
FillCost widest_fill(const FlatGrammar& grammar, const TokenCache& cache, std::size_t max_set_items,
                     int threads, std::uint64_t cap = 0, std::uint64_t build_work = 0);

// Throws the cap's error when the costliest set passes `cap` (0: no cap), or when pricing
// the sets would build entries of more than `build_work` units of work (0: no bound).
void check_fill_cost(const FlatGrammar& grammar, const TokenCache& cache, std::size_t max_set_items,
                     std::uint64_t cap, int threads, std::uint64_t build_work = 0);

}  // namespace vorn::grammar
