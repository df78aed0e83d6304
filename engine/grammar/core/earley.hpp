#pragma once
// Byte-level Earley recogniser over a FlatGrammar. One Earley set per byte of input; an
// item is (position, start set, sub-state) where the sub-state holds what the element
// needs between bytes: the offset into a byte string, the open UTF-8 character of a
// class, a repetition count, or the automaton state of a tag dispatch. Sets form a stack:
// push_byte adds one, pop removes the last, which gives both token rollback and the mask
// walk's shared prefixes.
// Right recursion (a list written "items ::= x | x "," items") would complete a chain of
// one item per element at every byte. Where a set holds a single item that waits for a
// rule and ends its own alternative with it, completing that rule there is deterministic;
// each closed set records, per such rule, the item the whole chain of such completions
// ends in (Leo's shortcut), and a completion adds that item at once. The items the chain
// passes are left out of the set: they only complete, so no byte, mask or end differs.
//
// A repetition of a rule whose text may end where its next round may go on (`w+` with
// `w ::= [a-z]+`) splits a run in every way: each set held an item per earlier byte of the
// run, each completing into the same waiting item. Where a closed set's items waiting for a
// rule are the same items as an earlier set's, completing the rule from either does the
// same; an item of the rule started in the later set is kept as started in the earlier one,
// so the rounds begun at different bytes are one item. Set 0 is like no other (the root's
// end there ends the text).
//
// Errors: FatalError naming the cap when one set would hold more than `max_set_items`, when
// all the sets together would hold more than limit_items allows, and when the work since
// limit_steps passes the limit it set (each with the byte offset reached).
// Work is counted in steps: an item meeting a byte, an item added (or found already
// there), a waiting item visited by a completion; a visit to an item more than kNearItems
// items back counts kFarVisit steps, its cost in time (a miss of the caches), unless one of
// the last few such visits met the same item; a byte's set
// counts kSetSteps for its own bookkeeping. Owners count their own work around the parser
// on the same limit (charge). A step costs 2.6-8.4 ns of processor time in the fills of
// random EBNF grammars (step_cost_bench).

#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "engine/grammar/core/flat_grammar.hpp"

namespace vorn::grammar {

struct Item {
  std::int32_t pos = 0;
  std::int32_t start = 0;
  std::int32_t sub = 0;
  std::int32_t sub2 = 0;
  bool operator==(const Item&) const = default;
};

class EarleyParser {
 public:
  EarleyParser(const FlatGrammar& grammar, std::size_t max_set_items);
  // A parser whose first call is reset_to (the mask cache's builders): the root's start
  // set, which a grammar of many large alternatives took a millisecond to predict on every
  // matcher's first build of an entry, is not made. Nothing else may come before reset_to.
  struct StartLater {};
  EarleyParser(const FlatGrammar& grammar, std::size_t max_set_items, StartLater);

  const FlatGrammar& grammar() const { return g_; }
  // Back to the single start set.
  void reset();
  // Starts from one item, alone or with the chain of its callers (innermost first, as
  // sole_waiter found them), as the mask cache classifies tokens at a position: an empty
  // set 0 stands for the outermost one's unknown start, the next sets hold the callers
  // (outermost first), the last set the item and its closure; can_end() tells when the
  // outermost one's rule has ended.
  void reset_to(std::span<const Item> chain);
  // The one item of closed set `k` that waits for `rule`; false when none or several do.
  bool sole_waiter(std::int32_t k, std::int32_t rule, Item& out) const;
  // Every item of closed set `k` that waits for `rule`.
  void waiters(std::int32_t k, std::int32_t rule, std::vector<Item>& out) const;
  // Scans one byte from the last set. On success a new set is on the stack; on failure
  // nothing changes and false is returned.
  bool push_byte(unsigned char b);
  // Whether push_byte(b) would succeed, without pushing: a token's last byte needs no set
  // of its own (its closure only serves the bytes after it). Counts a step per item read.
  bool takes_byte(unsigned char b);
  void pop();
  void pop_to(std::size_t num_sets);
  std::size_t num_sets() const { return set_begin_.size(); }
  // Whether the root rule can end after the input so far.
  bool can_end() const { return can_end_.back(); }
  // The items of the last set.
  std::span<const Item> last_set() const {
    return {items_.data() + set_begin_.back(), items_.size() - set_begin_.back()};
  }
  // The items of set `k` (< num_sets()).
  std::span<const Item> set_items(std::size_t k) const {
    auto end = k + 1 < set_begin_.size() ? set_begin_[k + 1] : items_.size();
    return {items_.data() + set_begin_[k], end - set_begin_[k]};
  }
  // Items of all the sets together (kept for rollback).
  std::size_t num_items() const { return items_.size(); }
  // Whether some item of the last set can still take a byte.
  bool can_continue() const;
  // Steps taken since construction.
  std::uint64_t steps() const { return steps_; }
  // Sets begun since construction (a byte pushed, kept or not).
  std::uint64_t sets_made() const { return sets_made_; }
  // Counts `n` steps of work done for the parser's owner outside it (a fill's union of
  // mask cache entries, its walk from token to token) under the same limit; steps()
  // leaves them out, work() counts them.
  void charge(std::uint64_t n) {
    charged_ += n;
    if (steps_ + charged_ > step_limit_) over_step_limit();
  }
  // Counts `n` steps of work done in the parser's place (a walk that decides tokens a parse
  // would have decided) as steps, under the same limit: a mask cache build counts them.
  void count_steps(std::uint64_t n) { tick(n); }
  // Charges `n` steps for each byte's set besides its items: the set's own bookkeeping
  // (its index of waiting items, its chains, its removal). 0 (the default) charges none.
  void charge_sets(std::uint64_t n) { set_charge_ = n; }
  // About what a set's bookkeeping costs in the time of items.
  static constexpr std::uint64_t kSetSteps = 16;
  // Steps and charges together: what limit_steps bounds.
  std::uint64_t work() const { return steps_ + charged_; }
  // Allows `more` steps (work()) from now on, after which a FatalError naming `cap` (the limit as
  // its owner counts it) and the byte offset ends the work; no_step_limit lifts it.
  void limit_steps(std::uint64_t more, std::uint64_t cap);
  void no_step_limit() { step_limit_ = ~std::uint64_t{0}; }
  // At most `max` items in all the sets together (0: no limit).
  void limit_items(std::size_t max) { max_items_ = max == 0 ? ~std::size_t{0} : max; }
  // Lets the repetition at `pos` started in set 0 (the outermost caller of a chain that
  // reset_to set up) count rounds without its bounds, so that one walk tells, per token,
  // the rounds it completes whatever the count it starts from; -1 restores the bounds.
  void free_count_at(std::int32_t pos) { free_pos_ = pos; }

 private:
  void clear_sets();
  void add(const Item& item);
  void close_set();
  void process(const Item& item, std::int32_t k);
  void complete(std::int32_t rule, std::int32_t start, std::int32_t k);
  void predict(std::int32_t rule, std::int32_t k);
  void after_element(const Item& item, std::int32_t k);
  void scan(const Item& item, unsigned char b);
  // The item `item` becomes on byte `b`; false when it does not take it.
  bool next_item(const Item& item, unsigned char b, Item& out) const;
  // The bounds of a repetition item: none at the free count (free_count_at).
  std::int32_t min_of(const Item& item, const Elem& el) const {
    return item.pos == free_pos_ && item.start == 0 ? 0 : el.min;
  }
  std::int32_t max_of(const Item& item, const Elem& el) const {
    return item.pos == free_pos_ && item.start == 0 ? -1 : el.max;
  }
  void begin_set();
  static constexpr std::size_t kNearItems = std::size_t{1} << 9;
  static constexpr std::uint64_t kFarVisit = 16;
  // The far waiters visited last, by item index (+ 1) modulo its size: a visit again is near.
  std::array<std::uint32_t, 64> far_seen_{};
  void tick(std::uint64_t n) {
    steps_ += n;
    if (steps_ + charged_ > step_limit_) over_step_limit();
  }
  [[noreturn]] void over_step_limit() const;
  [[noreturn]] void over_item_limit() const;
  // The byte offset of the set being built in the text.
  std::size_t offset() const;
  // Indexes the items of the set just closed by the rule they wait for, and records the
  // chains of deterministic completions that start in it.
  void index_waiting();
  // The item a completion of `rule` started in closed set `k` ends in when that chain is
  // deterministic; null when it is not.
  const Item* chain_top(std::int32_t k, std::int32_t rule) const;
  // Finds, for each rule waited for in the set just closed, an earlier set whose waiters of
  // that rule are the same items (same_), and records the others (known_).
  void index_alike();
  void drop_known(std::size_t to);
  // The start an item of `pos` started in closed set `start` is kept with.
  std::int32_t same_start(std::int32_t start, std::int32_t pos) const {
    auto set = static_cast<std::size_t>(start);
    auto end = set + 1 < same_begin_.size() ? same_begin_[set + 1]
                                            : static_cast<std::uint32_t>(same_.size());
    if (same_begin_[set] == end) return start;
    return same_start_slow(set, end, pos);
  }
  std::int32_t same_start_slow(std::size_t set, std::uint32_t end, std::int32_t pos) const;
  // The item a completion of `rule` from the set just closed ends in, when that is
  // deterministic; its waiting items are those of waiting_ from `first` on. Completions
  // that stay in that set are followed only when `follow_units`.
  bool chain_from(std::int32_t rule, std::size_t first, bool follow_units, Item& top);

  const FlatGrammar& g_;
  std::int32_t root_;
  std::size_t max_set_items_;
  std::vector<Item> items_;
  std::vector<std::uint32_t> set_begin_;
  std::vector<bool> can_end_;
  // Per closed set, its items that wait for a rule (a reference, a repetition, a running
  // tag, a member set) as (rule, item index) sorted by rule, so that completing a rule
  // visits only its callers; wait_begin_ holds each set's first entry.
  std::vector<std::pair<std::int32_t, std::uint32_t>> waiting_;
  std::vector<std::uint32_t> wait_begin_;
  // Per closed set, (rule, the item its completion chain ends in) sorted by rule;
  // chain_begin_ holds each set's first entry.
  std::vector<std::pair<std::int32_t, Item>> chains_;
  std::vector<std::uint32_t> chain_begin_;
  std::vector<std::int32_t> unit_rules_;  // scratch of chain_from
  // Sets alike for a rule: completing it from either advances the same items, so an item of
  // the rule started in the later one is kept as started in the earlier one (same_start).
  // Per closed set, (rule, that earlier set) sorted by rule where one exists; same_begin_
  // holds each set's first entry.
  std::vector<std::pair<std::int32_t, std::int32_t>> same_;
  std::vector<std::uint32_t> same_begin_;
  // Each closed set's waiters of a rule whose like no earlier set has, by hash: a stack
  // (sets are removed last first) with a chain per bucket; known_begin_ holds each set's
  // first entry.
  struct Known {
    std::uint64_t hash;
    std::int32_t rule;
    std::int32_t set;
    std::uint32_t first, last;  // its waiters in waiting_
    std::int32_t below;         // the bucket's entry before it, or -1
  };
  std::vector<Known> known_;
  std::vector<std::int32_t> known_head_;
  std::vector<std::uint32_t> known_begin_;
  // Deduplication of the set being built: open addressing with a generation per slot.
  std::vector<std::uint64_t> slot_key_;
  std::vector<std::uint32_t> slot_gen_;
  std::vector<std::uint32_t> slot_item_;
  std::uint32_t gen_ = 0;
  std::size_t in_set_ = 0;
  std::uint64_t steps_ = 0;
  std::uint64_t sets_made_ = 0;
  std::uint64_t charged_ = 0;
  std::uint64_t set_charge_ = 0;
  std::uint64_t step_limit_ = ~std::uint64_t{0};
  std::uint64_t step_cap_ = 0;
  std::size_t max_items_ = ~std::size_t{0};
  std::int32_t free_pos_ = -1;
};

}  // namespace vorn::grammar
