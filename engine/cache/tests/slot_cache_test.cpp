#include <gtest/gtest.h>

#include <map>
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

Ids extended(const Ids& head, std::size_t more, std::int64_t seed) {
  Ids out = head;
  Ids tail = tokens(more, seed);
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

// What the scheduler does for one request: place it, check the restored rows, compute the
// rest, commit, and checkpoint the end.
struct Served {
  std::uint64_t reused = 0;
  bool restored_rows_ok = false;
};

Served serve(Rig& rig, std::int32_t slot, const Ids& prompt, bool skip = false,
          const std::string& ns = "ns") {
  PrefixCache& view = *rig.views.at(static_cast<std::size_t>(slot));
  Served run;
  run.reused = view.resume(prompt, ns, skip);
  rig.backend.pass();
  run.restored_rows_ok = rig.backend.check(slot, Ids(prompt.begin(), prompt.begin() + static_cast<std::ptrdiff_t>(run.reused)));
  rig.backend.compute(slot, prompt);
  view.extend(prompt, std::nullopt);
  view.checkpoint({}, std::nullopt, false, std::nullopt, std::nullopt);
  rig.backend.pass();
  return run;
}

TEST(PrefixCache, ReusesLiveRowsOrAStoredSnapshot) {
  Rig rig(kLots);
  Ids a = tokens(600, 1);
  Served first = serve(rig, 0, a);
  EXPECT_EQ(first.reused, 0U);
  EXPECT_EQ(rig.store->counters["missed"], 1U);
  EXPECT_EQ(rig.store->snapshots.size(), 1U);
  // Another slot restores the stored snapshot.
  Served second = serve(rig, 1, extended(a, 100, 2));
  EXPECT_EQ(second.reused, 600U);
  EXPECT_TRUE(second.restored_rows_ok);
  EXPECT_EQ(rig.store->counters["restored"], 1U);
  EXPECT_EQ(rig.store->counters["loaded_rows"], 600U);
  // The first slot goes on from its live rows.
  Served third = serve(rig, 0, extended(a, 50, 3));
  EXPECT_EQ(third.reused, 600U);
  EXPECT_TRUE(third.restored_rows_ok);
  EXPECT_EQ(rig.store->counters["live"], 1U);
  // A prompt equal to the slot's content reuses nothing of it: one token must be computed.
  PrefixCache& view = *rig.views[0];
  EXPECT_EQ(view.live(view.rows.ids, "ns"), 0U);
  EXPECT_EQ(view.live(extended(view.rows.ids, 1, 9), "other"), 0U);
  rig.expect_consistent();
}

// After a failed job the slot's rows are reset but its ids were kept: a restore must not
// take those ids for rows still on the device.
TEST(PrefixCache, RestoreAfterAFailureLoadsEveryBlock) {
  for (int variant = 0; variant < 4; ++variant) {
    const bool batch_of_blocks = (variant & 1) != 0;
    Rig rig(kLots, "lru", FakeGeometry{.batch = (variant & 2) != 0});
    Ids a = tokens(700, 5);
    serve(rig, 0, a);
    if (batch_of_blocks) serve(rig, 0, extended(a, 300, 6));  // a second checkpoint
    PrefixCache& view = *rig.views[0];
    view.failed();
    EXPECT_EQ(view.length, 0U);
    Served again = serve(rig, 0, extended(a, 20, 7));
    EXPECT_EQ(again.reused, 700U);
    EXPECT_TRUE(again.restored_rows_ok);
    EXPECT_TRUE(rig.backend.check(0, extended(a, 20, 7)));
    rig.expect_consistent();
  }
}

TEST(PrefixCache, ResumeRefusesASnapshotWhoseIdsDifferFromThePrompt) {
  Rig rig(kLots);
  Ids prompt = tokens(700, 11);
  Ids stored = Ids(prompt.begin(), prompt.begin() + 600);
  stored[3] += 1;
  auto s = rig.snap(stored, SnapOptions{.slot = 1, .add = false});
  s->chain = cache_chain(Ids(prompt.begin(), prompt.begin() + 600));  // a chain that lies
  s->chain_ids = s->ids.data();
  s->chain_length = s->ids.size();
  rig.store->add(s);
  Served run = serve(rig, 0, prompt);
  EXPECT_EQ(run.reused, 0U);
  EXPECT_TRUE(rig.backend.check(0, prompt));
  EXPECT_EQ(rig.store->counters["lookup_mismatches"], 1U);
  EXPECT_EQ(rig.store->counters["restored"], 0U);
  rig.store->forced_check = true;
  EXPECT_THROW(rig.views[1]->resume(prompt, "ns", false), std::logic_error);
}

TEST(PrefixCache, PrivateTenantSnapshotsStayLocal) {
  for (bool skip : {true, false}) {
    Rig rig(kLots);
    Ids a = tokens(600, 13);
    PrefixCache& view = *rig.views[0];
    view.resume(a, "ns", skip);
    rig.backend.compute(0, a);
    view.extend(a, std::nullopt);
    EXPECT_FALSE(view.checkpoint({}, std::nullopt, false, std::nullopt, std::nullopt) && skip);
    auto kept = view.drop_device({}, false);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->local, skip);
    EXPECT_EQ(view.length, 0U);
    rig.expect_consistent();
  }
}

TEST(PrefixCache, CheckpointsNeedTheThresholdAndAMarkedPositionInside) {
  Rig rig(kLots);
  PrefixCache& view = *rig.views[0];
  view.interval = 4096;
  view.turn_interval = 1024;
  Ids a = tokens(1100, 17);
  view.fresh("ns", false, a);
  rig.backend.compute(0, a);
  view.extend(a, std::nullopt);
  EXPECT_FALSE(view.due());
  view.turn = true;
  EXPECT_TRUE(view.due());
  EXPECT_FALSE(view.checkpoint({}, 1050, false, std::nullopt, std::nullopt));  // not marked
  view.hold_end = true;
  EXPECT_FALSE(view.due());
  EXPECT_FALSE(view.checkpoint({}, std::nullopt, false, std::nullopt, std::nullopt));
  view.hold_end = false;
  EXPECT_TRUE(view.checkpoint({}, std::nullopt, false, SnapshotKind::Turn, std::nullopt));
  EXPECT_EQ(view.saved, 1100U);
  EXPECT_EQ(rig.store->counters["turn_snapshots"], 1U);
  EXPECT_FALSE(view.due());
  rig.expect_consistent();
}

TEST(PrefixCache, SpeculativeCheckpointsAreRefusedEarlyUnlessExempt) {
  Rig rig(kLots, "classes");
  PrefixCache& view = *rig.views[0];
  Ids a = tokens(600, 19);
  view.fresh("ns", false, a);
  view.prompt_end = 300;
  rig.backend.compute(0, a);
  view.extend(a, std::nullopt);
  rig.store->budget = 1;  // nothing fits, nothing can be evicted
  EXPECT_FALSE(view.checkpoint({}, std::nullopt, false, std::nullopt, std::nullopt));
  EXPECT_EQ(rig.store->counters["refused_early"], 1U);
  EXPECT_EQ(view.saved, 0U);
  // A kind exempt from the early refusal is made, and its class keeps it through the trim.
  EXPECT_TRUE(view.checkpoint({}, std::nullopt, false, SnapshotKind::Pinned, std::nullopt));
  EXPECT_EQ(view.saved, 600U);
  EXPECT_EQ(rig.store->counters["end_snapshots"], 1U);
  rig.expect_consistent();
}

TEST(PrefixCache, ExtendFollowsTheBackendsCommittedRows) {
  Rig rig(kLots);
  PrefixCache& view = *rig.views[0];
  Ids a = tokens(300, 23);
  view.fresh("ns", false, a);
  view.extend(a, 100);  // nothing committed: the ids are noted up to the limit
  EXPECT_EQ(view.rows.ids.size(), 100U);
  view.length = 5;
  view.extend(a, std::nullopt);
  EXPECT_EQ(view.length, 0U);
  EXPECT_EQ(view.rows.ids.size(), 100U);
  rig.backend.compute(0, a);
  try {
    view.extend(Ids(a.begin(), a.begin() + 10), std::nullopt);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "engine committed more tokens than the cache was given");
  }
  try {
    PrefixCache batch(*rig.store, 0, 256, nullptr, nullptr, true);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "batch restore requires Executor.load_snapshot");
  }
}

TEST(PrefixCache, LeaveSkipsAnAbandonedEnd) {
  Rig rig(kLots);
  PrefixCache& view = *rig.views[0];
  view.turn_interval = 256;
  Ids a = tokens(800, 29);
  view.fresh("ns", false, a);
  view.turn_start = 500;
  rig.backend.compute(0, a);
  view.extend(a, std::nullopt);
  Ids edited = Ids(a.begin(), a.begin() + 600);
  edited.push_back(-5);  // keeps the turn's start, drops the end
  EXPECT_TRUE(view.abandoned(edited, "ns", nullptr));
  CacheChain chain = cache_chain(edited);
  rig.store->mode = LookupMode::Check;
  EXPECT_TRUE(view.abandoned(edited, "ns", &chain));
  EXPECT_EQ(rig.store->counters["lookup_mismatches"], 0U);
  view.fresh("ns", false, edited);
  EXPECT_EQ(rig.store->counters["end_abandoned"], 1U);
  EXPECT_TRUE(rig.store->snapshots.empty());
  EXPECT_EQ(rig.store->blocks.size(), 0U);
}

TEST(PrefixCache, SpellsAPromptOntoAStoredSequence) {
  Rig rig(kLots);
  Spellings table(100);
  table[1] = "a";
  table[2] = "b";
  table[3] = "ab";
  Ids stored = tokens(300, 31);
  stored.push_back(1);
  stored.push_back(2);
  rig.snap(stored);
  PrefixCache& view = *rig.views[1];
  Ids prompt(stored.begin(), stored.end() - 2);
  prompt.push_back(3);
  prompt.push_back(50);
  auto plain = view.spell(prompt, "ns", true, true);
  EXPECT_EQ(plain.first, prompt);
  EXPECT_EQ(plain.second, 0U);
  view.spellings = &table;
  auto [ids, reused] = view.spell(prompt, "ns", true, true);
  EXPECT_EQ(reused, stored.size());
  Ids want = stored;
  want.push_back(50);
  EXPECT_EQ(ids, want);
}

TEST(PrefixCache, SharesKeptPagesInsteadOfLoadingThem) {
  for (bool one_call : {false, true}) {
  Rig rig(kLots, "lru", FakeGeometry{.batch = one_call}, true);
  Ids a = tokens(600, 37);
  serve(rig, 0, a);
  rig.views[0]->flush(0);
  EXPECT_EQ(rig.store->counters["kept_pages"], 2U);
  PrefixCache& other = *rig.views[1];
  auto hit = other.best(extended(a, 10, 1), "ns", true, nullptr);
  EXPECT_EQ(other.shareable(hit), 2U);
  EXPECT_EQ(other.incoming(hit), rig.store->state_bytes + rig.store->row_bytes * 88);
  serve(rig, 1, extended(a, 10, 1));
  EXPECT_EQ(rig.store->counters["shared_pages"], 2U);
  EXPECT_EQ(rig.store->counters["loaded_rows"], 88U);
  EXPECT_TRUE(rig.backend.check(1, extended(a, 10, 1)));
  }
}

// The one-call restore hands the backend every run it must load, each from its own buffer,
// and the slot ends up with the rows a serial restore gives.
TEST(PrefixCache, OneCallRestoreLoadsTheSameRowsAsRowLoads) {
  for (std::uint64_t extra : {0, 2}) {
    std::map<bool, std::vector<std::uint8_t>> rows_of;
    for (bool one_call : {false, true}) {
      Rig rig(kLots, "lru", FakeGeometry{.row_extra = extra, .batch = one_call});
      Ids a = tokens(900, 41);
      serve(rig, 0, a);
      Served run = serve(rig, 1, extended(a, 30, 2));
      EXPECT_EQ(run.reused, 900U);
      EXPECT_TRUE(run.restored_rows_ok);
      EXPECT_EQ(rig.store->counters["loaded_rows"], 900U);
      for (std::uint64_t p = 0; p < 930; p += 31) {
        const auto& r = rig.backend.row(1, p);
        rows_of[one_call].insert(rows_of[one_call].end(), r.begin(), r.end());
      }
      rig.expect_consistent();
    }
    EXPECT_EQ(rows_of[false], rows_of[true]);
  }
}


// With two extra rows per block key, up to 257 rows follow the last whole block, one more than
// the block-size buffer a tail lives in. Such a prompt is not stored (its rows would spill into
// the next buffer of the chunk); the others are stored and restore their own rows.
TEST(PrefixCache, ATailLongerThanABlockIsNotStored) {
  Rig rig(kLots, "lru", FakeGeometry{.row_extra = 2});
  struct Case {
    std::size_t length;
    bool stored;
  };
  const std::vector<Case> cases = {{257, false}, {256, true}, {258, true}, {513, false},
                                   {300, true},  {257, false}, {600, true}};
  std::vector<Ids> prompts;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    prompts.push_back(tokens(cases[i].length, 70 + static_cast<std::int64_t>(i)));
    const std::size_t before = rig.store->snapshots.size();
    ASSERT_NO_THROW(serve(rig, 0, prompts.back())) << cases[i].length;
    EXPECT_EQ(rig.store->snapshots.size() - before, cases[i].stored ? 1U : 0U) << cases[i].length;
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Served run = serve(rig, 1, extended(prompts[i], 5, 7));
    EXPECT_EQ(run.reused, cases[i].stored ? cases[i].length : 0U) << cases[i].length;
    EXPECT_TRUE(run.restored_rows_ok) << cases[i].length;
  }
  rig.expect_consistent();
}

}  // namespace
}  // namespace vorn::engine
