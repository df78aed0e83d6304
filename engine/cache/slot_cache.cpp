#include "engine/cache/slot_cache.hpp"

#include <algorithm>
#include <stdexcept>

#include "engine/cache/clock.hpp"
#include "engine/cache/disk_bridge.hpp"

namespace vorn::engine {
namespace {

std::runtime_error no_copy() {
  return std::runtime_error("prefix cache block is neither on the host nor on the device");
}

Protected with(const Protected& keep, const std::shared_ptr<CacheSnapshot>& more) {
  Protected out = keep;
  if (more) out.push_back(more);
  return out;
}

bool is_prefix(TokenIds shorter, TokenIds longer) {
  return shorter.size() <= longer.size() && common(shorter, longer) == shorter.size();
}

}  // namespace

const CacheChain& SlotRows::chain() {
  if (chain_version != version) {
    chain_cache = cache_chain(ids);
    chain_version = version;
  }
  return chain_cache;
}

PrefixCache::PrefixCache(PrefixStore& store_in, std::int32_t slot_in, std::uint64_t interval_in,
                         const Spellings* spellings_in, std::function<void()> on_change_in,
                         bool batch_in)
    : store(store_in),
      slot(slot_in),
      interval(interval_in),
      spellings(spellings_in),
      on_change(std::move(on_change_in)),
      batch(batch_in) {
  if (batch && !store.backend.can_restore_snapshot())
    throw std::invalid_argument("batch restore requires Executor.load_snapshot");
  if (!on_change) on_change = [this] { backend().reset(slot); };
  length = static_cast<std::uint64_t>(std::max<std::int64_t>(0, backend().length(slot)));
}

std::uint64_t PrefixCache::whole(std::uint64_t n) const { return key_blocks(n, store.row_extra); }

std::uint64_t PrefixCache::threshold() const {
  return turn && turn_interval != 0 ? std::min(interval, turn_interval) : interval;
}

bool PrefixCache::ripe() const {
  return length != 0 && length >= saved && length - saved >= threshold();
}

TokenIds PrefixCache::committed_ids() const {
  return TokenIds(rows.ids).first(std::min<std::size_t>(rows.ids.size(), length));
}

void PrefixCache::set_ids(std::vector<std::int64_t> ids) {
  rows.ids = std::move(ids);
  rows.version += 1;
}

void PrefixCache::truncate_ids(std::size_t n) {
  rows.ids.resize(std::min(n, rows.ids.size()));
  rows.version += 1;
}

std::uint64_t PrefixCache::live(TokenIds prompt, std::string_view ns) const {
  if (cache_namespace != ns || length == 0 || length >= prompt.size() || rows.ids.size() < length)
    return 0;
  return common(committed_ids(), prompt) == length ? length : 0;
}

CacheHit PrefixCache::best(TokenIds prompt, std::string_view ns, bool use_disk,
                           const CacheChain* chain) {
  std::uint64_t best_length = live(prompt, ns);
  std::shared_ptr<CacheSnapshot> pick;
  if (store.mode == LookupMode::Scan) {
    for (const auto& s : store.snapshots) {
      const std::size_t n = s->ids.size();
      if (s->cache_namespace == ns && best_length < n && n < prompt.size() && is_prefix(s->ids, prompt)) {
        pick = s;
        best_length = n;
      }
    }
  } else {
    auto found = store.longest(prompt, chain, ns, prompt.size());
    if (found && found->ids.size() > best_length) {
      pick = found;
      best_length = found->ids.size();
    }
  }
  if (use_disk && store.disk && !prompt.empty()) {
    if (auto d = store.disk->lookup(prompt, ns, best_length, prompt.size() - 1))
      return CacheHit{nullptr, d};
  }
  return CacheHit{pick, nullptr};
}

std::uint64_t PrefixCache::match(TokenIds prompt, std::string_view ns, bool use_live,
                                 bool use_stored, const CacheChain* chain) {
  std::uint64_t best_length = use_live ? live(prompt, ns) : 0;
  if (!use_stored) return best_length;
  if (store.mode == LookupMode::Scan) {
    for (const auto& s : store.snapshots) {
      const std::size_t n = s->ids.size();
      if (s->cache_namespace == ns && best_length < n && n < prompt.size() && is_prefix(s->ids, prompt))
        best_length = n;
    }
  } else if (auto found = store.longest(prompt, chain, ns, prompt.size())) {
    best_length = std::max<std::uint64_t>(best_length, found->ids.size());
  }
  if (store.disk && !prompt.empty()) {
    if (auto d = store.disk->lookup(prompt, ns, best_length, prompt.size() - 1))
      best_length = d->length;
  }
  return best_length;
}

std::pair<std::vector<std::int64_t>, std::uint64_t> PrefixCache::spell(TokenIds prompt,
                                                                       std::string_view ns,
                                                                       bool use_live,
                                                                       bool use_stored) {
  std::uint64_t s = match(prompt, ns, use_live, use_stored, nullptr);
  std::vector<std::int64_t> result(prompt.begin(), prompt.end());
  if (spellings == nullptr) return {result, s};
  auto offer = [&](TokenIds candidate) {
    const std::size_t n = candidate.size();
    if (n <= s || !bare_prefix(prompt, candidate, *spellings, 0)) return;
    auto respelled = respell(prompt, candidate, *spellings);
    if (respelled && n < respelled->size()) {
      s = n;
      result = std::move(*respelled);
    }
  };
  if (use_live && cache_namespace == ns) offer(committed_ids());
  if (use_stored) {
    for (const auto& snapshot : store.snapshots)
      if (snapshot->cache_namespace == ns) offer(snapshot->ids);
    if (store.disk) {
      for (const auto& d : store.disk->related(prompt, ns, s)) {
        std::vector<std::int64_t> ids;
        try {
          ids = store.disk->keys(d);
        } catch (const std::exception&) {
          continue;  // an unreadable candidate offers nothing
        }
        offer(ids);
      }
    }
  }
  return {result, s};
}

std::uint64_t PrefixCache::shareable(const CacheHit& hit) const {
  if (store.pages == nullptr || hit.blocks().empty()) return 0;
  std::uint64_t count = 0;
  for (const std::string& key : hit.blocks()) {
    auto it = store.blocks.find(key);
    if (it == store.blocks.end() || (!it->second.page && it->second.owner == nullptr)) break;
    ++count;
  }
  return count;
}

std::uint64_t PrefixCache::incoming(const CacheHit& hit) const {
  if (!hit.memory && !hit.disk) return 0;
  const std::uint64_t total = hit.length();
  const std::uint64_t w = whole(total);
  std::uint64_t r = 0;
  if (store.pages != nullptr) {
    for (const std::string& key : hit.blocks()) {
      auto it = store.blocks.find(key);
      if (it == store.blocks.end() || (!it->second.page && it->second.owner == nullptr))
        r += kCacheBlock;
    }
    r += total - kCacheBlock * w;
  } else {
    std::uint64_t c = 0;
    if (hit.memory) {
      c = device_prefix(*hit.memory);
    } else if (cache_namespace == hit.disk->space) {
      try {
        c = common(committed_ids(), store.disk->keys(hit.disk));
      } catch (const std::exception&) {
        c = 0;
      }
    }
    if (w > whole(c)) r = kCacheBlock * (w - whole(c));
    if (c < total) r += total - kCacheBlock * w;
  }
  return store.state_bytes + store.row_bytes * r;
}

bool PrefixCache::reading(TokenIds prompt, std::string_view ns) {
  CacheHit h = best(prompt, ns, true, nullptr);
  return h.disk && !store.disk->prefetch(h.disk, false);
}

bool PrefixCache::abandoned(TokenIds prompt, std::string_view ns, const CacheChain* chain) {
  if (turn_interval == 0 || prompt.empty() || cache_namespace != ns || turn_start == 0 ||
      turn_start >= length || rows.ids.size() < length)
    return false;
  TokenIds mine = TokenIds(rows.ids).first(length);
  std::uint64_t c = 0;
  if (chain != nullptr && store.mode != LookupMode::Scan) {
    c = common_fast(mine, rows.chain(), prompt, *chain);
    if (store.mode == LookupMode::Check) {
      std::uint64_t plain = common(mine, prompt);
      if (plain != c) {
        store.mismatch("abandoned");
        c = plain;
      }
    }
  } else {
    c = common(mine, prompt);
  }
  return turn_start <= c && c < length;
}

bool PrefixCache::unsaved_end(TokenIds prompt, std::string_view ns, const CacheChain* chain) {
  if (skip || !ripe()) return false;
  return !abandoned(prompt, ns, chain);
}

bool PrefixCache::due() const {
  if (skip || !ripe() || hold_end) return false;
  return backend().length(slot) == static_cast<std::int64_t>(length);
}

void PrefixCache::flush(std::uint64_t from) {
  for (const std::string& key : store.block_order) {
    CacheBlock& block = store.blocks.at(key);
    if (block.owner != this || kCacheBlock * block.index + kCacheBlock <= from) continue;
    if (store.pages != nullptr) {
      store.keep(block);
    } else {
      store.save(block);
    }
  }
}

void PrefixCache::leave(const Protected& keep, TokenIds prompt, std::string_view ns) {
  if (!skip && ripe()) {
    bool end_abandoned = false;
    if (turn_interval != 0 && !prompt.empty() && cache_namespace == ns && turn_start > 0 &&
        turn_start < length && rows.ids.size() >= length) {
      std::uint64_t c = common(TokenIds(rows.ids).first(length), prompt);
      end_abandoned = turn_start <= c && c < length;
    }
    std::optional<int> park;
    if (!end_abandoned && store.parking) park = store.parking(slot);
    if (end_abandoned) {
      store.counters["end_abandoned"] += 1;
    } else if (park) {
      checkpoint(keep, std::nullopt, false, std::nullopt, park);
    } else if (backend().room(slot, length - kCacheBlock * whole(length))) {
      checkpoint(keep, std::nullopt, false, std::nullopt, std::nullopt);
    } else {
      store.counters["busy_skips"] += 1;
    }
  }
  hold_end = false;
  flush(0);
  store.trim(keep, nullptr, 0);
}

bool PrefixCache::checkpoint(const Protected& keep, std::optional<std::uint64_t> at, bool force,
                             std::optional<SnapshotKind> kind_in, std::optional<int> park) {
  const std::uint64_t n = at.value_or(length);
  const bool at_end = n == length;
  if ((skip && !force) || n == 0 || n < saved || n - saved < threshold() ||
      backend().length(slot) != static_cast<std::int64_t>(length) || rows.ids.size() < n)
    return false;
  if (at_end && hold_end) return false;
  if (!at_end) {
    auto marks = backend().marked(slot);
    if (n >= length || std::find(marks.begin(), marks.end(), static_cast<std::int64_t>(n)) == marks.end())
      return false;
  }
  const bool confirmed = prompt_end == 0 || n <= prompt_end;
  const SnapshotKind kind = kind_in.value_or(confirmed ? SnapshotKind::Plain : SnapshotKind::Checkpoint);
  const std::uint64_t w = whole(n);
  const bool has_tail = n > kCacheBlock * w;
  // With extra rows per block key, up to 256 + extra - 1 rows can follow the last whole block;
  // a tail is one block-pool buffer of 256 rows, so a longer one is not stored.
  if (n - kCacheBlock * w > kCacheBlock) return false;
  if (!confirmed && kind != SnapshotKind::Pinned && kind != SnapshotKind::System) {
    std::uint64_t bytes = store.state_bytes + (has_tail ? store.block_bytes : 0);
    if (store.refuses(bytes, cache_namespace, keep)) {
      store.counters["speculative_refused"] += 1;
      store.counters["refused_early"] += 1;
      return false;
    }
  }
  HostBuffer state;
  if (!park) {
    state = store.state_pool.try_take();
    if (!state && confirmed && store.used + store.state_bytes > store.budget) {
      store.trim(keep, nullptr, store.state_bytes);
      state = store.state_pool.try_take();
    }
    if (!state) {
      store.counters["slab_skips"] += 1;
      return false;
    }
  }
  HostBuffer tail;
  if (has_tail) {
    tail = store.block_pool.try_take();
    if (!tail) {
      store.give(store.state_pool, std::move(state));
      store.counters["slab_skips"] += 1;
      return false;
    }
  }
  auto s = std::make_shared<CacheSnapshot>();
  s->ids.assign(rows.ids.begin(), rows.ids.begin() + static_cast<std::ptrdiff_t>(n));
  s->cache_namespace = cache_namespace;
  s->confirmed = confirmed;
  s->kind = kind;
  s->parked = -1;
  // A private tenant's content serves this process only; it is never written to disk.
  s->local = skip;
  if (park) {
    if (at_end) {
      backend().park_state(*park, slot);
    } else {
      store.counters["marked"] += 1;
    }
    s->parked = *park;
    store.parked_states.push_back(s);
    store.counters["parked"] += 1;
  } else {
    s->state = std::move(state);
    backend().save_state(slot, s->state, at_end ? std::nullopt : std::optional<std::uint64_t>(n));
  }
  if (has_tail) {
    s->tail = std::move(tail);
    backend().save_rows(slot, kCacheBlock * w, n - kCacheBlock * w, s->tail);
  }
  s->keys = block_keys(s->ids, w, kCacheBlock, store.row_extra, cache_namespace);
  const double now = cache_time();
  for (std::size_t i = 0; i < s->keys.size(); ++i) {
    auto [it, fresh_block] = store.blocks.try_emplace(s->keys[i]);
    CacheBlock& block = it->second;
    if (fresh_block) {
      store.block_order.push_back(s->keys[i]);
      block.index = i;
      block.owner = this;
      block.ids = s->ids;
      block.cache_namespace = cache_namespace;
      block.last_use = now;
    }
    block.refs += 1;
  }
  s->last_use = now;
  store.add(s);
  const std::uint64_t old_saved = saved;
  saved = n;
  if (kind == SnapshotKind::Turn) store.counters["turn_snapshots"] += 1;
  if (!confirmed) store.counters["end_snapshots"] += 1;
  if (store.disk && store.disk->always && !s->local) store.disk->write(s);
  Protected guard = with(keep, s);
  store.supersede(s, guard);
  store.trim(guard, s, 0);
  if (s->dropped) {
    saved = old_saved;
    return false;
  }
  return true;
}

std::uint64_t PrefixCache::fresh(std::string_view ns, bool skip_in, TokenIds prompt) {
  staged = nullptr;
  leave({}, prompt, ns);
  set_ids({});
  on_change();
  if (store.pages != nullptr) backend().release_pages(slot);
  length = saved = 0;
  cache_namespace = std::string(ns);
  skip = skip_in;
  resumed = 0;
  return 0;
}

std::uint64_t PrefixCache::resume(TokenIds prompt, std::string_view ns, bool skip_in) {
  const std::uint64_t live_length = live(prompt, ns);
  CacheHit hit = best(prompt, ns, true, nullptr);
  std::shared_ptr<CacheSnapshot> s = hit.memory;
  if (hit.disk) {
    s = store.disk->promote(hit.disk);
    if (!s) s = best(prompt, ns, false, nullptr).memory;
  }
  // The lookup trusts chain hashes; the ids decide. A snapshot that is not the prompt's
  // prefix serves nothing.
  if (s && !store.reusable(*s, prompt)) s = nullptr;
  if (!s) {
    staged = nullptr;
    if (live_length > 0) {
      flush(live_length > store.row_extra ? live_length - store.row_extra : 0);
      truncate_ids(live_length);
      skip = skip_in;
      resumed = 1;
      store.counters["live"] += 1;
      store.counters["reused_tokens"] += live_length;
      store.note_lost(prompt, ns, live_length);
      return live_length;
    }
    store.counters["missed"] += 1;
    fresh(ns, skip_in, prompt);
    store.note_lost(prompt, ns, 0);
    return 0;
  }
  s->last_use = cache_time();
  leave({s}, prompt, ns);
  if (s->parked >= 0) {
    if (store.pages != nullptr && !rows.ids.empty()) backend().release_pages(slot);
    set_ids({});
    length = saved = 0;
    backend().unpark_state(slot, s->parked);
    staged = s;
    store.counters["parked_restores"] += 1;
  }
  restore(s);
  skip = skip_in;
  store.confirm(s);
  resumed = 2;
  resumed_kind = s->kind;
  store.counters["restored"] += 1;
  store.counters["reused_tokens"] += s->ids.size();
  store.note_lost(prompt, ns, s->ids.size());
  return s->ids.size();
}

void PrefixCache::restore(const std::shared_ptr<CacheSnapshot>& snapshot) {
  const std::shared_ptr<CacheSnapshot> s = snapshot;
  if (batch) {
    restore_batch(s);
  } else {
    restore_serial(s);
  }
  set_ids(s->ids);
  cache_namespace = s->cache_namespace;
  length = saved = s->ids.size();
  s->last_use = cache_time();
}

std::size_t PrefixCache::device_prefix(const CacheSnapshot& s) const {
  // Only committed rows are on the device: after a failure the ids may still be there while
  // the rows were reset.
  if (cache_namespace != s.cache_namespace) return 0;
  return common(committed_ids(), s.ids);
}

void PrefixCache::restore_serial(const std::shared_ptr<CacheSnapshot>& s) {
  const std::uint64_t total = s->ids.size();
  const std::uint64_t w = whole(total);
  std::shared_ptr<CacheSnapshot> was_staged = std::move(staged);
  staged = nullptr;
  const bool is_staged = was_staged == s;
  std::uint64_t c = 0;
  if (store.pages != nullptr) {
    if (!is_staged) on_change();
    backend().release_pages(slot);
    set_ids({});
    length = 0;
    std::size_t missing = 0;
    for (std::uint64_t i = 0; i < w; ++i)
      if (!store.device_page(store.blocks.at(s->keys[i]))) ++missing;
    store.make_room(missing + (total > kCacheBlock * w ? 1 : 0), s);
    std::vector<std::int32_t> run;
    auto share_run = [&] {
      if (run.empty()) return;
      store.pages->share_pages(slot, run);
      store.counters["shared_pages"] += run.size();
      run.clear();
    };
    for (std::uint64_t i = 0; i < w; ++i) {
      CacheBlock& block = store.blocks.at(s->keys[i]);
      if (block.page) {
        run.push_back(*block.page);
        continue;
      }
      share_run();
      if (!block.host) throw no_copy();
      backend().load_rows(slot, kCacheBlock * i, kCacheBlock, block.host);
      store.counters["loaded_rows"] += kCacheBlock;
    }
    share_run();
  } else {
    c = device_prefix(*s);
    truncate_ids(c);
    length = 0;
    for (std::uint64_t i = whole(c); i < w; ++i) {
      CacheBlock& block = store.blocks.at(s->keys[i]);
      if (!block.host) {
        if (block.owner == this) throw no_copy();
        store.save(block);
      }
      backend().load_rows(slot, kCacheBlock * i, kCacheBlock, block.host);
      store.counters["loaded_rows"] += kCacheBlock;
    }
  }
  if (kCacheBlock * w < total && c < total) {
    backend().load_rows(slot, kCacheBlock * w, total - kCacheBlock * w, s->tail);
    store.counters["loaded_rows"] += total - kCacheBlock * w;
  }
  backend().load_state(slot, is_staged ? HostBuffer() : s->state, total);
}

void PrefixCache::restore_batch(const std::shared_ptr<CacheSnapshot>& s) {
  const std::uint64_t total = s->ids.size();
  const std::uint64_t w = whole(total);
  std::shared_ptr<CacheSnapshot> was_staged = std::move(staged);
  staged = nullptr;
  const bool is_staged = was_staged == s;
  std::vector<CacheRows> runs;
  std::vector<std::int32_t> page_list;
  std::uint64_t c = 0;
  auto add_rows = [&](std::uint64_t first, std::uint64_t count, const HostBuffer& host) {
    runs.push_back(CacheRows{first, count, host});
  };
  if (store.pages != nullptr) {
    if (!is_staged) on_change();
    backend().release_pages(slot);
    set_ids({});
    length = 0;
    std::size_t missing = 0;
    for (std::uint64_t i = 0; i < w; ++i) {
      auto page = store.device_page(store.blocks.at(s->keys[i]));
      page_list.push_back(page.value_or(-1));
      if (!page) ++missing;
    }
    store.make_room(missing + (total > kCacheBlock * w ? 1 : 0), s);
    for (std::uint64_t i = 0; i < w; ++i) {
      if (page_list[i] >= 0) continue;
      CacheBlock& block = store.blocks.at(s->keys[i]);
      if (!block.host) throw no_copy();
      add_rows(kCacheBlock * i, kCacheBlock, block.host);
    }
  } else {
    c = device_prefix(*s);
    truncate_ids(c);
    length = 0;
    for (std::uint64_t i = whole(c); i < w; ++i) {
      CacheBlock& block = store.blocks.at(s->keys[i]);
      if (!block.host) {
        if (block.owner == this) throw no_copy();
        store.save(block);
      }
      add_rows(kCacheBlock * i, kCacheBlock, block.host);
    }
  }
  if (kCacheBlock * w < total && c < total) add_rows(kCacheBlock * w, total - kCacheBlock * w, s->tail);
  backend().load_snapshot(slot, runs, is_staged ? HostBuffer() : s->state, total, page_list);
  for (const CacheRows& run : runs) store.counters["loaded_rows"] += run.count;
  store.counters["shared_pages"] +=
      static_cast<std::uint64_t>(std::count_if(page_list.begin(), page_list.end(), [](std::int32_t p) { return p >= 0; }));
}

void PrefixCache::stage_state(const std::shared_ptr<CacheSnapshot>& snapshot, std::int32_t other) {
  if (!backend().can_copy_state() || staged == snapshot) return;
  const std::shared_ptr<CacheSnapshot> s = snapshot;
  leave({s}, {}, "");
  if (store.pages != nullptr && !rows.ids.empty()) backend().release_pages(slot);
  set_ids({});
  length = saved = 0;
  backend().copy_state_from(slot, other);
  staged = s;
}

void PrefixCache::extend(TokenIds committed, std::optional<std::uint64_t> limit) {
  staged = nullptr;
  const std::int64_t reported = backend().length(slot);
  const auto n = static_cast<std::uint64_t>(std::max<std::int64_t>(0, reported));
  if (n > committed.size()) {
    failed();
    throw std::runtime_error("engine committed more tokens than the cache was given");
  }
  if (n == 0 && length > 0) {
    // The slot was reset underneath (a cancelled pass): its rows are gone, and blocks only it
    // held must not be saved from it later.
    forget_rows();
    length = saved = 0;
  }
  if (n > 0) {
    set_ids(std::vector<std::int64_t>(committed.begin(), committed.begin() + static_cast<std::ptrdiff_t>(n)));
    length = n;
  } else if (limit) {
    std::size_t keep = std::min<std::size_t>(committed.size(), *limit);
    set_ids(std::vector<std::int64_t>(committed.begin(), committed.begin() + static_cast<std::ptrdiff_t>(keep)));
  } else {
    length = 0;
  }
}

void PrefixCache::failed() {
  staged = nullptr;
  auto forget = [this] {
    hold_end = false;
    length = saved = 0;
    on_change();
  };
  try {
    flush(0);
  } catch (...) {
    forget();
    throw;
  }
  forget();
}

void PrefixCache::forget_rows() {
  auto lost = [this](const CacheBlock& block) {
    return block.owner == this && !block.host && !block.page;
  };
  std::vector<std::shared_ptr<CacheSnapshot>> doomed;
  for (const auto& s : store.snapshots) {
    for (const std::string& key : s->keys) {
      auto it = store.blocks.find(key);
      if (it != store.blocks.end() && lost(it->second)) {
        doomed.push_back(s);
        break;
      }
    }
  }
  for (const auto& s : doomed) store.drop(s);
  for (auto& [key, block] : store.blocks) {
    if (block.owner == this) block.owner = nullptr;
  }
}

std::shared_ptr<CacheSnapshot> PrefixCache::drop_device(const Protected& keep, bool tagged) {
  staged = nullptr;
  std::shared_ptr<CacheSnapshot> result;
  if (ripe() && checkpoint(keep, std::nullopt, true,
                           tagged ? std::optional(SnapshotKind::System) : std::nullopt,
                           std::nullopt)) {
    result = store.snapshots.back();
  } else if (saved != 0) {
    for (const auto& s : store.snapshots) {
      if (s->cache_namespace == cache_namespace && s->ids.size() == saved &&
          is_prefix(s->ids, rows.ids)) {
        result = s;
        break;
      }
    }
  }
  flush(0);
  store.trim(with(keep, result), nullptr, 0);
  set_ids({});
  hold_end = false;
  length = saved = 0;
  on_change();
  backend().release_pages(slot);
  return result;
}

}  // namespace vorn::engine
