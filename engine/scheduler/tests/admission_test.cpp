#include <gtest/gtest.h>

#include "engine/scheduler/admission.hpp"
#include "engine/scheduler/pace.hpp"

namespace vorn::engine {
namespace {

AdmissionInput input(std::vector<bool> fits, std::vector<bool> cached = {},
                     std::vector<double> seconds = {}) {
  AdmissionInput in;
  for (std::size_t i = 0; i < fits.size(); ++i) {
    const bool known = !seconds.empty();
    in.costs.push_back({fits[i], known ? seconds[i] : 0.0, known});
    in.cached.push_back(cached.empty() ? false : cached[i]);
  }
  return in;
}

TEST(AdmissionQueue, SettingsAndWindow) {
  EXPECT_THROW(AdmissionQueue(0, 8, 1.0), std::invalid_argument);
  EXPECT_THROW(AdmissionQueue(1, -1, 1.0), std::invalid_argument);
  EXPECT_THROW(AdmissionQueue(1, 8, 0.0), std::invalid_argument);
  AdmissionQueue q(1, 8, 1.0);
  EXPECT_TRUE(q.push("a", 0.0));
  EXPECT_FALSE(q.push("b", 0.0));
  EXPECT_EQ(q.choose(input({false}), 0.0), std::nullopt);  // the head blocks the queue
  EXPECT_THROW(q.choose(input({true, true}), 0.0), std::invalid_argument);
  EXPECT_EQ(q.choose(input({true}), 0.0), std::optional<std::size_t>(0));
  EXPECT_EQ(q.pop(0, nullptr), "a");
  EXPECT_THROW(q.pop(0, nullptr), std::out_of_range);
}

TEST(AdmissionQueue, TheHeadIsPassedOverAtMostBypassTimes) {
  AdmissionQueue q(3, 2, 1.0);
  q.push("head", 0.0);
  q.push("b", 0.0);
  q.push("c", 0.0);
  auto occupancy = std::make_shared<SlotOccupancy>(SlotOccupancy{0.0, 1.0, std::nullopt});
  ASSERT_EQ(q.choose(input({false, true, true}), 0.0), std::optional<std::size_t>(1));
  EXPECT_EQ(q.pop(1, occupancy), "b");
  EXPECT_EQ(q.entries()[0].bypassed, 1);
  EXPECT_EQ(q.entries()[0].occupancies.size(), 1U);
  ASSERT_EQ(q.choose(input({false, true}), 0.0), std::optional<std::size_t>(1));
  q.pop(1, nullptr);
  q.push("d", 0.0);
  // Bypassed twice: only the head may go, and only when it fits.
  EXPECT_EQ(q.choose(input({false, true}), 0.0), std::nullopt);
  EXPECT_EQ(q.choose(input({true, true}), 0.0), std::optional<std::size_t>(0));
}

TEST(AdmissionQueue, AgingAndCacheMatchesChooseTheCandidate) {
  AdmissionQueue q(3, 8, 1.0);
  q.push("a", 5.0);
  q.push("b", 0.0);
  // Both cached, 2 s waiting 0 s against 1.5 s waiting 5 s: 2 / 1 against 1.5 / 6.
  EXPECT_EQ(q.choose(input({true, true}, {true, true}, {2.0, 1.5}), 5.0),
            std::optional<std::size_t>(1));
  // Without cache matches only the first entry is a candidate.
  EXPECT_EQ(q.choose(input({true, true}, {false, false}, {2.0, 1.5}), 5.0),
            std::optional<std::size_t>(0));
  // An unknown cost makes the first candidate win.
  AdmissionInput unknown = input({true, true}, {true, true}, {2.0, 1.5});
  unknown.costs[1].known = false;
  EXPECT_EQ(q.choose(unknown, 5.0), std::optional<std::size_t>(0));
}

// Waiting time turns the choice: a dearer request that has waited long wins over a cheaper
// one that just came, and with a long aging time the cheaper one wins again.
TEST(AdmissionQueue, WaitingTimeOutweighsASmallerCost) {
  struct Case {
    double age;
    std::size_t chosen;
  };
  // "old": 3 s of work, waiting 10 s; "new": 2 s, waiting 0 s.
  // Age 1 s: 3 / 11 against 2 / 1. Age 1000 s: 3 / 1.01 against 2 / 1.
  for (const Case c : {Case{1.0, 0}, Case{1000.0, 1}}) {
    AdmissionQueue q(2, 8, c.age);
    q.push("old", 0.0);
    q.push("new", 10.0);
    EXPECT_EQ(q.choose(input({true, true}, {false, true}, {3.0, 2.0}), 10.0),
              std::optional<std::size_t>(c.chosen))
        << c.age;
  }
}

TEST(AdmissionQueue, ALargerContextNeverPassesTheHeadWithEstimates) {
  AdmissionQueue q(2, 8, 1.0);
  q.push("head", 0.0);
  q.push("big", 0.0);
  AdmissionInput in = input({true, true}, {true, true}, {5.0, 1.0});
  in.releases = {0.0};
  in.prompt_sizes = {100, 200};
  in.active_tokens = 1000;
  in.work = {5.0, 1.0};
  EXPECT_EQ(q.choose(in, 0.0), std::optional<std::size_t>(0));
  in.prompt_sizes = {100, 101};
  EXPECT_EQ(q.choose(in, 0.0), std::optional<std::size_t>(1));
}

// Slots free at 1 s and 3 s from now; the uncached head has 2 s of work and waits from now
// (10 s). Taken first, it would start at 1 s: its deadline is 10 + 1 + (2 + 0 + 1) / 21.
// A cached candidate passes it only when the head then still starts by that deadline: one
// of 0.1 s (head starts at 1.1 s) passes, one of 0.5 s (head at 1.5 s) does not.
TEST(AdmissionQueue, TheReleaseRuleKeepsTheHeadWithinItsDeadline) {
  struct Case {
    const char* name;
    double second;
    double third;
    bool head_work_known;
    std::size_t chosen;
  };
  const Case cases[] = {{"both pass, the cheaper wins", 0.1, 0.05, true, 2},
                        {"only the second passes", 0.1, 0.5, true, 1},
                        {"neither passes", 0.5, 0.6, true, 0},
                        {"the head's work is unknown", 0.1, 0.05, false, 0}};
  const double deadline = 10.0 + 1.0 + 3.0 / 21.0;
  for (const Case& item : cases) {
    AdmissionQueue q(3, 8, 1.0);
    q.push("head", 10.0);
    q.push("second", 10.0);
    q.push("third", 10.0);
    AdmissionInput in = input({true, true, true}, {false, true, true}, {2.0, item.second, item.third});
    in.releases = {1.0, 3.0};
    in.prompt_sizes = {100, 100, 100};
    in.work = {item.head_work_known ? std::optional<double>(2.0) : std::nullopt, item.second,
               item.third};
    const auto chosen = q.choose(in, 10.0);
    ASSERT_EQ(chosen, std::optional<std::size_t>(item.chosen)) << item.name;
    if (item.chosen == 0) continue;
    EXPECT_NEAR(*q.head_deadline(item.chosen), deadline, 1e-12) << item.name;
    q.pop(item.chosen, nullptr);
    // The deadline proposed for the head is now its own, and it was passed over once.
    EXPECT_NEAR(*q.entries().front().deadline, deadline, 1e-12) << item.name;
    EXPECT_EQ(q.entries().front().bypassed, 1) << item.name;
  }
}

TEST(AdmissionQueue, OccupancySeconds) {
  SlotOccupancy open{1.0, 3.0, std::nullopt};
  EXPECT_EQ(open.seconds(2.0), 3.0);
  EXPECT_EQ(open.seconds(10.0), 9.0);
  SlotOccupancy ended{1.0, 3.0, 1.5};
  EXPECT_EQ(ended.seconds(10.0), 0.5);
}

TEST(Pace, AdmitsByTheMeasuredRate) {
  Pace pace{10.0, 0.1, std::nullopt, std::nullopt};
  EXPECT_TRUE(pace.admits(0));
  EXPECT_FALSE(pace.admits(1));  // no rate measured yet
  pace.step(8, 1.0);
  pace.step(8, 1.5);  // 16 tokens per second
  EXPECT_EQ(pace.rate, std::optional<double>(16.0));
  EXPECT_FALSE(pace.admits(1));  // 10 × 2 > 16
  pace.step(40, 2.0);            // 80 per second, smoothed: 16 + 0.1 × 64
  EXPECT_DOUBLE_EQ(*pace.rate, 22.4);
  EXPECT_TRUE(pace.admits(1));
  Pace off{0.0, 0.1, std::nullopt, std::nullopt};
  EXPECT_TRUE(off.admits(5));
}

TEST(MixedBudget, RowsKeepTheFloor) {
  MixedBudget budget{100.0, 0.25, 16, std::nullopt, std::nullopt};
  EXPECT_EQ(budget.rows(4, 300), 300);  // averages unknown
  budget.passed(100, 0.01, 4.0);        // 0.1 ms per row, 4 tokens per step
  // 4 / 100 / 0.0001 = 400 rows per pass at the floor.
  EXPECT_EQ(budget.rows(4, 300), 300);
  EXPECT_EQ(budget.rows(4, 500), 396);
  EXPECT_EQ(budget.rows(399, 500), 16);  // never below the minimum
  budget.passed(0, 1.0, std::nullopt);   // no rows: nothing learnt
  EXPECT_DOUBLE_EQ(*budget.row_s, 0.0001);
}

}  // namespace
}  // namespace vorn::engine
