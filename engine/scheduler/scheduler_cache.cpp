// The scheduler's side of the prefix cache: choosing the slot whose cached state a prompt
// reuses best, the lookup memo and key chains behind that choice, and the snapshot kinds of
// prompt positions.
#include <algorithm>

#include "engine/scheduler/scheduler.hpp"

namespace vorn::engine {

LookupView Scheduler::lookup_view() const {
  return LookupView{store_.get(), cache_views_.data(), cache_views_.size(),
                    model_.spellings ? &*model_.spellings : nullptr};
}

LookupMemo& Scheduler::memo(const PreparedPrompt& prompt) {
  // The memo lives with the prompt; refreshing it changes no field the prompt's users read.
  auto& held = const_cast<std::shared_ptr<LookupMemo>&>(prompt.memo);
  return lookup_memo(held, prompt.key_ids(), prompt.cache_namespace,
                     static_cast<std::size_t>(slot_count()));
}

const CacheChain& Scheduler::job_chain(std::int32_t slot) {
  Job& job = *at(slot);
  const std::vector<std::int64_t>& keys = job.prompt.key_ids();
  if (!job.key_chain || job.key_chain_data != keys.data() || job.key_chain_length != keys.size()) {
    job.key_chain = cache_chain(keys);
    job.key_chain_data = keys.data();
    job.key_chain_length = keys.size();
  }
  return *job.key_chain;
}

std::uint64_t Scheduler::common_keys(TokenIds a, const CacheChain* ca, TokenIds b,
                                     const CacheChain* cb, const char* name) const {
  if (!store_ || ca == nullptr || cb == nullptr || store_->mode == LookupMode::Scan) {
    return common(a, b);
  }
  const std::uint64_t fast = common_fast(a, *ca, b, *cb);
  if (store_->mode == LookupMode::Index) return fast;
  const std::uint64_t plain = common(a, b);
  if (plain != fast) store_->mismatch(name);
  return plain;
}

namespace {

// The open slots of one decision, and the choice between an empty slot freed long ago and
// the slot whose ids overlap the stored best the most.
struct Candidates {
  std::int32_t empty = -1;
  std::int32_t reuse = -1;
  std::uint64_t overlap = 0;

  // A slot holding rows: the longest overlap wins, the one released longest ago on a tie.
  void offer(std::int32_t slot, std::uint64_t rows, const std::vector<std::uint64_t>& released) {
    const std::uint64_t stamp = released[static_cast<std::size_t>(slot)];
    if (reuse < 0 || rows > overlap ||
        (rows == overlap && stamp < released[static_cast<std::size_t>(reuse)])) {
      reuse = slot;
      overlap = rows;
    }
  }
  // The slot to take: the best reuse, unless it shares nothing and an empty slot was released
  // before it.
  std::int32_t choice(const std::vector<std::uint64_t>& released) const {
    if (reuse < 0) return empty;
    if (empty >= 0 && overlap == 0 &&
        released[static_cast<std::size_t>(empty)] < released[static_cast<std::size_t>(reuse)]) {
      return empty;
    }
    return reuse;
  }
};

}  // namespace

Scheduler::SlotPick Scheduler::pick(const PreparedPrompt& prompt) {
  if (!store_ || store_->mode == LookupMode::Scan) return pick_scan(prompt);
  if (store_->mode == LookupMode::Index) return pick_index(prompt);
  const SlotPick scan = pick_scan(prompt);
  const std::vector<std::int64_t> scanned = scan.ids ? *scan.ids : std::vector<std::int64_t>();
  const SlotPick index = pick_index(prompt);
  const std::vector<std::int64_t> indexed = index.ids ? *index.ids : std::vector<std::int64_t>();
  if (scan.slot != index.slot || scanned != indexed) store_->mismatch("pick");
  // The index pick may have refreshed the memo: point at the scan's ids again.
  LookupMemo& m = memo(prompt);
  if (scanned == prompt.key_ids()) return {scan.slot, &prompt.key_ids(), &m.chain};
  m.kept_ids.assign(1, scanned);
  m.kept_chains.assign(1, cache_chain(scanned));
  return {scan.slot, &m.kept_ids.front(), &m.kept_chains.front()};
}

Scheduler::SlotPick Scheduler::pick_scan(const PreparedPrompt& prompt) {
  LookupMemo& m = memo(prompt);
  const std::vector<std::int64_t>& keys = prompt.key_ids();
  const std::string& ns = prompt.cache_namespace;
  const std::vector<std::int32_t> opened = open_slots();
  if (opened.empty()) return {};
  if (!store_) return {opened.front(), &keys, &m.chain};
  auto pointed = [&](std::int32_t slot, const std::vector<std::int64_t>& ids) -> SlotPick {
    if (ids == keys) return {slot, &keys, &m.chain};
    m.kept_ids.assign(1, ids);
    m.kept_chains.assign(1, cache_chain(ids));
    return {slot, &m.kept_ids.front(), &m.kept_chains.front()};
  };
  auto [stored_ids, stored] = cache(opened.front())->spell(keys, ns, false, true);
  std::int32_t live_slot = -1;
  std::uint64_t live = 0;
  std::vector<std::int64_t> live_ids;
  for (const std::int32_t slot : opened) {
    if (cache(slot)->length == 0) continue;
    auto [ids, count] = cache(slot)->spell(keys, ns, true, false);
    if (count > live) {
      live = count;
      live_slot = slot;
      live_ids = std::move(ids);
    }
  }
  if (live != 0 && live >= stored) return pointed(live_slot, live_ids);
  std::vector<std::int32_t> candidates = opened;
  if (config_.turn_gap != 0 && !cache_backend_->room(opened.front(), 255)) {
    std::vector<std::int32_t> reduced;
    for (const std::int32_t slot : opened) {
      PrefixCache& c = *cache(slot);
      if (!(c.turn && c.unsaved_end(keys, ns, nullptr))) reduced.push_back(slot);
    }
    if (!reduced.empty() && reduced.size() < candidates.size()) candidates = std::move(reduced);
  }
  Candidates chosen;
  const TokenIds best = TokenIds(stored_ids).first(std::min<std::size_t>(stored, stored_ids.size()));
  for (const std::int32_t slot : candidates) {
    const PrefixCache& c = *cache(slot);
    const std::uint64_t stamp = released_[static_cast<std::size_t>(slot)];
    if (c.rows.ids.empty()) {
      if (chosen.empty < 0 || stamp < released_[static_cast<std::size_t>(chosen.empty)]) chosen.empty = slot;
      continue;
    }
    const std::uint64_t overlap = c.cache_namespace == ns ? common(c.rows.ids, best) : 0;
    chosen.offer(slot, overlap, released_);
  }
  const std::int32_t slot = chosen.choice(released_);
  return pointed(slot, stored_ids);
}

Scheduler::SlotPick Scheduler::pick_index(const PreparedPrompt& prompt) {
  LookupMemo& m = memo(prompt);
  const std::vector<std::int64_t>& keys = prompt.key_ids();
  const std::string& ns = prompt.cache_namespace;
  const std::vector<std::int32_t> opened = open_slots();
  if (opened.empty()) return {};
  const LookupView view = lookup_view();
  memo_stored_spell(m, view, keys, ns, static_cast<std::size_t>(opened.front()));
  const std::uint64_t stored = m.best;
  std::int32_t live_slot = -1;
  std::uint64_t live = 0;
  for (const std::int32_t slot : opened) {
    if (cache(slot)->length == 0) continue;
    const LookupMemo::Slot& e = memo_live_spell(m, view, keys, ns, static_cast<std::size_t>(slot));
    if (e.live > live) {
      live = e.live;
      live_slot = slot;
    }
  }
  if (live != 0 && live >= stored) {
    const LookupMemo::Slot& e = m.slots.at(static_cast<std::size_t>(live_slot));
    if (e.respelled) return {live_slot, &*e.respelled, &*e.respelled_chain};
    return {live_slot, &keys, &m.chain};
  }
  std::vector<std::int32_t> candidates = opened;
  if (config_.turn_gap != 0 && !cache_backend_->room(opened.front(), 255)) {
    std::vector<std::int32_t> reduced;
    for (const std::int32_t slot : opened) {
      PrefixCache& c = *cache(slot);
      if (!(c.turn && c.unsaved_end(keys, ns, &m.chain))) reduced.push_back(slot);
    }
    if (!reduced.empty() && reduced.size() < candidates.size()) candidates = std::move(reduced);
  }
  Candidates chosen;
  for (const std::int32_t slot : candidates) {
    const PrefixCache& c = *cache(slot);
    const std::uint64_t stamp = released_[static_cast<std::size_t>(slot)];
    if (c.rows.ids.empty()) {
      if (chosen.empty < 0 || stamp < released_[static_cast<std::size_t>(chosen.empty)]) chosen.empty = slot;
      continue;
    }
    const std::uint64_t overlap = memo_held(m, view, ns, static_cast<std::size_t>(slot));
    chosen.offer(slot, overlap, released_);
  }
  const std::int32_t slot = chosen.choice(released_);
  if (m.best_ids == nullptr) return {slot, &keys, &m.chain};
  return {slot, m.best_ids, m.best_chain};
}

Scheduler::Offer Scheduler::offer(const PreparedPrompt& prompt, const SlotPick& picked) {
  PrefixCache& c = *cache(picked.slot);
  const std::string& ns = prompt.cache_namespace;
  const std::vector<std::int64_t>& keys = prompt.key_ids();
  auto looked_up = [&] {
    const std::vector<std::int64_t>& ids = *picked.ids;
    return Offer{c.match(ids, ns, true, true, picked.chain), c.best(ids, ns, true, picked.chain)};
  };
  // The memo answers for the prompt's own ids while the store alone is searched; a respelled
  // form or the disk tier takes the full lookups.
  if (store_->mode == LookupMode::Scan || store_->disk || picked.ids != &keys) return looked_up();
  LookupMemo& m = memo(prompt);
  const LookupView view = lookup_view();
  const auto slot = static_cast<std::size_t>(picked.slot);
  memo_stored_spell(m, view, keys, ns, slot);
  std::uint64_t live = 0;
  if (c.length != 0) {
    const LookupMemo::Slot& e = memo_live_spell(m, view, keys, ns, slot);
    if (!e.respelled) live = e.live;
  }
  Offer remembered;
  remembered.matched = live;
  if (m.exact && m.exact->ids.size() > live) {
    remembered.matched = m.exact->ids.size();
    remembered.hit.memory = m.exact;
  }
  if (store_->mode == LookupMode::Index) return remembered;
  Offer plain = looked_up();
  if (plain.matched != remembered.matched || plain.hit.memory != remembered.hit.memory ||
      plain.hit.disk != nullptr) {
    store_->mismatch("offer");
  }
  return plain;
}

std::uint64_t Scheduler::turn_point(const Job& job) const {
  if (config_.turn_gap != 0 && job.prompt.turn_alt_at != 0) return job.prompt.turn_alt_at;
  return job.prompt.turn_at;
}

SnapshotKind Scheduler::point_kind(const Job& job, std::uint64_t position) const {
  if (job.asked.count(position) != 0) return SnapshotKind::Pinned;
  if (job.fork_points.count(position) != 0) return SnapshotKind::Fork;
  if (config_.point_snapshots && position == job.prompt.point_at) return SnapshotKind::Extra;
  if (position == turn_point(job)) return SnapshotKind::Turn;
  return SnapshotKind::Point;
}

void Scheduler::take_point(std::int32_t slot, std::optional<std::int32_t> park) {
  PrefixCache& c = *cache(slot);
  const std::uint64_t length = c.length;
  c.checkpoint({}, std::nullopt, false, point_kind(*at(slot), length),
               park ? std::optional<int>(*park) : std::nullopt);
  stage_waiting(slot, length);
}

}  // namespace vorn::engine
