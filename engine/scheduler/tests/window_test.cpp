// Admission through a window of waiting requests on a paged fake: passing a head that does
// not fit, the bypass limit, the admission record in the metrics, and slot-release estimates.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "engine/scheduler/fakes/access.hpp"
#include "engine/scheduler/tests/harness.hpp"

namespace vorn::engine::test {
namespace {

using nlohmann::json;
using A = SchedulerAccess;

// A running job holds pages; "big" needs more than are free until it ends; small requests
// fit beside it. The order in which requests are first heard of is their admission order.
std::vector<std::string> admission_order(std::int32_t window, std::int32_t bypass,
                                         json* info_of_s1 = nullptr) {
  FakeOptions o;
  o.slots = 2;
  o.pass_s = 0.001;
  o.paged = true;
  o.page_rows = 16;
  o.total_pages = 20;
  VirtualClock tmp;
  SchedulerConfig c = base_config(tmp);
  c.page_reserve = 0;
  c.slice = 64;
  c.window = window;
  c.bypass = bypass;
  Harness h(o, c);
  h.submit("runner", prompt_of(1, 100), Json{{"maxTokens", 60}});
  for (int i = 0; i < 5; ++i) h.scheduler->tick();
  h.submit("big", prompt_of(2, 240), Json{{"maxTokens", 10}});
  for (const char* id : {"s1", "s2", "s3"}) h.submit(id, prompt_of(3, 10), Json{{"maxTokens", 2}});
  EXPECT_TRUE(h.run());
  std::vector<std::string> order;
  for (const auto& e : h.events) {
    const std::string id = e.at("id");
    if (std::find(order.begin(), order.end(), id) == order.end()) order.push_back(id);
  }
  for (const char* id : {"runner", "big", "s1", "s2", "s3"}) {
    EXPECT_EQ(h.terminal(id).at("type"), "done") << id;
  }
  if (info_of_s1 != nullptr) *info_of_s1 = h.terminal("s1").at("metrics").at("serving").at("admission");
  return order;
}

TEST(AdmissionWindow, AHeadThatDoesNotFitIsPassedAtMostBypassTimes) {
  using Order = std::vector<std::string>;
  // A window of one: the head blocks everything behind it.
  EXPECT_EQ(admission_order(1, 8), (Order{"runner", "big", "s1", "s2", "s3"}));
  // A window of three with two passes allowed: s1 and s2 pass, s3 waits for the head.
  json info;
  EXPECT_EQ(admission_order(3, 2, &info), (Order{"runner", "s1", "s2", "big", "s3"}));
  EXPECT_EQ(admission_order(3, 8), (Order{"runner", "s1", "s2", "s3", "big"}));
  EXPECT_EQ(admission_order(3, 0), (Order{"runner", "big", "s1", "s2", "s3"}));
  EXPECT_EQ(info.at("window"), 3);
  EXPECT_EQ(info.at("position"), 1);
  EXPECT_EQ(info.at("candidates"), 3);
  EXPECT_EQ(info.at("bypasses"), 0);
  EXPECT_EQ(info.at("cachedTokens"), 0);
  EXPECT_EQ(info.at("headFits"), false);
  EXPECT_EQ(info.at("occupiedSlots"), 1);
  // The runner's prefill taught the model a rate: 10 tokens' work is known.
  EXPECT_TRUE(info.at("estimatedWorkMs").is_number());
  EXPECT_FALSE(info.contains("busyReleaseMs"));  // decode estimates off
}

TEST(AdmissionWindow, DecodeEstimatesFillTheAdmissionRecordAndReleaseTimes) {
  FakeOptions o;
  o.slots = 2;
  o.pass_s = 0.001;
  o.row_s = 0.0001;
  VirtualClock tmp;
  SchedulerConfig c = base_config(tmp);
  c.window = 4;
  c.decode_estimates = true;
  Harness h(o, c);
  h.submit("warm", prompt_of(1, 30), Json{{"maxTokens", 5}});
  ASSERT_TRUE(h.run());
  h.submit("a", prompt_of(2, 30), Json{{"maxTokens", 20}});
  for (int i = 0; i < 6; ++i) h.scheduler->tick();
  h.submit("b", prompt_of(3, 30), Json{{"maxTokens", 3}});
  ASSERT_TRUE(h.run());
  const json info = h.terminal("b").at("metrics").at("serving").at("admission");
  for (const char* key : {"estimatedDecodeHoldMs", "estimatedSlotHoldMs", "headPassedSlotMs",
                          "headReleaseDeadlineMs", "busyReleaseMs", "activeContextTokens"}) {
    EXPECT_TRUE(info.contains(key)) << key;
  }
  // "a" ran with 30 prompt and some output tokens; "b" was the head, so nothing passed it.
  EXPECT_GT(info.at("activeContextTokens").get<double>(), 30.0);
  EXPECT_EQ(info.at("headPassedSlotMs"), 0.0);
  EXPECT_TRUE(info.at("headReleaseDeadlineMs").is_null());
  // One busy slot ("a"), with a finite release time in milliseconds.
  ASSERT_EQ(info.at("busyReleaseMs").size(), 1U);
  EXPECT_TRUE(info.at("busyReleaseMs").at(0).is_number());
}

// The time until a slot frees: none for a draft, never for a suspended or waiting job, and
// for a decoding job the output left at its own pace plus one step.
TEST(AdmissionWindow, BusyReleaseOfJobs) {
  FakeOptions o;
  o.slots = 2;
  o.pass_s = 0.001;
  VirtualClock tmp;
  SchedulerConfig c = base_config(tmp);
  c.window = 2;
  c.decode_estimates = true;
  Harness h(o, c);
  h.submit("a", prompt_of(1, 20), Json{{"maxTokens", 20}});
  Scheduler& s = *h.scheduler;
  for (int i = 0; i < 6; ++i) s.tick();
  Scheduler::Job& job = A::job(s, 0);
  ASSERT_TRUE(job.decoding);
  const std::size_t g = job.generated.size();
  ASSERT_GE(g, 2U);
  const double now = h.clock.seconds();
  const double elapsed = now - job.started_at - *job.first_token_ms / 1000.0;
  const double step = *s.cost()->step_time();
  // No decode durations learned yet: the tail is unknown, the pace of the job decides.
  EXPECT_NEAR(A::busy_release(s, 0, now),
              elapsed * static_cast<double>(20 - g) / static_cast<double>(g - 1) + step, 1e-12);
  EXPECT_EQ(A::busy_release(s, 1, now), 0.0);  // no job
  job.draft = true;
  EXPECT_EQ(A::busy_release(s, 0, now), 0.0);
  job.draft = false;
  job.placed = false;
  EXPECT_TRUE(std::isinf(A::busy_release(s, 0, now)));
  job.placed = true;
  A::suspend(s, 0);
  EXPECT_TRUE(std::isinf(A::busy_release(s, 0, now)));
  ASSERT_TRUE(h.run());
  EXPECT_EQ(h.terminal("a").at("type"), "done");
}

}  // namespace
}  // namespace vorn::engine::test
