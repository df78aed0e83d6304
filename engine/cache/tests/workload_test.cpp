// Seeded random workloads over the fake backend: requests of a few conversations placed on
// a few slots, with failures, device drops, parking, budgets and lookup modes varying. After
// every step the store's accounts equal a recount, the rows a slot was given are the rows of
// its ids, and the index agrees with the scan. With a disk bridge, snapshots also go to disk
// and come back from it, no buffer is both free and held, and no loan outlives its reap.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <set>

#include "engine/cache/tests/disk_rig.hpp"
#include "engine/cache/tests/store_rig.hpp"

namespace vorn::engine {
namespace {

using testing::FakeGeometry;
using testing::Ids;
using testing::Rig;

struct Workload {
  std::uint64_t seed;
  const char* eviction;
  std::uint64_t row_extra;
  bool with_pages;
  bool batch = false;
  const char* disk = nullptr;  // the disk bridge's mode, or no disk tier
};

std::optional<CacheDiskSettings> disk_of(const Workload& w, const testing::TempFolder& tmp) {
  if (w.disk == nullptr) return std::nullopt;
  return testing::disk_settings(tmp.path, w.disk);
}

// Every buffer the store or its disk bridge holds is off the pools' free lists, and after a
// reap every loan belongs to a write still queued, counted once per write that lent it.
void expect_buffers_held_once(PrefixStore& store) {
  std::set<const unsigned char*> free;
  for (const CachePool* pool : {&store.block_pool, &store.state_pool})
    for (const unsigned char* b : pool->free_buffers()) EXPECT_TRUE(free.insert(b).second) << "freed twice";
  auto held = [&](const HostBuffer& b, const char* what) {
    if (b) {
      EXPECT_EQ(free.count(b.get()), 0U) << what << " is free";
    }
  };
  for (const auto& s : store.snapshots) {
    held(s->tail, "a snapshot's tail");
    held(s->state, "a snapshot's state");
  }
  for (const auto& [key, block] : store.blocks) held(block.host, "a block");
  if (!store.disk) return;
  PrefixDisk& d = *store.disk;
  std::map<const void*, std::uint64_t> lent;
  for (const auto& [id, token] : d.writes)
    for (const void* b : token.buffers) lent[b] += 1;
  EXPECT_EQ(lent.size(), d.loans.size()) << "a loan outlived its reap";
  for (const auto& [address, loan] : d.loans) {
    EXPECT_EQ(lent[address], loan.count) << "a loan outlived its reap";
    held(loan.buffer, "a lent buffer");
  }
  if (d.writes.empty()) {
    EXPECT_EQ(d.lent, 0U);
  }
  for (const auto& [name, f] : d.fetches) {
    for (const auto& [key, b] : f->blocks) held(b, "a fetched block");
    held(f->rows, "fetched rows");
    held(f->state, "a fetched state");
  }
}

class CacheWorkload : public ::testing::TestWithParam<Workload> {};

TEST_P(CacheWorkload, KeepsItsAccountsAndRows) {
  const Workload w = GetParam();
  std::mt19937_64 rng(w.seed);
  FakeGeometry g{.row_bytes = 16, .state_bytes = 8, .row_extra = w.row_extra, .slots = 3, .batch = w.batch};
  testing::TempFolder tmp;
  const auto disk = disk_of(w, tmp);
  Rig rig(1ULL << 30, w.eviction, g, w.with_pages, {}, disk ? &*disk : nullptr);
  PrefixStore& store = *rig.store;
  store.mode = LookupMode::Check;
  store.forced_check = true;  // any disagreement throws
  int next_park = 0;
  store.parking = [&](std::int32_t) -> std::optional<int> {
    if (rng() % 4 != 0) return std::nullopt;
    return next_park++;
  };
  // A few conversations; each request is a prefix of one, grown by a turn.
  std::vector<Ids> talks(4);
  for (std::size_t t = 0; t < talks.size(); ++t)
    for (int i = 0; i < 1500; ++i) talks[t].push_back(static_cast<std::int64_t>(t * 100000 + (rng() % 5000)));
  // Namespaces of 16 bytes: the disk tier keeps no other.
  const std::vector<std::string> spaces = w.disk != nullptr ? std::vector<std::string>{"tenant-a--------", "tenant-b--------"}
                                                            : std::vector<std::string>{"tenant-a", "tenant-b"};
  for (int step = 0; step < 120; ++step) {
    const auto slot = static_cast<std::int32_t>(rng() % 3);
    PrefixCache& view = *rig.views[static_cast<std::size_t>(slot)];
    const std::uint64_t op = rng() % 10;
    if (op < 6) {
      const Ids& talk = talks[rng() % talks.size()];
      const std::size_t n = 1 + rng() % talk.size();
      Ids prompt(talk.begin(), talk.begin() + static_cast<std::ptrdiff_t>(n));
      const std::string& ns = spaces[rng() % spaces.size()];
      view.turn_interval = (rng() % 2) ? 256 : 0;
      std::uint64_t reused = view.resume(prompt, ns, rng() % 8 == 0);
      rig.backend.pass();
      ASSERT_LE(reused, prompt.size());
      ASSERT_TRUE(rig.backend.check(slot, Ids(prompt.begin(), prompt.begin() + static_cast<std::ptrdiff_t>(reused))))
          << "step " << step;
      rig.backend.compute(slot, prompt);
      view.extend(prompt, std::nullopt);
      if (view.due()) view.checkpoint({}, std::nullopt, false, std::nullopt, std::nullopt);
    } else if (op == 6) {
      view.failed();
    } else if (op == 7) {
      view.drop_device({}, rng() % 2 == 0);
    } else if (op == 8) {
      store.budget = (rng() % 2) ? (1ULL << 30) : store.block_bytes * (4 + rng() % 12);
      store.share = (rng() % 3 == 0) ? 0.5 : 1.0;
      store.trim({}, nullptr, 0);
    } else {
      store.flush_parked(rng() % 2 == 0);
    }
    rig.backend.pass();
    store.poll();
    rig.expect_consistent();
    expect_buffers_held_once(store);
    if (::testing::Test::HasFailure()) FAIL() << "step " << step;
    for (const auto& s : store.snapshots) {
      ASSERT_FALSE(s->dropped);
      ASSERT_TRUE(s->parked >= 0 || s->state != nullptr);
    }
  }
  EXPECT_EQ(store.counters["lookup_mismatches"], 0U);
}

INSTANTIATE_TEST_SUITE_P(Seeds, CacheWorkload,
                         ::testing::Values(Workload{1, "lru", 0, false}, Workload{2, "chain", 0, false},
                                           Workload{3, "classes", 0, false},
                                           Workload{4, "classes", 3, false},
                                           Workload{5, "lru", 1, true}, Workload{6, "classes", 0, true},
                                           Workload{7, "lru", 0, false, true},
                                           Workload{8, "classes", 2, true, true},
                                           Workload{9, "lru", 0, false, false, "evict"},
                                           Workload{10, "classes", 0, true, false, "always"},
                                           Workload{11, "chain", 2, false, true, "always"},
                                           Workload{12, "lru", 1, true, true, "evict"}));

}  // namespace
}  // namespace vorn::engine
