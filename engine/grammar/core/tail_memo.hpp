#pragma once
// What the tails of tokens did within one mask fill. The fill runs its uncertain tokens
// through the parser from the sets of the text so far (the shared sets); most of them differ
// in a byte or two inside a value and then close it alike (`!",`, `#",`, `$",` in a string
// before an object's next member), and the closing bytes cost most of each token (the next
// member's predictions). A set whose items all started in the shared sets or in itself
// stands for its whole stack: the parser reads nothing of the sets between the shared ones
// and it. Items that only completed or forked there (an alternative's end) act no more once
// the set is closed and are left out of it. So the verdict on the rest of a token from such a
// set holds from every set with the same items, however the bytes before it differed, at any
// depth (an item started in the set itself is compared by that, not by the set's index). A
// count (of a class repetition, a repetition of a rule that takes a byte a round, a bounded
// text) at or past its minimum and more than the tail's length below its maximum meets
// neither bound within the tail: such counts compare equal, so `!",` and ` '",` in a bounded
// string tell each other.
//
// Decisions: only sets of at most kMaxItems items are remembered (the key costs a read of
// each item), and at most kMaxEntries tails per fill; tails of one byte are not (the parser
// tries a last byte by a read of the set anyway). Lookups at a depth into the tokens stop for
// the rest of a fill once few of them meet there (paying). Nothing here throws but
// std::bad_alloc.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/grammar/core/earley.hpp"

namespace vorn::grammar {

class TailMemo {
 public:
  static constexpr std::size_t kMaxItems = 32;
  static constexpr std::size_t kMaxEntries = 4096;
  // What find tells: the tail unknown, taken whole, or else the offset of its refused byte.
  static constexpr std::ptrdiff_t kUnknown = -2;
  static constexpr std::ptrdiff_t kTaken = -1;

  // A set read for a tail: its items as compared, kept here until the fill remembers the
  // tail or settles. The tail is a view of the token's bytes, which outlive the fill.
  struct Key {
    std::uint64_t hash = 0;
    std::uint32_t items_at = 0, num_items = 0;
    std::string_view tail;
  };

  // Forgets every tail; the fill's shared sets are those below `shared_sets` of a parser
  // of `grammar`.
  void reset(const FlatGrammar& grammar, std::size_t shared_sets);
  // Reads set `k` (its items `set`) as the key of `tail`; false when the set may not stand
  // for its stack (see above) or is too wide.
  bool key_of(std::span<const Item> set, std::size_t k, std::string_view tail, Key& key);
  // The verdict remembered for a key, read at `depth` bytes into a token.
  std::ptrdiff_t find(const Key& key, std::size_t depth);
  // Remembers the verdict (kTaken or an offset into the tail) of a key read since the last
  // settle, unless the memo is full or knows it.
  void remember(const Key& key, std::ptrdiff_t verdict);
  // Drops the keys read and not remembered.
  void settle() { items_.resize(kept_items_); }

  // Whether lookups at `depth` bytes into a token still pay in this fill: past the first
  // kTrialLookups there, only while at least one in kHitsPerLookups hits (in free-form JSON
  // the tails of tokens seldom meet, and keys read for nothing cost a third of such a fill).
  // Each depth is judged apart: the sets a few bytes into the tokens (a count running through
  // a word) may never meet while those after the first byte mostly do.
  static constexpr std::size_t kTrialLookups = 64;
  static constexpr std::size_t kHitsPerLookups = 8;
  static constexpr std::size_t kDepths = 8;  // the last stands for every depth from it on
  bool paying(std::size_t depth) const {
    const auto d = std::min(depth, kDepths - 1);
    return depth_lookups_[d] < kTrialLookups ||
           depth_hits_[d] * kHitsPerLookups >= depth_lookups_[d];
  }
  // Lookups and hits since the last reset_counts, for tests and benchmarks.
  std::size_t lookups() const { return lookups_; }
  std::size_t hits() const { return hits_; }
  void reset_counts() {
    lookups_ = hits_ = 0;
    depth_lookups_.fill(0);
    depth_hits_.fill(0);
  }

 private:
  struct Entry {
    std::uint64_t hash = 0;
    std::uint32_t items_at = 0, num_items = 0;
    std::string_view tail;
    std::ptrdiff_t verdict = kTaken;
  };
  // Whether an item of a closed set acts on later bytes: it scans or waits for a rule. An
  // alternative's end or an automaton's fork or exit did all it does in its own set.
  bool live(const Item& item) const;
  // An item as compared: one started in its own set by -1 instead of the set's index, a
  // count that meets no bound within `tail_size` bytes by kFarCount.
  Item normal(const Item& item, std::size_t k, std::size_t tail_size) const;
  static constexpr std::int32_t kFarCount = -1;
  bool same_items(std::uint32_t a, std::uint32_t b, std::uint32_t n) const;
  // The entry of a key, or -1; `slot` gets where it is or would go.
  std::ptrdiff_t lookup(const Key& key, std::size_t& slot) const;

  const FlatGrammar* g_ = nullptr;
  std::size_t shared_ = 0;
  std::vector<Entry> entries_;
  // The items of the entries, then those of the keys read since the last settle.
  std::vector<Item> items_;
  std::size_t kept_items_ = 0;
  // Open addressing over entries_ (index + 1), cleared by a generation per reset.
  std::vector<std::uint32_t> slot_entry_, slot_gen_;
  std::uint32_t gen_ = 0;
  std::size_t lookups_ = 0, hits_ = 0;
  std::array<std::size_t, kDepths> depth_lookups_{}, depth_hits_{};
};

}  // namespace vorn::grammar
