#pragma once
// The mask cache of a compiled grammar. For each scannable parser position (an element
// with its sub-state: string offset, repetition count, automaton state) compilation runs
// the sorted vocabulary through a parser that holds only that position, and splits the
// tokens three ways:
// - accepted: the whole token is taken inside the position's rule, so wherever the
//   position is live the token is allowed;
// - rejected: every reading fails inside the rule;
// - uncertain: the rule can end before the token does, and the byte after that end can
//   follow the rule somewhere in the grammar; whether the token is allowed depends on
//   the rule's callers.
// Accepted tokens are kept as a list of ids or as a bitset, whichever is smaller;
// rejected ones are implied; uncertain ones are indices into the sorted vocabulary. A
// mask fill ORs the accepted sets of the live positions and runs only the uncertain
// tokens through the matcher's parser.
//
// Decisions:
// - Positions get entries for string offsets, repetition counts up to kMaxCachedCounts
//   and every automaton state of a tag dispatch, while the grammar's entries stay within
//   kMaxCacheEntries; a character class halfway through a UTF-8 character has none. A
//   fill that meets a live position without an entry walks the whole vocabulary instead.
// - Entries are computed on up to `threads` threads; a classification that passes the
//   Earley set size cap leaves its position without an entry.

#include <atomic>
#include <bitset>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "engine/grammar/core/earley.hpp"
#include "engine/grammar/core/flat_grammar.hpp"
#include "engine/grammar/core/tokenizer_info.hpp"

namespace vorn::grammar {

struct TokenSet {
  bool bitset = false;                  // accepted holds mask words, else sorted ids
  std::vector<std::uint32_t> accepted;
  std::vector<std::int32_t> uncertain;  // ascending indices into SortedIds()
};

// Per rule: the bytes that can come right after the rule ends, anywhere in the grammar.
std::vector<std::bitset<256>> follow_bytes(const FlatGrammar& grammar);

class TokenCache {
 public:
  static constexpr std::int32_t kMaxCachedCounts = 64;
  static constexpr std::size_t kMaxCacheEntries = 1u << 15;

  TokenCache() = default;
  // `known(item)` gives mask words of tokens a position is known to take whole (or null).
  // `keep_going()` is asked between entries; false stops the build (the caller fails).
  static TokenCache build(const FlatGrammar& grammar, const TokenizerInfo& info,
                          std::size_t max_set_items, int threads,
                          const std::function<const std::vector<std::uint32_t>*(const Item&)>& known,
                          const std::function<bool()>& keep_going);

  // The entry of a scannable item, or null when it has none.
  const TokenSet* find(const Item& item) const {
    auto p = static_cast<std::size_t>(item.pos);
    if (p >= first_.size() || item.sub2 != 0 || item.sub < 0 || item.sub >= count_[p]) return nullptr;
    return entries_[static_cast<std::size_t>(first_[p] + item.sub)].get();
  }
  std::size_t memory_bytes() const;
  std::size_t num_entries() const { return entries_.size(); }

 private:
  std::vector<std::int32_t> first_;  // per position: first entry
  std::vector<std::int32_t> count_;  // per position: entries for sub = 0 .. count - 1
  std::vector<std::shared_ptr<const TokenSet>> entries_;
};

}  // namespace vorn::grammar
