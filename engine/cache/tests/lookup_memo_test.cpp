// The lookup memo against a brute-force reading of the store and the slots: after every
// change of the store or a slot, the memo's answers equal a full recomputation.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "engine/cache/lookup_memo.hpp"
#include "engine/cache/tests/store_rig.hpp"

namespace vorn::engine {
namespace {

using testing::FakeGeometry;
using testing::Ids;
using testing::Rig;
using testing::SnapOptions;
using testing::tokens;

constexpr std::uint64_t kLots = 1ULL << 30;

bool is_prefix(const Ids& head, const Ids& of) {
  return head.size() <= of.size() && std::equal(head.begin(), head.end(), of.begin());
}

// The longest stored snapshot of the namespace that is a literal prefix of the prompt and
// leaves something to compute.
std::size_t brute_best(const PrefixStore& store, const Ids& prompt, const std::string& ns) {
  std::size_t best = 0;
  for (const auto& s : store.snapshots)
    if (s->cache_namespace == ns && s->ids.size() < prompt.size() && is_prefix(s->ids, prompt))
      best = std::max(best, s->ids.size());
  return best;
}

// The snapshot behind that length: the earliest linked of the longest ones.
std::shared_ptr<CacheSnapshot> brute_exact(const PrefixStore& store, const Ids& prompt,
                                           const std::string& ns) {
  std::shared_ptr<CacheSnapshot> best;
  for (const auto& s : store.snapshots) {
    if (s->cache_namespace != ns || s->ids.size() >= prompt.size() || !is_prefix(s->ids, prompt))
      continue;
    if (!best || s->ids.size() > best->ids.size() ||
        (s->ids.size() == best->ids.size() && s->seq < best->seq))
      best = s;
  }
  return best;
}

std::size_t brute_live(const PrefixCache& p, const Ids& prompt, const std::string& ns) {
  const std::size_t b = p.length;
  if (p.cache_namespace != ns || b == 0 || p.rows.ids.size() < b || b >= prompt.size()) return 0;
  return std::equal(p.rows.ids.begin(), p.rows.ids.begin() + static_cast<std::ptrdiff_t>(b), prompt.begin()) ? b : 0;
}

struct Views {
  std::vector<PrefixCache*> slots;
  LookupView view;
  explicit Views(Rig& rig, const Spellings* spellings = nullptr) {
    for (auto& v : rig.views) slots.push_back(v.get());
    view = LookupView{rig.store.get(), slots.data(), slots.size(), spellings};
  }
};

TEST(LookupMemo, AgreesWithABruteForceReadingThroughRandomChanges) {
  for (std::uint64_t seed : {1, 2, 3}) {
    std::mt19937_64 rng(seed);
    Rig rig(kLots, "lru", FakeGeometry{.slots = 3});
    Views v(rig);
    std::vector<Ids> talks(3);
    for (auto& t : talks)
      for (int i = 0; i < 1400; ++i) t.push_back(static_cast<std::int64_t>(rng() % 3));  // few symbols
    const std::vector<std::string> spaces = {"a", "b"};
    // Prompts keep their memos across all changes, as waiting requests do.
    struct Waiting {
      Ids ids;
      std::string ns;
      std::shared_ptr<LookupMemo> memo;
    };
    std::vector<Waiting> waiting;
    for (int i = 0; i < 6; ++i) {
      const Ids& t = talks[rng() % talks.size()];
      waiting.push_back({Ids(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(200 + rng() % 1200)),
                         spaces[rng() % 2], nullptr});
    }
    for (int step = 0; step < 60; ++step) {
      const std::uint64_t op = rng() % 4;
      if (op < 2) {
        const Ids& t = talks[rng() % talks.size()];
        Ids ids(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(1 + rng() % t.size()));
        rig.snap(ids, SnapOptions{.ns = spaces[rng() % 2], .slot = static_cast<std::int32_t>(rng() % 3)});
      } else if (op == 2 && !rig.store->snapshots.empty()) {
        rig.store->drop(rig.store->snapshots[rng() % rig.store->snapshots.size()]);
      } else {
        // A slot's live content changes.
        auto s = static_cast<std::size_t>(rng() % 3);
        PrefixCache& p = *rig.views[s];
        const Ids& t = talks[rng() % talks.size()];
        p.rows.ids.assign(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(rng() % t.size()));
        p.rows.version += 1;
        p.length = rng() % 2 ? p.rows.ids.size() : p.rows.ids.size() / 2;
        p.cache_namespace = spaces[rng() % 2];
      }
      for (auto& w : waiting) {
        LookupMemo& memo = lookup_memo(w.memo, w.ids, w.ns, 3);
        const std::uint64_t before = memo.count;
        const std::uint64_t version = memo.store_version;
        memo_stored_spell(memo, v.view, w.ids, w.ns, 0);
        ASSERT_EQ(memo.count, before + (version != rig.store->version ? 1 : 0));
        ASSERT_EQ(memo.best, brute_best(*rig.store, w.ids, w.ns)) << "seed " << seed << " step " << step;
        ASSERT_EQ(memo.best_ids, &w.ids);
        ASSERT_EQ(memo.exact, brute_exact(*rig.store, w.ids, w.ns)) << "seed " << seed << " step " << step;
        for (std::size_t s = 0; s < 3; ++s) {
          ASSERT_EQ(memo_live_spell(memo, v.view, w.ids, w.ns, s).live, brute_live(*rig.views[s], w.ids, w.ns));
          const PrefixCache& p = *rig.views[s];
          const std::size_t held = p.cache_namespace == w.ns
                                       ? common(p.rows.ids, TokenIds(w.ids).first(memo.best))
                                       : 0;
          ASSERT_EQ(memo_held(memo, v.view, w.ns, s), held);
        }
      }
    }
  }
}

TEST(LookupMemo, IsRemadeForOtherStorageOrNamespaceOnly) {
  Ids a = tokens(600, 3);
  std::shared_ptr<LookupMemo> memo;
  LookupMemo* first = &lookup_memo(memo, a, "ns", 2);
  EXPECT_EQ(first->chain, cache_chain(a));
  first->count = 7;
  EXPECT_EQ(&lookup_memo(memo, a, "ns", 2), first);
  EXPECT_EQ(memo->count, 7U);
  Ids moved = a;  // the same ids at another address
  EXPECT_EQ(lookup_memo(memo, moved, "ns", 2).count, 0U);
  memo->count = 7;
  EXPECT_EQ(lookup_memo(memo, moved, "other", 2).count, 0U);
  memo->count = 7;
  EXPECT_EQ(lookup_memo(memo, TokenIds(moved).first(500), "other", 2).count, 0U);
}

TEST(LookupMemo, LiveStateAsLongAsThePromptOffersNothing) {
  Rig rig(kLots);
  Views v(rig);
  Ids a = tokens(700, 5);
  PrefixCache& p = *rig.views[1];
  p.rows.ids = a;
  p.rows.version += 1;
  p.length = a.size();
  p.cache_namespace = "ns";
  std::shared_ptr<LookupMemo> memo;
  LookupMemo& m = lookup_memo(memo, a, "ns", 2);
  EXPECT_EQ(memo_live_spell(m, v.view, a, "ns", 1).live, 0U);
  Ids longer = a;
  longer.push_back(9);
  LookupMemo& m2 = lookup_memo(memo, longer, "ns", 2);
  EXPECT_EQ(memo_live_spell(m2, v.view, longer, "ns", 1).live, 700U);
  EXPECT_EQ(memo_live_spell(m2, v.view, longer, "ns", 0).live, 0U);
}

TEST(LookupMemo, TheEarliestOfEqualSnapshotsServesAndItsDropPassesToTheNext) {
  Rig rig(kLots, "lru", FakeGeometry{.slots = 3});
  Views v(rig);
  const Ids a = tokens(900, 7);
  const Ids head(a.begin(), a.begin() + 300);
  auto first = rig.snap(head, SnapOptions{.ns = "ns", .slot = 0});
  auto second = rig.snap(head, SnapOptions{.ns = "ns", .slot = 1});
  rig.snap(Ids(a.begin(), a.begin() + 200), SnapOptions{.ns = "ns", .slot = 2});
  rig.snap(a, SnapOptions{.ns = "ns", .slot = 2});  // the whole prompt leaves nothing to compute
  ASSERT_NE(first, second);
  std::shared_ptr<LookupMemo> memo;
  LookupMemo& m = lookup_memo(memo, a, "ns", 3);
  memo_stored_spell(m, v.view, a, "ns", 0);
  EXPECT_EQ(m.exact, first);
  rig.store->drop(first);
  memo_stored_spell(m, v.view, a, "ns", 0);
  EXPECT_EQ(m.exact, second);
  rig.store->drop(second);
  memo_stored_spell(m, v.view, a, "ns", 0);
  ASSERT_NE(m.exact, nullptr);
  EXPECT_EQ(m.exact->ids.size(), 200U);
}

// A snapshot that spells the prompt's text with other tokens serves it when it is strictly
// longer than the best literal prefix.
TEST(LookupMemo, RespelledHitBeatsAnExactOneOnlyWhenLonger) {
  Spellings table(100);
  table[1] = "a";
  table[2] = "b";
  table[3] = "ab";
  Ids head(300, 70);  // one unspelled id repeated
  Ids prompt = head;
  for (std::int64_t t : {3, 50, 51, 52}) prompt.push_back(t);
  Ids respellable = head;
  respellable.push_back(1);
  respellable.push_back(2);
  for (std::size_t exact : {301, 302}) {
    Rig rig(kLots);
    Views v(rig, &table);
    rig.snap(Ids(prompt.begin(), prompt.begin() + static_cast<std::ptrdiff_t>(exact)));
    rig.snap(respellable, SnapOptions{.slot = 1});
    std::shared_ptr<LookupMemo> memo;
    LookupMemo& m = lookup_memo(memo, prompt, "ns", 2);
    memo_stored_spell(m, v.view, prompt, "ns", 0);
    EXPECT_EQ(m.best, 302U);
    if (exact == 302) {
      EXPECT_EQ(m.best_ids, &prompt);
    } else {
      Ids want = respellable;
      for (std::int64_t t : {50, 51, 52}) want.push_back(t);
      ASSERT_NE(m.best_ids, &prompt);
      EXPECT_EQ(*m.best_ids, want);
      EXPECT_EQ(*m.best_chain, cache_chain(want));
      // The slot holding the respelled sequence holds all of the best ids.
      EXPECT_EQ(memo_held(m, v.view, "ns", 1), 302U);
    }
    // The live side respells too: slot 1 still holds the respellable sequence.
    auto& e = memo_live_spell(m, v.view, prompt, "ns", 1);
    EXPECT_EQ(e.live, 302U);
    ASSERT_TRUE(e.respelled.has_value());
    EXPECT_EQ(e.respelled->size(), 305U);
    // Dropping the chosen snapshot takes its hit away at the next store change.
    rig.store->drop(rig.store->snapshots.back());
    memo_stored_spell(m, v.view, prompt, "ns", 0);
    EXPECT_EQ(m.best, exact == 302 ? 302U : 301U);
    EXPECT_EQ(m.best_ids, &prompt);
    EXPECT_EQ(m.hits.size(), 1U);
  }
}

}  // namespace
}  // namespace vorn::engine
