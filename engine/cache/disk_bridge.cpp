#include "engine/cache/disk_bridge.hpp"

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "engine/cache/clock.hpp"
#include "engine/cache/slot_cache.hpp"
#include "engine/cache/store.hpp"

namespace vorn::engine {
namespace {

constexpr double kFetchExpiry = 30;
constexpr std::size_t kRelated = 8;

}  // namespace

std::vector<std::int64_t> disk::read_fetch(Tier& tier, const Snapshot& snapshot,
                                           std::map<std::string, HostBuffer>& blocks,
                                           HostBuffer rows, HostBuffer state) {
  const Geometry& g = tier.geometry();
  std::vector<std::int64_t> ids = tier.load_keys(snapshot);
  // The file's name vouches for its ids, but its blocks are named by the chain in its header:
  // a chain that is not the ids' own would restore another prompt's rows under these ids.
  if (block_keys(ids, snapshot.chain.size(), kCacheBlock, g.extra, snapshot.space) != snapshot.chain)
    throw std::invalid_argument("disk snapshot keys do not match its chain");
  for (auto& [key, buffer] : blocks) tier.read_block(key, buffer);
  const std::uint64_t tail_bytes = snapshot.tail_rows * g.row_bytes;
  // The rows buffer is one block-pool buffer: a file whose tail is longer cannot be read into it.
  if (snapshot.tail_rows > kCacheBlock)
    throw std::invalid_argument("disk snapshot tail is longer than a block");
  std::vector<Read> reads;
  if (tail_bytes > 0) reads.push_back({snapshot.offsets.at(1), rows.get(), tail_bytes});
  if (g.state_bytes > 0) reads.push_back({snapshot.offsets.at(2), state.get(), g.state_bytes});
  Trailer trailer;
  reads.push_back(trailer.sum_read(snapshot.bytes));
  File file(snapshot.path, true, tier.rate());
  file.read(reads);
  // The sum is mandatory: without it nothing vouches for the tail rows and the state.
  const std::string id_bytes = key_bytes(ids);
  if (!trailer.matches({{reinterpret_cast<const std::uint8_t*>(id_bytes.data()), id_bytes.size()},
                        {tail_bytes > 0 ? rows.get() : nullptr, tail_bytes},
                        {g.state_bytes > 0 ? state.get() : nullptr, g.state_bytes}}))
    throw std::invalid_argument("disk cache snapshot does not match");
  return ids;
}

PrefixDisk::PrefixDisk(PrefixStore& store_in, const CacheDiskSettings& settings)
    : store(store_in),
      queue_limit(settings.queue_bytes != 0 ? settings.queue_bytes : store_in.budget),
      clock_(settings.clock),
      reader_(settings.reader) {
  if (settings.mode != "evict" && settings.mode != "always")
    throw std::invalid_argument("disk cache mode must be evict or always");
  always = settings.mode == "always";
  tier = std::make_unique<disk::Tier>(
      settings.disk, disk::Geometry{kCacheBlock, store.row_bytes, store.state_bytes, store.row_extra});
  for (const char* name : {"disk_queued", "disk_skipped", "disk_promoted", "disk_promote_failed",
                           "disk_loaded_rows", "disk_prefetch_expired"})
    store.counters[name] = 0;
  reap();
  reader_thread_ = std::thread([this] { read(); });
}

PrefixDisk::~PrefixDisk() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  reader_thread_.join();
  while (!fetches.empty()) unfetch(fetches.begin()->second, false);
  tier.reset();
}

void PrefixDisk::undo(const Token& token) {
  for (const void* address : token.buffers) {
    auto it = loans.find(address);
    if (it == loans.end()) continue;
    if (--it->second.count != 0) continue;
    if (it->second.give_back) it->second.pool->give(std::move(it->second.buffer));
    loans.erase(it);
  }
}

bool PrefixDisk::write(const std::shared_ptr<CacheSnapshot>& snapshot) {
  const std::shared_ptr<CacheSnapshot> s = snapshot;
  // A private tenant's prompt is never written: one request's namespace can never be reused.
  if (s->local) return true;
  // Files carry a namespace of 16 bytes or none; another one could never be loaded again.
  if (!s->cache_namespace.empty() && s->cache_namespace.size() != 16) {
    store.counters["disk_skipped"] += 1;
    return false;
  }
  if (s->parked >= 0) store.save_parked(s, true);
  reap();
  const std::uint64_t t = s->ids.size();
  const std::uint64_t w = s->keys.size();
  const std::string name = disk::digest(s->ids, s->cache_namespace);
  auto plan = tier->reserve(name, s->keys);
  if (!plan) return true;
  const std::uint64_t bytes = store.state_bytes + 8 * t + store.row_bytes * (t - kCacheBlock * w) +
                              store.block_bytes * plan->size();
  if (bytes > queue_limit || queue_limit - bytes < lent) {
    tier->cancel(name, s->keys, *plan);
    store.counters["disk_skipped"] += 1;
    return false;
  }
  const std::uint64_t id = next_id++;
  std::vector<HostBuffer> taken;  // buffers from the pool not yet recorded under a token
  bool recorded = false;
  bool copying = false;
  try {
    disk::Write write;
    write.id = id;
    write.tail_rows = t - kCacheBlock * w;
    write.tokens = s->ids;
    write.space = s->cache_namespace;
    write.chain = s->keys;
    write.missing = *plan;
    write.blocks.resize(s->keys.size());
    write.tail_data = s->tail;
    write.state_data = s->state;
    struct Lending {
      HostBuffer buffer;
      CachePool* pool;
      bool give_back;
    };
    std::vector<Lending> lendings;
    std::vector<std::size_t> to_fill;
    for (std::size_t b : *plan) {
      CacheBlock& block = store.blocks.at(s->keys.at(b));
      if (block.host) {
        write.blocks[b] = block.host;
        lendings.push_back({block.host, &store.block_pool, false});
      } else {
        HostBuffer buffer = store.block_pool.take();
        taken.push_back(buffer);
        write.blocks[b] = buffer;
        lendings.push_back({buffer, &store.block_pool, true});
        to_fill.push_back(b);
      }
    }
    if (s->tail) lendings.push_back({s->tail, &store.block_pool, false});
    if (s->state) lendings.push_back({s->state, &store.state_pool, false});
    Token& token = writes[id];
    token.bytes = bytes;
    for (const Lending& l : lendings) {
      auto [it, fresh] = loans.try_emplace(l.buffer.get());
      if (fresh) it->second = Loan{l.buffer, l.pool, 0, l.give_back};
      it->second.count += 1;
      token.buffers.push_back(l.buffer.get());
    }
    taken.clear();
    recorded = true;
    lent += bytes;
    copying = true;
    for (std::size_t b : to_fill) {
      CacheBlock& block = store.blocks.at(s->keys[b]);
      if (block.page && store.pages != nullptr) {
        store.pages->copy_out(*block.page, write.blocks[b]);
      } else {
        store.owned(block);
        store.backend.save_rows(block.owner->slot, kCacheBlock * block.index, kCacheBlock,
                                write.blocks[b]);
      }
    }
    store.backend.drain();
    copying = false;
    tier->put(std::move(write));
  } catch (const std::exception& e) {
    tier->cancel(name, s->keys, *plan);
    if (copying) store.backend.drain();
    for (auto& buffer : taken) store.block_pool.give(std::move(buffer));
    if (recorded) {
      undo(writes.at(id));
      writes.erase(id);
      lent -= bytes;
    } else {
      writes.erase(id);
    }
    if (dynamic_cast<const std::invalid_argument*>(&e) == nullptr) throw;
    store.counters["disk_skipped"] += 1;
    return false;
  }
  store.counters["disk_queued"] += 1;
  return true;
}

void PrefixDisk::reap() {
  const double now = clock_ ? clock_() : cache_time();
  std::vector<std::shared_ptr<Fetch>> stale;
  for (const auto& [name, f] : fetches)
    if (f->pending.try_wait() && f->touched < now - kFetchExpiry) stale.push_back(f);
  for (const auto& f : stale) {
    unfetch(f, false);
    store.counters["disk_prefetch_expired"] += 1;
  }
  for (const auto& [id, success] : tier->completed()) {
    const Token& token = writes.at(id);
    undo(token);
    lent -= token.bytes;
    writes.erase(id);
  }
  for (const auto& [name, value] : tier->statistics()) store.counters[name] = value;
}

std::shared_ptr<PrefixDisk::Fetch> PrefixDisk::fetch(const std::shared_ptr<disk::Snapshot>& d,
                                                     bool force) {
  reap();
  const double now = clock_ ? clock_() : cache_time();
  auto found = fetches.find(d->name);
  if (found != fetches.end()) {
    found->second->touched = now;
    return found->second;
  }
  // Its tail would not fit the one block-size buffer a fetch reads it into.
  if (d->tail_rows > kCacheBlock) return nullptr;
  std::uint64_t missing = 0;
  for (const auto& key : d->chain)
    if (store.blocks.count(key) == 0) ++missing;
  const std::uint64_t bytes =
      store.state_bytes + store.block_bytes * (missing + (d->tail_rows != 0 ? 1 : 0));
  if (!force && (bytes > queue_limit || queue_limit - bytes < fetched)) return nullptr;
  auto f = std::make_shared<Fetch>();
  f->snapshot = d;
  f->bytes = bytes;
  f->touched = now;
  if (!tier->acquire(d)) return nullptr;
  bool entered = false;
  try {
    for (const auto& key : d->chain)
      if (store.blocks.count(key) == 0) f->blocks[key] = nullptr;
    for (auto& [key, buffer] : f->blocks) buffer = store.block_pool.take();
    if (d->tail_rows != 0) f->rows = store.block_pool.take();
    f->state = store.state_pool.take();
    store.backend.drain();
    fetches[d->name] = f;
    fetched += bytes;
    entered = true;
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(f);
    }
    wake_.notify_one();
  } catch (...) {
    if (entered) {
      fetches.erase(d->name);
      fetched -= bytes;
    }
    for (auto& [key, buffer] : f->blocks) store.block_pool.give(std::move(buffer));
    store.block_pool.give(std::move(f->rows));
    store.state_pool.give(std::move(f->state));
    tier->release(d, false);
    throw;
  }
  return f;
}

bool PrefixDisk::prefetch(const std::shared_ptr<disk::Snapshot>& d, bool force) {
  auto f = fetch(d, force);
  return !f || f->pending.try_wait();
}

void PrefixDisk::read() {
  for (;;) {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;
    std::shared_ptr<Fetch> f = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      f->tokens = reader_(*tier, *f->snapshot, f->blocks, f->rows, f->state);
    } catch (...) {
      f->error = std::current_exception();
    }
    f->pending.count_down();
  }
}

void PrefixDisk::unfetch(const std::shared_ptr<Fetch>& fetch_in, bool used) {
  const std::shared_ptr<Fetch> f = fetch_in;
  fetches.erase(f->snapshot->name);
  fetched -= f->bytes;
  for (auto& [key, buffer] : f->blocks) store.block_pool.give(std::move(buffer));
  store.block_pool.give(std::move(f->rows));
  store.state_pool.give(std::move(f->state));
  tier->release(f->snapshot, used);
}

std::shared_ptr<CacheSnapshot> PrefixDisk::promote(const std::shared_ptr<disk::Snapshot>& d) {
  auto f = fetch(d, true);
  if (!f) return nullptr;
  f->pending.wait();
  std::map<std::string, CacheBlock> built;
  std::vector<std::string> order;
  try {
    if (f->error) std::rethrow_exception(f->error);
    const double now = cache_time();
    for (std::size_t i = 0; i < d->chain.size(); ++i) {
      const std::string& key = d->chain[i];
      if (store.blocks.count(key) != 0 || built.count(key) != 0) continue;
      CacheBlock block;
      block.index = i;
      block.cache_namespace = d->space;
      block.last_use = now;
      auto it = f->blocks.find(key);
      if (it != f->blocks.end() && it->second) {
        block.host = std::move(it->second);
      } else {
        block.host = store.block_pool.take();
        built[key] = block;  // owned here from now on, for the failure path
        store.backend.drain();
        tier->read_block(key, built[key].host);
        order.push_back(key);
        continue;
      }
      built[key] = std::move(block);
      order.push_back(key);
    }
    auto s = std::make_shared<CacheSnapshot>();
    s->cache_namespace = d->space;
    s->keys = d->chain;
    s->last_use = now;
    s->ids = f->tokens;
    // The buffers leave the fetch: they belong to the snapshot now, and the fetch's clean-up
    // must not hand them back to the pools.
    s->tail = std::move(f->rows);
    s->state = std::move(f->state);
    s->confirmed = true;
    s->kind = SnapshotKind::Plain;
    s->parked = -1;
    unfetch(f, true);
    for (const auto& key : order) {
      built[key].ids = s->ids;
      store.block_order.push_back(key);
      store.blocks.emplace(key, std::move(built[key]));
    }
    for (const auto& key : s->keys) store.blocks.at(key).refs += 1;
    store.snapshots.push_back(s);
    store.link(s);
    store.version += 1;
    store.used += store.state_bytes + store.block_bytes * order.size() +
                  (s->tail ? store.block_bytes : 0);
    store.counters["disk_promoted"] += 1;
    store.counters["disk_loaded_rows"] += d->tail_rows + kCacheBlock * order.size();
    store.trim({s}, nullptr, 0);
    return s;
  } catch (const std::exception& e) {
    for (auto& [key, block] : built) store.block_pool.give(std::move(block.host));
    if (fetches.count(d->name) != 0) unfetch(f, false);
    tier->discard(d, "disk_errors");
    store.counters["disk_promote_failed"] += 1;
    disk::log_line("prefix cache disk: promoting \"" + d->path.filename().string() + "\" failed: " +
             e.what());
    return nullptr;
  }
}

const std::vector<std::string>& PrefixDisk::anchors(TokenIds prompt, std::string_view ns) {
  if (anchored_ && anchor_ns_ == ns && std::equal(anchor_ids_.begin(), anchor_ids_.end(), prompt.begin(), prompt.end()))
    return anchor_keys_;
  anchored_ = true;
  anchor_ids_.assign(prompt.begin(), prompt.end());
  anchor_ns_ = std::string(ns);
  const std::size_t n =
      prompt.size() > store.row_extra + 1 ? (prompt.size() - store.row_extra - 1) / kCacheBlock : 0;
  anchor_keys_ = block_keys(prompt, n, kCacheBlock, store.row_extra, ns);
  return anchor_keys_;
}

std::shared_ptr<disk::Snapshot> PrefixDisk::lookup(TokenIds prompt, std::string_view ns,
                                                   std::uint64_t lower, std::uint64_t upper) {
  return tier->longest(prompt, ns, lower, upper, anchors(prompt, ns));
}

std::vector<std::shared_ptr<disk::Snapshot>> PrefixDisk::related(TokenIds prompt,
                                                                 std::string_view ns,
                                                                 std::uint64_t lower) {
  return tier->related(anchors(prompt, ns), ns, lower, kRelated);
}

std::vector<std::int64_t> PrefixDisk::keys(const std::shared_ptr<disk::Snapshot>& d) {
  return tier->keys(d);
}

}  // namespace vorn::engine
