#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "engine/cache/disk_bridge.hpp"
#include "engine/cache/lookup_memo.hpp"
#include "engine/cache/tests/disk_rig.hpp"
#include "engine/cache/tests/store_rig.hpp"

namespace vorn::engine {
namespace {

namespace fs = std::filesystem;
using testing::disk_settings;
using testing::FakeGeometry;
using testing::TempFolder;
using testing::Ids;
using testing::Rig;
using testing::tokens;

constexpr std::uint64_t kLots = 1ULL << 30;
const std::string kSpace = "0123456789abcdef";  // namespaces are 16 bytes

Ids extended(const Ids& head, std::size_t more, std::int64_t seed) {
  Ids out = head;
  Ids tail = tokens(more, seed);
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

// Places a prompt, checks the rows the slot got, computes the rest and checkpoints the end.
bool serve(Rig& rig, std::int32_t slot, const Ids& prompt, std::uint64_t* reused = nullptr,
           bool skip = false) {
  PrefixCache& view = *rig.views.at(static_cast<std::size_t>(slot));
  std::uint64_t r = view.resume(prompt, kSpace, skip);
  if (reused != nullptr) *reused = r;
  bool ok = rig.backend.check(slot, Ids(prompt.begin(), prompt.begin() + static_cast<std::ptrdiff_t>(r)));
  rig.backend.compute(slot, prompt);
  view.extend(prompt, std::nullopt);
  view.checkpoint({}, std::nullopt, false, std::nullopt, std::nullopt);
  rig.backend.pass();
  return ok;
}

std::size_t files_in(const fs::path& folder) {
  std::size_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.path().extension() == ".snap") ++n;
  return n;
}

void settle_writes(Rig& rig) {
  for (int i = 0; i < 2000 && !rig.store->disk->writes.empty(); ++i) {
    rig.store->poll();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

TEST(PrefixDisk, RefusesUnknownModes) {
  TempFolder tmp;
  auto settings = disk_settings(tmp.path, "Always");
  try {
    Rig rig(kLots, "lru", FakeGeometry{}, false, {}, &settings);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "disk cache mode must be evict or always");
  }
}

// A snapshot written to disk, promoted in a later run, must keep its rows and state while
// new checkpoints take buffers from the pools.
TEST(PrefixDisk, PromotedSnapshotsKeepTheirBuffers) {
  TempFolder tmp;
  auto settings = disk_settings(tmp.path, "always");
  Ids a = tokens(700, 1);
  {
    Rig rig(kLots, "lru", FakeGeometry{}, false, {}, &settings);
    serve(rig, 0, a);
    settle_writes(rig);
    EXPECT_EQ(rig.store->counters["disk_queued"], 1U);
    EXPECT_TRUE(rig.store->disk->loans.empty());
    EXPECT_EQ(rig.store->disk->lent, 0U);
  }
  EXPECT_EQ(files_in(tmp.path), 1U);
  Rig rig(kLots, "lru", FakeGeometry{}, false, {}, &settings);
  EXPECT_EQ(rig.store->counters["disk_loaded"], 1U);
  std::uint64_t reused = 0;
  EXPECT_TRUE(serve(rig, 0, extended(a, 30, 2), &reused));
  EXPECT_EQ(reused, 700U);
  EXPECT_EQ(rig.store->counters["disk_promoted"], 1U);
  EXPECT_EQ(rig.store->counters["disk_loaded_rows"], 700U);
  // Other work takes tail and state buffers from the pools ...
  serve(rig, 1, tokens(300, 7));
  serve(rig, 1, tokens(900, 8));
  // ... and the promoted snapshot still restores the rows it was written with.
  rig.views[0]->fresh(kSpace, false, {});
  EXPECT_TRUE(serve(rig, 0, extended(a, 5, 3), &reused));
  EXPECT_GE(reused, 700U);
  rig.expect_consistent();
}

TEST(PrefixDisk, PrivateTenantContentNeverReachesTheDisk) {
  TempFolder tmp;
  auto settings = disk_settings(tmp.path, "always");
  {
    Rig rig(kLots, "lru", FakeGeometry{}, false, {}, &settings);
    PrefixCache& view = *rig.views[0];
    Ids a = tokens(600, 4);
    view.resume(a, kSpace, true);
    rig.backend.compute(0, a);
    view.extend(a, std::nullopt);
    auto kept = view.drop_device({}, false);  // forced checkpoint under the private flag
    ASSERT_NE(kept, nullptr);
    EXPECT_TRUE(kept->local);
    rig.store->budget = 0;  // eviction would write what it drops
    rig.store->trim({}, nullptr, 0);
    EXPECT_TRUE(kept->dropped);
    settle_writes(rig);
    EXPECT_EQ(rig.store->counters["disk_queued"], 0U);
  }
  EXPECT_EQ(files_in(tmp.path), 0U);
}

TEST(PrefixDisk, EvictionWritesAndTheNextRunFindsIt) {
  TempFolder tmp;
  auto settings = disk_settings(tmp.path, "evict");
  Ids a = tokens(600, 5);
  {
    Rig rig(kLots, "lru", FakeGeometry{}, false, {}, &settings);
    serve(rig, 0, a);
    EXPECT_EQ(rig.store->counters["disk_queued"], 0U);
    rig.store->budget = 0;
    rig.store->trim({}, nullptr, 0);
    EXPECT_EQ(rig.store->counters["disk_queued"], 1U);
    EXPECT_TRUE(rig.store->snapshots.empty());
    settle_writes(rig);
    rig.expect_consistent();
  }
  Rig rig(kLots, "lru", FakeGeometry{}, false, {}, &settings);
  Ids prompt = extended(a, 10, 6);
  PrefixCache& view = *rig.views[1];
  EXPECT_EQ(view.match(prompt, kSpace, true, true, nullptr), 600U);
  auto hit = view.best(prompt, kSpace, true, nullptr);
  ASSERT_NE(hit.disk, nullptr);
  EXPECT_EQ(view.incoming(hit), rig.store->state_bytes + rig.store->row_bytes * 600);
  bool done = false;
  for (int i = 0; i < 2000 && !done; ++i) {
    done = !view.reading(prompt, kSpace);
    if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(done);
  // With a disk bridge the memo asks the slot view, so disk snapshots count, on every call.
  std::vector<PrefixCache*> slots = {rig.views[0].get(), rig.views[1].get()};
  LookupView lookup{rig.store.get(), slots.data(), slots.size(), nullptr};
  std::shared_ptr<LookupMemo> memo;
  LookupMemo& m = lookup_memo(memo, prompt, kSpace, 2);
  memo_stored_spell(m, lookup, prompt, kSpace, 1);
  memo_stored_spell(m, lookup, prompt, kSpace, 1);
  EXPECT_EQ(m.best, 600U);
  EXPECT_EQ(m.count, 2U);
  ASSERT_NE(m.best_ids, nullptr);
  EXPECT_EQ(*m.best_ids, prompt);
  EXPECT_EQ(*m.best_chain, cache_chain(prompt));
  std::uint64_t reused = 0;
  EXPECT_TRUE(serve(rig, 1, prompt, &reused));
  EXPECT_EQ(reused, 600U);
}

TEST(PrefixDisk, FailedWritesLeaveNothingBehind) {
  TempFolder tmp;
  auto settings = disk_settings(tmp.path, "evict");
  Rig rig(kLots, "lru", FakeGeometry{}, false, {}, &settings);
  Ids a = tokens(600, 9);
  serve(rig, 0, a);  // its blocks still live in the slot: a write must copy them
  auto s = rig.store->snapshots.back();
  PrefixDisk& disk = *rig.store->disk;
  auto clean = [&](const char* what) {
    EXPECT_TRUE(disk.loans.empty()) << what;
    EXPECT_TRUE(disk.writes.empty()) << what;
    EXPECT_EQ(disk.lent, 0U) << what;
    auto again = disk.tier->reserve(disk::digest(s->ids, s->cache_namespace), s->keys);
    ASSERT_TRUE(again.has_value()) << what;  // the reservation was given back
    disk.tier->cancel(disk::digest(s->ids, s->cache_namespace), s->keys, *again);
  };
  const auto free_blocks = rig.store->block_pool.status().free;
  rig.backend.before_save_rows = [] { throw std::invalid_argument("copy refused"); };
  EXPECT_FALSE(disk.write(s));
  EXPECT_EQ(rig.store->counters["disk_skipped"], 1U);
  clean("invalid argument");
  rig.backend.before_save_rows = [] { throw std::runtime_error("device lost"); };
  EXPECT_THROW(disk.write(s), std::runtime_error);
  EXPECT_EQ(rig.store->counters["disk_skipped"], 1U);
  clean("other error");
  EXPECT_EQ(rig.store->block_pool.status().free, free_blocks);
  rig.backend.before_save_rows = nullptr;
  EXPECT_TRUE(disk.write(s));
  settle_writes(rig);
  EXPECT_EQ(rig.store->counters["disk_written"], 1U);
  EXPECT_TRUE(disk.write(s));  // already on disk: nothing to queue
  EXPECT_EQ(rig.store->counters["disk_queued"], 1U);
}


// A valid file whose tail is longer than a block (two extra rows per block key leave 257 rows
// after no whole block): the reader refuses it instead of reading past the block-size buffer a
// fetch gives it, and the bridge does not fetch it.
TEST(DiskBridge, ATailLongerThanABlockIsNotRead) {
  TempFolder tmp;
  const disk::Geometry geometry{256, 16, 8, 2};
  CacheDiskSettings settings = disk_settings(tmp.path, "always");
  disk::Tier tier(settings.disk, geometry);
  const Ids ids = tokens(257, 91);
  auto bytes = [](std::size_t n) {
    auto memory = std::make_shared<unsigned char[]>(n);
    return HostBuffer(memory, memory.get());
  };
  disk::Write w;
  w.id = 1;
  w.tokens = ids;
  w.space = kSpace;
  w.tail_rows = 257;
  w.tail_data = bytes(257 * 16);
  w.state_data = bytes(8);
  ASSERT_TRUE(tier.reserve(disk::digest(ids, kSpace), {}).has_value());
  tier.put(std::move(w));
  std::vector<std::pair<std::uint64_t, bool>> done;
  for (int i = 0; i < 2000 && done.empty(); ++i) {
    done = tier.completed();
    if (done.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(done.size(), 1U);
  ASSERT_TRUE(done[0].second);
  auto found = tier.longest(ids, kSpace, 0, ids.size(), {});
  ASSERT_TRUE(found);
  ASSERT_EQ(found->tail_rows, 257U);
  std::map<std::string, HostBuffer> blocks;
  try {
    disk::read_fetch(tier, *found, blocks, bytes(256 * 16), bytes(8));
    ADD_FAILURE() << "read a 257-row tail into a 256-row buffer";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "disk snapshot tail is longer than a block");
  }
}

// A snapshot file whose header names the blocks of another prompt: its ids match its name,
// so only recomputing the ids' block keys finds that its blocks are not its own.
TEST(DiskBridge, AChainThatIsNotTheIdsOwnIsNotRead) {
  TempFolder tmp;
  const disk::Geometry geometry{256, 16, 8, 0};
  CacheDiskSettings settings = disk_settings(tmp.path, "always");
  disk::Tier tier(settings.disk, geometry);
  auto bytes = [](std::size_t n) {
    auto memory = std::make_shared<unsigned char[]>(n);
    return HostBuffer(memory, memory.get());
  };
  const Ids mine = tokens(600, 93);
  const Ids theirs = tokens(600, 94);
  const auto their_chain = block_keys(theirs, 2, kCacheBlock, 0, kSpace);
  std::uint64_t id = 0;
  for (const Ids* ids : {&theirs, &mine}) {
    disk::Write w;
    w.id = id++;
    w.tokens = *ids;
    w.space = kSpace;
    w.chain = their_chain;  // right for the first, forged for the second
    w.tail_rows = 600 - 512;
    auto missing = tier.reserve(disk::digest(*ids, kSpace), w.chain);
    ASSERT_TRUE(missing.has_value());
    w.missing = *missing;
    for (std::size_t i = 0; i < 2; ++i) w.blocks.push_back(bytes(256 * 16));
    w.tail_data = bytes(88 * 16);
    w.state_data = bytes(8);
    tier.put(std::move(w));
  }
  std::vector<std::pair<std::uint64_t, bool>> done;
  for (int i = 0; i < 2000 && done.size() < 2; ++i) {
    auto more = tier.completed();
    done.insert(done.end(), more.begin(), more.end());
    if (done.size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(done.size(), 2U);
  for (const auto& [written, ok] : done) ASSERT_TRUE(ok) << written;
  for (const Ids* ids : {&theirs, &mine}) {
    auto found = tier.longest(*ids, kSpace, 0, ids->size(), their_chain);
    ASSERT_TRUE(found);
    std::map<std::string, HostBuffer> blocks;
    for (const auto& key : their_chain) blocks[key] = bytes(256 * 16);
    if (ids == &theirs) {
      EXPECT_EQ(disk::read_fetch(tier, *found, blocks, bytes(256 * 16), bytes(8)), theirs);
      continue;
    }
    try {
      disk::read_fetch(tier, *found, blocks, bytes(256 * 16), bytes(8));
      ADD_FAILURE() << "read another prompt's blocks under these ids";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "disk snapshot keys do not match its chain");
    }
  }
}

}  // namespace
}  // namespace vorn::engine

namespace vorn::engine {
namespace {

std::vector<std::pair<std::uint64_t, bool>> wait_written(disk::Tier& tier, std::size_t n) {
  std::vector<std::pair<std::uint64_t, bool>> done;
  for (int i = 0; i < 5000 && done.size() < n; ++i) {
    auto more = tier.completed();
    done.insert(done.end(), more.begin(), more.end());
    if (done.size() < n) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done;
}

HostBuffer zeroed(std::size_t n) {
  auto memory = std::make_shared<unsigned char[]>(n);
  return HostBuffer(memory, memory.get());
}

// A snapshot file put in place of another's, the sum and the chain intact: only its ids'
// digest tells that it is not the snapshot its name says.
TEST(DiskBridge, AFileUnderAnotherSnapshotsNameIsNotRead) {
  TempFolder tmp;
  const disk::Geometry geometry{256, 16, 8, 0};
  CacheDiskSettings settings = disk_settings(tmp.path, "always");
  const Ids mine = tokens(600, 95);
  const Ids theirs = tokens(600, 96);
  std::map<std::string, fs::path> paths;
  {
    disk::Tier tier(settings.disk, geometry);
    std::uint64_t id = 0;
    for (const Ids* ids : {&mine, &theirs}) {
      disk::Write w;
      w.id = id++;
      w.tokens = *ids;
      w.space = kSpace;
      w.chain = block_keys(*ids, 2, kCacheBlock, 0, kSpace);
      w.tail_rows = 600 - 512;
      w.missing = tier.reserve(disk::digest(*ids, kSpace), w.chain).value();
      for (std::size_t i = 0; i < 2; ++i) w.blocks.push_back(zeroed(256 * 16));
      w.tail_data = zeroed(88 * 16);
      w.state_data = zeroed(8);
      tier.put(std::move(w));
    }
    ASSERT_EQ(wait_written(tier, 2).size(), 2U);
    for (const auto& s : tier.related({}, kSpace, 0, 10)) paths[s->name] = s->path;
  }
  const std::string my_name = disk::digest(mine, kSpace);
  ASSERT_EQ(paths.size(), 2U);
  fs::copy_file(paths.at(disk::digest(theirs, kSpace)), paths.at(my_name),
                fs::copy_options::overwrite_existing);
  disk::Tier tier(settings.disk, geometry);
  std::shared_ptr<disk::Snapshot> planted;
  for (const auto& s : tier.related({}, kSpace, 0, 10))
    if (s->name == my_name) planted = s;
  ASSERT_TRUE(planted);
  std::map<std::string, HostBuffer> blocks;
  for (const auto& key : planted->chain) blocks[key] = zeroed(256 * 16);
  try {
    disk::read_fetch(tier, *planted, blocks, zeroed(256 * 16), zeroed(8));
    ADD_FAILURE() << "read another prompt's file under this name";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "disk snapshot keys do not match its digest");
  }
}

// A finished prefetch that nobody promotes is dropped 30 seconds after it was last asked for.
TEST(PrefixDisk, UntouchedPrefetchesExpireAfterThirtySeconds) {
  TempFolder tmp;
  auto settings = disk_settings(tmp.path, "always");
  Ids a = tokens(600, 97);
  {
    Rig rig(kLots, "lru", FakeGeometry{}, false, {}, &settings);
    serve(rig, 0, a);
    settle_writes(rig);
  }
  auto now = std::make_shared<double>(100.0);
  settings.clock = [now] { return *now; };
  Rig rig(kLots, "lru", FakeGeometry{}, false, {}, &settings);
  PrefixDisk& disk = *rig.store->disk;
  Ids prompt = extended(a, 10, 98);
  auto found = disk.lookup(prompt, kSpace, 0, prompt.size() - 1);
  ASSERT_TRUE(found);
  bool ready = false;
  for (int i = 0; i < 5000 && !ready; ++i) {
    ready = disk.prefetch(found, true);
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(ready);
  *now = 125;
  disk.prefetch(found, true);  // asked again: its 30 seconds start anew
  *now = 154;
  disk.reap();
  EXPECT_EQ(disk.fetches.size(), 1U);
  EXPECT_EQ(rig.store->counters["disk_prefetch_expired"], 0U);
  *now = 155.5;
  disk.reap();
  EXPECT_TRUE(disk.fetches.empty());
  EXPECT_EQ(disk.fetched, 0U);
  EXPECT_EQ(rig.store->counters["disk_prefetch_expired"], 1U);
  // The pinned snapshot was let go: it can be discarded now.
  disk.tier->discard(found, "disk_forgotten");
  EXPECT_EQ(disk.tier->statistics()["disk_forgotten"], 1U);
}

}  // namespace
}  // namespace vorn::engine
