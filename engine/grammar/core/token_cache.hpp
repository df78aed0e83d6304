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
// Accepted tokens are kept as a list of ids, as a bitset, or as the list of the text
// tokens not accepted, whichever is smallest; rejected ones are implied; uncertain ones
// are indices into the sorted vocabulary. A mask fill ORs the accepted sets of the live
// positions and runs only the uncertain tokens through the matcher's parser.
//
// Entries exist for the positions that scan bytes and for those that call rules (a rule
// reference, a counted repetition, a tag dispatch running a tag), so that a fill may
// cover a parser set either by its items that scan or by the items that did not arise
// in the set itself (every other item of the set is in their closure).
//
// Decisions:
// - Positions get entries for string offsets, repetition counts up to kMaxCachedCounts
//   and every automaton state and running tag of a tag dispatch, while the grammar's
//   entries stay within kMaxCacheEntries; a character class halfway through a UTF-8
//   character has none. A fill that finds no entry for some item of either cover walks
//   the whole vocabulary instead.
// - Entries are computed on up to `threads` threads; a classification that passes the
//   Earley set size cap leaves its position without an entry.

#include <atomic>
#include <bitset>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "engine/grammar/core/earley.hpp"
#include "engine/grammar/core/flat_grammar.hpp"
#include "engine/grammar/core/tokenizer_info.hpp"

namespace vorn::grammar {

struct TokenSet {
  enum class Form : std::uint8_t {
    Ids,     // accepted: the accepted ids, ascending
    Bitset,  // accepted: mask words
    AllBut,  // accepted: the text tokens that are not accepted, ascending
  };
  Form form = Form::Ids;
  std::vector<std::uint32_t> accepted;
  // Runs [begin, end) of positions in SortedIds(), ascending and disjoint.
  std::vector<std::pair<std::int32_t, std::int32_t>> uncertain;
};

// Per rule: the bytes that can come right after the rule ends, anywhere in the grammar.
std::vector<std::bitset<256>> follow_bytes(const FlatGrammar& grammar);

class TokenCache {
 public:
  static constexpr std::int32_t kMaxCachedCounts = 64;
  static constexpr std::size_t kMaxCacheEntries = 1u << 15;

  TokenCache() = default;
  // `known(set, words)` ORs into `words` the tokens that items of a parser set are known
  // to take whole, and tells whether it set any. `keep_going()` is asked between entries;
  // false stops the build (the caller fails).
  using KnownTokens = std::function<bool(std::span<const Item>, std::vector<std::uint32_t>&)>;
  static TokenCache build(const FlatGrammar& grammar, const TokenizerInfo& info,
                          std::size_t max_set_items, int threads, const KnownTokens& known,
                          const std::function<bool()>& keep_going);

  // The entry of an item, or null when it has none.
  const TokenSet* find(const Item& item) const {
    auto p = static_cast<std::size_t>(item.pos);
    if (p >= first_.size() || item.sub2 != 0) return nullptr;
    auto sub = item.sub;
    if (sub < 0) sub = running_base_[p] - 1 - sub;  // a tag dispatch running tag -1 - sub
    if (sub < 0 || sub >= count_[p]) return nullptr;
    return entries_[static_cast<std::size_t>(first_[p] + sub)].get();
  }
  // Mask words of every text token (for the AllBut form).
  const std::vector<std::uint32_t>& text_words() const { return text_words_; }
  std::size_t memory_bytes() const;
  std::size_t num_entries() const { return entries_.size(); }

 private:
  std::vector<std::int32_t> first_;  // per position: first entry
  std::vector<std::int32_t> count_;  // per position: entries for sub-states 0 .. count - 1
  // Per position: the entry index of running tag 0 of a tag dispatch (its automaton
  // states come first); kNone elsewhere.
  static constexpr std::int32_t kNone = 1 << 30;
  std::vector<std::int32_t> running_base_;
  std::vector<std::uint32_t> text_words_;
  std::vector<std::shared_ptr<const TokenSet>> entries_;
};

}  // namespace vorn::grammar
