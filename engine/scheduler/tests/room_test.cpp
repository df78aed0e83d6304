// Paged key/value memory on the fake: page counts, room, the order of reclaim, the fit test,
// suspension, resume order and the committed lengths forced tokens accept.
#include <gtest/gtest.h>

#include "engine/scheduler/fakes/access.hpp"
#include "engine/scheduler/tests/harness.hpp"

namespace vorn::engine::test {
namespace {

using nlohmann::json;
using A = SchedulerAccess;

FakeOptions paged_slots(std::int32_t slots, std::int32_t pages) {
  FakeOptions o;
  o.slots = slots;
  o.pass_s = 0.001;
  o.paged = true;
  o.page_rows = 16;
  o.total_pages = pages;
  return o;
}

SchedulerConfig room_config(std::int32_t reserve) {
  VirtualClock tmp;
  SchedulerConfig c = base_config(tmp);
  c.page_reserve = reserve;
  c.slice = 64;
  return c;
}

// Ticks until every listed slot's job decodes.
void until_decoding(Harness& h, std::initializer_list<std::int32_t> slots) {
  for (int i = 0; i < 200; ++i) {
    bool all = true;
    for (const std::int32_t s : slots) all = all && h.scheduler->job(s) && h.scheduler->job(s)->decoding;
    if (all) return;
    h.scheduler->tick();
  }
  FAIL() << "jobs did not start decoding";
}

TEST(Room, WithoutPagingEverythingFits) {
  FakeOptions o;
  o.slots = 2;
  Harness h(o);
  for (const std::uint64_t n : {0ULL, 1ULL, 1000000ULL}) EXPECT_EQ(A::pages_for(*h.scheduler, n), 0);
  EXPECT_TRUE(A::room(*h.scheduler, 0, 1 << 20, 5));
  EXPECT_TRUE(A::step_room(*h.scheduler));
  EXPECT_TRUE(A::fits(*h.scheduler, 1, 1 << 30));
}

// The stall report of a paged backend carries its page total (an unpaged one has none).
TEST(Room, StallReportNamesThePageTotal) {
  Harness paged(paged_slots(2, 20), room_config(2));
  EXPECT_EQ(
      paged.scheduler->stall_state(),
      R"({"async":0,"backlog":0,"decoding":0,"flights":0,"jobs":0,"pass_s":0.0,"pending":0,"suspended":0,"total_pages":20,"unplaced":0,"waiting":0})");
  paged.submit("a", prompt_of(1, 40), json{{"maxTokens", 50}});
  until_decoding(paged, {0});
  const json doc = json::parse(paged.scheduler->stall_state());
  EXPECT_EQ(doc.at("total_pages"), 20);
  EXPECT_EQ(doc.at("jobs"), 1);
  EXPECT_EQ(doc.at("decoding"), 1);
  FakeOptions o;
  o.slots = 2;
  Harness unpaged(o);
  EXPECT_FALSE(json::parse(unpaged.scheduler->stall_state()).contains("total_pages"));
}

TEST(Room, PagesFollowTheRowsOfAPage) {
  Harness h(paged_slots(2, 20), room_config(2));
  const std::pair<std::uint64_t, std::int32_t> cases[] = {{0, 0}, {1, 1}, {16, 1}, {17, 2}, {320, 20}};
  for (const auto& [n, pages] : cases) EXPECT_EQ(A::pages_for(*h.scheduler, n), pages) << n;
}

// 20 pages of 16 rows; a job decoding a 60-token prompt holds 4 pages; the asking slot holds
// none; with a reserve of 2 pages per active job, 16 free pages take a prompt of up to
// 14 pages (224 tokens).
TEST(Room, TheFitTestCountsPromptPagesAndTheReserve) {
  Harness h(paged_slots(2, 20), room_config(2));
  h.submit("a", prompt_of(1, 60), Json{{"maxTokens", 3}});
  until_decoding(h, {0});
  EXPECT_EQ(h.fake.kv_pages().at("free"), 16);
  EXPECT_TRUE(A::fits(*h.scheduler, 1, 224));
  EXPECT_FALSE(A::fits(*h.scheduler, 1, 225));
  // The reserve is counted per active job: without it, the whole 16 pages.
  Harness z(paged_slots(2, 20), room_config(0));
  z.submit("a", prompt_of(1, 60), Json{{"maxTokens", 3}});
  until_decoding(z, {0});
  EXPECT_TRUE(A::fits(*z.scheduler, 1, 256));
  EXPECT_FALSE(A::fits(*z.scheduler, 1, 257));
}

// Reclaim frees the longest-idle slot that still holds pages first, then suspends the
// youngest running job admitted after the asking one, and never an older one.
TEST(Room, ReclaimDropsIdleSlotsFirstThenSuspendsTheYoungest) {
  Harness h(paged_slots(4, 64), room_config(0));
  h.submit("a", prompt_of(1, 40), Json{{"maxTokens", 50}});
  h.submit("b", prompt_of(2, 40), Json{{"maxTokens", 50}});
  h.submit("c", prompt_of(3, 40), Json{{"maxTokens", 2}});
  h.submit("d", prompt_of(4, 40), Json{{"maxTokens", 3}});
  until_decoding(h, {0, 1});
  // c and d end and leave their rows in slots 2 and 3 (c first).
  for (int i = 0; i < 20 && (h.terminals("c") == 0 || h.terminals("d") == 0); ++i) h.scheduler->tick();
  ASSERT_EQ(h.terminals("c"), 1);
  ASSERT_EQ(h.terminals("d"), 1);
  ASSERT_GT(h.fake.kv_pages().at("held").at(2).get<int>(), 0);
  ASSERT_GT(h.fake.kv_pages().at("held").at(3).get<int>(), 0);
  Scheduler& s = *h.scheduler;
  const std::uint64_t first = s.job(0)->sequence;
  EXPECT_TRUE(A::reclaim(s, first, -1, 1));
  EXPECT_EQ(h.cache_backend.released, std::vector<std::int32_t>{2});
  EXPECT_TRUE(A::reclaim(s, first, -1, 1));
  EXPECT_EQ(h.cache_backend.released, (std::vector<std::int32_t>{2, 3}));
  // No idle pages left: the job admitted after the asking one is suspended.
  EXPECT_TRUE(A::reclaim(s, first, -1, 1));
  EXPECT_TRUE(s.job(1)->suspended);
  EXPECT_FALSE(s.job(0)->suspended);
  EXPECT_EQ(h.fake.kv_pages().at("held").at(1), 0);
  // The oldest job is never taken from: nothing is left to free.
  EXPECT_FALSE(A::reclaim(s, first, -1, 1));
  EXPECT_FALSE(s.job(0)->suspended);
  // Asked for by no job (order 0), the remaining running job can be taken.
  EXPECT_TRUE(A::reclaim(s, 0, -1, 1));
  EXPECT_TRUE(s.job(0)->suspended);
}

// A job admitted later asks for pages: reclaim takes nothing from the older job; asked by
// the older job, it suspends the younger.
TEST(Room, AYoungerJobNeverTakesPagesFromAnOlderOne) {
  Harness h(paged_slots(2, 64), room_config(0));
  h.submit("old", prompt_of(1, 40), Json{{"maxTokens", 50}});
  h.submit("young", prompt_of(2, 40), Json{{"maxTokens", 50}});
  until_decoding(h, {0, 1});
  Scheduler& s = *h.scheduler;
  ASSERT_LT(s.job(0)->sequence, s.job(1)->sequence);
  EXPECT_FALSE(A::reclaim(s, s.job(1)->sequence, 1, 1));
  EXPECT_FALSE(s.job(0)->suspended);
  EXPECT_TRUE(A::reclaim(s, s.job(0)->sequence, 0, 1));
  EXPECT_TRUE(s.job(1)->suspended);
  EXPECT_FALSE(s.job(0)->suspended);
}

// Suspended jobs come back oldest first; an older job that does not fit holds back every
// younger one; each comes back with its stream intact.
TEST(Room, ResumeGoesOldestFirstAndNeverPassesAnOlderJob) {
  Harness h(paged_slots(2, 40), room_config(0));
  h.submit("old", prompt_of(1, 150), Json{{"maxTokens", 20}, {"returnTokenIds", true}});
  h.submit("young", prompt_of(2, 20), Json{{"maxTokens", 20}, {"returnTokenIds", true}});
  until_decoding(h, {0, 1});
  Scheduler& s = *h.scheduler;
  A::suspend(s, 0);
  A::suspend(s, 1);
  ASSERT_EQ(h.fake.kv_pages().at("free"), 40);
  const auto pages = [&](std::int32_t slot) {
    return static_cast<std::int32_t>((s.job(slot)->prompt.ids.size() + 15) / 16);
  };
  const std::int32_t old_pages = pages(0);
  const std::int32_t young_pages = pages(1);
  ASSERT_GT(old_pages - 1, young_pages);
  // One page short of the old job: it stays, and so does the young one, which would fit.
  h.fake.options().total_pages = old_pages - 1;
  A::resume(s);
  EXPECT_TRUE(s.job(0)->suspended);
  EXPECT_TRUE(s.job(1)->suspended);
  // Room for the old job alone: it comes back, the young one waits behind it.
  h.fake.options().total_pages = old_pages + young_pages - 1;
  A::resume(s);
  EXPECT_FALSE(s.job(0)->suspended);
  EXPECT_TRUE(s.job(1)->suspended);
  h.fake.options().total_pages = 40;
  ASSERT_TRUE(h.run());
  EXPECT_EQ(h.terminal("old").at("tokenIds"), json(expected_stream(prompt_of(1, 150), 20, 1000)));
  EXPECT_EQ(h.terminal("young").at("tokenIds"), json(expected_stream(prompt_of(2, 20), 20, 1000)));
  EXPECT_EQ(h.terminal("old").at("metrics").at("preemptions"), 1);
}

// A suspended job is placed again on resume: its timing record gains a second placement that
// counts the tokens streamed before the suspension and stamps its own first prefill call.
TEST(Room, AResumedJobRecordsASecondPlacement) {
  Harness h(paged_slots(1, 40), room_config(0));
  const auto prompt = prompt_of(5, 70);
  h.submit("a", prompt, Json{{"maxTokens", 30}, {"returnTokenIds", true}});
  until_decoding(h, {0});
  for (int i = 0; i < 6; ++i) h.scheduler->tick();
  const auto streamed = [&] {
    std::size_t n = 0;
    for (const auto& e : h.of("a")) {
      if (e.at("type") == "delta") n = std::max(n, e.at("outputTokens").get<std::size_t>());
    }
    return n;
  };
  const std::size_t before = streamed();
  ASSERT_GT(before, 1U);
  A::suspend(*h.scheduler, 0);
  h.clock.advance(0.5);
  ASSERT_TRUE(h.run());
  EXPECT_EQ(h.terminal("a").at("tokenIds"), json(expected_stream(prompt, 30, 1000)));
  const json& placements = h.terminal("a").at("metrics").at("serving").at("placements");
  ASSERT_EQ(placements.size(), 2U) << placements.dump();
  EXPECT_EQ(placements[0].at("outputTokens"), 0);
  EXPECT_EQ(placements[1].at("outputTokens"), before) << placements.dump();
  for (const json& p : placements) {
    ASSERT_TRUE(p.contains("firstPrefillCallMs")) << placements.dump();
    EXPECT_GE(p.at("firstPrefillCallMs").get<double>(), p.at("cacheResumeStartMs").get<double>());
  }
  EXPECT_GE(placements[1].at("cacheResumeStartMs").get<double>(),
            placements[0].at("firstPrefillCallMs").get<double>() + 500.0);
}

// Decoding past the free pages suspends the youngest decoding job; while it is suspended no
// request is admitted, and it resumes once the older job ends.
TEST(Room, DecodingShortOfPagesSuspendsTheYoungestAndHoldsAdmission) {
  Harness h(paged_slots(3, 8), room_config(0));
  h.submit("a", prompt_of(1, 48), Json{{"maxTokens", 40}, {"returnTokenIds", true}});
  h.submit("b", prompt_of(2, 48), Json{{"maxTokens", 40}, {"returnTokenIds", true}});
  until_decoding(h, {0, 1});
  h.submit("c", prompt_of(3, 4), Json{{"maxTokens", 2}, {"returnTokenIds", true}});
  bool held_back = false;
  for (int i = 0; i < 400 && h.scheduler->busy(); ++i) {
    h.scheduler->tick();
    const auto* b = h.scheduler->job(1);
    if (b && b->suspended) held_back = held_back || h.of("c").empty();
  }
  ASSERT_FALSE(h.scheduler->busy());
  EXPECT_TRUE(held_back) << "b was never suspended while c waited";
  for (const auto& [id, seed, prompt_size, limit] :
       {std::tuple{"a", 1, 48, 40}, {"b", 2, 48, 40}, {"c", 3, 4, 2}}) {
    EXPECT_EQ(h.terminal(id).at("tokenIds"),
              json(expected_stream(prompt_of(seed, prompt_size), limit, 1000)))
        << id;
  }
  EXPECT_GE(h.terminal("b").at("metrics").at("preemptions").get<int>(), 1);
  EXPECT_EQ(h.terminal("a").at("metrics").at("preemptions"), 0);
}

// Forced tokens check the slot's committed rows: a given status may hold every token or all
// but the last; a status taken from the slots must hold all but the last.
TEST(Room, ForcedTokensCheckTheCommittedLength) {
  struct Case {
    const char* name;
    std::int64_t from_held;  // status length relative to prompt plus generated tokens
    bool given;
    bool accepted;
  };
  const Case cases[] = {{"given, all", 0, true, true},
                        {"given, all but one", -1, true, true},
                        {"given, two short", -2, true, false},
                        {"given, one over", 1, true, false},
                        {"from the slots, all but one", -1, false, true},
                        {"from the slots, all", 0, false, false}};
  for (const Case& item : cases) {
    FakeOptions o;
    o.slots = 1;
    Harness h(o);
    h.submit("a", prompt_of(1, 10), Json{{"maxTokens", 30}});
    until_decoding(h, {0});
    h.scheduler->tick();
    Scheduler& s = *h.scheduler;
    const auto held = static_cast<std::int64_t>(10 + s.job(0)->generated.size());
    json status = nullptr;
    if (item.given) {
      status = {{"length", held + item.from_held}};
    } else if (item.from_held == 0) {
      h.fake.state(0).sequence.push_back(1);  // the slot holds one row more than it should
    }
    if (item.accepted) {
      EXPECT_NO_THROW(A::force(s, 0, {11}, status)) << item.name;
      EXPECT_EQ(s.job(0)->generated.back(), 11) << item.name;
      EXPECT_FALSE(s.job(0)->decoding) << item.name;
    } else {
      try {
        A::force(s, 0, {11}, status);
        ADD_FAILURE() << item.name << ": accepted";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "forced slot does not hold its committed output rows") << item.name;
      }
    }
  }
}

// Blocks of the store that keep a device page.
std::int32_t kept_device_pages(const PrefixStore& store) {
  std::int32_t n = 0;
  for (const auto& [key, block] : store.blocks) n += block.page ? 1 : 0;
  return n;
}

// Device pages the prefix store keeps: which of them reclaim gave back.
class KeptPages : public CachePages {
 public:
  std::vector<std::int32_t> pages(std::int32_t) const override { return {}; }
  void share_pages(std::int32_t, const std::vector<std::int32_t>&) override {}
  void retain(const std::vector<std::int32_t>&) override {}
  void release(const std::vector<std::int32_t>& p) override {
    released.insert(released.end(), p.begin(), p.end());
  }
  std::vector<std::int32_t> in_use(const std::vector<std::int32_t>& p) const override {
    return std::vector<std::int32_t>(p.size(), 0);
  }
  void copy_out(std::int32_t, HostBuffer) override {}
  std::int32_t reclaim(std::int32_t, const CacheSnapshot*) override { return 0; }
  std::int64_t free_pages() const override { return 0; }
  std::vector<std::int32_t> released;
};

// Reclaim takes the store's least recently used device page first, but never one of the
// prefix about to be restored: its pages were counted as already there.
TEST(Room, ReclaimSparesThePagesOfThePrefixBeingRestored) {
  for (const bool spared : {false, true}) {
    VirtualClock clock;
    FakeOptions o = paged_slots(2, 40);
    o.clock = &clock;
    FakeSlots fake(o);
    FakeCache backend(fake);
    ExecutorSlots slots(fake, 1, 0.0, nullptr, clock.clock());
    SchedulerConfig c = room_config(0);
    c.clock = clock.clock();
    c.cache_size = 4ULL << 20;
    KeptPages pages;
    Scheduler s(fake, slots, c, base_model(), [](const json&) {}, &backend, &pages, nullptr);
    PrefixStore& store = *A::store(s);
    fake.options().cached_pages = [&store] { return kept_device_pages(store); };
    std::vector<std::shared_ptr<CacheSnapshot>> kept;
    for (std::int32_t i = 0; i < 2; ++i) {
      auto snapshot = std::make_shared<CacheSnapshot>();
      snapshot->ids.assign(256, 100 + i);
      snapshot->keys = {"block" + std::to_string(i)};
      CacheBlock& block = store.blocks[snapshot->keys[0]];
      block.page = 5 + i;
      block.refs = 1;
      block.ids = snapshot->ids;
      block.last_use = 1.0 + i;  // the first is the older
      store.block_order.push_back(snapshot->keys[0]);
      store.add(snapshot);
      kept.push_back(snapshot);
    }
    const CacheHit restoring = spared ? CacheHit{kept[0], nullptr} : CacheHit{};
    EXPECT_TRUE(A::reclaim(s, 0, -1, 1, restoring));
    EXPECT_EQ(pages.released, std::vector<std::int32_t>({spared ? 6 : 5})) << spared;
    EXPECT_EQ(store.blocks.at("block0").page.has_value(), spared);
    // The page given back is free again: free, held and kept pages add up to the total.
    const json doc = fake.kv_pages();
    EXPECT_EQ(doc.at("cached"), 1) << spared;
    std::int64_t held = 0;
    for (const auto& n : doc.at("held")) held += n.get<std::int64_t>();
    EXPECT_EQ(doc.at("free").get<std::int64_t>() + held + 1, 40) << spared;
  }
}

}  // namespace
}  // namespace vorn::engine::test
