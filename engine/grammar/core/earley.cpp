#include "engine/grammar/core/earley.hpp"

#include <algorithm>
#include <string>

#include "engine/grammar/core/utf8.hpp"

namespace vorn::grammar {
namespace {

// An open UTF-8 character packed into an item's sub-state; 0 when none is open.
std::int32_t pack(const Utf8Partial& p) { return pack_partial(p); }
Utf8Partial unpack(std::int32_t v) { return unpack_partial(v); }

std::uint64_t hash_item(const Item& it) {
  std::uint64_t h = static_cast<std::uint32_t>(it.pos);
  h = h * 0x9E3779B97F4A7C15ull ^ static_cast<std::uint32_t>(it.start);
  h = h * 0x9E3779B97F4A7C15ull ^ static_cast<std::uint32_t>(it.sub);
  h = h * 0x9E3779B97F4A7C15ull ^ static_cast<std::uint32_t>(it.sub2);
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ull;
  return h ^ (h >> 32);
}

}  // namespace

EarleyParser::EarleyParser(const FlatGrammar& grammar, std::size_t max_set_items)
    : EarleyParser(grammar, max_set_items, StartLater{}) {
  reset();
}

EarleyParser::EarleyParser(const FlatGrammar& grammar, std::size_t max_set_items, StartLater)
    : g_(grammar), root_(grammar.root), max_set_items_(max_set_items) {
  slot_key_.assign(64, 0);
  slot_gen_.assign(64, 0);
  slot_item_.assign(64, 0);
}

void EarleyParser::clear_sets() {
  items_.clear();
  set_begin_.clear();
  can_end_.clear();
  waiting_.clear();
  wait_begin_.clear();
  chains_.clear();
  chain_begin_.clear();
  same_.clear();
  same_begin_.clear();
  drop_known(0);
  known_begin_.clear();
}

void EarleyParser::reset() {
  root_ = g_.root;
  clear_sets();
  begin_set();
  predict(g_.root, 0);
  close_set();
}

void EarleyParser::reset_to(std::span<const Item> chain) {
  const auto& outer = chain.back();
  root_ = g_.pos_rule[static_cast<std::size_t>(outer.pos)];
  clear_sets();
  begin_set();
  can_end_.push_back(false);
  // The callers' sets are past: they only need their index of waiting items.
  for (auto i = chain.size(); i-- > 1;) {
    auto k = static_cast<std::int32_t>(set_begin_.size());
    begin_set();
    add({chain[i].pos, k - 1, chain[i].sub, chain[i].sub2});
    can_end_.push_back(false);
    index_waiting();
  }
  auto k = static_cast<std::int32_t>(set_begin_.size());
  begin_set();
  add({chain[0].pos, k - 1, chain[0].sub, chain[0].sub2});
  close_set();
}

bool EarleyParser::sole_waiter(std::int32_t k, std::int32_t rule, Item& out) const {
  auto set = static_cast<std::size_t>(k);
  if (set >= wait_begin_.size()) return false;
  auto begin = waiting_.begin() + wait_begin_[set];
  auto end = set + 1 < wait_begin_.size() ? waiting_.begin() + wait_begin_[set + 1] : waiting_.end();
  auto lo = std::lower_bound(begin, end, std::pair<std::int32_t, std::uint32_t>{rule, 0});
  if (lo == end || lo->first != rule || (lo + 1 != end && (lo + 1)->first == rule)) return false;
  out = items_[lo->second];
  return true;
}

void EarleyParser::waiters(std::int32_t k, std::int32_t rule, std::vector<Item>& out) const {
  out.clear();
  auto set = static_cast<std::size_t>(k);
  if (set >= wait_begin_.size()) return;
  auto begin = waiting_.begin() + wait_begin_[set];
  auto end = set + 1 < wait_begin_.size() ? waiting_.begin() + wait_begin_[set + 1] : waiting_.end();
  for (auto it = std::lower_bound(begin, end, std::pair<std::int32_t, std::uint32_t>{rule, 0});
       it != end && it->first == rule; ++it) {
    out.push_back(items_[it->second]);
  }
}

void EarleyParser::begin_set() {
  ++sets_made_;
  set_begin_.push_back(static_cast<std::uint32_t>(items_.size()));
  wait_begin_.push_back(static_cast<std::uint32_t>(waiting_.size()));
  chain_begin_.push_back(static_cast<std::uint32_t>(chains_.size()));
  same_begin_.push_back(static_cast<std::uint32_t>(same_.size()));
  known_begin_.push_back(static_cast<std::uint32_t>(known_.size()));
  if (++gen_ == 0) {
    std::fill(slot_gen_.begin(), slot_gen_.end(), 0);
    gen_ = 1;
  }
  in_set_ = 0;
}

void EarleyParser::limit_steps(std::uint64_t more, std::uint64_t cap) {
  const auto now = work();
  step_limit_ = more > ~std::uint64_t{0} - now ? ~std::uint64_t{0} : now + more;
  step_cap_ = cap;
}

std::size_t EarleyParser::offset() const {
  // The set being built is that of the byte just read; set 0 precedes every byte.
  auto sets = set_begin_.size();
  return sets >= 2 ? sets - 2 : 0;
}

void EarleyParser::over_step_limit() const {
  fail("parser step cap of " + std::to_string(step_cap_) + " reached at byte offset " + std::to_string(offset()) +
       " of the text");
}

void EarleyParser::over_item_limit() const {
  fail("parser item cap of " + std::to_string(max_items_) + " items reached at byte offset " +
       std::to_string(offset()) + " of the text");
}

void EarleyParser::add(const Item& given) {
  tick(1);
  Item item = given;
  if (static_cast<std::size_t>(item.start) + 1 < set_begin_.size())
    item.start = same_start(item.start, item.pos);
  auto h = hash_item(item);
  std::size_t mask = slot_key_.size() - 1;
  for (std::size_t i = h & mask;; i = (i + 1) & mask) {
    if (slot_gen_[i] != gen_) {
      slot_gen_[i] = gen_;
      slot_key_[i] = h;
      slot_item_[i] = static_cast<std::uint32_t>(items_.size());
      break;
    }
    if (slot_key_[i] == h && items_[slot_item_[i]] == item) return;
  }
  if (items_.size() >= max_items_) over_item_limit();
  items_.push_back(item);
  if (++in_set_ > max_set_items_) {
    fail("earley set size cap of " + std::to_string(max_set_items_) + " items reached");
  }
  if (in_set_ * 2 > slot_key_.size()) {
    // Grow and re-insert the items of the set being built.
    auto size = slot_key_.size() * 2;
    slot_key_.assign(size, 0);
    slot_gen_.assign(size, 0);
    slot_item_.assign(size, 0);
    gen_ = 1;
    mask = size - 1;
    for (std::size_t idx = set_begin_.back(); idx < items_.size(); ++idx) {
      auto hk = hash_item(items_[idx]);
      std::size_t i = hk & mask;
      while (slot_gen_[i] == gen_) i = (i + 1) & mask;
      slot_gen_[i] = gen_;
      slot_key_[i] = hk;
      slot_item_[i] = static_cast<std::uint32_t>(idx);
    }
  }
}

void EarleyParser::predict(std::int32_t rule, std::int32_t k) {
  for (auto p : g_.rule_alts[rule]) add({p, k, 0, 0});
}

void EarleyParser::after_element(const Item& item, std::int32_t) {
  add({item.pos + 1, item.start, 0, 0});
}

void EarleyParser::close_set() {
  auto k = static_cast<std::int32_t>(set_begin_.size() - 1);
  bool end = false;
  for (std::size_t i = set_begin_.back(); i < items_.size(); ++i) {
    Item it = items_[i];
    process(it, k);
    if (it.start == 0 && g_.seq[it.pos].kind == ElemKind::End && g_.pos_rule[it.pos] == root_) {
      end = true;
    }
  }
  can_end_.push_back(end);
  index_waiting();
}

void EarleyParser::index_waiting() {
  auto first = waiting_.size();
  for (auto i = set_begin_.back(); i < items_.size(); ++i) {
    const Item& it = items_[i];
    const Elem& el = g_.seq[it.pos];
    auto wait = [&](std::int32_t rule) { waiting_.emplace_back(rule, i); };
    switch (el.kind) {
      case ElemKind::Ref: wait(el.a); break;
      case ElemKind::Repeat:
        // A repetition at its maximum takes no more rounds: it waits for nothing.
        if (max_of(it, el) < 0 || it.sub < el.max) wait(el.a);
        break;
      case ElemKind::Dispatch:
        if (it.sub < 0) wait(g_.dispatches[el.a].rules[-it.sub - 1]);
        break;
      case ElemKind::MemberSet: {
        const auto& t = g_.member_sets[static_cast<std::size_t>(el.a)];
        auto mark = waiting_.size();
        if (it.sub2 == 1) {
          wait(t.separator);
        } else {
          for (std::size_t m = 0; m < t.rules.size(); ++m) {
            if (((static_cast<std::uint32_t>(it.sub) >> m) & 1) == 0) wait(t.rules[m]);
          }
          if (t.other >= 0) wait(t.other);
        }
        // One entry per rule: members may share a rule.
        std::sort(waiting_.begin() + static_cast<std::ptrdiff_t>(mark), waiting_.end());
        waiting_.erase(std::unique(waiting_.begin() + static_cast<std::ptrdiff_t>(mark), waiting_.end()),
                       waiting_.end());
        break;
      }
      default: break;
    }
  }
  std::sort(waiting_.begin() + static_cast<std::ptrdiff_t>(first), waiting_.end());
  index_alike();
  // Chains of deterministic completions, one per rule waited for here whose completion
  // leads to a single item (chain_from).
  for (auto w = first; w < waiting_.size();) {
    auto rule = waiting_[w].first;
    auto next = w + 1;
    while (next < waiting_.size() && waiting_[next].first == rule) ++next;
    Item top;
    if (chain_from(rule, first, next > w + 1, top)) chains_.emplace_back(rule, top);
    w = next;
  }
}

bool EarleyParser::chain_from(std::int32_t rule, std::size_t first, bool follow_units, Item& top) {
  // Completing `rule` from the set just closed (k) advances its waiters there. A waiter
  // that started in k and ends its alternative with the rule (a unit rule, or one after
  // nullable elements) completes its own rule from k in turn: these rules are followed
  // here, so a unit cycle beside a recursion ("a ::= b | "x" a", "b ::= a") does not keep
  // an item per earlier set. The completion is deterministic when everything else it
  // reaches is one item, or items that all complete the same rule from the same earlier
  // set; then the chain goes on from there. The waiters passed only complete, so leaving
  // them out changes no byte, mask or end. Bounded work per rule: beyond it, no chain.
  // A rule with one waiter needs no search (a unit rule's own chain, recorded here as
  // well, goes on when that waiter completes): long chains of unit rules stay linear.
  constexpr std::size_t kMaxVisits = 32;
  auto k = static_cast<std::int32_t>(set_begin_.size() - 1);
  const auto last = waiting_.size();
  unit_rules_.clear();
  unit_rules_.push_back(rule);
  std::size_t visits = 0;
  bool found = false;
  Item out;          // the one item reached
  bool ends = false;  // whether it ends its alternative (completes its rule from out.start)
  for (std::size_t r = 0; r < unit_rules_.size(); ++r) {
    auto waited = unit_rules_[r];
    auto lo = std::lower_bound(waiting_.begin() + static_cast<std::ptrdiff_t>(first),
                               waiting_.begin() + static_cast<std::ptrdiff_t>(last),
                               std::pair<std::int32_t, std::uint32_t>{waited, 0});
    for (auto w = static_cast<std::size_t>(lo - waiting_.begin()); w < last && waiting_[w].first == waited; ++w) {
      if (++visits > kMaxVisits) return false;
      const Item& j = items_[waiting_[w].second];
      const Elem& el = g_.seq[static_cast<std::size_t>(j.pos)];
      bool at_end = g_.seq[static_cast<std::size_t>(j.pos) + 1].kind == ElemKind::End;
      Item done;
      bool done_ends = false;
      if (el.kind == ElemKind::Ref) {
        done = {j.pos + 1, j.start, 0, 0};
        done_ends = at_end;
      } else if (el.kind == ElemKind::Repeat && max_of(j, el) >= 0 && j.sub + 1 == el.max) {
        done = {j.pos, j.start, el.max, 0};
        done_ends = at_end;
      } else {
        // Other waiters (a repetition's next round, a tag, a member set) are left to
        // complete(): a chain of one such item gains nothing.
        return false;
      }
      auto own = g_.pos_rule[static_cast<std::size_t>(j.pos)];
      // The root's own completion from the first set stays in the set: it tells whether
      // the text can end there.
      bool ends_root = own == root_ && j.start == 0;
      if (follow_units && done_ends && j.start == k) {
        if (ends_root) return false;
        if (std::find(unit_rules_.begin(), unit_rules_.end(), own) == unit_rules_.end()) unit_rules_.push_back(own);
        continue;
      }
      if (!found) {
        found = true;
        out = done;
        ends = done_ends;
        continue;
      }
      // A second item: the same one, or one that completes the same rule from the same set.
      bool same = out == done || (ends && done_ends && out.start == done.start &&
                                  g_.pos_rule[static_cast<std::size_t>(out.pos)] == own);
      if (!same) return false;
    }
  }
  if (!found) return false;
  top = out;
  if (ends) {
    // Only through earlier sets: the set index falls at each link, so no chain loops.
    auto own = g_.pos_rule[static_cast<std::size_t>(out.pos)];
    bool ends_root = own == root_ && out.start == 0;
    const Item* further = out.start < k && !ends_root ? chain_top(out.start, own) : nullptr;
    if (further != nullptr) top = *further;
  }
  return true;
}

void EarleyParser::index_alike() {
  // Set 0 stands for the text's start (the root's end there ends the text): no set is
  // like it. Only short lists of waiters are compared.
  constexpr std::size_t kMaxCompared = 8;
  const auto k = static_cast<std::int32_t>(set_begin_.size() - 1);
  if (k == 0) return;
  auto same_items = [&](std::size_t a, std::size_t a_end, std::size_t b, std::size_t b_end) {
    if (a_end - a != b_end - b) return false;
    for (auto i = a; i < a_end; ++i) {
      const Item& x = items_[waiting_[i].second];
      bool found = false;
      for (auto j = b; j < b_end && !found; ++j) found = items_[waiting_[j].second] == x;
      if (!found) return false;
    }
    return true;
  };
  for (auto w = static_cast<std::size_t>(wait_begin_.back()); w < waiting_.size();) {
    const auto rule = waiting_[w].first;
    auto next = w + 1;
    while (next < waiting_.size() && waiting_[next].first == rule) ++next;
    if (next - w > kMaxCompared) {
      w = next;
      continue;
    }
    // The same items in any order: a sum of their hashes.
    std::uint64_t h = static_cast<std::uint32_t>(rule) * 0x9E3779B97F4A7C15ull;
    for (auto i = w; i < next; ++i) h += hash_item(items_[waiting_[i].second]);
    if (known_head_.empty()) known_head_.assign(64, -1);
    const auto mask = known_head_.size() - 1;
    std::int32_t like = -1;
    for (auto e = known_head_[h & mask]; e >= 0; e = known_[static_cast<std::size_t>(e)].below) {
      const auto& kn = known_[static_cast<std::size_t>(e)];
      if (kn.hash == h && kn.rule == rule && same_items(w, next, kn.first, kn.last)) {
        like = kn.set;
        break;
      }
    }
    if (like >= 0) {
      same_.emplace_back(rule, like);
    } else {
      known_.push_back({h, rule, k, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(next),
                        known_head_[h & mask]});
      known_head_[h & mask] = static_cast<std::int32_t>(known_.size() - 1);
      if (known_.size() > known_head_.size()) {
        known_head_.assign(known_head_.size() * 4, -1);
        const auto wider = known_head_.size() - 1;
        for (std::size_t e = 0; e < known_.size(); ++e) {
          known_[e].below = known_head_[known_[e].hash & wider];
          known_head_[known_[e].hash & wider] = static_cast<std::int32_t>(e);
        }
      }
    }
    w = next;
  }
}

void EarleyParser::drop_known(std::size_t to) {
  const auto mask = known_head_.size() - 1;
  while (known_.size() > to) {
    known_head_[known_.back().hash & mask] = known_.back().below;
    known_.pop_back();
  }
}

std::int32_t EarleyParser::same_start_slow(std::size_t set, std::uint32_t end,
                                           std::int32_t pos) const {
  const auto rule = g_.pos_rule[static_cast<std::size_t>(pos)];
  auto begin = same_.begin() + same_begin_[set];
  auto stop = same_.begin() + end;
  auto lo = std::lower_bound(begin, stop, rule,
                             [](const auto& e, std::int32_t r) { return e.first < r; });
  return lo != stop && lo->first == rule ? lo->second : static_cast<std::int32_t>(set);
}

const Item* EarleyParser::chain_top(std::int32_t k, std::int32_t rule) const {
  auto set = static_cast<std::size_t>(k);
  if (set >= chain_begin_.size()) return nullptr;
  auto begin = chains_.begin() + chain_begin_[set];
  auto end = set + 1 < chain_begin_.size() ? chains_.begin() + chain_begin_[set + 1] : chains_.end();
  auto lo = std::lower_bound(begin, end, rule, [](const auto& e, std::int32_t r) { return e.first < r; });
  return lo != end && lo->first == rule ? &lo->second : nullptr;
}

void EarleyParser::process(const Item& item, std::int32_t k) {
  const Elem& el = g_.seq[item.pos];
  switch (el.kind) {
    case ElemKind::End:
      if (item.start != k) complete(g_.pos_rule[item.pos], item.start, k);
      return;
    case ElemKind::Str:
    case ElemKind::Class:
      return;
    case ElemKind::ClassRepeat:
      if (item.sub2 == 0 && item.sub >= el.min) after_element(item, k);
      return;
    case ElemKind::Ref:
      predict(el.a, k);
      if (g_.nullable[el.a]) after_element(item, k);
      return;
    case ElemKind::Repeat:
      if (max_of(item, el) < 0 || item.sub < el.max) predict(el.a, k);
      if (item.sub >= min_of(item, el) || g_.nullable[el.a]) after_element(item, k);
      return;
    case ElemKind::Dispatch: {
      if (item.sub >= 0) {
        if (item.sub2 >= el.min) after_element(item, k);
        return;
      }
      const auto& d = g_.dispatches[el.a];
      auto rule = d.rules[-item.sub - 1];
      predict(rule, k);
      if (g_.nullable[rule]) add({d.loop ? item.pos : item.pos + 1, item.start, 0, 0});
      return;
    }
    case ElemKind::Automaton: {
      if (item.sub2 != 0) return;  // inside a character
      const auto& n = g_.automata[static_cast<std::size_t>(el.a)].nodes[static_cast<std::size_t>(item.sub)];
      if (n.kind == AutomatonNode::Kind::Exit) {
        after_element(item, k);
      } else if (n.kind == AutomatonNode::Kind::Fork) {
        if (n.next >= 0) add({item.pos, item.start, n.next, 0});
        if (n.alt >= 0) add({item.pos, item.start, n.alt, 0});
      }
      return;
    }
    case ElemKind::MemberSet: {
      const auto& t = g_.member_sets[static_cast<std::size_t>(el.a)];
      auto used = static_cast<std::uint32_t>(item.sub);
      if (item.sub2 == 1) {
        // After a member: a separator while a member can still follow, or the end once
        // every required member is there.
        auto all = t.rules.size() >= 32 ? ~0u : (1u << t.rules.size()) - 1;
        if (t.other >= 0 || (used & all) != all) {
          predict(t.separator, k);
          if (g_.nullable[static_cast<std::size_t>(t.separator)]) add({item.pos, item.start, item.sub, 2});
        }
        if ((t.required & ~used) == 0) after_element(item, k);
        return;
      }
      for (std::size_t i = 0; i < t.rules.size(); ++i) {
        if (((used >> i) & 1) != 0) continue;
        predict(t.rules[i], k);
        if (g_.nullable[static_cast<std::size_t>(t.rules[i])]) {
          add({item.pos, item.start, static_cast<std::int32_t>(used | (1u << i)), 1});
        }
      }
      if (t.other >= 0) {
        predict(t.other, k);
        if (g_.nullable[static_cast<std::size_t>(t.other)]) add({item.pos, item.start, item.sub, 1});
      }
      if (item.sub2 == 0 && (t.required & ~used) == 0) after_element(item, k);
      return;
    }
  }
}

void EarleyParser::complete(std::int32_t rule, std::int32_t start, std::int32_t) {
  if (const Item* top = chain_top(start, rule)) {
    add(*top);
    return;
  }
  // Only the items of the start set that wait for this rule (the set is closed, so its
  // index is built).
  auto begin = waiting_.begin() + wait_begin_[static_cast<std::size_t>(start)];
  auto end = waiting_.begin() + wait_begin_[static_cast<std::size_t>(start) + 1];
  auto lo = std::lower_bound(begin, end, std::pair<std::int32_t, std::uint32_t>{rule, 0});
  // Indices, not iterators: the index only grows once this set is closed, but stay safe.
  auto from = static_cast<std::size_t>(lo - waiting_.begin());
  auto to = static_cast<std::size_t>(end - waiting_.begin());
  for (auto w = from; w < to && waiting_[w].first == rule; ++w) {
    // A waiter far back in the sets is out of the caches: its visit costs as much as
    // kFarVisit near steps (an ambiguous grammar completes over every earlier set), unless
    // it was visited a moment ago (a set whose waiters stand for later ones', met at each
    // round of a repetition).
    const auto at = waiting_[w].second;
    bool far = items_.size() - at > kNearItems;
    if (far) {
      auto& seen = far_seen_[at % far_seen_.size()];
      far = seen != at + 1;
      seen = at + 1;
    }
    tick(far ? kFarVisit : 1);
    const Item j = items_[waiting_[w].second];
    const Elem& el = g_.seq[j.pos];
    switch (el.kind) {
      case ElemKind::Ref:
        if (el.a == rule) add({j.pos + 1, j.start, 0, 0});
        break;
      case ElemKind::Repeat:
        // The rule may have been predicted by another item at this position: one that
        // already has its maximum count takes no more.
        if (el.a == rule && (max_of(j, el) < 0 || j.sub < el.max)) {
          // Counts past an unbounded minimum stay at it (never one past the largest int).
          const bool free = j.pos == free_pos_ && j.start == 0;
          const std::int32_t c = !free && el.max < 0 && j.sub >= el.min ? el.min : j.sub + 1;
          add({j.pos, j.start, c, 0});
        }
        break;
      case ElemKind::Dispatch:
        if (j.sub < 0) {
          const auto& d = g_.dispatches[el.a];
          if (d.rules[-j.sub - 1] == rule) add({d.loop ? j.pos : j.pos + 1, j.start, 0, 0});
        }
        break;
      case ElemKind::MemberSet: {
        const auto& t = g_.member_sets[static_cast<std::size_t>(el.a)];
        if (j.sub2 == 1) {
          if (t.separator == rule) add({j.pos, j.start, j.sub, 2});
          break;
        }
        auto used = static_cast<std::uint32_t>(j.sub);
        for (std::size_t m = 0; m < t.rules.size(); ++m) {
          if (t.rules[m] == rule && ((used >> m) & 1) == 0) {
            add({j.pos, j.start, static_cast<std::int32_t>(used | (1u << m)), 1});
          }
        }
        if (t.other == rule) add({j.pos, j.start, j.sub, 1});
        break;
      }
      default: break;
    }
  }
}

// Inlined into the scan of every item of a set, the parser's innermost loop.
__attribute__((always_inline)) inline bool EarleyParser::next_item(const Item& item, unsigned char b, Item& out) const {
  const Elem& el = g_.seq[item.pos];
  switch (el.kind) {
    case ElemKind::Str: {
      const auto& s = g_.strings[el.a];
      auto off = static_cast<std::size_t>(item.sub);
      if (static_cast<unsigned char>(s[off]) != b) return false;
      out = off + 1 == s.size() ? Item{item.pos + 1, item.start, 0, 0} : Item{item.pos, item.start, item.sub + 1, 0};
      return true;
    }
    case ElemKind::Class: {
      auto p = unpack(item.sub2);
      if (!utf8_step(p, b)) return false;
      std::uint32_t lo = 0, hi = 0;
      utf8_bounds(p, lo, hi);
      if (!class_intersects(g_.classes[el.a], lo, hi)) return false;
      out = p.need == 0 ? Item{item.pos + 1, item.start, 0, 0} : Item{item.pos, item.start, 0, pack(p)};
      return true;
    }
    case ElemKind::ClassRepeat: {
      if (item.sub2 == 0 && el.max >= 0 && item.sub >= el.max) return false;
      auto p = unpack(item.sub2);
      if (!utf8_step(p, b)) return false;
      std::uint32_t lo = 0, hi = 0;
      utf8_bounds(p, lo, hi);
      if (!class_intersects(g_.classes[el.a], lo, hi)) return false;
      if (p.need == 0) {
        const std::int32_t c = el.max < 0 && item.sub >= el.min ? el.min : item.sub + 1;
        out = {item.pos, item.start, c, 0};
      } else {
        out = {item.pos, item.start, item.sub, pack(p)};
      }
      return true;
    }
    case ElemKind::Automaton: {
      const auto& n = g_.automata[static_cast<std::size_t>(el.a)].nodes[static_cast<std::size_t>(item.sub)];
      if (n.kind == AutomatonNode::Kind::Byte) {
        if (static_cast<unsigned char>(n.a) != b) return false;
        out = {item.pos, item.start, n.next, 0};
        return true;
      }
      if (n.kind != AutomatonNode::Kind::Class) return false;
      auto p = unpack(item.sub2);
      if (!utf8_step(p, b)) return false;
      std::uint32_t lo = 0, hi = 0;
      utf8_bounds(p, lo, hi);
      if (!class_intersects(g_.classes[static_cast<std::size_t>(n.a)], lo, hi)) return false;
      out = {item.pos, item.start, p.need == 0 ? n.next : item.sub, pack(p)};
      return true;
    }
    case ElemKind::Dispatch: {
      if (item.sub < 0) return false;
      const auto& d = g_.dispatches[el.a];
      auto next = d.next[static_cast<std::size_t>(item.sub)][b];
      if (d.dead[static_cast<std::size_t>(next)]) return false;
      auto t = d.trigger_at[static_cast<std::size_t>(next)];
      std::int32_t count = item.sub2;
      if ((el.min != 0 || el.max != -1) && (b & 0xC0) != 0x80) {  // a bounded text's next character
        if (el.max >= 0 && count >= el.max) return false;
        ++count;
        if (el.max < 0 && count > el.min) count = el.min;
      }
      out = {item.pos, item.start, t >= 0 ? -1 - t : next, count};
      return true;
    }
    default: return false;
  }
}

void EarleyParser::scan(const Item& item, unsigned char b) {
  Item next;
  if (next_item(item, b, next)) add(next);
}

bool EarleyParser::takes_byte(unsigned char b) {
  const auto begin = set_begin_.back();
  const auto end = static_cast<std::uint32_t>(items_.size());
  Item next;
  for (auto i = begin; i < end; ++i) {
    if (next_item(items_[i], b, next)) {
      tick(i - begin + 1);
      return true;
    }
  }
  tick(end - begin);
  return false;
}

bool EarleyParser::push_byte(unsigned char b) {
  auto begin = set_begin_.back();
  auto end = static_cast<std::uint32_t>(items_.size());
  begin_set();
  try {
    if (set_charge_ != 0) charge(set_charge_);
    tick(end - begin);
    for (auto i = begin; i < end; ++i) {
      const Item it = items_[i];
      scan(it, b);
    }
    if (items_.size() == set_begin_.back()) {
      set_begin_.pop_back();
      wait_begin_.pop_back();
      chain_begin_.pop_back();
      same_begin_.pop_back();
      known_begin_.pop_back();
      return false;
    }
    close_set();
  } catch (...) {
    items_.resize(set_begin_.back());
    set_begin_.pop_back();
    waiting_.resize(wait_begin_.back());
    wait_begin_.pop_back();
    chains_.resize(chain_begin_.back());
    chain_begin_.pop_back();
    same_.resize(same_begin_.back());
    same_begin_.pop_back();
    drop_known(known_begin_.back());
    known_begin_.pop_back();
    throw;
  }
  return true;
}

void EarleyParser::pop() {
  if (set_begin_.size() <= 1) return;
  items_.resize(set_begin_.back());
  set_begin_.pop_back();
  can_end_.pop_back();
  waiting_.resize(wait_begin_.back());
  wait_begin_.pop_back();
  chains_.resize(chain_begin_.back());
  chain_begin_.pop_back();
  same_.resize(same_begin_.back());
  same_begin_.pop_back();
  drop_known(known_begin_.back());
  known_begin_.pop_back();
}

void EarleyParser::pop_to(std::size_t num_sets) {
  while (set_begin_.size() > num_sets && set_begin_.size() > 1) pop();
}

bool EarleyParser::can_continue() const {
  for (auto i = set_begin_.back(); i < items_.size(); ++i) {
    const auto& it = items_[i];
    const Elem& el = g_.seq[it.pos];
    switch (el.kind) {
      case ElemKind::Str:
      case ElemKind::Class:
        return true;
      case ElemKind::ClassRepeat:
        if (it.sub2 != 0 || el.max < 0 || it.sub < el.max) return true;
        break;
      case ElemKind::Dispatch:
        if (it.sub >= 0) return true;
        break;
      case ElemKind::Automaton: {
        auto kind = g_.automata[static_cast<std::size_t>(el.a)].nodes[static_cast<std::size_t>(it.sub)].kind;
        if (kind == AutomatonNode::Kind::Byte || kind == AutomatonNode::Kind::Class) return true;
        break;
      }
      default: break;
    }
  }
  return false;
}

}  // namespace vorn::grammar
