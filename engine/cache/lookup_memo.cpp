#include "engine/cache/lookup_memo.hpp"

#include <algorithm>

namespace vorn::engine {

LookupMemo& lookup_memo(std::shared_ptr<LookupMemo>& memo, TokenIds ids, std::string_view ns,
                        std::size_t slots) {
  if (memo && memo->prompt_data == ids.data() && memo->prompt_length == ids.size() &&
      memo->cache_namespace == ns) {
    if (memo->slots.size() < slots) memo->slots.resize(slots);
    return *memo;
  }
  auto fresh = std::make_shared<LookupMemo>();
  fresh->prompt_data = ids.data();
  fresh->prompt_length = ids.size();
  fresh->cache_namespace = std::string(ns);
  fresh->chain = cache_chain(ids);
  fresh->slots.resize(slots);
  memo = std::move(fresh);
  return *memo;
}

namespace {

// The newly linked snapshots of the prompt's namespace become hits: exact when the snapshot
// is a literal prefix of the prompt, respelled when the prompt respells onto it.
void examine(LookupMemo& memo, const LookupView& view, const std::vector<std::int64_t>& ids,
             std::string_view ns) {
  const auto& stored = view.store->snapshots;
  auto first = stored.end();
  while (first != stored.begin() && (*std::prev(first))->seq >= memo.linked_seen) --first;
  for (auto it = first; it != stored.end(); ++it) {
    const std::shared_ptr<CacheSnapshot>& q = *it;
    if (q->cache_namespace != ns) continue;
    refresh_chain(*q);
    const std::size_t h = common_fast(ids, memo.chain, q->ids, q->chain);
    if (h == q->ids.size()) {
      memo.hits.push_back(LookupMemo::Hit{q, true, std::nullopt, std::nullopt});
      continue;
    }
    if (view.spellings == nullptr || !bare_prefix(ids, q->ids, *view.spellings, h)) continue;
    auto r = respell(ids, q->ids, *view.spellings);
    if (r && r->size() > q->ids.size()) {
      CacheChain c = cache_chain(*r);
      memo.hits.push_back(LookupMemo::Hit{q, false, std::move(r), std::move(c)});
    }
  }
  memo.linked_seen = view.store->link_counter;
}

}  // namespace

void memo_stored_spell(LookupMemo& memo, const LookupView& view,
                       const std::vector<std::int64_t>& ids, std::string_view ns,
                       std::size_t slot) {
  PrefixStore& store = *view.store;
  if (store.disk) {
    auto [spelled, length] = view.slots[slot]->spell(ids, ns, false, true);
    if (!(memo.best_ids != nullptr && memo.spelled_ids && *memo.spelled_ids == spelled)) {
      memo.spelled_chain = cache_chain(spelled);
      memo.spelled_ids = std::move(spelled);
    }
    memo.best_ids = &*memo.spelled_ids;
    memo.best_chain = &*memo.spelled_chain;
    memo.exact = nullptr;
    memo.count += 1;
    memo.best = length;
    return;
  }
  if (memo.store_version == store.version) return;
  examine(memo, view, ids, ns);
  std::erase_if(memo.hits, [](const LookupMemo::Hit& hit) { return hit.snapshot->dropped; });
  std::size_t e = 0;
  memo.exact = nullptr;
  for (const auto& hit : memo.hits) {
    const std::size_t n = hit.snapshot->ids.size();
    if (!hit.exact || n >= ids.size()) continue;
    if (!memo.exact || n > e || (n == e && hit.snapshot->seq < memo.exact->seq)) {
      memo.exact = hit.snapshot;
    }
    e = std::max(e, n);
  }
  const LookupMemo::Hit* chosen = nullptr;
  for (const auto& hit : memo.hits) {
    if (hit.respelled && hit.snapshot->ids.size() > e) {
      e = hit.snapshot->ids.size();
      chosen = &hit;
    }
  }
  memo.best = e;
  if (chosen != nullptr) {
    memo.best_ids = &*chosen->respelled;
    memo.best_chain = &*chosen->respelled_chain;
  } else {
    memo.best_ids = &ids;
    memo.best_chain = &memo.chain;
  }
  memo.store_version = store.version;
  memo.count += 1;
}

LookupMemo::Slot& memo_live_spell(LookupMemo& memo, const LookupView& view, TokenIds ids,
                                  std::string_view ns, std::size_t slot) {
  PrefixCache& p = *view.slots[slot];
  LookupMemo::Slot& e = memo.slots.at(slot);
  if (e.live_version == p.rows.version && e.live_length == p.length &&
      e.live_namespace == p.cache_namespace)
    return e;
  e.live_version = p.rows.version;
  e.live_length = p.length;
  e.live_namespace = p.cache_namespace;
  e.live = 0;
  e.respelled.reset();
  e.respelled_chain.reset();
  const std::uint64_t b = p.length;
  if (p.cache_namespace != ns || b == 0 || p.rows.ids.size() < b) return e;
  const TokenIds held = TokenIds(p.rows.ids).first(b);
  const std::size_t c = common_fast(held, p.rows.chain(), ids, memo.chain);
  if (b < ids.size() && c == b) {
    e.live = b;
    return e;
  }
  if (view.spellings != nullptr && bare_prefix(ids, held, *view.spellings, c)) {
    auto r = respell(ids, held, *view.spellings);
    if (r && r->size() > b) {
      e.live = b;
      e.respelled_chain = cache_chain(*r);
      e.respelled = std::move(r);
    }
  }
  return e;
}

std::size_t memo_held(LookupMemo& memo, const LookupView& view, std::string_view ns,
                      std::size_t slot) {
  PrefixCache& p = *view.slots[slot];
  LookupMemo::Slot& e = memo.slots.at(slot);
  if (e.held_version == p.rows.version && e.held_count == memo.count &&
      e.held_namespace == p.cache_namespace)
    return e.held;
  e.held_version = p.rows.version;
  e.held_count = memo.count;
  e.held_namespace = p.cache_namespace;
  e.held = 0;
  if (p.cache_namespace == ns && memo.best_ids != nullptr) {
    const TokenIds best = TokenIds(*memo.best_ids).first(std::min<std::size_t>(memo.best, memo.best_ids->size()));
    e.held = common_fast(p.rows.ids, p.rows.chain(), best, *memo.best_chain);
  }
  return e.held;
}

}  // namespace vorn::engine
