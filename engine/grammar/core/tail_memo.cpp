#include "engine/grammar/core/tail_memo.hpp"

#include <algorithm>

namespace vorn::grammar {
namespace {

constexpr std::size_t kSlots = 2 * TailMemo::kMaxEntries;

std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
  h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
  return h * 0xBF58476D1CE4E5B9ull;
}

}  // namespace

void TailMemo::reset(const FlatGrammar& grammar, std::size_t shared_sets) {
  g_ = &grammar;
  shared_ = shared_sets;
  entries_.clear();
  items_.clear();
  tails_.clear();
  if (++gen_ == 0) {
    std::fill(slot_gen_.begin(), slot_gen_.end(), 0);
    gen_ = 1;
  }
}

Item TailMemo::normal(const Item& item, std::size_t k, std::size_t tail_size) const {
  Item out = item;
  if (static_cast<std::size_t>(item.start) == k) out.start = -1;
  const auto& el = g_->seq[static_cast<std::size_t>(item.pos)];
  // Each byte adds at most one to a count: one that stands at or past its minimum and more
  // than the tail below its maximum passes neither bound while the tail is read.
  auto far = [&](std::int32_t count) {
    return count >= el.min && el.max >= 0 && static_cast<std::int64_t>(count) + static_cast<std::int64_t>(tail_size) <
                                                  static_cast<std::int64_t>(el.max);
  };
  switch (el.kind) {
    case ElemKind::ClassRepeat:
      if (far(item.sub)) out.sub = kFarCount;
      break;
    case ElemKind::Repeat:
      // A round that may take no byte could run the count up without reading any.
      if (!g_->nullable[static_cast<std::size_t>(el.a)] && far(item.sub)) out.sub = kFarCount;
      break;
    case ElemKind::Dispatch:
      if (item.sub >= 0 && (el.min != 0 || el.max != -1) && far(item.sub2)) out.sub2 = kFarCount;
      break;
    default: break;
  }
  return out;
}

bool TailMemo::live(const Item& item) const {
  const auto& el = g_->seq[static_cast<std::size_t>(item.pos)];
  if (el.kind == ElemKind::End) return false;
  if (el.kind != ElemKind::Automaton) return true;
  const auto kind = g_->automata[static_cast<std::size_t>(el.a)].nodes[static_cast<std::size_t>(item.sub)].kind;
  return kind == AutomatonNode::Kind::Byte || kind == AutomatonNode::Kind::Class;
}

bool TailMemo::key_of(std::span<const Item> set, std::size_t k, std::size_t tail_size, std::uint64_t& hash) const {
  if (set.empty() || set.size() > kMaxItems) return false;
  std::uint64_t h = 0;
  for (const auto& item : set) {
    if (!live(item)) continue;
    const auto start = static_cast<std::size_t>(item.start);
    // An item started between the shared sets and this one reads a set of the bytes before.
    if (start >= shared_ && start != k) return false;
    const Item r = normal(item, k, tail_size);
    h = mix(h, static_cast<std::uint32_t>(r.pos));
    h = mix(h, static_cast<std::uint32_t>(r.start));
    h = mix(h, static_cast<std::uint32_t>(r.sub));
    h = mix(h, static_cast<std::uint32_t>(r.sub2));
  }
  hash = h;
  return true;
}

std::uint64_t TailMemo::full_hash(std::uint64_t set_hash, std::string_view tail) const {
  std::uint64_t h = mix(set_hash, tail.size());
  for (char c : tail) h = mix(h, static_cast<unsigned char>(c));
  return h;
}

bool TailMemo::same(const Entry& e, std::span<const Item> set, std::size_t k, std::string_view tail) const {
  if (e.tail_size != tail.size()) return false;
  if (std::string_view(tails_).substr(e.tail_at, e.tail_size) != tail) return false;
  std::size_t n = 0;
  for (const auto& item : set) {
    if (!live(item)) continue;
    if (n == e.num_items || !(items_[e.items_at + n] == normal(item, k, tail.size()))) return false;
    ++n;
  }
  return n == e.num_items;
}

std::ptrdiff_t TailMemo::find(std::uint64_t hash, std::span<const Item> set, std::size_t k, std::string_view tail) {
  ++lookups_;
  if (entries_.empty()) return kUnknown;
  const auto h = full_hash(hash, tail);
  for (std::size_t i = h & (kSlots - 1);; i = (i + 1) & (kSlots - 1)) {
    if (slot_gen_[i] != gen_) return kUnknown;
    const auto& e = entries_[slot_entry_[i] - 1];
    if (e.hash == h && same(e, set, k, tail)) {
      ++hits_;
      return e.verdict;
    }
  }
}

void TailMemo::remember(std::uint64_t hash, std::span<const Item> set, std::size_t k, std::string_view tail,
                        std::ptrdiff_t verdict) {
  if (entries_.size() >= kMaxEntries) return;
  if (slot_gen_.empty()) {
    slot_entry_.assign(kSlots, 0);
    slot_gen_.assign(kSlots, 0);
  }
  const auto h = full_hash(hash, tail);
  std::size_t i = h & (kSlots - 1);
  for (; slot_gen_[i] == gen_; i = (i + 1) & (kSlots - 1)) {
    const auto& e = entries_[slot_entry_[i] - 1];
    if (e.hash == h && same(e, set, k, tail)) return;
  }
  Entry e;
  e.hash = h;
  e.items_at = static_cast<std::uint32_t>(items_.size());
  e.tail_at = static_cast<std::uint32_t>(tails_.size());
  e.tail_size = static_cast<std::uint32_t>(tail.size());
  e.verdict = verdict;
  for (const auto& item : set) {
    if (live(item)) items_.push_back(normal(item, k, tail.size()));
  }
  e.num_items = static_cast<std::uint32_t>(items_.size() - e.items_at);
  tails_.append(tail);
  entries_.push_back(e);
  slot_gen_[i] = gen_;
  slot_entry_[i] = static_cast<std::uint32_t>(entries_.size());
}

}  // namespace vorn::grammar
