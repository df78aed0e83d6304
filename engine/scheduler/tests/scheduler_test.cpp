#include <algorithm>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "engine/scheduler/tests/harness.hpp"

namespace vorn::engine::test {
namespace {

using nlohmann::json;

FakeOptions slots_of(std::int32_t n) {
  FakeOptions o;
  o.slots = n;
  o.pass_s = 0.001;
  o.row_s = 0.0001;
  o.slot_s = 0.0005;
  return o;
}

std::string construct_error(SchedulerConfig c, FakeOptions o = {}, bool cache = false) {
  VirtualClock clock;
  FakeSlots fake(o);
  FakeCache cache_backend(fake);
  ExecutorSlots slots(fake, 1, 0.0, nullptr);
  c.clock = clock.clock();
  try {
    Scheduler s(
        fake, slots, c, base_model(), [](const json&) {}, cache ? &cache_backend : nullptr, nullptr,
        nullptr);
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "";
}

TEST(Scheduler, ConstructorChecksRunInTheirOrder) {
  VirtualClock clock;
  const SchedulerConfig good = base_config(clock);
  struct Case {
    const char* name;
    std::function<void(SchedulerConfig&)> edit;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"window 0 first",
       [](auto& c) {
         c.window = 0;
         c.capacity = 0;
       },
       "admission requires window >= 1, bypass >= 0 and age > 0"},
      {"bypass -1", [](auto& c) { c.bypass = -1; },
       "admission requires window >= 1, bypass >= 0 and age > 0"},
      {"age 0", [](auto& c) { c.age = 0; },
       "admission requires window >= 1, bypass >= 0 and age > 0"},
      {"capacity 0",
       [](auto& c) {
         c.capacity = 0;
         c.stride = 5;
       },
       "scheduler requires positive capacity, output and slice limits"},
      {"max_output 0", [](auto& c) { c.max_output = 0; },
       "scheduler requires positive capacity, output and slice limits"},
      {"slice 0", [](auto& c) { c.slice = 0; },
       "scheduler requires positive capacity, output and slice limits"},
      {"stride 128",
       [](auto& c) {
         c.stride = 128;
         c.prefill_order = "x";
       },
       "stride must be a multiple of 256 tokens (0: off)"},
      {"stride -256", [](auto& c) { c.stride = -256; },
       "stride must be a multiple of 256 tokens (0: off)"},
      {"order in capitals",
       [](auto& c) {
         c.prefill_order = "FIFO";
         c.batch = -1;
       },
       "prefill_order must be fifo or srpt"},
      {"batch -1",
       [](auto& c) {
         c.batch = -1;
         c.admission_fill = 0;
       },
       "combined prefill requires a nonnegative batch and positive minimum split"},
      {"minimum split 0", [](auto& c) { c.minimum_split = 0; },
       "combined prefill requires a nonnegative batch and positive minimum split"},
      {"fill 0", [](auto& c) { c.admission_fill = 0; },
       "admission work requires nonnegative milliseconds/share and positive fill"},
      {"share -1", [](auto& c) { c.admission_share = -1; },
       "admission work requires nonnegative milliseconds/share and positive fill"},
      {"cache without backend", [](auto& c) { c.cache_size = 1 << 20; },
       "prefix cache requires a cache backend"},
      {"srpt is fine", [](auto& c) { c.prefill_order = "srpt"; }, ""},
      {"stride 512 is fine", [](auto& c) { c.stride = 512; }, ""},
  };
  for (const auto& item : cases) {
    SchedulerConfig c = good;
    item.edit(c);
    EXPECT_EQ(construct_error(c), item.message) << item.name;
  }
  FakeOptions paged;
  paged.paged = true;
  EXPECT_EQ(construct_error(good, paged),
            "paged scheduler requires a cache backend for page release");
}

TEST(Scheduler, PrefixCacheSettingsAreCheckedInTheirOrder) {
  VirtualClock clock;
  SchedulerConfig good = base_config(clock);
  good.cache_size = 1 << 20;
  struct Case {
    const char* name;
    void (*edit)(SchedulerConfig&);
    const char* message;
  };
  const std::vector<Case> cases = {
      {"eviction", [](auto& c) { c.eviction = "LRU"; }, "cache eviction must be lru, chain or classes"},
      {"share 0",
       [](auto& c) {
         c.tenant_share = 0;
         c.turn_hold = -1;
       },
       "the cache tenant share must be in (0, 1]"},
      {"share above 1", [](auto& c) { c.tenant_share = 1.5; }, "the cache tenant share must be in (0, 1]"},
      {"hold -1",
       [](auto& c) {
         c.turn_hold = -1;
         c.parking = "sometimes";
       },
       "the cache turn hold must be nonnegative"},
      {"parking", [](auto& c) { c.parking = "Auto"; }, "the cache parking must be off, auto or always"},
      {"all good", [](auto& c) { c.parking = "always"; }, ""},
  };
  for (const auto& item : cases) {
    SchedulerConfig c = good;
    item.edit(c);
    EXPECT_EQ(construct_error(c, {}, true), item.message) << item.name;
  }
}

TEST(Scheduler, RoutingCombinedPrefillWideWindowsAndPagingConstruct) {
  VirtualClock clock;
  const SchedulerConfig good = base_config(clock);
  SchedulerConfig c = good;
  c.routing = true;
  EXPECT_EQ(construct_error(c), "");
  c = good;
  c.batch = 16;
  c.window = 4;
  EXPECT_EQ(construct_error(c), "");
  FakeOptions paged;
  paged.paged = true;
  EXPECT_EQ(construct_error(good, paged, true), "");
}

TEST(Scheduler, SixteenRequestsOverFourSlotsEachGetTheirOwnStream) {
  Harness h(slots_of(4));
  std::map<std::string, std::vector<std::int64_t>> prompts;
  for (int i = 0; i < 16; ++i) {
    const std::string id = "r" + std::to_string(i);
    prompts[id] = prompt_of(i, 5 + static_cast<std::size_t>(i) * 9);
    h.submit(id, prompts[id], Json{{"maxTokens", 10 + i}, {"returnTokenIds", true}});
  }
  ASSERT_TRUE(h.run());
  for (const auto& [id, prompt] : prompts) {
    const int limit = 10 + std::stoi(id.substr(1));
    const auto want = expected_stream(prompt, limit, 1000);
    const json& done = h.terminal(id);
    ASSERT_EQ(done.at("type"), "done") << done.dump();
    EXPECT_EQ(done.at("tokenIds").get<std::vector<std::int64_t>>(), want) << id;
    EXPECT_EQ(done.at("stopReason"), want.back() == kStop ? "stop" : "length");
    // Stop ids count but never reach the text.
    std::vector<std::int64_t> shown = want;
    if (!shown.empty() && shown.back() == kStop) shown.pop_back();
    EXPECT_EQ(h.text(id), token_text(shown)) << id;
    // The event order of one request: prepared, one delta per token, the last delta, done.
    std::vector<std::string> types = h.types(id);
    std::vector<std::string> expect{"prepared"};
    expect.insert(expect.end(), want.size() + 1, "delta");
    expect.push_back("done");
    EXPECT_EQ(types, expect) << id;
    EXPECT_EQ(h.terminals(id), 1);
  }
  // Admission order: the first four take the slots, the rest follow as slots free up.
  EXPECT_EQ(h.events.front().at("type"), "prepared");
  EXPECT_EQ(h.events.front().at("id"), "r0");
}

TEST(Scheduler, SingleRequestEventsAndMetricsInVirtualMilliseconds) {
  Harness h(slots_of(1));
  h.clock.advance(2.0);
  PreparedRequest r = h.request("a", {11, 12, 13, 14, 15, 16, 17, 18, 19, 20},
                                Json{{"maxTokens", 3}, {"returnTokenIds", true}});
  r.arrival = 1.5;  // waited 500 ms before the scheduler saw it
  h.scheduler->submit(std::move(r));
  ASSERT_TRUE(h.run());
  const auto want = expected_stream({11, 12, 13, 14, 15, 16, 17, 18, 19, 20}, 3, 1000);
  ASSERT_EQ(h.events.size(), 1 + want.size() + 2);
  EXPECT_EQ(h.events[0],
            (json{{"type", "prepared"}, {"id", "a"}, {"inputTokens", 10}, {"cachedTokens", 0}}));
  // Prefill pass: 1 ms + 10 rows × 0.1 ms + 1 input × 0.5 ms; decode passes 1 + 0.1 + 0.5 ms.
  const double ready[] = {2.5, 4.1, 5.7};
  for (std::size_t i = 0; i < want.size(); ++i) {
    const json& d = h.events[1 + i];
    EXPECT_EQ(d.at("type"), "delta");
    EXPECT_EQ(d.at("generationPhase"), i == 0 ? "prefill" : "decode");
    EXPECT_EQ(d.at("tokenSource"), "model");
    EXPECT_EQ(d.at("tokenCount"), 1);
    EXPECT_EQ(d.at("outputTokens"), i + 1);
    EXPECT_EQ(d.at("inputTokens"), 10);
    EXPECT_NEAR(d.at("readyMs").get<double>(), ready[i], 1e-9);
    EXPECT_NEAR(d.at("readyAt").get<double>(), 2.0 + ready[i] / 1000.0, 1e-12);
    EXPECT_NEAR(d.at("firstAcceptedMs").get<double>(), 2.5, 1e-6);
  }
  const json& last = h.events[1 + want.size()];
  EXPECT_EQ(last.size(), 7U);
  EXPECT_EQ(last.at("text"), "");
  const json& done = h.events.back();
  EXPECT_EQ(done.at("cancelled"), false);
  EXPECT_EQ(done.at("stopReason"), "length");
  const json& m = done.at("metrics");
  EXPECT_EQ(m.at("inputTokens"), 10);
  EXPECT_EQ(m.at("outputTokens"), 3);
  EXPECT_EQ(m.at("cachedTokens"), 0);
  EXPECT_EQ(m.at("complete"), true);
  EXPECT_NEAR(m.at("prefillMs").get<double>(), 2.5, 1e-9);
  EXPECT_NEAR(m.at("firstReadyMs").get<double>(), 2.5, 1e-9);
  EXPECT_NEAR(m.at("decodeMs").get<double>(), 3.2, 1e-9);
  EXPECT_NEAR(m.at("engineTotalMs").get<double>(), 5.7, 1e-9);
  EXPECT_NEAR(m.at("tokensPerSecond").get<double>(), 2000.0 / 3.2, 1e-6);
  EXPECT_EQ(m.at("queueMs"), 500.0);
  EXPECT_EQ(m.at("finalCommitMs"), 0);
  EXPECT_EQ(m.at("prepareMs"), 1.5);
  EXPECT_FALSE(m.contains("preemptions"));
  EXPECT_FALSE(m.contains("cache"));
  const json& serving = m.at("serving");
  EXPECT_EQ(serving.at("clock"), "perf_counter");
  EXPECT_EQ(serving.at("preparedAt"), 1.5);
  EXPECT_EQ(serving.at("eventsMs").at("prepared"), 0);
  EXPECT_EQ(serving.at("eventsMs").at("admitted"), 500.0);
  EXPECT_NEAR(serving.at("eventsMs").at("firstTokenObserved").get<double>(), 502.5, 1e-9);
  const json& place = serving.at("placements").at(0);
  EXPECT_EQ(place.at("cacheKind"), "disabled");
  EXPECT_EQ(place.at("remainingPromptTokens"), 10);
  EXPECT_EQ(place.at("outputTokens"), 0);
  EXPECT_FALSE(serving.contains("admission"));
}

TEST(Scheduler, PlacementsRecordTheBackendsTransfers) {
  FakeOptions o = slots_of(1);
  o.transfers = json{{"ranks", {{{"rank", 0}, {"device", "d0"}, {"enabled", true}, {"bytes", 5}}}},
                     {"scope", "node"},
                     {"excluded", json::array()}};
  Harness h(o);
  h.submit("t", {1, 2, 3}, Json{{"maxTokens", 1}});
  ASSERT_TRUE(h.run());
  const json& record = h.terminal("t").at("metrics").at("serving").at("placements").at(0);
  EXPECT_EQ(record.at("nativeTransfers"),
            (json{{"ranks", {{{"rank", 0}, {"device", "d0"}, {"enabled", true}, {"bytes", 0}}}},
                  {"scope", "node"},
                  {"excluded", json::array()}}));
}

TEST(Scheduler, TheSettingsReportJoinsTheMetricsLast) {
  SchedulerModel model = base_model();
  model.settings_source = [](const Json&) {
    return std::pair<Json, Json>{Json{{"temperature", 0.5}}, Json{{"queueMs", 99}, {"note", "x"}}};
  };
  Harness h(slots_of(1), {}, model);
  h.submit("s", {1, 2, 3}, Json{{"maxTokens", 1}, {"sampling", {{"temperature", 0.5}}}});
  ASSERT_TRUE(h.run());
  const json& m = h.terminal("s").at("metrics");
  EXPECT_EQ(m.at("queueMs"), 99);
  EXPECT_EQ(m.at("note"), "x");
  EXPECT_EQ(m.at("seed"), "42");  // drawn from the seed source, reported as text
  EXPECT_EQ(m.at("decodeMs"), 0.0);
  EXPECT_TRUE(m.at("tokensPerSecond").is_null());
  EXPECT_FALSE(h.terminal("s").contains("tokenIds"));
}

TEST(Scheduler, AContinuationForcesTokensAndDecodingGoesOnAfterThem) {
  SchedulerModel model = base_model();
  model.continuation = [](const PreparedRequest&, const PreparedPrompt&,
                          const std::vector<std::int64_t>& generated,
                          std::int32_t) -> std::optional<std::vector<std::int64_t>> {
    if (generated.size() == 3) return std::vector<std::int64_t>{500, 501};
    return std::nullopt;
  };
  Harness h(slots_of(1), {}, model);
  const auto prompt = prompt_of(8, 12);
  h.submit("f", prompt, Json{{"maxTokens", 9}, {"returnTokenIds", true}});
  ASSERT_TRUE(h.run());
  std::vector<std::int64_t> want = expected_stream(prompt, 3, 1000);
  ASSERT_EQ(want.size(), 3U);
  want.push_back(500);
  want.push_back(501);
  std::vector<std::int64_t> sequence = prompt;
  sequence.insert(sequence.end(), want.begin(), want.end());
  for (const std::int64_t t : expected_stream(sequence, 4, 1000)) want.push_back(t);
  const json& done = h.terminal("f");
  EXPECT_EQ(done.at("tokenIds").get<std::vector<std::int64_t>>(), want);
  EXPECT_EQ(done.at("metrics").at("serving").at("placements").size(), 2U);
  EXPECT_EQ(done.at("metrics").at("serving").at("placements")[1].at("outputTokens"), 5);
  int forced = 0;
  for (const auto& e : h.of("f")) {
    if (e.at("type") == "delta" && e.value("tokenSource", "") == "forced") {
      ++forced;
      EXPECT_EQ(e.at("tokenCount"), 2);
      EXPECT_EQ(e.at("generationPhase"), "forced");
    }
  }
  EXPECT_EQ(forced, 1);
  const std::vector<std::string> types = h.types("f");
  EXPECT_EQ(std::count(types.begin(), types.end(), "prepared"), 1);
}

TEST(Scheduler, ARunCapSplitsDecodingIntoRunsWithTheSameTokens) {
  SchedulerModel model = base_model();
  model.run_cap = true;
  model.run_cap_callback = [](const PreparedRequest&, const PreparedPrompt&,
                              const std::vector<std::int64_t>&) -> std::optional<std::int64_t> {
    return 2;
  };
  Harness h(slots_of(1), {}, model);
  const auto prompt = prompt_of(9, 10);
  h.submit("c", prompt, Json{{"maxTokens", 7}, {"returnTokenIds", true}});
  ASSERT_TRUE(h.run());
  const auto want = expected_stream(prompt, 7, 1000);
  EXPECT_EQ(h.terminal("c").at("tokenIds").get<std::vector<std::int64_t>>(), want);
  if (want.size() == 7) {
    EXPECT_EQ(h.terminal("c").at("metrics").at("serving").at("placements").size(), 4U);
    EXPECT_EQ(h.terminal("c").at("stopReason"), "length");
  }
}

TEST(Scheduler, TicksAndIdle) {
  Harness h(slots_of(2));
  EXPECT_FALSE(h.scheduler->tick());
  EXPECT_FALSE(h.scheduler->busy());
  EXPECT_EQ(
      h.scheduler->stall_state(),
      R"({"async":0,"backlog":0,"decoding":0,"flights":0,"jobs":0,"pass_s":0.0,"pending":0,"suspended":0,"unplaced":0,"waiting":0})");
}

TEST(Scheduler, DuplicateIdsAreRefusedUntilReleased) {
  Harness h(slots_of(1));
  h.submit("x", {1, 2, 3}, Json{{"maxTokens", 20}});
  try {
    h.submit("x", {1, 2, 3});
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "duplicate active request id");
  }
  h.scheduler->tick();  // admitted: now a job
  EXPECT_THROW(h.submit("x", {4}), std::invalid_argument);
  ASSERT_TRUE(h.run());
  h.submit("x", {4, 5}, Json{{"maxTokens", 1}});
  ASSERT_TRUE(h.run());
  EXPECT_EQ(h.terminals("x"), 2);
  PreparedRequest bad = h.request("y", {1});
  bad.request["id"] = 5;
  EXPECT_THROW(h.scheduler->submit(std::move(bad)), nlohmann::json::type_error);
}

TEST(Scheduler, CancellationAtEveryStageEndsWithOneCancelDone) {
  FakeOptions o = slots_of(1);
  o.max_rows = 8;
  SchedulerConfig c;
  {
    VirtualClock tmp;
    c = base_config(tmp);
  }
  c.slice = 8;
  Harness h(o, c);
  // Waiting: a second request behind a busy slot.
  h.submit("busy", prompt_of(1, 4), Json{{"maxTokens", 40}});
  h.submit("waiting", prompt_of(2, 4));
  h.scheduler->tick();
  h.scheduler->cancel("waiting");
  h.scheduler->cancel("unknown");
  // Decoding.
  h.scheduler->tick();
  h.scheduler->cancel("busy");
  ASSERT_TRUE(h.run());
  // Prefilling: a prompt of three slices, cancelled after the first.
  h.submit("prefilling", prompt_of(3, 20));
  h.scheduler->tick();
  h.scheduler->cancel("prefilling");
  ASSERT_TRUE(h.run());
  for (const char* id : {"waiting", "busy", "prefilling"}) {
    EXPECT_EQ(h.terminals(id), 1) << id;
    const json& done = h.terminal(id);
    EXPECT_EQ(done.at("type"), "done") << id;
    EXPECT_EQ(done.at("stopReason"), "cancel") << id;
    EXPECT_EQ(done.at("cancelled"), true) << id;
  }
  // Cancelled before decoding: no last delta, zero token counts, the reduced metrics.
  const json& waiting = h.terminal("waiting");
  EXPECT_EQ(h.types("waiting"), (std::vector<std::string>{"done"}));
  EXPECT_EQ(waiting.at("metrics").at("outputTokens"), 0);
  EXPECT_EQ(waiting.at("metrics").at("engineTotalMs"), 0);
  EXPECT_TRUE(waiting.at("metrics").at("prefillMs").is_null());
  EXPECT_EQ(h.types("prefilling"), (std::vector<std::string>{"prepared", "done"}));
  // Cancelled while decoding: a last delta, then done with the full metrics.
  const auto busy = h.types("busy");
  EXPECT_EQ(busy[busy.size() - 2], "delta");
  EXPECT_FALSE(h.terminal("busy").at("metrics").at("prefillMs").is_null());
}

// A waiting request that is cancelled leaves the queue at the next tick with its cancelled
// "done", while the job ahead of it still runs.
TEST(Scheduler, ACancelledWaitingRequestIsAnsweredAtTheNextTick) {
  for (const std::int32_t window : {1, 4}) {
    VirtualClock tmp;
    SchedulerConfig c = base_config(tmp);
    c.window = window;
    Harness h(slots_of(1), c);
    h.submit("long", prompt_of(1, 4), Json{{"maxTokens", 60}});
    h.submit("waiting", prompt_of(2, 4), Json{{"maxTokens", 4}});
    h.submit("after", prompt_of(3, 4), Json{{"maxTokens", 2}, {"returnTokenIds", true}});
    h.scheduler->tick();
    h.scheduler->tick();
    h.scheduler->cancel("waiting");
    EXPECT_EQ(h.terminals("waiting"), 0) << window;
    h.scheduler->tick();
    ASSERT_EQ(h.terminals("waiting"), 1) << window;
    EXPECT_EQ(h.terminals("long"), 0) << window;
    EXPECT_EQ(h.types("waiting"), (std::vector<std::string>{"done"})) << window;
    EXPECT_EQ(h.terminal("waiting").at("stopReason"), "cancel") << window;
    EXPECT_EQ(h.terminal("waiting").at("cancelled"), true) << window;
    EXPECT_EQ(h.terminal("waiting").at("metrics").at("outputTokens"), 0) << window;
    // The queue goes on without it.
    ASSERT_TRUE(h.run()) << window;
    EXPECT_EQ(h.terminals("waiting"), 1) << window;
    EXPECT_EQ(h.terminal("after").at("tokenIds"),
              json(expected_stream(prompt_of(3, 4), 2, 1000)))
        << window;
    EXPECT_EQ(h.scheduler->stall_state().find(R"("waiting":0)") != std::string::npos, true);
  }
}

TEST(Scheduler, CancellationWhileAnAsynchronousStartIsInFlight) {
  FakeOptions o = slots_of(1);
  o.overlap = true;
  o.async_polls = 3;
  Harness h(o);
  h.submit("a", prompt_of(4, 10), Json{{"maxTokens", 5}});
  h.scheduler->tick();  // the start runs in the backend
  ASSERT_NE(h.scheduler->job(0), nullptr);
  EXPECT_TRUE(h.scheduler->job(0)->async.has_value());
  h.scheduler->cancel("a");
  ASSERT_TRUE(h.run());
  EXPECT_EQ(h.terminals("a"), 1);
  EXPECT_EQ(h.terminal("a").at("stopReason"), "cancel");
  // And without the cancel the asynchronous start is collected once the backend is idle.
  h.submit("b", prompt_of(5, 10), Json{{"maxTokens", 5}, {"returnTokenIds", true}});
  ASSERT_TRUE(h.run());
  EXPECT_EQ(h.terminal("b").at("tokenIds").get<std::vector<std::int64_t>>(),
            expected_stream(prompt_of(5, 10), 5, 1000));
}

TEST(Scheduler, AThrowingStepFailsEveryDecodingJobInSlotOrder) {
  Harness h(slots_of(3));
  for (const char* id : {"a", "b", "c"}) h.submit(id, prompt_of(id[0], 6), Json{{"maxTokens", 20}});
  h.submit("d", prompt_of(9, 6), Json{{"maxTokens", 3}});
  // One start per tick, each followed by a decode step: the sixth backend step is the first
  // decode step of all three.
  h.fake.throw_on("step", 6, -1, "device lost");
  testing::internal::CaptureStderr();
  ASSERT_TRUE(h.run());
  const std::string err = testing::internal::GetCapturedStderr();
  std::vector<std::string> failed;
  for (const auto& e : h.events) {
    if (e.at("type") == "error") failed.push_back(e.at("id").get<std::string>());
  }
  EXPECT_EQ(failed, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(h.terminal("a").at("error"), "inference_failed");
  EXPECT_EQ(h.terminal("a").at("metrics").at("complete"), false);
  EXPECT_FALSE(h.terminal("a").contains("detail"));
  EXPECT_NE(err.find(R"({"error":"device lost","event":"request_failed","id":"a"})"),
            std::string::npos);
  // The waiting request runs afterwards.
  EXPECT_EQ(h.terminal("d").at("type"), "done");
}

TEST(Scheduler, AnUnhealthyBackendMakesFailureLeaveTheScheduler) {
  Harness h(slots_of(2));
  h.submit("a", prompt_of(1, 6), Json{{"maxTokens", 20}});
  h.scheduler->tick();
  h.fake.set_healthy(false);
  h.fake.throw_on("step", 1, -1, "device lost");
  try {
    h.scheduler->tick();
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "engine is unhealthy: device lost");
  }
  EXPECT_EQ(h.terminals("a"), 0);
}

TEST(Scheduler, RequestErrorsAndContextLimits) {
  VirtualClock tmp;
  SchedulerConfig c = base_config(tmp);
  c.capacity = 10;
  c.max_output = 4;
  Harness h(slots_of(1), c);
  h.submit("long", prompt_of(1, 8), Json{{"maxTokens", 4}});
  h.submit("fits", prompt_of(2, 8), Json{{"returnTokenIds", true}});
  h.submit("huge", prompt_of(3, 12));
  PreparedRequest prepared = h.request("prep", {1});
  std::string cjk;
  for (int i = 0; i < 700; ++i) cjk += "語";
  prepared.error = cjk;
  h.scheduler->submit(std::move(prepared));
  PreparedRequest shape = h.request("shape", {1, 2, 3});
  shape.prompt.positions = {0, 1, 2, 3};
  h.scheduler->submit(std::move(shape));
  testing::internal::CaptureStderr();
  ASSERT_TRUE(h.run());
  testing::internal::GetCapturedStderr();
  const json& longer = h.terminal("long");
  EXPECT_EQ(longer.at("error"), "context_too_large");
  EXPECT_EQ(longer.at("inputTokens"), 8);
  EXPECT_EQ(longer.at("capacity"), 10);
  EXPECT_EQ(longer.at("maxTokens"), 4);
  EXPECT_EQ(longer.at("metrics").at("complete"), true);
  EXPECT_TRUE(h.terminal("huge").at("maxTokens").is_null());
  // Without maxTokens the output limit is what the context leaves: 2.
  EXPECT_EQ(h.terminal("fits").at("tokenIds").size(),
            expected_stream(prompt_of(2, 8), 2, 1000).size());
  const json& prep = h.terminal("prep");
  EXPECT_EQ(prep.at("kind"), "request");
  EXPECT_EQ(prep.at("error"), "inference_failed");
  EXPECT_EQ(prep.at("detail").get<std::string>().size(), 1998U);
  EXPECT_EQ(h.terminal("shape").at("error"), "inference_failed");
  EXPECT_FALSE(h.terminal("shape").contains("kind"));
}

TEST(Scheduler, RequestInputErrorsCarryTheirParameter) {
  SchedulerModel model = base_model();
  model.settings_source = [](const Json&) {
    return std::pair<Json, Json>{Json{{"stop_token_ids", {1, 2, 3, 4, 5, 6, 7, 8}}},
                                 Json::object()};
  };
  Harness h(slots_of(1), {}, model);
  h.submit("nine", {1, 2}, Json{{"stopTokenIds", {9}}});
  h.submit("eight", {1, 2}, Json{{"stopTokenIds", {8}}, {"maxTokens", 2}});
  h.submit("bad", {1, 2}, Json{{"logitBias", {{1}}}});
  testing::internal::CaptureStderr();
  ASSERT_TRUE(h.run());
  testing::internal::GetCapturedStderr();
  const json& nine = h.terminal("nine");
  EXPECT_EQ(nine.at("param"), "stop_token_ids");
  EXPECT_EQ(nine.at("detail"),
            "stop_token_ids: the engine stops on at most 8 distinct tokens, the model's own stop "
            "tokens included; this request has 9");
  EXPECT_EQ(h.terminal("eight").at("type"), "done");
  EXPECT_EQ(h.terminal("bad").at("detail"), "logit_bias must be pairs");
  EXPECT_FALSE(h.terminal("bad").contains("param"));
}

TEST(Scheduler, AFirstTokenThatEndsTheRequestFinishesIt) {
  // maxTokens 1, and a prompt whose first sampled token is the stop id.
  std::vector<std::int64_t> stopper;
  for (std::int64_t seed = 0; stopper.empty(); ++seed) {
    auto p = prompt_of(seed, 3);
    if (expected_next(p, 1000) == kStop) stopper = p;
    ASSERT_LT(seed, 100000);
  }
  Harness h(slots_of(2));
  h.submit("one", prompt_of(1, 5), Json{{"maxTokens", 1}, {"returnTokenIds", true}});
  h.submit("stop", stopper, Json{{"returnTokenIds", true}});
  ASSERT_TRUE(h.run(50));
  EXPECT_EQ(h.terminal("one").at("stopReason"), "length");
  EXPECT_EQ(h.terminal("one").at("tokenIds").size(), 1U);
  EXPECT_EQ(h.terminal("stop").at("stopReason"), "stop");
  EXPECT_EQ(h.terminal("stop").at("tokenIds"), json::array({kStop}));
  EXPECT_FALSE(h.scheduler->busy());
}

TEST(Scheduler, AGrammarRefusalFailsOnlyItsSlot) {
  ScriptedGrammars grammars;
  FakeOptions o = slots_of(3);
  Harness h(o, {}, base_model(), &grammars);
  for (int i = 0; i < 3; ++i) {
    const std::string id = "g" + std::to_string(i);
    const auto prompt = prompt_of(i + 20, 4);
    Json grammar = Json::object();
    if (i == 1) {
      // Refuse this slot's third token.
      grammar["refuse"] = {expected_stream(prompt, 3, 1000).back()};
    } else {
      grammar["refuse"] = Json::array();
    }
    h.submit(id, prompt, Json{{"maxTokens", 6}, {"grammar", grammar}});
  }
  testing::internal::CaptureStderr();
  ASSERT_TRUE(h.run());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(h.terminal("g1").at("type"), "error");
  EXPECT_NE(err.find("outside its grammar"), std::string::npos);
  EXPECT_EQ(h.terminal("g0").at("stopReason"), "length");
  EXPECT_EQ(h.terminal("g2").at("stopReason"), "length");
}

// What the client asked for wrongly, or what this engine lacks, reaches the client: each
// such request ends with a request error that carries the reason and the parameter at fault.
TEST(Scheduler, ClientInputErrorsCarryTheirReasonAndParameter) {
  struct Case {
    const char* name;
    Json extra;
    const char* detail;
    const char* param;
  };
  const Case cases[] = {
      {"zero", Json{{"maxTokens", 0}}, "maxTokens must be at least 1", "max_tokens"},
      {"text", Json{{"maxTokens", "5"}}, "maxTokens: request integers must be exact and in range",
       "max_tokens"},
      {"fraction", Json{{"maxTokens", 2.5}},
       "maxTokens: request integers must be exact and in range", "max_tokens"},
      {"logprobs", Json{{"logprobs", 2}}, "logprobs are not supported by this engine",
       "logprobs"},
      {"prompt", Json{{"promptLogprobs", 1}}, "prompt logprobs are not supported by this engine",
       "prompt_logprobs"},
      {"bias", Json{{"logitBias", {{5, 1.5}}}},
       "logit_bias and min_tokens are not supported by this engine", "logit_bias"},
      {"grammar", Json{{"grammar", {{"type", "json_object"}}}},
       "structured output is not supported by this engine", "response_format"},
  };
  FakeOptions o = slots_of(1);
  o.features = SlotFeatures{};
  Harness h(o);
  for (const Case& c : cases) h.submit(c.name, {1, 2}, c.extra);
  h.submit("fine", {1, 2}, Json{{"maxTokens", 2}});
  testing::internal::CaptureStderr();
  ASSERT_TRUE(h.run());
  const std::string err = testing::internal::GetCapturedStderr();
  for (const Case& c : cases) {
    const json& end = h.terminal(c.name);
    EXPECT_EQ(end.at("error"), "inference_failed") << c.name;
    EXPECT_EQ(end.at("kind"), "request") << c.name;
    EXPECT_EQ(end.at("detail"), c.detail) << c.name;
    EXPECT_EQ(end.at("param"), c.param) << c.name;
  }
  EXPECT_EQ(h.terminal("fine").at("type"), "done");
  // Request errors go to the client, not to standard error.
  EXPECT_EQ(err, "");
}

TEST(Scheduler, TokenAndPromptLogProbabilities) {
  FakeOptions o = slots_of(1);
  o.max_rows = 8;
  VirtualClock tmp;
  SchedulerConfig c = base_config(tmp);
  c.slice = 16;
  Harness h(o, c);
  const auto prompt = prompt_of(3, 20);
  h.submit("p", prompt, Json{{"maxTokens", 3}, {"logprobs", 2}, {"promptLogprobs", 1}});
  ASSERT_TRUE(h.run());
  const auto want = expected_stream(prompt, 3, 1000);
  std::vector<json> deltas;
  for (const auto& e : h.of("p")) {
    if (e.at("type") == "delta" && e.contains("tokenCount")) deltas.push_back(e);
  }
  ASSERT_EQ(deltas.size(), want.size());
  const json& rows = deltas[0].at("promptLogprobs");
  ASSERT_EQ(rows.size(), prompt.size());
  EXPECT_EQ(rows[0], (json{{"id", prompt[0]},
                           {"token", token_text({prompt[0]})},
                           {"logprob", nullptr},
                           {"rank", nullptr},
                           {"top_logprobs", nullptr}}));
  for (std::size_t k = 1; k < prompt.size(); ++k) {
    // The fake's row for position k names the prompt id there, with one candidate asked.
    EXPECT_EQ(rows[k].at("id"), prompt[k]);
    EXPECT_EQ(
        rows[k].at("top_logprobs"),
        json::array({{{"id", prompt[k]}, {"token", token_text({prompt[k]})}, {"logprob", -0.25}}}));
  }
  EXPECT_FALSE(deltas[1].contains("promptLogprobs"));
  for (std::size_t i = 0; i < want.size(); ++i) {
    const json& lp = deltas[i].at("logprobs");
    ASSERT_EQ(lp.size(), 1U);
    const std::string text = token_text({want[i]});
    EXPECT_EQ(lp[0].at("token"), text);
    EXPECT_EQ(lp[0].at("bytes").size(), text.size());
    EXPECT_EQ(lp[0].at("top_logprobs").size(), 2U);
    EXPECT_EQ(lp[0].at("top_logprobs")[0].at("token"), text);
  }
}

TEST(Scheduler, DraftsAreAnsweredAsDropped) {
  Harness h(slots_of(1));
  PreparedRequest a = h.request("d1", {1, 2, 3}, Json{{"type", "draft"}, {"sessionId", "s"}});
  PreparedRequest b = h.request("d2", {1, 2, 3, 4}, Json{{"type", "draft"}, {"sessionId", "s"}});
  h.scheduler->submit(std::move(a));
  h.scheduler->submit(std::move(b));
  EXPECT_THROW(h.submit("d2", {1}), std::invalid_argument);
  ASSERT_TRUE(h.run());
  for (const char* id : {"d1", "d2"}) {
    EXPECT_EQ(h.terminal(id), (json{{"type", "done"},
                                    {"id", id},
                                    {"cancelled", true},
                                    {"stopReason", "draft"},
                                    {"metrics", json::object()}}));
  }
}

TEST(Scheduler, NoInterTokenGapExceedsOneDecodeStepPlusOneSlice) {
  FakeOptions o = slots_of(4);
  o.max_rows = 32;
  Harness h(o);
  std::mt19937 rng(7);
  // Long prompts arrive while others decode.
  for (int i = 0; i < 12; ++i) {
    h.submit("q" + std::to_string(i), prompt_of(i, 10 + (rng() % 300)), Json{{"maxTokens", 40}});
  }
  ASSERT_TRUE(h.run());
  const double step = 0.001 + 4 * (0.0001 + 0.0005);  // a decode step of all four slots
  const double slice = 0.001 + 32 * 0.0001 + 0.0005;  // one prefill slice
  std::map<std::string, double> last;
  double worst = 0.0;
  for (const auto& e : h.events) {
    if (e.at("type") != "delta" || !e.contains("readyAt")) continue;
    const std::string id = e.at("id");
    const double at = e.at("readyAt").get<double>();
    if (last.count(id) != 0) worst = std::max(worst, at - last[id]);
    last[id] = at;
  }
  EXPECT_GT(worst, 0.0);
  EXPECT_LE(worst, step + slice + 1e-12);
}

TEST(Scheduler, SeededRandomRunsEndEveryRequestExactlyOnce) {
  for (std::uint32_t seed = 1; seed <= 12; ++seed) {
    std::mt19937 rng(seed);
    FakeOptions o = slots_of(1 + static_cast<std::int32_t>(rng() % 6));
    o.max_rows = 8 + static_cast<std::int32_t>(rng() % 40);
    o.overlap = rng() % 2 == 0;
    o.async_polls = static_cast<std::int32_t>(rng() % 3);
    VirtualClock tmp;
    SchedulerConfig c = base_config(tmp);
    c.slice = 4 + static_cast<std::int32_t>(rng() % 40);
    c.capacity = 600;
    c.prefill_order = rng() % 2 ? "fifo" : "srpt";
    Harness h(o, c);
    std::set<std::string> ids;
    int next = 0;
    for (int t = 0; t < 400; ++t) {
      const auto roll = rng() % 10;
      if (roll < 3 && next < 60) {
        const std::string id = "s" + std::to_string(next++);
        ids.insert(id);
        Json extra = {{"maxTokens", 1 + static_cast<int>(rng() % 30)}};
        if (rng() % 7 == 0) extra["type"] = "draft";
        if (rng() % 9 == 0) extra["maxTokens"] = 700;  // beyond the context
        h.submit(id, prompt_of(next, 1 + rng() % 200), extra);
      } else if (roll == 3 && next > 0) {
        h.scheduler->cancel("s" + std::to_string(rng() % next));
      }
      if (rng() % 13 == 0) {
        static const char* const kOps[] = {"step", "begin", "prefill_async"};
        h.fake.throw_on(kOps[rng() % 3], 1, -1, "random fault");
      }
      testing::internal::CaptureStderr();
      h.scheduler->tick();
      testing::internal::GetCapturedStderr();
    }
    testing::internal::CaptureStderr();
    ASSERT_TRUE(h.run()) << seed;
    testing::internal::GetCapturedStderr();
    for (const auto& id : ids) EXPECT_EQ(h.terminals(id), 1) << "seed " << seed << " " << id;
    // Nothing follows a request's terminal event.
    std::set<std::string> ended;
    for (const auto& e : h.events) {
      const std::string id = e.at("id");
      EXPECT_EQ(ended.count(id), 0U) << "seed " << seed << " event after the end of " << id;
      if (e.at("type") == "done" || e.at("type") == "error") ended.insert(id);
    }
  }
}

}  // namespace
}  // namespace vorn::engine::test
