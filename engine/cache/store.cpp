#include "engine/cache/store.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "engine/cache/clock.hpp"
#include "engine/cache/disk_bridge.hpp"
#include "engine/cache/slot_cache.hpp"

namespace vorn::engine {
namespace {

constexpr double kAheadSettleMs = 60000;

std::uint8_t eviction_code(std::string_view name) {
  if (name == "lru") return 0;
  if (name == "chain") return 1;
  if (name == "classes") return 2;
  throw std::invalid_argument("cache eviction must be lru, chain or classes");
}

std::size_t confirmed_children(const CacheSnapshot& s) {
  return s.unconfirmed > s.children ? 0 : s.children - s.unconfirmed;
}

bool special_kind(const CacheSnapshot& s) {
  return s.kind == SnapshotKind::Pinned || s.kind == SnapshotKind::System;
}

int eviction_class(const CacheSnapshot& s) {
  if (special_kind(s) || confirmed_children(s) > 1) return 3;
  if (!s.confirmed) return 0;
  return confirmed_children(s) == 1 ? 1 : 2;
}

bool is_protected(const Protected& keep, const CacheSnapshot* s) {
  return std::any_of(keep.begin(), keep.end(), [&](const auto& p) { return p.get() == s; });
}

std::pair<const std::uint8_t*, std::uint64_t> range(const HostBuffer& buffer, std::uint64_t bytes) {
  return {buffer.get(), bytes};
}

}  // namespace

PrefixStore::PrefixStore(CacheBackend& backend_in, std::uint64_t budget_in, CachePages* pages_in,
                         std::string_view eviction_name, CacheAheadSettings ahead_settings,
                         const CacheDiskSettings* disk_settings, std::uint64_t pool_batch)
    : backend(backend_in),
      pages(pages_in),
      block_pool(backend_in, kCacheBlock * backend_in.row_bytes(), pool_batch),
      state_pool(backend_in, backend_in.state_bytes(), pool_batch),
      eviction(eviction_code(eviction_name)),
      row_bytes(backend_in.row_bytes()),
      state_bytes(backend_in.state_bytes()),
      row_extra(backend_in.row_extra()),
      block_bytes(kCacheBlock * backend_in.row_bytes()),
      budget(budget_in) {
  if (lookup_check_forced()) {
    mode = LookupMode::Check;
    forced_check = true;
  }
  for (const char* name : {"live", "restored", "missed", "reused_tokens", "loaded_rows",
                           "saved_rows", "snapshots", "dropped", "kept_pages", "shared_pages",
                           "evicted_pages", "lost_requests", "lost_tokens", "busy_skips"})
    counters[name] = 0;
  if (ahead_settings.ahead_bytes != 0) {
    ahead = std::make_unique<CacheAhead>(std::vector<CachePool*>{&block_pool, &state_pool},
                                         ahead_settings.ahead_bytes, budget,
                                         ahead_settings.reserve,
                                         std::move(ahead_settings.available_memory));
    ahead->settle(kAheadSettleMs);
  }
  if (disk_settings != nullptr) disk = std::make_unique<PrefixDisk>(*this, *disk_settings);
}

std::size_t CacheHit::length() const {
  if (memory) return memory->ids.size();
  return disk ? disk->length : 0;
}

std::span<const std::string> CacheHit::blocks() const {
  if (memory) return memory->keys;
  if (disk) return disk->chain;
  return {};
}

PrefixStore::~PrefixStore() {
  try {
    backend.drain();
  } catch (...) {
    // Teardown goes on; the buffers below stay alive until their owners let go.
  }
  disk.reset();
  ahead.reset();
  if (pages != nullptr) {
    for (auto& [key, block] : blocks) {
      if (!block.page) continue;
      try {
        pages->release({*block.page});
      } catch (...) {
      }
    }
  }
}

// --- Blocks --------------------------------------------------------------------------------

std::size_t PrefixStore::owned(const CacheBlock& block) const {
  const std::size_t a = row_extra + kCacheBlock * block.index + kCacheBlock;
  if (block.owner != nullptr && block.ids.size() >= a) {
    // Only committed rows are live: ids past the slot's length (after a failure, say) are
    // not backed by device rows.
    const PrefixCache& owner = *block.owner;
    std::size_t live = std::min<std::size_t>(owner.rows.ids.size(), owner.length);
    if (live >= a) {
      std::size_t c = common(std::span(owner.rows.ids).first(a), std::span(block.ids).first(a));
      if (c >= a) return c;
    }
  }
  throw std::runtime_error("prefix cache lost device rows of a snapshot");
}

void PrefixStore::save(CacheBlock& block) {
  owned(block);
  HostBuffer buffer = block_pool.take();
  backend.save_rows(block.owner->slot, kCacheBlock * block.index, kCacheBlock, buffer);
  block.host = std::move(buffer);
  block.owner = nullptr;
  used += block_bytes;
  counters["saved_rows"] += kCacheBlock;
}

void PrefixStore::keep(CacheBlock& block) {
  owned(block);
  std::vector<std::int32_t> slot_pages = pages->pages(block.owner->slot);
  std::int32_t page = slot_pages.at(block.index);
  pages->retain({page});
  block.page = page;
  block.owner = nullptr;
  block.last_use = cache_time();
  counters["kept_pages"] += 1;
}

std::optional<std::int32_t> PrefixStore::device_page(CacheBlock& block) {
  if (!block.page && block.owner != nullptr) keep(block);
  if (block.page) block.last_use = cache_time();
  return block.page;
}

// --- Snapshots -----------------------------------------------------------------------------

void PrefixStore::add(const std::shared_ptr<CacheSnapshot>& snapshot) {
  snapshots.push_back(snapshot);
  link(snapshot);
  version += 1;
  used += state_bytes + (snapshot->tail ? block_bytes : 0);
  counters["snapshots"] += 1;
}

std::shared_ptr<CacheSnapshot> PrefixStore::scan(TokenIds ids, std::string_view ns,
                                                 std::size_t limit, const CacheSnapshot* self,
                                                 bool need_blocks) const {
  std::shared_ptr<CacheSnapshot> best;
  for (const auto& d : snapshots) {
    if (d.get() == self || d->cache_namespace != ns) continue;
    if (need_blocks && d->keys.empty()) continue;
    const std::size_t len = d->ids.size();
    if (len >= limit || len > ids.size()) continue;
    if (best && len <= best->ids.size()) continue;
    if (common(d->ids, ids) == len) best = d;
  }
  return best;
}

void PrefixStore::link(const std::shared_ptr<CacheSnapshot>& s) {
  s->seq = link_counter++;
  const bool classes = eviction == 2;
  if (!classes && s->keys.empty()) {
    index.insert(s);
    return;
  }
  std::shared_ptr<CacheSnapshot> parent;
  if (mode != LookupMode::Index) parent = scan(s->ids, s->cache_namespace, s->ids.size(), s.get(), !classes);
  if (mode != LookupMode::Scan) {
    refresh_chain(*s);
    auto filter = [classes](const CacheSnapshot& c) { return classes || !c.keys.empty(); };
    auto found = index.longest(s->ids, s->chain, s->cache_namespace, s->ids.size(), filter);
    if (mode == LookupMode::Check) {
      if (found != parent) mismatch("link");
    } else {
      parent = found;
    }
  }
  index.insert(s);
  if (!parent) return;
  s->parent = parent;
  parent->children += 1;
  if (s->confirmed) {
    confirm(parent);
  } else {
    parent->unconfirmed += 1;
  }
}

void PrefixStore::confirm(const std::shared_ptr<CacheSnapshot>& s) {
  std::shared_ptr<CacheSnapshot> q = s;
  while (q && !q->confirmed) {
    q->confirmed = true;
    counters["promoted"] += 1;
    std::shared_ptr<CacheSnapshot> parent = q->parent.lock();
    if (parent && parent->unconfirmed > 0) parent->unconfirmed -= 1;
    q = std::move(parent);
  }
}

std::shared_ptr<CacheSnapshot> PrefixStore::longest(TokenIds ids, const CacheChain* chain,
                                                    std::string_view ns, std::size_t limit) {
  std::shared_ptr<CacheSnapshot> scanned;
  if (mode != LookupMode::Index) {
    scanned = scan(ids, ns, limit, nullptr, false);
    if (mode == LookupMode::Scan) return scanned;
  }
  CacheChain own;
  if (chain == nullptr) {
    own = cache_chain(ids);
    chain = &own;
  }
  auto found = index.longest(ids, *chain, ns, limit, {});
  if (mode == LookupMode::Check && found != scanned) {
    mismatch("longest");
    return scanned;
  }
  return found;
}

void PrefixStore::drop(const std::shared_ptr<CacheSnapshot>& snapshot) {
  // A copy: the caller's pointer may live in a list this call changes.
  const std::shared_ptr<CacheSnapshot> s = snapshot;
  if (s->parked >= 0) {
    unpark(s);
    counters["parked_dropped"] += 1;
  }
  std::vector<std::pair<const std::uint8_t*, std::uint64_t>> freed;
  if (s->state) freed.push_back(range(s->state, state_bytes));
  if (s->tail) freed.push_back(range(s->tail, block_bytes));
  for (const std::string& key : s->keys) {
    const CacheBlock& block = blocks.at(key);
    if (block.refs == 1 && block.host) freed.push_back(range(block.host, block_bytes));
  }
  backend.settle(freed);

  index.erase(*s);
  std::erase(snapshots, s);
  s->dropped = true;
  version += 1;

  std::shared_ptr<CacheSnapshot> parent = s->parent.lock();
  if (parent) {
    parent->children -= 1;
    if (!s->confirmed && parent->unconfirmed > 0) parent->unconfirmed -= 1;
  }
  for (const auto& child : snapshots) {
    if (child->parent.lock() != s) continue;
    child->parent = parent;
    if (!parent) continue;
    parent->children += 1;
    if (!child->confirmed) parent->unconfirmed += 1;
  }

  for (const std::string& key : s->keys) {
    CacheBlock& block = blocks.at(key);
    if (--block.refs != 0) continue;
    if (block.host) {
      give(block_pool, std::move(block.host));
      used -= block_bytes;
    }
    if (block.page && pages != nullptr) pages->release({*block.page});
    blocks.erase(key);
    std::erase(block_order, key);
  }
  if (s->tail) {
    give(block_pool, std::move(s->tail));
    used -= block_bytes;
  }
  // A parked snapshot has no host state; the pool ignores the empty pointer.
  give(state_pool, std::move(s->state));
  s->tail = nullptr;
  s->state = nullptr;
  used -= state_bytes;
  counters["dropped"] += 1;
}

void PrefixStore::remember(const CacheSnapshot& s) {
  if (s.keys.empty()) return;
  LostRecord record{s.keys.back(), cache_digest(key_bytes(s.ids), 16), s.ids.size(),
                    s.keys.size()};
  for (LostRecord& r : lost) {
    if (r.key == record.key && r.length == record.length) {
      r = std::move(record);
      return;
    }
  }
  lost.push_back(std::move(record));
  if (lost.size() > kLostRecords) lost.pop_front();
}

void PrefixStore::note_lost(TokenIds ids, std::string_view ns, std::size_t hit) {
  std::size_t most = 0;
  bool any = false;
  for (const LostRecord& r : lost) {
    if (hit < r.length && r.length < ids.size()) {
      any = true;
      most = std::max(most, r.blocks);
    }
  }
  if (!any) return;
  // A record's blocks never reach past its length, which is below the prompt's.
  std::vector<std::string> keys = block_keys(ids, most, kCacheBlock, row_extra, ns);
  const LostRecord* best = nullptr;
  for (const LostRecord& r : lost) {
    if (!(hit < r.length && r.length < ids.size()) || r.blocks == 0) continue;
    if (keys[r.blocks - 1] != r.key) continue;
    if (cache_digest(key_bytes(ids.first(r.length)), 16) != r.digest) continue;
    if (best == nullptr || r.length > best->length) best = &r;
  }
  if (best == nullptr) return;
  counters["lost_requests"] += 1;
  counters["lost_tokens"] += best->length - hit;
}

void PrefixStore::give(CachePool& pool, HostBuffer buffer) {
  if (disk && buffer) {
    auto loan = disk->loans.find(buffer.get());
    if (loan != disk->loans.end()) {
      // A queued disk write still reads it: it goes back when that write is reaped.
      loan->second.give_back = true;
      return;
    }
  }
  pool.give(std::move(buffer));
}

void PrefixStore::poll() {
  if (disk) disk->reap();
}

bool PrefixStore::reusable(const CacheSnapshot& snapshot, TokenIds prompt) {
  if (snapshot.ids.size() <= prompt.size() && common(snapshot.ids, prompt) == snapshot.ids.size())
    return true;
  mismatch("restore");
  return false;
}

void PrefixStore::mismatch(const char* name) {
  counters["lookup_mismatches"] += 1;
  if (forced_check)
    throw std::logic_error(std::string("prefix cache lookup: the index and the scan differ in ") +
                           name);
}

bool PrefixStore::state_ready() const { return !ahead || state_pool.ready(); }

void PrefixStore::want_states(std::size_t n) {
  if (ahead) ahead->want(&state_pool, std::min<std::uint64_t>(budget / 2, n * state_bytes));
}

// --- Eviction ------------------------------------------------------------------------------

bool PrefixStore::before(const CacheSnapshot& x, const CacheSnapshot& y) const {
  if (eviction == 1) {
    bool one_x = x.children == 1;
    bool one_y = y.children == 1;
    if (one_x != one_y) return one_x;
  } else if (eviction == 2) {
    int cx = eviction_class(x);
    int cy = eviction_class(y);
    if (cx != cy) return cx < cy;
  }
  return x.last_use < y.last_use;
}

std::uint64_t PrefixStore::cost(const CacheSnapshot& s) const {
  return state_bytes + (s.tail ? block_bytes : 0);
}

std::map<std::string, std::uint64_t> PrefixStore::usage() const {
  std::map<std::string, std::uint64_t> by_ns;
  for (const auto& s : snapshots) by_ns[s->cache_namespace] += cost(*s);
  for (const auto& [key, block] : blocks)
    if (block.host) by_ns[block.cache_namespace] += block_bytes;
  return by_ns;
}

void PrefixStore::trim(const Protected& keep, const std::shared_ptr<CacheSnapshot>& s,
                       std::uint64_t need) {
  if (disk) disk->reap();
  bool speculative = eviction == 2 && s && !s->dropped && !special_kind(*s) &&
                     confirmed_children(*s) <= 1 && !s->confirmed;
  for (;;) {
    std::shared_ptr<CacheSnapshot> choice;
    if (used + need > budget) {
      bool other_unconfirmed = false;
      for (const auto& c : snapshots) {
        if (c->holds != 0 || is_protected(keep, c.get())) continue;
        if (!c->confirmed) other_unconfirmed = true;
        if (speculative && c->confirmed) continue;
        if (!choice || before(*c, *choice)) choice = c;
      }
      if (eviction == 2 && choice && choice->confirmed && other_unconfirmed)
        counters["confirmed_over_speculative"] += 1;
    }
    if (!choice) choice = over_share(keep, speculative);
    if (!choice && speculative) {
      if (used > budget || over(s->cache_namespace)) {
        drop(s);
        counters["speculative_refused"] += 1;
        counters["refused_copied"] += 1;
        speculative = false;
        continue;
      }
      return;
    }
    if (!choice) return;
    // Content of a private tenant never goes to disk.
    if (disk && !choice->local) disk->write(choice);
    remember(*choice);
    drop(choice);
  }
}

std::shared_ptr<CacheSnapshot> PrefixStore::over_share(const Protected& keep,
                                                       bool speculative_only) const {
  if (share >= 1) return nullptr;
  const auto by_ns = usage();
  const double limit = share * static_cast<double>(budget);
  std::shared_ptr<CacheSnapshot> choice;
  for (const auto& c : snapshots) {
    auto it = by_ns.find(c->cache_namespace);
    if (it == by_ns.end() || !(static_cast<double>(it->second) > limit)) continue;
    if (c->holds != 0 || is_protected(keep, c.get())) continue;
    if (speculative_only && c->confirmed) continue;
    if (!choice || before(*c, *choice)) choice = c;
  }
  return choice;
}

bool PrefixStore::over(const std::string& ns) const {
  if (share >= 1) return false;
  const auto by_ns = usage();
  auto it = by_ns.find(ns);
  std::uint64_t mine = it == by_ns.end() ? 0 : it->second;
  return static_cast<double>(mine) > share * static_cast<double>(budget);
}

bool PrefixStore::refuses(std::uint64_t bytes, const std::string& ns,
                          const Protected& keep) const {
  if (eviction != 2 || !(used + bytes > budget || share < 1)) return false;
  std::map<std::string, std::size_t> named;
  std::uint64_t freeable = 0;
  std::uint64_t freeable_ns = 0;
  for (const auto& s : snapshots) {
    if (s->holds != 0 || s->confirmed || is_protected(keep, s.get())) continue;
    for (const std::string& key : s->keys) named[key] += 1;
    freeable += cost(*s);
    if (s->cache_namespace == ns) freeable_ns += cost(*s);
  }
  for (const auto& [key, count] : named) {
    const CacheBlock& block = blocks.at(key);
    if (!block.host || block.refs != count) continue;
    freeable += block_bytes;
    if (block.cache_namespace == ns) freeable_ns += block_bytes;
  }
  if (freeable + budget < bytes + used) return true;
  if (share < 1) {
    const auto by_ns = usage();
    auto it = by_ns.find(ns);
    std::uint64_t mine = it == by_ns.end() ? 0 : it->second;
    if (std::fma(share, static_cast<double>(budget), static_cast<double>(freeable_ns)) <
        static_cast<double>(bytes + mine))
      return true;
  }
  return false;
}

void PrefixStore::supersede(const std::shared_ptr<CacheSnapshot>& s, const Protected& keep) {
  if (eviction != 2 || !s->confirmed || s->kind != SnapshotKind::Turn) return;
  std::shared_ptr<CacheSnapshot> p = s->parent.lock();
  if (!p || !p->confirmed || confirmed_children(*p) != 1 || p->holds != 0 ||
      is_protected(keep, p.get()))
    return;
  std::shared_ptr<CacheSnapshot> a = p->parent.lock();
  while (a && a->confirmed && confirmed_children(*a) == 1 && a->holds == 0 &&
         !is_protected(keep, a.get()) &&
         (a->kind == SnapshotKind::Turn || a->kind == SnapshotKind::Checkpoint)) {
    std::shared_ptr<CacheSnapshot> up = a->parent.lock();
    remember(*a);
    drop(a);
    counters["superseded"] += 1;
    a = std::move(up);
  }
}

std::size_t PrefixStore::evict(std::size_t wanted, const CacheHit& spare) {
  std::vector<CacheBlock*> candidates;
  const auto spared = spare.blocks();
  for (const std::string& key : block_order) {
    CacheBlock& block = blocks.at(key);
    if (!block.page || std::find(spared.begin(), spared.end(), key) != spared.end()) continue;
    candidates.push_back(&block);
  }
  if (candidates.empty()) return 0;
  std::vector<std::int32_t> listed;
  for (CacheBlock* block : candidates) listed.push_back(*block->page);
  std::vector<std::int32_t> busy = pages->in_use(listed);
  std::vector<CacheBlock*> idle;
  for (std::size_t i = 0; i < candidates.size(); ++i)
    if (busy.at(i) == 0) idle.push_back(candidates[i]);
  std::stable_sort(idle.begin(), idle.end(),
                   [](const CacheBlock* x, const CacheBlock* y) { return x->last_use < y->last_use; });
  const std::size_t count = std::min(wanted, idle.size());
  for (std::size_t i = 0; i < count; ++i) {
    CacheBlock& block = *idle[i];
    if (!block.host) {
      HostBuffer buffer = block_pool.take();
      pages->copy_out(*block.page, buffer);
      block.host = std::move(buffer);
      used += block_bytes;
      counters["saved_rows"] += kCacheBlock;
    }
    pages->release({*block.page});
    block.page.reset();
    counters["evicted_pages"] += 1;
  }
  // The copies may have pushed `used` past the budget. The spared snapshot is the one a
  // restore is making room for: dropping it here would pull its blocks from under the restore.
  trim(spare.memory ? Protected{spare.memory} : Protected{}, nullptr, 0);
  return count;
}

void PrefixStore::make_room(std::size_t wanted, const std::shared_ptr<CacheSnapshot>& spare) {
  auto freed = static_cast<std::size_t>(
      std::max(0, pages->reclaim(static_cast<std::int32_t>(wanted), spare.get())));
  if (freed < wanted) evict(wanted - freed, CacheHit{spare, nullptr});
}

// --- Parked states -------------------------------------------------------------------------

void PrefixStore::unpark(const std::shared_ptr<CacheSnapshot>& snapshot) {
  // A copy: the caller's pointer may live in a list this call changes.
  const std::shared_ptr<CacheSnapshot> s = snapshot;
  backend.release_parked(s->parked);
  std::erase(parked_states, s);
  s->parked = -1;
}

bool PrefixStore::parked(int position) const {
  return std::any_of(parked_states.begin(), parked_states.end(),
                     [&](const auto& s) { return s->parked == position; });
}

bool PrefixStore::ring_takes(std::uint64_t bytes) const {
  auto [free, total] = backend.ring_bytes();
  return total == 0 || free >= bytes + total / 4;
}

bool PrefixStore::save_parked(const std::shared_ptr<CacheSnapshot>& snapshot, bool force) {
  // A copy: the caller's pointer may live in a list this call changes.
  const std::shared_ptr<CacheSnapshot> s = snapshot;
  if (s->parked < 0) {
    std::erase(parked_states, s);
    return true;
  }
  HostBuffer buffer;
  if (backend.room(s->parked, 0)) {
    if (force) {
      buffer = state_pool.take();
    } else {
      if (!ring_takes(state_bytes)) return false;
      buffer = state_pool.try_take();
    }
  } else {
    if (!force) return false;
    backend.drain();
    counters["parked_forced"] += 1;
    buffer = state_pool.take();
  }
  if (!buffer) return false;
  try {
    backend.save_parked(s->parked, buffer, s->ids.size());
  } catch (...) {
    // The state stays parked; the buffer goes back rather than sit in a parked snapshot,
    // where a retry would take another and lose this one.
    state_pool.give(std::move(buffer));
    throw;
  }
  s->state = std::move(buffer);
  unpark(s);
  counters["parked_saved"] += 1;
  return true;
}

void PrefixStore::flush_parked(bool force) {
  if (force) {
    if (!parked_states.empty()) save_parked(parked_states.front(), true);
    return;
  }
  if (park_always) return;
  while (!parked_states.empty()) {
    if (!save_parked(parked_states.front(), false)) return;
  }
}

}  // namespace vorn::engine
