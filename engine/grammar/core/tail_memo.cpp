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
  kept_items_ = 0;
  if (slot_gen_.empty()) {
    slot_entry_.assign(kSlots, 0);
    slot_gen_.assign(kSlots, 0);
  }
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
    return count >= el.min && el.max >= 0 &&
           static_cast<std::int64_t>(count) + static_cast<std::int64_t>(tail_size) < static_cast<std::int64_t>(el.max);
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

bool TailMemo::key_of(std::span<const Item> set, std::size_t k, std::string_view tail, Key& key) {
  if (set.empty() || set.size() > kMaxItems) return false;
  const auto at = items_.size();
  std::uint64_t h = mix(0, tail.size());
  for (const auto& item : set) {
    if (!live(item)) continue;
    const auto start = static_cast<std::size_t>(item.start);
    // An item started between the shared sets and this one reads a set of the bytes before.
    if (start >= shared_ && start != k) {
      items_.resize(at);
      return false;
    }
    const Item r = normal(item, k, tail.size());
    items_.push_back(r);
    h = mix(h, static_cast<std::uint32_t>(r.pos));
    h = mix(h, static_cast<std::uint32_t>(r.start));
    h = mix(h, static_cast<std::uint32_t>(r.sub));
    h = mix(h, static_cast<std::uint32_t>(r.sub2));
  }
  for (char c : tail) h = mix(h, static_cast<unsigned char>(c));
  key.hash = h;
  key.items_at = static_cast<std::uint32_t>(at);
  key.num_items = static_cast<std::uint32_t>(items_.size() - at);
  key.tail = tail;
  return true;
}

bool TailMemo::same_items(std::uint32_t a, std::uint32_t b, std::uint32_t n) const {
  for (std::uint32_t i = 0; i < n; ++i) {
    if (!(items_[a + i] == items_[b + i])) return false;
  }
  return true;
}

std::ptrdiff_t TailMemo::lookup(const Key& key, std::size_t& slot) const {
  for (slot = key.hash & (kSlots - 1); slot_gen_[slot] == gen_; slot = (slot + 1) & (kSlots - 1)) {
    const auto index = slot_entry_[slot] - 1;
    const auto& e = entries_[index];
    if (e.hash == key.hash && e.num_items == key.num_items && e.tail == key.tail &&
        same_items(e.items_at, key.items_at, key.num_items)) {
      return static_cast<std::ptrdiff_t>(index);
    }
  }
  return -1;
}

std::ptrdiff_t TailMemo::find(const Key& key, std::size_t depth) {
  const auto d = std::min(depth, kDepths - 1);
  ++lookups_;
  ++depth_lookups_[d];
  std::size_t slot = 0;
  auto index = lookup(key, slot);
  if (index < 0) return kUnknown;
  ++hits_;
  ++depth_hits_[d];
  return entries_[static_cast<std::size_t>(index)].verdict;
}

void TailMemo::remember(const Key& key, std::ptrdiff_t verdict) {
  if (entries_.size() >= kMaxEntries) return;
  std::size_t slot = 0;
  if (lookup(key, slot) >= 0) return;
  // The key's items move down to the entries' (keys read later lie above it).
  if (key.items_at != kept_items_) {
    std::copy(items_.begin() + key.items_at, items_.begin() + key.items_at + key.num_items,
              items_.begin() + static_cast<std::ptrdiff_t>(kept_items_));
  }
  Entry e;
  e.hash = key.hash;
  e.items_at = static_cast<std::uint32_t>(kept_items_);
  e.num_items = key.num_items;
  e.tail = key.tail;
  e.verdict = verdict;
  kept_items_ += key.num_items;
  entries_.push_back(e);
  slot_gen_[slot] = gen_;
  slot_entry_[slot] = static_cast<std::uint32_t>(entries_.size());
}

}  // namespace vorn::grammar
