#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "engine/cache/tests/store_rig.hpp"

namespace vorn::engine {
namespace {

using testing::FakeGeometry;
using testing::Ids;
using testing::Rig;
using testing::SnapOptions;
using testing::tokens;

constexpr std::uint64_t kLots = 1ULL << 30;

Ids prefix(const Ids& ids, std::size_t n) { return Ids(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(n)); }

Ids with_tail(const Ids& head, std::size_t n, std::int64_t seed) {
  Ids out = head;
  Ids more = tokens(n - head.size(), seed);
  out.insert(out.end(), more.begin(), more.end());
  return out;
}

TEST(PrefixStore, RefusesUnknownEvictionNames) {
  testing::FakeCache backend(FakeGeometry{});
  for (const char* name : {"LRU", "", "fifo", "classes "}) {
    try {
      PrefixStore store(backend, kLots, nullptr, name);
      ADD_FAILURE() << name;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "cache eviction must be lru, chain or classes");
    }
  }
  PrefixStore store(backend, kLots, nullptr, "chain");
  EXPECT_EQ(store.counters.size(), 14U);
  EXPECT_EQ(store.counters.begin()->first, "busy_skips");
}

TEST(PrefixStore, SnapshotsShareLeadingBlocksAndDropOnlyWhatIsTheirs) {
  Rig rig(kLots);
  Ids base = tokens(900, 3);
  auto a = rig.snap(prefix(base, 600));
  auto b = rig.snap(with_tail(prefix(base, 512), 900, 77));
  EXPECT_EQ(rig.store->blocks.size(), 3U);
  EXPECT_EQ(rig.store->blocks.at(a->keys[0]).refs, 2U);
  EXPECT_EQ(rig.store->blocks.at(a->keys[1]).refs, 2U);
  EXPECT_EQ(rig.store->counters["saved_rows"], 3U * 256);
  rig.expect_consistent();
  rig.store->drop(b);
  EXPECT_TRUE(b->dropped);
  EXPECT_EQ(rig.store->blocks.size(), 2U);
  EXPECT_EQ(rig.store->blocks.at(a->keys[0]).refs, 1U);
  EXPECT_EQ(rig.store->counters["dropped"], 1U);
  rig.expect_consistent();
  rig.store->drop(a);
  EXPECT_EQ(rig.store->used, 0U);
  rig.expect_consistent();
}

TEST(PrefixStore, ParentsAreShorterSnapshotsStoredEarlier) {
  Ids base = tokens(600, 5);
  {
    Rig rig(kLots);
    auto longer = rig.snap(base);
    auto shorter = rig.snap(prefix(base, 300));
    EXPECT_EQ(longer->parent.lock(), nullptr);
    EXPECT_EQ(shorter->parent.lock(), nullptr);
  }
  for (const char* mode : {"index", "scan", "check"}) {
    Rig rig(kLots);
    rig.store->mode = lookup_mode(mode);
    auto tiny = rig.snap(prefix(base, 100));
    auto shorter = rig.snap(prefix(base, 300));
    auto longer = rig.snap(base);
    EXPECT_EQ(longer->parent.lock(), shorter) << mode;
    EXPECT_EQ(shorter->parent.lock(), nullptr) << mode;  // a snapshot without blocks is no parent
    EXPECT_EQ(shorter->children, 1U);
    EXPECT_EQ(rig.store->counters["lookup_mismatches"], 0U) << mode;
  }
  // In the classes order short snapshots take part.
  Rig rig(kLots, "classes");
  rig.store->mode = LookupMode::Check;
  auto tiny = rig.snap(prefix(base, 100));
  auto shorter = rig.snap(prefix(base, 300));
  EXPECT_EQ(shorter->parent.lock(), tiny);
  EXPECT_EQ(rig.store->counters["lookup_mismatches"], 0U);
}

TEST(PrefixStore, LongestHonoursLimitNamespaceAndLinkOrder) {
  for (const char* mode : {"index", "scan", "check"}) {
    Rig rig(kLots);
    rig.store->mode = lookup_mode(mode);
    Ids prompt = tokens(700, 9);
    auto s100 = rig.snap(prefix(prompt, 100));
    auto s600 = rig.snap(prefix(prompt, 600));
    auto twin = rig.snap(prefix(prompt, 600));
    auto other = rig.snap(prefix(prompt, 650), SnapOptions{.ns = "other"});
    auto* store = rig.store.get();
    EXPECT_EQ(store->longest(prompt, nullptr, "ns", 10000), s600) << mode;
    EXPECT_EQ(store->longest(prompt, nullptr, "ns", 600), s100) << mode;
    EXPECT_EQ(store->longest(prompt, nullptr, "ns", 100), nullptr) << mode;
    EXPECT_EQ(store->longest(prompt, nullptr, "other", 10000), other) << mode;
    EXPECT_EQ(store->longest(prefix(prompt, 599), nullptr, "ns", 10000), s100) << mode;
    Ids changed = prompt;
    changed[550] += 1;
    EXPECT_EQ(store->longest(changed, nullptr, "ns", 10000), s100) << mode;
    EXPECT_EQ(store->counters["lookup_mismatches"], 0U) << mode;
    store->drop(s600);
    EXPECT_EQ(store->longest(prompt, nullptr, "ns", 10000), twin) << mode;
    rig.expect_consistent();
  }
  EXPECT_THROW(lookup_mode("Index"), std::invalid_argument);
}

// A chain that lies (corrupted in memory, or a 128-bit collision) makes the index answer a
// snapshot whose first blocks differ from the prompt. Reuse must compare the ids first.
TEST(PrefixStore, ReuseComparesIdsAndNotOnlyChains) {
  Rig rig(kLots);
  Ids prompt = tokens(600, 11);
  Ids stored = prompt;
  stored[10] += 1;  // differs in the first block
  auto s = rig.snap(stored, SnapOptions{.add = false});
  // The seam: the stored chain is replaced by the prompt's before the snapshot is linked.
  s->chain = cache_chain(prompt);
  s->chain_ids = s->ids.data();
  s->chain_length = s->ids.size();
  rig.store->add(s);
  auto found = rig.store->longest(prompt, nullptr, "ns", 10000);
  ASSERT_EQ(found, s);
  EXPECT_FALSE(rig.store->reusable(*found, prompt));
  EXPECT_EQ(rig.store->counters["lookup_mismatches"], 1U);
  rig.store->forced_check = true;
  EXPECT_THROW(rig.store->reusable(*found, prompt), std::logic_error);
  // The scan compares ids and so disagrees with the index.
  rig.store->forced_check = false;
  rig.store->mode = LookupMode::Check;
  EXPECT_EQ(rig.store->longest(prompt, nullptr, "ns", 10000), nullptr);
  EXPECT_EQ(rig.store->counters["lookup_mismatches"], 3U);
  EXPECT_TRUE(rig.store->reusable(*found, stored));
}

TEST(PrefixStore, DroppingAParentReparentsItsChildren) {
  Rig rig(kLots);
  Ids base = tokens(1100, 13);
  auto grand = rig.snap(prefix(base, 300));
  auto parent = rig.snap(prefix(base, 600));
  auto child_a = rig.snap(base);
  auto child_b = rig.snap(with_tail(prefix(base, 600), 900, 5), SnapOptions{.confirmed = false});
  EXPECT_EQ(parent->children, 2U);
  EXPECT_EQ(parent->unconfirmed, 1U);
  rig.store->drop(parent);
  EXPECT_EQ(child_a->parent.lock(), grand);
  EXPECT_EQ(child_b->parent.lock(), grand);
  EXPECT_EQ(grand->children, 2U);
  EXPECT_EQ(grand->unconfirmed, 1U);
  rig.store->confirm(child_b);
  EXPECT_EQ(grand->unconfirmed, 0U);
  EXPECT_EQ(rig.store->counters["promoted"], 1U);
  rig.expect_consistent();
}

TEST(PrefixStore, LostRecordsAreBoundedAndMatchByKeyAndDigest) {
  Rig rig(kLots);
  CacheSnapshot fake;
  fake.ids = tokens(300, 1);
  for (std::size_t i = 0; i <= PrefixStore::kLostRecords; ++i) {
    fake.keys = {"key" + std::to_string(i)};
    rig.store->remember(fake);
  }
  EXPECT_EQ(rig.store->lost.size(), PrefixStore::kLostRecords);
  EXPECT_EQ(rig.store->lost.front().key, "key1");
  // Same key and length replaces in place.
  fake.keys = {"key1"};
  rig.store->remember(fake);
  EXPECT_EQ(rig.store->lost.size(), PrefixStore::kLostRecords);
  fake.keys.clear();
  rig.store->remember(fake);  // without blocks: nothing
  EXPECT_EQ(rig.store->lost.size(), PrefixStore::kLostRecords);

  Rig fresh(kLots);
  Ids prompt = tokens(900, 21);
  auto s = fresh.snap(prefix(prompt, 600));
  fresh.store->remember(*s);
  fresh.store->note_lost(prompt, "ns", 600);  // a hit as long as the record: not lost
  EXPECT_EQ(fresh.store->counters["lost_requests"], 0U);
  fresh.store->note_lost(prompt, "other", 100);  // another namespace: different keys
  EXPECT_EQ(fresh.store->counters["lost_requests"], 0U);
  fresh.store->note_lost(prompt, "ns", 100);
  EXPECT_EQ(fresh.store->counters["lost_requests"], 1U);
  EXPECT_EQ(fresh.store->counters["lost_tokens"], 500U);
  fresh.store->note_lost(prefix(prompt, 600), "ns", 0);  // the prompt must be longer
  EXPECT_EQ(fresh.store->counters["lost_requests"], 1U);
}

// Budget of n snapshots of 300 tokens (one block, a tail and a state each).
std::uint64_t room_for(const Rig& rig, std::uint64_t n) {
  return n * (2 * rig.store->block_bytes + rig.store->state_bytes);
}

TEST(PrefixStore, EvictionOrders) {
  struct Case {
    const char* eviction;
    const char* what;
    std::function<void(Rig&, std::vector<std::shared_ptr<CacheSnapshot>>&)> setup;
    std::size_t dropped;  // index of the snapshot expected to go first
  };
  std::vector<Case> cases = {
      {"lru", "equal times: the earliest linked", [](Rig&, auto&) {}, 0},
      {"lru", "oldest", [](Rig&, auto& s) { s[0]->last_use = 5; s[1]->last_use = 1; s[2]->last_use = 3; }, 1},
      {"chain", "one child before an older snapshot with two",
       [](Rig&, auto& s) {
         s[0]->children = 2; s[0]->last_use = 0;
         s[1]->children = 1; s[1]->last_use = 9;
         s[2]->last_use = 1;
       }, 1},
      {"classes", "unconfirmed before confirmed",
       [](Rig&, auto& s) { s[2]->confirmed = false; s[2]->last_use = 9; }, 2},
      {"classes", "kind 8 after every other class",
       [](Rig&, auto& s) {
         s[0]->kind = SnapshotKind::System;
         s[1]->children = 2; s[1]->last_use = 9;
         s[2]->last_use = 8;
       }, 2},
      {"classes", "held and protected ones stay", [](Rig&, auto& s) { s[0]->holds = 1; }, 2},
  };
  for (const Case& c : cases) {
    FakeGeometry g;
    Rig rig(kLots, c.eviction, g);
    std::vector<std::shared_ptr<CacheSnapshot>> s;
    for (int i = 0; i < 3; ++i) s.push_back(rig.snap(tokens(300, 100 + i)));
    c.setup(rig, s);
    rig.store->budget = room_for(rig, 2);
    const bool guard = std::string(c.what) == "held and protected ones stay";
    rig.store->trim(guard ? Protected{s[1]} : Protected{}, nullptr, 0);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(s[i]->dropped, i == c.dropped) << c.what << " " << i;
    s[0]->children = s[1]->children = 0;
    rig.expect_consistent();
  }
}

TEST(PrefixStore, TrimDropsNothingWithinBudgetAndNeverHeldOnes) {
  Rig rig(kLots);
  auto a = rig.snap(tokens(300, 1));
  rig.store->budget = rig.store->used;
  rig.store->trim({}, nullptr, 0);
  EXPECT_FALSE(a->dropped);
  a->holds = 1;
  rig.store->trim({}, nullptr, 1);
  EXPECT_FALSE(a->dropped);
  a->holds = 0;
  rig.store->trim({a}, nullptr, 1);
  EXPECT_FALSE(a->dropped);
  rig.store->trim({}, nullptr, 1);
  EXPECT_TRUE(a->dropped);
  EXPECT_EQ(rig.store->lost.size(), 1U);
}

TEST(PrefixStore, SpeculativeNewcomerNeverDisplacesConfirmedOnes) {
  Rig rig(kLots, "classes");
  auto old = rig.snap(tokens(300, 1));
  rig.store->budget = room_for(rig, 1);
  auto guess = rig.snap(tokens(300, 2), SnapOptions{.confirmed = false});
  rig.store->trim({guess}, guess, 0);
  EXPECT_FALSE(old->dropped);
  EXPECT_TRUE(guess->dropped);
  EXPECT_EQ(rig.store->counters["speculative_refused"], 1U);
  EXPECT_EQ(rig.store->counters["refused_copied"], 1U);
  rig.expect_consistent();
  // refuses: only the classes order refuses, when nothing evictable makes room.
  EXPECT_TRUE(rig.store->refuses(room_for(rig, 1), "ns", {}));
  Rig lru(kLots, "lru");
  lru.snap(tokens(300, 1));
  lru.store->budget = 1;
  EXPECT_FALSE(lru.store->refuses(room_for(lru, 1), "ns", {}));
}

TEST(PrefixStore, NamespacesOverTheirShareLoseFirst) {
  Rig rig(kLots);
  auto a1 = rig.snap(tokens(300, 1), SnapOptions{.ns = "a", .last_use = 1});
  auto a2 = rig.snap(tokens(300, 2), SnapOptions{.ns = "a", .last_use = 2});
  auto b1 = rig.snap(tokens(300, 3), SnapOptions{.ns = "b", .last_use = 0});
  rig.store->budget = room_for(rig, 4);
  rig.store->share = 0.5;
  EXPECT_FALSE(rig.store->over("a"));
  auto a3 = rig.snap(tokens(300, 4), SnapOptions{.ns = "a", .last_use = 3});
  EXPECT_TRUE(rig.store->over("a"));
  EXPECT_FALSE(rig.store->over("b"));
  rig.store->trim({}, nullptr, 0);  // under the whole budget, but "a" holds three quarters
  EXPECT_TRUE(a1->dropped);
  EXPECT_FALSE(a2->dropped || a3->dropped || b1->dropped);
  rig.expect_consistent();
}

TEST(PrefixStore, SupersedeRetiresEarlierTurnsOfAConversation) {
  Rig rig(kLots, "classes");
  Ids talk = tokens(1100, 7);
  std::vector<std::shared_ptr<CacheSnapshot>> turns;
  for (std::size_t n : {300, 550, 800, 1100})
    turns.push_back(rig.snap(prefix(talk, n), SnapOptions{.kind = SnapshotKind::Turn}));
  rig.store->supersede(turns[3], {});
  EXPECT_TRUE(turns[0]->dropped);
  EXPECT_TRUE(turns[1]->dropped);
  EXPECT_FALSE(turns[2]->dropped);
  EXPECT_FALSE(turns[3]->dropped);
  EXPECT_EQ(rig.store->counters["superseded"], 2U);
  EXPECT_EQ(turns[2]->parent.lock(), nullptr);
  rig.expect_consistent();
}

TEST(PrefixStore, EvictionGivesBackIdlePagesWithTheirRowsSaved) {
  Rig rig(kLots, "lru", FakeGeometry{}, true);
  Ids a = tokens(600, 31);
  Ids b = tokens(600, 32);
  auto sa = rig.snap(a, SnapOptions{.slot = 0, .save_blocks = false});
  for (const auto& key : sa->keys) rig.store->keep(rig.store->blocks.at(key));
  auto sb = rig.snap(b, SnapOptions{.slot = 1, .save_blocks = false});
  for (const auto& key : sb->keys) rig.store->device_page(rig.store->blocks.at(key));
  EXPECT_EQ(rig.fake_pages->refs.size(), 4U);
  EXPECT_EQ(rig.store->counters["kept_pages"], 4U);
  const std::int32_t first_of_b = rig.fake_pages->pages(1).at(0);
  rig.fake_pages->busy[first_of_b] = 1;  // slot 1's first page is in use elsewhere
  rig.backend.reset(0);            // the live rows are gone; kept pages still hold them
  rig.backend.reset(1);
  EXPECT_EQ(rig.store->evict(10, CacheHit{sa, nullptr}), 1U);
  EXPECT_EQ(rig.store->counters["evicted_pages"], 1U);
  EXPECT_TRUE(rig.fake_pages->refs.count(first_of_b + 1) == 0 &&
              rig.fake_pages->refs.count(first_of_b) == 1);
  EXPECT_TRUE(rig.store->blocks.at(sb->keys[1]).host != nullptr);
  rig.expect_consistent();
  // The allocator frees enough itself: nothing is evicted.
  rig.fake_pages->reclaimable = 5;
  rig.store->make_room(2, sa);
  EXPECT_EQ(rig.store->counters["evicted_pages"], 1U);
  rig.fake_pages->reclaimable = 0;
  rig.fake_pages->busy.clear();
  rig.store->make_room(5, sa);
  EXPECT_EQ(rig.store->counters["evicted_pages"], 2U);  // sa's pages are spared
  rig.expect_consistent();
  rig.store->drop(sa);
  rig.store->drop(sb);
  EXPECT_TRUE(rig.fake_pages->refs.empty());
}

// A restore makes room for the snapshot it restores; the trim after the eviction must not
// drop that snapshot, even over budget (a promotion from disk leaves the store so).
TEST(PrefixStore, MakingRoomNeverDropsTheSnapshotItMakesRoomFor) {
  Rig rig(kLots, "lru", FakeGeometry{}, true);
  auto sa = rig.snap(tokens(600, 33), SnapOptions{.slot = 0, .save_blocks = false});
  for (const auto& key : sa->keys) rig.store->device_page(rig.store->blocks.at(key));
  auto sb = rig.snap(tokens(600, 34), SnapOptions{.slot = 1, .last_use = 5, .save_blocks = false});
  for (const auto& key : sb->keys) rig.store->device_page(rig.store->blocks.at(key));
  rig.store->budget = 0;
  rig.store->make_room(1, sb);
  EXPECT_EQ(rig.store->counters["evicted_pages"], 1U);
  EXPECT_FALSE(sb->dropped);
  EXPECT_TRUE(sa->dropped);
  for (const auto& key : sb->keys) EXPECT_EQ(rig.store->blocks.count(key), 1U);
  rig.expect_consistent();
}

TEST(PrefixStore, OwnedRefusesRowsTheSlotNoLongerHolds) {
  Rig rig(kLots);
  Ids ids = tokens(600, 41);
  auto s = rig.snap(ids, SnapOptions{.save_blocks = false});
  CacheBlock& second = rig.store->blocks.at(s->keys[1]);
  rig.views[0]->length = 400;  // the slot went back below the block's end
  try {
    rig.store->save(second);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "prefix cache lost device rows of a snapshot");
  }
  EXPECT_EQ(second.owner, rig.views[0].get());
  EXPECT_EQ(second.host, nullptr);
  EXPECT_NO_THROW(rig.store->save(rig.store->blocks.at(s->keys[0])));
}

// --- Parked states -------------------------------------------------------------------------

std::shared_ptr<CacheSnapshot> park(Rig& rig, std::int64_t seed, int position) {
  auto s = rig.snap(tokens(300, seed));
  rig.store->give(rig.store->state_pool, std::move(s->state));
  rig.backend.park_state(position, 0);
  s->parked = position;
  rig.store->parked_states.push_back(s);
  return s;
}

TEST(PrefixStore, FlushSavesParkedStatesOldestFirst) {
  Rig rig(kLots);
  auto a = park(rig, 1, 10);
  auto b = park(rig, 2, 11);
  auto c = park(rig, 3, 12);
  EXPECT_TRUE(rig.store->parked(11));
  EXPECT_FALSE(rig.store->parked(13));
  rig.store->flush_parked(true);
  EXPECT_EQ(a->parked, -1);
  EXPECT_EQ(b->parked, 11);
  const auto want = rig.backend.expected_state(a->ids, a->ids.size());
  EXPECT_TRUE(std::equal(want.begin(), want.end(), a->state.get()));
  rig.backend.set_readable(12, false);
  rig.store->park_always = true;
  rig.store->flush_parked(false);
  EXPECT_EQ(b->parked, 11);
  rig.store->park_always = false;
  rig.store->flush_parked(false);  // b is saved, c is not readable yet
  EXPECT_EQ(b->parked, -1);
  EXPECT_EQ(c->parked, 12);
  EXPECT_EQ(rig.store->counters["parked_saved"], 2U);
  rig.store->flush_parked(true);  // forced: waits for the device
  EXPECT_EQ(c->parked, -1);
  EXPECT_EQ(rig.store->counters["parked_forced"], 1U);
  EXPECT_TRUE(rig.store->parked_states.empty());
}

TEST(PrefixStore, RingKeepsAQuarterFree) {
  Rig rig(kLots);
  struct Case {
    std::uint64_t free, total, bytes;
    bool takes;
  };
  for (const Case& c : {Case{0, 0, 1 << 20, true}, Case{300, 1000, 50, true},
                        Case{300, 1000, 60, false}, Case{250, 1000, 0, true}}) {
    rig.backend.set_ring(c.free, c.total);
    EXPECT_EQ(rig.store->ring_takes(c.bytes), c.takes) << c.free << " " << c.bytes;
  }
}

TEST(PrefixStore, DroppingAParkedSnapshotGivesNoEmptyBufferToThePool) {
  Rig rig(kLots);
  auto s = park(rig, 1, 10);
  std::size_t free_before = rig.store->state_pool.status().free;
  rig.store->drop(s);
  EXPECT_EQ(rig.store->counters["parked_dropped"], 1U);
  EXPECT_TRUE(rig.backend.parked().empty());
  EXPECT_EQ(rig.store->state_pool.status().free, free_before);
  for (std::size_t i = 0; i <= free_before; ++i) EXPECT_NE(rig.store->state_pool.take(), nullptr);
}

TEST(PrefixStore, FailedParkedSaveGivesItsBufferBack) {
  Rig rig(kLots);
  auto s = park(rig, 1, 10);
  rig.store->state_pool.give(rig.store->state_pool.take());  // one free buffer at hand
  auto before = rig.store->state_pool.status();
  rig.backend.fail_save_parked(true);
  for (int attempt = 0; attempt < 3; ++attempt)
    EXPECT_THROW(rig.store->save_parked(s, true), std::runtime_error);
  EXPECT_EQ(s->parked, 10);
  EXPECT_EQ(s->state, nullptr);
  auto after = rig.store->state_pool.status();
  EXPECT_EQ(after.free, before.free);
  EXPECT_EQ(after.allocated, before.allocated);
  rig.backend.fail_save_parked(false);
  EXPECT_TRUE(rig.store->save_parked(s, true));
  rig.expect_consistent();
}

// Attention-only models have no recurrent state: the store must still build with allocation
// ahead, at once, and store snapshots.
TEST(PrefixStore, BuildsWithAllocationAheadForStatelessModels) {
  CacheAheadSettings ahead{1 << 20, 0, [] { return std::optional<std::uint64_t>(1ULL << 34); }};
  Rig rig(64 << 20, "lru", FakeGeometry{.state_bytes = 0}, false, ahead);
  ASSERT_NE(rig.store->ahead, nullptr);
  EXPECT_TRUE(rig.store->ahead->settle(10000));
  EXPECT_TRUE(rig.store->state_ready());
  EXPECT_GT(rig.store->block_pool.status().ready, 0U);
  auto s = rig.snap(tokens(600, 1));
  EXPECT_NE(s->state, nullptr);
  EXPECT_EQ(rig.store->used, rig.store->block_bytes * 3);
  rig.store->want_states(10);
  EXPECT_TRUE(rig.store->ahead->settle(10000));
  rig.expect_consistent();
}

}  // namespace
}  // namespace vorn::engine
