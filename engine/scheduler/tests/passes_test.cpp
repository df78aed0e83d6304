// Combined prefill passes, mixed passes and pipelining on the fake backend.
#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "engine/scheduler/tests/harness.hpp"

namespace vorn::engine::test {
namespace {

using nlohmann::json;

FakeOptions timed_slots(std::int32_t n) {
  FakeOptions o;
  o.slots = n;
  o.pass_s = 0.001;
  o.row_s = 0.0001;
  o.slot_s = 0.0005;
  return o;
}

struct PassCase {
  const char* name;
  std::int32_t batch;
  bool mixed;
  bool pipeline;
};

const PassCase kPassCases[] = {
    {"combined", 64, false, false},
    {"mixed", 64, true, false},
    {"launched", 64, false, true},
    {"launched mixed", 64, true, true},
};

Harness pass_harness(const PassCase& item, FakeOptions o = timed_slots(3)) {
  o.max_rows = 128;
  o.flights = item.pipeline ? 2 : 0;
  VirtualClock tmp;
  SchedulerConfig c = base_config(tmp);
  c.batch = item.batch;
  c.minimum_split = 16;
  c.mixed_prefill = item.mixed;
  c.pipeline = item.pipeline;
  return Harness(o, c);
}

// A first token that ends the request (an output limit of 1) finishes it on every path that
// starts decoding from a combined pass, while another request keeps decoding beside it.
TEST(Passes, AFirstTokenThatEndsTheRequestFinishesItOnEveryPassPath) {
  for (const PassCase& item : kPassCases) {
    Harness h = pass_harness(item);
    h.submit("long", prompt_of(1, 40), Json{{"maxTokens", 30}});
    // The long request decodes before the short one arrives, so mixed passes carry decode rows.
    for (int i = 0; i < 6; ++i) h.scheduler->tick();
    h.submit("one", prompt_of(2, 50), Json{{"maxTokens", 1}});
    ASSERT_TRUE(h.run(2000)) << item.name << ": the scheduler never settled";
    const json& done = h.terminal("one");
    EXPECT_EQ(done.at("type"), "done") << item.name;
    EXPECT_EQ(done.at("metrics").at("outputTokens"), 1) << item.name;
    EXPECT_EQ(h.text("one"), token_text(expected_stream(prompt_of(2, 50), 1, 1000))) << item.name;
    EXPECT_EQ(h.text("long"), token_text(expected_stream(prompt_of(1, 40), 30, 1000)))
        << item.name;
  }
}

// A combined pass refused as a combination ("prefill_many: ...") runs its first job alone;
// when that piece goes asynchronous (a backend with overlap), the job is completed once the
// backend reports it finished, and then planned on.
TEST(Passes, AnAsynchronousPieceAfterARefusedCombinationIsCompleted) {
  FakeOptions o = timed_slots(2);
  o.overlap = true;
  o.async_polls = 2;
  o.max_rows = 512;
  VirtualClock tmp;
  SchedulerConfig c = base_config(tmp);
  c.batch = 512;
  Harness h(o, c);
  h.fake.throw_on("step", 1, -1, "prefill_many: scripted combination failure");
  h.submit("a", prompt_of(3, 100), Json{{"maxTokens", 5}});
  ASSERT_TRUE(h.run(200)) << "the job was never completed";
  EXPECT_EQ(h.terminal("a").at("type"), "done");
  EXPECT_EQ(h.text("a"), token_text(expected_stream(prompt_of(3, 100), 5, 1000)));
}

}  // namespace
}  // namespace vorn::engine::test
