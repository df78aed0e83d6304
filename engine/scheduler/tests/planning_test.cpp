// Prefill planning and slicing, pipelined launches, and the prefix-cache hooks' answers
// without a store.
#include <random>

#include <gtest/gtest.h>

#include "engine/scheduler/slicing.hpp"
#include "engine/scheduler/fakes/access.hpp"
#include "engine/scheduler/tests/harness.hpp"

namespace vorn::engine::test {
namespace {

using nlohmann::json;
using A = SchedulerAccess;

TEST(Slicer, SlicesTileTheRestNeverCrossAPointAndKeepTheSize) {
  std::mt19937 rng(3);
  for (int round = 0; round < 2000; ++round) {
    const std::uint64_t end = 1 + rng() % 500;
    const std::uint64_t reused = rng() % end;
    const std::uint64_t slice = 1 + rng() % 64;
    std::set<std::uint64_t> points;
    for (int k = rng() % 6; k > 0; --k) points.insert(reused + 1 + rng() % (end - reused));
    const SliceList slices = cut_slices(points, reused, end, slice);
    ASSERT_FALSE(slices.empty());
    std::uint64_t at = reused;
    for (const auto& [s, e] : slices) {
      ASSERT_EQ(s, at) << "a gap or overlap";
      ASSERT_GT(e, s);
      ASSERT_LE(e - s, slice);
      for (const std::uint64_t p : points) ASSERT_FALSE(p > s && p < e) << "crosses " << p;
      at = e;
    }
    ASSERT_EQ(at, end);
  }
  EXPECT_EQ(cut_slices({}, 0, 10, 4), (SliceList{{0, 4}, {4, 8}, {8, 10}}));
  EXPECT_EQ(cut_slices({5}, 0, 10, 4), (SliceList{{0, 4}, {4, 5}, {5, 9}, {9, 10}}));
}

TEST(Respelled, NewKeysRewriteIdsPositionsAndTheTailPoints) {
  PreparedPrompt p;
  p.ids = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  for (int axis = 0; axis < 2; ++axis) {
    for (int i = 0; i < 10; ++i) p.positions.push_back(100 * axis + i);
  }
  p.turn_at = 7;   // inside the shared tail (the last 4 keys): shifted by 2
  p.point_at = 5;  // before it: kept
  const std::vector<std::int64_t> ids = {1, 2, 30, 31, 32, 33, 34, 35, 7, 8, 9, 10};
  PreparedPrompt unchanged = p;
  respelled(unchanged, unchanged.ids, nullptr);
  EXPECT_EQ(unchanged.ids, p.ids);
  respelled(p, ids, nullptr);
  EXPECT_EQ(p.ids, ids);
  std::vector<std::int64_t> positions;
  for (int axis = 0; axis < 2; ++axis) {
    for (int i = 0; i < 12; ++i) positions.push_back(i);
  }
  EXPECT_EQ(p.positions, positions);
  EXPECT_EQ(p.turn_at, 9U);
  EXPECT_EQ(p.point_at, 5U);
  EXPECT_EQ(p.turn_alt_at, 0U);

  PreparedPrompt media;
  media.ids = {1, 2};
  media.positions = {0, 1};
  media.media = std::make_shared<int>(1);
  try {
    respelled(media, {3}, nullptr);
    ADD_FAILURE() << "accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "media respelling callback is missing");
  }
  EXPECT_EQ(media.ids, (std::vector<std::int64_t>{1, 2}));
  std::vector<std::int64_t> seen;
  respelled(media, {3}, [&](PreparedPrompt&, const std::vector<std::int64_t>& given) { seen = given; });
  EXPECT_EQ(seen, std::vector<std::int64_t>{3});
}

SchedulerConfig batch_config(std::int32_t batch, std::int32_t split, const char* order) {
  VirtualClock tmp;
  SchedulerConfig c = base_config(tmp);
  c.batch = batch;
  c.minimum_split = split;
  c.slice = 128;
  c.prefill_order = order;
  return c;
}

FakeOptions wide(std::int32_t slots) {
  FakeOptions o;
  o.slots = slots;
  o.max_rows = 256;
  o.pass_s = 0.001;
  return o;
}

// A piece the pass budget would cut below min(batch, minimum split) is not planned; the
// next job is tried with the same budget, and a piece that ends its prompt may be short.
TEST(PlanMany, NoPieceIsCutShorterThanTheMinimumSplit) {
  Harness h(wide(3), batch_config(64, 32, "fifo"));
  h.submit("a", prompt_of(1, 50));
  h.submit("b", prompt_of(2, 40));
  h.submit("c", prompt_of(3, 10));
  A::admit(*h.scheduler);
  const Scheduler::PrefillPlan plan = A::plan_many(*h.scheduler, false);
  ASSERT_EQ(plan.slices.size(), 2U);
  EXPECT_EQ(plan.slices[0].slot, 0);
  EXPECT_EQ(plan.slices[0].ids.size(), 50U);
  EXPECT_TRUE(plan.slices[0].settings.has_value());
  EXPECT_EQ(plan.slices[1].slot, 2);
  EXPECT_EQ(plan.ends, (std::vector<std::uint64_t>{50, 10}));
  // With a minimum of 8 the second job is cut to the 14 rows left.
  Harness g(wide(3), batch_config(64, 8, "fifo"));
  g.submit("a", prompt_of(1, 50));
  g.submit("b", prompt_of(2, 40));
  A::admit(*g.scheduler);
  const Scheduler::PrefillPlan cut = A::plan_many(*g.scheduler, false);
  ASSERT_EQ(cut.slices.size(), 2U);
  EXPECT_EQ(cut.ends[1], 14U);
  EXPECT_FALSE(cut.slices[1].settings.has_value());
  ASSERT_TRUE(g.run());
  EXPECT_EQ(g.terminal("b").at("type"), "done");
}

// "srpt" puts the shortest remaining prompt first, but a job that has waited the age limit
// goes ahead of every job that has not, in admission order.
TEST(PlanMany, ShortestFirstUntilAJobAges) {
  for (const bool aged : {false, true}) {
    Harness h(wide(2), batch_config(256, 16, "srpt"));
    h.submit("long", prompt_of(1, 200));
    A::admit(*h.scheduler);
    if (aged) h.clock.advance(5.0);  // the age limit is 5000 ms
    h.submit("short", prompt_of(2, 20));
    A::admit(*h.scheduler);
    const Scheduler::PrefillPlan plan = A::plan_many(*h.scheduler, false);
    ASSERT_EQ(plan.slices.size(), 2U);
    EXPECT_EQ(plan.slices[0].slot, aged ? 0 : 1) << (aged ? "aged" : "fresh");
  }
}

// With two flights the first tick launches and collects nothing; later ticks collect the
// oldest pass only when the pipeline is full or nothing new could be launched.
TEST(Pipeline, TwoFlightsLaunchAheadOfCollect) {
  FakeOptions o = wide(2);
  o.flights = 2;
  SchedulerConfig c = batch_config(64, 16, "fifo");
  c.pipeline = true;
  Harness h(o, c);
  h.submit("a", prompt_of(1, 20), Json{{"maxTokens", 6}, {"returnTokenIds", true}});
  const auto count = [&](const std::string& op) {
    return std::count_if(h.fake.log().begin(), h.fake.log().end(),
                         [&](const std::string& e) { return e.rfind(op + "(", 0) == 0; });
  };
  h.scheduler->tick();
  EXPECT_EQ(count("launch"), 1);
  EXPECT_EQ(count("collect"), 0);
  h.scheduler->tick();  // nothing more to launch before the first pass is collected
  EXPECT_EQ(count("collect"), 1);
  ASSERT_TRUE(h.run());
  EXPECT_EQ(h.terminal("a").at("tokenIds"), json(expected_stream(prompt_of(1, 20), 6, 1000)));
  // Decode steps ran launched, never as synchronous steps.
  EXPECT_EQ(count("step"), 0);
  EXPECT_GT(count("launch"), 3);
}

// Requests with per-step host work (grammars, penalties, log-probabilities) run the
// synchronous path; an empty grammar object counts too, since the serving settings carry it
// as a grammar and a slot with a grammar takes no launched pass.
TEST(Pipeline, PerStepHostWorkRunsSynchronously) {
  struct Case {
    const char* name;
    Json extra;
    bool launched;
  };
  const Case cases[] = {{"plain", Json::object(), true},
                        {"null grammar", Json{{"grammar", nullptr}}, true},
                        {"empty grammar object", Json{{"grammar", Json::object()}}, false},
                        {"grammar", Json{{"grammar", Json{{"refuse", Json::array()}}}}, false},
                        {"logprobs", Json{{"logprobs", 2}}, false}};
  for (const Case& item : cases) {
    FakeOptions o = wide(1);
    o.flights = 2;
    SchedulerConfig c = batch_config(64, 16, "fifo");
    c.pipeline = true;
    ScriptedGrammars grammars;
    Harness h(o, c, base_model(), &grammars);
    Json extra = item.extra;
    extra["maxTokens"] = 4;
    h.submit("a", prompt_of(1, 20), extra);
    ASSERT_TRUE(h.run()) << item.name;
    const bool launched = std::any_of(h.fake.log().begin(), h.fake.log().end(), [](const std::string& e) {
      return e.rfind("launch(", 0) == 0;
    });
    EXPECT_EQ(launched, item.launched) << item.name;
    EXPECT_EQ(h.terminal("a").at("type"), "done") << item.name << " " << h.terminal("a").dump();
  }
}

// Without a prefix store the hooks give their own answers: jobs register under their head
// key, nobody waits for a provider, no fork points, marks, parking or turn holds.
TEST(Hooks, AnswersWithoutAStore) {
  VirtualClock tmp;
  SchedulerConfig c = base_config(tmp);
  c.snapshot_gap = 4;
  c.provider_waits = true;
  c.slice = 8;
  FakeOptions o;
  o.slots = 3;
  Harness h(o, c);
  PreparedRequest a = h.request("a", {1, 2, 3, 4, 5, 6, 7 + 1, 40, 50, 60, 70, 80, 90, 91, 92, 93, 94, 95, 96, 97});
  a.prompt.cache_namespace = "ns";
  PreparedRequest b = h.request("b", {1, 2, 3, 4, 9});
  b.prompt.cache_namespace = "ns";
  PreparedRequest p = h.request("p", {1, 2, 3, 4, 9});
  p.prompt.private_cache = true;
  h.scheduler->submit(std::move(a));
  h.scheduler->submit(std::move(b));
  h.scheduler->submit(std::move(p));
  Scheduler& s = *h.scheduler;
  A::admit(s);
  // The head: the namespace's bytes, then the first 4 keys as 8 little-endian bytes each.
  std::string head = "ns";
  for (const std::int64_t k : {1, 2, 3, 4}) {
    head += static_cast<char>(k);
    head += std::string(7, '\0');
  }
  ASSERT_EQ(A::providers(s).size(), 1U);
  EXPECT_EQ(A::providers(s).begin()->first, head);
  EXPECT_EQ(A::providers(s).begin()->second, (std::set<std::int32_t>{0, 1}));
  EXPECT_FALSE(A::has_provider(s, 1));  // no store: nobody waits
  EXPECT_TRUE(A::provided(s, 1));       // waits for no one
  // Waiting for a job that still prefills; released once it decodes.
  A::job(s, 1).provider_sequence = A::job(s, 0).sequence;
  EXPECT_FALSE(A::provided(s, 1));
  // Asked for a position inside a planned slice, the provider splits it there.
  Scheduler::Job& provider = A::job(s, 0);
  ASSERT_EQ(provider.slices.front(), (std::pair<std::uint64_t, std::uint64_t>{0, 8}));
  A::ask(s, 0, 5);
  EXPECT_EQ(provider.slices[0], (std::pair<std::uint64_t, std::uint64_t>{0, 5}));
  EXPECT_EQ(provider.slices[1], (std::pair<std::uint64_t, std::uint64_t>{5, 8}));
  EXPECT_EQ(provider.asked, std::set<std::uint64_t>{5});
  provider.fork_points = {3};
  A::forks(s, 0);
  EXPECT_TRUE(provider.fork_points.empty());
  EXPECT_FALSE(A::saveable(s, 0));
  EXPECT_FALSE(A::unsaved(s, 0));
  EXPECT_FALSE(A::parking(s, 0));
  EXPECT_FALSE(A::mark_slot(s, 0));
  // A turn hold lasts until its deadline.
  EXPECT_TRUE(A::released(s, 0));
  provider.not_before = h.clock.seconds() + 1.0;
  EXPECT_FALSE(A::released(s, 0));
  h.clock.advance(1.0);
  EXPECT_TRUE(A::released(s, 0));
  EXPECT_FALSE(provider.not_before.has_value());
  ASSERT_TRUE(h.run());
  EXPECT_TRUE(A::providers(s).empty());  // released slots leave the registry
  for (const char* id : {"a", "b", "p"}) EXPECT_EQ(h.terminal(id).at("type"), "done") << id;
}

}  // namespace
}  // namespace vorn::engine::test
