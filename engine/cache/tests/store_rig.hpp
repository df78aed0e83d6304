// A store over the fake backend, with snapshots made the way a slot view makes them.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/cache/slot_cache.hpp"
#include "engine/cache/store.hpp"
#include "engine/cache/tests/fake_cache.hpp"

namespace vorn::engine::testing {

using Ids = std::vector<std::int64_t>;

inline Ids tokens(std::size_t n, std::int64_t seed = 1) {
  Ids ids(n);
  for (std::size_t i = 0; i < n; ++i)
    ids[i] = static_cast<std::int64_t>((i * 2654435761ULL + static_cast<std::uint64_t>(seed)) % 50000);
  return ids;
}

struct SnapOptions {
  std::string ns = "ns";
  std::int32_t slot = 0;
  SnapshotKind kind = SnapshotKind::Plain;
  bool confirmed = true;
  double last_use = 0;
  bool save_blocks = true;
  bool add = true;
};

struct Rig {
  FakeCache backend;
  std::unique_ptr<FakePages> fake_pages;
  std::unique_ptr<PrefixStore> store;
  std::vector<std::unique_ptr<PrefixCache>> views;

  explicit Rig(std::uint64_t budget, std::string_view eviction = "lru", FakeGeometry g = {},
               bool with_pages = false, CacheAheadSettings ahead = {},
               const CacheDiskSettings* disk = nullptr)
      : backend(g) {
    if (with_pages) fake_pages = std::make_unique<FakePages>(backend);
    // Small chunks: the fake's buffers are tiny, and real chunks would hold thousands.
    store = std::make_unique<PrefixStore>(backend, budget, fake_pages.get(), eviction,
                                          std::move(ahead), disk, 4 * kCacheBlock * g.row_bytes);
    for (std::int32_t s = 0; s < g.slots; ++s)
      views.push_back(std::make_unique<PrefixCache>(*store, s, 256, nullptr, nullptr, g.batch));
  }

  // Runs the slot over the ids and stores a snapshot of them.
  std::shared_ptr<CacheSnapshot> snap(const Ids& ids, const SnapOptions& o = {}) {
    backend.reset(o.slot);
    backend.compute(o.slot, ids);
    PrefixCache& live = *views.at(static_cast<std::size_t>(o.slot));
    live.rows.ids = ids;
    live.rows.version += 1;
    live.length = ids.size();
    live.cache_namespace = o.ns;
    auto s = std::make_shared<CacheSnapshot>();
    s->ids = ids;
    s->cache_namespace = o.ns;
    s->kind = o.kind;
    s->confirmed = o.confirmed;
    s->last_use = o.last_use;
    const std::size_t n = key_blocks(ids.size(), store->row_extra);
    s->keys = block_keys(ids, n, kCacheBlock, store->row_extra, o.ns);
    for (std::size_t i = 0; i < n; ++i) {
      auto [it, fresh] = store->blocks.try_emplace(s->keys[i]);
      CacheBlock& block = it->second;
      if (fresh) {
        block.index = i;
        block.owner = &live;
        block.ids = ids;
        block.cache_namespace = o.ns;
        store->block_order.push_back(s->keys[i]);
      }
      block.refs += 1;
      if (fresh && o.save_blocks) store->save(block);
    }
    const std::size_t after = ids.size() - kCacheBlock * n;
    if (after > 0) {
      s->tail = store->block_pool.take();
      backend.save_rows(o.slot, kCacheBlock * n, after, s->tail);
    }
    s->state = store->state_pool.take();
    backend.save_state(o.slot, s->state, std::nullopt);
    backend.pass();
    if (o.add) store->add(s);
    return s;
  }

  // The store's invariants: its byte account and block references equal a recount, and the
  // host copies hold the rows of their sequences.
  void expect_consistent() {
    backend.pass();  // host copies are complete once the device drains
    const PrefixStore& st = *store;
    std::uint64_t used = 0;
    std::map<std::string, std::size_t> refs;
    for (const auto& s : st.snapshots) {
      used += st.state_bytes + (s->tail ? st.block_bytes : 0);
      for (const auto& key : s->keys) refs[key] += 1;
    }
    for (const auto& [key, block] : st.blocks) {
      if (block.host) used += st.block_bytes;
      EXPECT_EQ(block.refs, refs[key]) << "block refs";
      if (!block.host) continue;
      for (std::size_t r = 0; r < kCacheBlock; r += 85) {
        auto want = backend.expected_row(block.ids, kCacheBlock * block.index + r);
        EXPECT_TRUE(std::equal(want.begin(), want.end(),
                               block.host.get() + r * st.row_bytes))
            << "rows of block " << block.index;
      }
    }
    EXPECT_EQ(refs.size(), st.blocks.size());
    EXPECT_EQ(st.block_order.size(), st.blocks.size());
    EXPECT_EQ(st.used, used);
  }
};

}  // namespace vorn::engine::testing
