#pragma once
// The compile-time probe of what fills will cost. Rules that split a text in more ways the
// longer it is (ambiguity through several rules, which no static check sees) grow the
// parser's sets with the text until a fill or a token reaches the parser step cap
// (CompileLimits::max_fill_steps). The probe runs the grammar as a request would: the
// first fill from the start, then a few walks along bytes the grammar itself allows (one
// random, the others repeating their first 1, 2, 3 or 4 bytes while the grammar takes
// them; seeded, so a grammar is always judged alike), up to kWalkBytes bytes each. Each
// byte is accepted under the cap as a request's would be; at bytes 1 to 4, 16, 64, 256 and
// 512 and where a walk cannot go on, a fill follows when the set has grown wide (at bytes 1
// to 4 a quarter as wide) or the bytes costly (flat grammars, such as those of JSON
// schemas, keep both small). After each fill
// the longest tokens it allows are accepted and rolled back: a token takes one step
// allowance for all its bytes, which a walk a byte at a time never meets.
// A narrow set costs as much where its entries leave thousands of tokens uncertain (what
// follows a rule depends on callers that recur through it), and the random walks seldom
// pass the literals before such a set. So the probe then searches: it fills at every set
// of a shape (its items, whatever their starts, with the items that wait for those begun
// earlier: their callers decide the tokens the items leave uncertain) not filled before,
// first from each element
// of the grammar, brought there by a short text (shortest texts of the rules before it,
// along the shortest way from the root to its rule) and walked a few dozen bytes on, then
// on more walks from the start whose bytes are drawn item by item (each scanning item as
// likely as another, where by bytes a class of 250 bytes beside a literal takes nearly
// every walk). The search spends at most a sixteenth of the probe's steps again, the
// entries its fills build counted; those count on the compile's sure share of building
// ahead too (none when that is 0) and stop at half the mask cache's memory.
// With a sure share, the probe's fills build entries (in context too) within the allowance
// of a compile's build, not a request's fill's: what they build stays for the requests,
// whose fills then find it, so an entry a request's fill could not afford refuses a grammar
// only when the compile could not build it either.
//
// Errors: FatalError "grammar: parser step cap of N reached by ..." naming the bytes walked
// (and the token's length, for a token) and the rule that holds most of the parser's items,
// when a fill or a byte of the probe reaches the cap, or when a fill passes the allowance
// for building mask cache entries (CompiledGrammar::fill_build_allowance, or with a sure
// share TokenCache::build_allowance of the cap; the message then says "building mask cache
// entries"). Ambiguity that costs little over a few hundred bytes is
// left to the cap of each request. The probe stops, and the grammar is kept, once it has
// spent `max_steps` parser steps (a count, so that the load never changes what it refuses):
// it refuses only what it has seen.

#include <cstddef>
#include <cstdint>

namespace vorn::grammar {

class CompiledGrammar;

inline constexpr int kProbeWalks = 5;
inline constexpr std::size_t kWalkBytes = 512;

// What a probe counted against max_steps: the parser's work, the steps of the entries its
// fills built, and its own bookkeeping around them (bytes drawn, shapes compared, the longest
// tokens of a mask found), in steps of about an item's work.
struct ProbeCount {
  std::uint64_t parser = 0;
  std::uint64_t built = 0;
  std::uint64_t own = 0;
};

// Throws as above; a no-op when the grammar has no step cap or max_steps is 0. The search
// for sets of new shapes builds entries within `search_builds` parser steps.
ProbeCount probe_fills(const CompiledGrammar& compiled, std::uint64_t max_steps,
                       std::uint64_t search_builds);

}  // namespace vorn::grammar
