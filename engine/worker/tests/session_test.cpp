// The worker session over the fake slot backend: envelopes, preparation threads, the events
// of each request, cancellation, closing and failures.
#include <algorithm>
#include <future>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "engine/worker/tests/pipes.hpp"
#include "engine/worker/tests/session_world.hpp"
#include "engine/worker/settings.hpp"
#include "engine/worker/transport.hpp"

namespace vorn::engine {
namespace {

using test::expected_stream;
using test::generate;
using test::World;

TEST(WorkerSession, GeneratesAndTokenizesWithEveryEventInOrder) {
  World w;
  EXPECT_TRUE(w.session.receive(generate("g", {1, 2, 3}, 6)));
  EXPECT_TRUE(w.session.receive(
      Json{{"id", "t"}, {"type", "tokenize"}, {"promptIds", {5, 6}}, {"thinking", false}}));
  ASSERT_TRUE(w.settle());
  EXPECT_EQ(w.of("t"), std::vector<Json>({Json{{"type", "tokens"}, {"id", "t"}, {"ids", {5, 6}}}}));
  const auto types = w.types("g");
  ASSERT_GE(types.size(), 3U);
  EXPECT_EQ(types.front(), "prepared");
  EXPECT_EQ(types.back(), "done");
  const Json done = w.of("g").back();
  EXPECT_EQ(done.at("tokenIds").get<std::vector<std::int64_t>>(), expected_stream({1, 2, 3}, 6, 1000));
  EXPECT_FALSE(w.session.busy());
  // The id is free again once its request ended.
  EXPECT_TRUE(w.session.receive(generate("g", {4}, 2)));
  ASSERT_TRUE(w.settle());
  EXPECT_EQ(w.types("g").back(), "done");
  EXPECT_EQ(w.of("g").back().at("tokenIds").get<std::vector<std::int64_t>>(),
            expected_stream({4}, 2, 1000));
}

TEST(WorkerSession, RefusalsOnArrival) {
  struct Case {
    Json envelope;
    Json event;  // null: no event
    Json log;    // null: no diagnostic
  };
  const Json no_id = Json{{"error", "invalid_envelope"},
                          {"detail", "worker request requires a nonempty string id"}};
  auto error = [](const char* id, const char* code, const char* detail) {
    return Json{{"type", "error"}, {"id", id}, {"error", code}, {"kind", "request"},
                {"detail", detail}};
  };
  const std::vector<Case> cases = {
      {Json{{"id", ""}, {"promptIds", {1}}}, nullptr, no_id},
      {Json{{"id", 7}, {"promptIds", {1}}}, nullptr, no_id},
      {Json::array({1}), nullptr, no_id},
      {Json{{"id", "r"}, {"type", "route_probe"}}, error("r", "inference_failed", "unknown worker command"),
       nullptr},
      {Json{{"id", "a"}, {"promptIds", {1}}, {"acceptedAtMs", "soon"}},
       error("a", "inference_failed", "acceptedAtMs must be finite"), nullptr},
      {Json{{"id", "m"}, {"messages", Json::array()}},
       error("m", "inference_failed", "thinking is required for message requests"), nullptr},
      {Json{{"id", "k"}, {"type", "tokenize"}, {"messages", Json::array()}},
       error("k", "tokenize_failed", "thinking is required for message requests"), nullptr},
      {Json{{"id", "n"}, {"type", "tokenize"}, {"promptIds", {1}}, {"cacheNamespace", std::string(31, 'a')}},
       error("n", "tokenize_failed", "cacheNamespace must be 32 hex digits"), nullptr},
      {Json{{"type", "cancel"}, {"id", "unknown"}}, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    World w;
    w.session.receive(c.envelope);
    ASSERT_TRUE(w.settle());
    EXPECT_EQ(w.events, c.event.is_null() ? std::vector<Json>{} : std::vector<Json>{c.event})
        << dump_json(c.envelope);
    EXPECT_EQ(w.logs, c.log.is_null() ? std::vector<Json>{} : std::vector<Json>{c.log})
        << dump_json(c.envelope);
  }
}

TEST(WorkerSession, PreparationFailuresReachTheSchedulerAndDetailsAreCutAtCharacters) {
  World w;
  // 32 characters with a "g": the scheduler ends the request with the preparation's text.
  Json bad = generate("g", {1, 2});
  bad["cacheNamespace"] = std::string(31, 'a') + "g";
  w.session.receive(bad);
  Json upper = generate("u", {1, 2}, 2);
  upper["cacheNamespace"] = std::string(32, 'F');
  w.session.receive(upper);
  std::string long_text;
  for (int i = 0; i < 2500; ++i) long_text += "\xc3\xa9";  // é
  w.session.receive(Json{{"id", "t"}, {"type", "tokenize"}, {"promptIds", {1}}, {"fail", long_text}});
  ASSERT_TRUE(w.settle());
  const Json g = w.of("g").back();
  EXPECT_EQ(g.at("type"), "error");
  EXPECT_EQ(g.at("detail"), "cacheNamespace must be 32 hex digits");
  EXPECT_EQ(w.types("u").back(), "done");
  const Json t = w.of("t").back();
  EXPECT_EQ(t.at("error"), "tokenize_failed");
  EXPECT_EQ(t.at("detail").get<std::string>(), long_text.substr(0, 4000));
}

TEST(WorkerSession, ADuplicateIdIsDroppedAndTheFirstRequestRunsOn) {
  World w;
  w.session.receive(generate("d", {1, 2}, 4));
  EXPECT_FALSE(w.session.receive(generate("d", {9, 9}, 4)));
  EXPECT_EQ(w.logs, std::vector<Json>({Json{{"error", "duplicate_request_id"}, {"id", "d"}}}));
  ASSERT_TRUE(w.settle());
  EXPECT_EQ(w.of("d").back().at("tokenIds").get<std::vector<std::int64_t>>(),
            expected_stream({1, 2}, 4, 1000));
}

// While a prompt is being prepared, the main thread must keep going: a tokenize request is
// answered and a cancel is taken, and the cancelled request is never prepared.
TEST(WorkerSession, TicksGoOnWhileAPromptIsBeingPrepared) {
  World w;
  Json held = generate("held", {1, 2}, 3);
  held["hold"] = true;
  w.session.receive(held);
  w.session.receive(generate("queued", {3}, 3));
  std::atomic<bool> stuck{false};
  std::thread watchdog([&] {
    for (int i = 0; i < 10000 && !w.was_prepared("done-watch"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!w.was_prepared("done-watch")) {
      stuck = true;
      w.gate.open();
    }
  });
  w.session.receive(
      Json{{"id", "t"}, {"type", "tokenize"}, {"promptIds", {4, 5}}, {"thinking", false}});
  for (int i = 0; i < 100000 && w.of("t").empty(); ++i) w.session.tick();
  w.session.receive(Json{{"type", "cancel"}, {"id", "queued"}});
  w.session.tick();
  { std::lock_guard hold(w.lock); w.prepared.insert("done-watch"); }
  watchdog.join();
  EXPECT_FALSE(stuck) << "a tick waited for the held preparation";
  EXPECT_EQ(w.of("t").size(), 1U);
  w.gate.open();
  ASSERT_TRUE(w.settle());
  EXPECT_FALSE(w.was_prepared("queued"));
  const Json done = w.of("queued").back();
  EXPECT_EQ(done.at("type"), "done");
  EXPECT_EQ(done.at("cancelled"), true);
  EXPECT_EQ(done.at("stopReason"), "cancel");
  EXPECT_EQ(w.types("held").back(), "done");
}

TEST(WorkerSession, ACancelForATokenizeRequestChangesNothing) {
  World w;
  Json held = Json{{"id", "t"}, {"type", "tokenize"}, {"promptIds", {4}}, {"hold", true}};
  w.session.receive(held);
  w.session.receive(Json{{"type", "cancel"}, {"id", "t"}});
  w.gate.open();
  ASSERT_TRUE(w.settle());
  EXPECT_EQ(w.types("t"), std::vector<std::string>({"tokens"}));
}

TEST(WorkerSession, CloseCancelsWhatRunsAndIgnoresEverythingAfter) {
  World w;
  w.session.receive(generate("a", {1}, 50));
  w.session.receive(generate("b", {2}, 50));
  w.session.tick();
  w.session.close();
  EXPECT_FALSE(w.session.receive(generate("c", {3})));
  w.session.receive(Json{{"type", "cancel"}, {"id", "a"}});
  ASSERT_TRUE(w.settle());
  for (const char* id : {"a", "b"}) {
    EXPECT_EQ(w.of(id).back().at("cancelled"), true) << id;
  }
  EXPECT_TRUE(w.of("c").empty());
  EXPECT_TRUE(w.logs.empty());
}

TEST(WorkerSession, AFailedOutputClosesTheSessionAtTheNextTick) {
  World w;
  bool refused = false;
  w.emit_hook = [&](const Json& event) {
    if (event.at("type") == "delta" && !refused) {
      refused = true;
      return false;
    }
    return true;
  };
  w.session.receive(generate("a", {1}, 500));
  ASSERT_TRUE(w.settle());
  EXPECT_TRUE(refused);
  EXPECT_EQ(w.of("a").back().at("cancelled"), true);
  EXPECT_FALSE(w.session.receive(generate("b", {1})));
}

TEST(WorkerSession, AnEventTooLongToSendEndsOnlyItsRequest) {
  World w;
  w.emit_hook = [](const Json& event) {
    if (event.at("id") == "long" && event.at("type") != "error") throw EventTooLong();
    if (event.at("type") == "tokens") throw EventTooLong();
    return true;
  };
  w.session.receive(generate("long", {1}, 20));
  w.session.receive(generate("fine", {2}, 3));
  w.session.receive(Json{{"id", "t"}, {"type", "tokenize"}, {"promptIds", {4}}});
  ASSERT_TRUE(w.settle());
  const auto error = [](const char* id, const char* code) {
    return Json{{"type", "error"},   {"id", id},
                {"error", code},     {"kind", "request"},
                {"detail", "event exceeds the line limit"}};
  };
  EXPECT_EQ(w.of("long"), std::vector<Json>({error("long", "inference_failed")}));
  EXPECT_EQ(w.of("t"), std::vector<Json>({error("t", "tokenize_failed")}));
  EXPECT_EQ(w.types("fine").back(), "done");
  EXPECT_FALSE(w.session.busy());
  EXPECT_TRUE(w.session.receive(generate("more", {3}, 2)));
}

// Through the real transport: text that is not UTF-8 from the detokenizer still goes out, and
// an event over the line limit ends only its own request.
TEST(WorkerSession, EventsTheWriterCannotTakeAsTheyAreEndOnlyTheirRequest) {
  test::Pipe in;
  test::Pipe out;
  WorkerIO io(in.read, out.write, 1 << 20, 1 << 24, 3000);
  SchedulerModel model = test::base_model();
  model.decode = [](const std::vector<std::int64_t>&) { return std::string("\xe8"); };
  World w({}, std::move(model));
  w.emit_hook = [&io](const Json& event) {
    const WorkerIO::Sent sent = io.offer(event);
    if (sent == WorkerIO::Sent::TooLong) throw EventTooLong();
    return sent == WorkerIO::Sent::Queued;
  };
  std::vector<std::int64_t> many(800, 12345);
  w.session.receive(Json{{"id", "t"}, {"type", "tokenize"}, {"promptIds", many}});
  w.session.receive(Json{{"id", "s"}, {"type", "tokenize"}, {"promptIds", {1, 2}}});
  ASSERT_TRUE(w.settle());
  w.session.receive(generate("g", {1, 2}, 3));
  ASSERT_TRUE(w.settle());
  EXPECT_FALSE(io.failed());
  io.finish(5000);
  out.close_write();  // every line is written: read to the end
  const std::string all = out.take_lines(1000, 30.0);
  std::vector<Json> lines;
  for (std::size_t at = 0; at < all.size();) {
    const auto end = all.find('\n', at);
    lines.push_back(parse_json(all.substr(at, end - at)));
    at = end + 1;
  }
  const Json refused{{"type", "error"}, {"id", "t"}, {"error", "tokenize_failed"},
                     {"kind", "request"}, {"detail", "event exceeds the line limit"}};
  EXPECT_EQ(std::count(lines.begin(), lines.end(), refused), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       Json{{"type", "tokens"}, {"id", "s"}, {"ids", {1, 2}}}),
            1);
  bool replaced = false;
  bool done = false;
  for (const Json& line : lines) {
    if (line.at("id") != "g") continue;
    if (line.at("type") == "delta" && line.at("text") == "\xef\xbf\xbd") replaced = true;
    if (line.at("type") == "done") done = line.at("cancelled") == false;
  }
  EXPECT_TRUE(replaced);
  EXPECT_TRUE(done);
}

TEST(WorkerSession, StallStateCountsRequestsInFlight) {
  World w;
  w.session.receive(generate("a", {1}, 50));
  w.session.receive(generate("b", {2}, 50));
  const std::string text = w.session.stall_state();
  EXPECT_EQ(text.find(' '), std::string::npos);
  const Json state = parse_json(text);
  EXPECT_EQ(state.at("active"), 2);
  EXPECT_TRUE(state.at("scheduler").is_object());
  EXPECT_EQ(text.rfind("{\"active\":2,\"scheduler\":{", 0), 0U);
}

TEST(WorkerSession, WithRoutingAPromptIsCheckedAgainstItsRouteDigestAndAcknowledged) {
  World w({}, test::base_model(), [](SchedulerConfig& c) { c.routing = true; });
  // BLAKE2b-128 of the ids 1, 2, 3 as 8-byte little-endian integers (Python's hashlib).
  const std::string digest = "abccad42d03c940bc2b249bf5a4e1e3d";
  struct Case {
    const char* id;
    Json route_digest;  // null: no member
    std::vector<std::string> first;  // the session's own events before the scheduler's
  };
  const std::vector<Case> cases = {
      {"same", digest, {"route_identity", "route_ack"}},
      {"other", "00" + digest.substr(2), {"route_identity", "route_ack"}},
      {"none", nullptr, {"route_ack"}},
  };
  for (const Case& c : cases) {
    Json envelope = generate(c.id, {1, 2, 3}, 2);
    if (!c.route_digest.is_null()) envelope["_routeDigest"] = c.route_digest;
    EXPECT_TRUE(w.session.receive(envelope));
  }
  ASSERT_TRUE(w.settle());
  for (const Case& c : cases) {
    const auto types = w.types(c.id);
    ASSERT_GE(types.size(), c.first.size() + 1) << c.id;
    EXPECT_EQ(std::vector<std::string>(types.begin(), types.begin() + static_cast<long>(c.first.size())),
              c.first) << c.id;
    EXPECT_EQ(types.back(), "done") << c.id;
  }
  EXPECT_EQ(w.of("same").front(), (Json{{"type", "route_identity"}, {"id", "same"}, {"match", true}}));
  EXPECT_EQ(w.of("other").front(), (Json{{"type", "route_identity"}, {"id", "other"}, {"match", false}}));
}

TEST(WorkerSettings, OnlyTheSizesComeFromTheModelAndTheSessionAloneWaitsForPreparation) {
  const SchedulerConfig c = worker::scheduler_settings(8192, 1000, 256);
  EXPECT_EQ(std::make_tuple(c.capacity, c.max_output, c.slice, c.page_reserve),
            std::make_tuple(8192, 1000, 256, 2));
  // No prefix cache, and none of its switches turned on.
  EXPECT_EQ(std::make_tuple(c.cache_size, c.snapshot_gap, c.turn_gap, c.turn_hold, c.parking,
                            c.tenant_share, c.stride, c.eviction, c.lookup),
            std::make_tuple(0ULL, 512ULL, 0ULL, 1000.0, std::string("off"), 1.0, 0LL,
                            std::string("lru"), std::string("index")));
  EXPECT_FALSE(c.turn_marks || c.lookup_check || c.disk.has_value() || c.point_snapshots ||
               c.batch_restore || c.provider_waits || c.fork_snapshots || c.drafts);
  // (The wait for prompts being prepared is the session's, not a scheduler setting.)
  EXPECT_EQ(std::make_tuple(c.ahead_gib, c.ahead_arg, c.prefill_order, c.age_limit, c.pace_target),
            std::make_tuple(0, 0ULL, std::string("fifo"), 5000.0, 0.0));
  EXPECT_EQ(std::make_tuple(c.batch, c.minimum_split, c.mixed_prefill, c.mixed_floor, c.pipeline),
            std::make_tuple(0, 256, false, 0.0, false));
  EXPECT_EQ(std::make_tuple(c.admission_ms, c.admission_share, c.admission_fill, c.routing,
                            c.window, c.bypass, c.age, c.decode_estimates),
            std::make_tuple(20.0, 0.5, 8.0, false, 1, 8, 1000.0, false));
  ASSERT_TRUE(c.clock && c.wall_clock && c.available_memory);
  EXPECT_GT(c.wall_clock(), 1.7e12);  // milliseconds since the epoch, after 2023
}

TEST(WorkerSession, AnUnhealthyBackendBecomesWorkerFatal) {
  World w;
  w.fake.throw_on("step", 1);
  w.fake.set_healthy(false);
  w.session.receive(generate("a", {1, 2}, 4));
  try {
    w.settle();
    ADD_FAILURE() << "no fatal failure";
  } catch (const WorkerFatal& e) {
    EXPECT_STREQ(e.what(), "engine is unhealthy: scripted failure");
  }
}

}  // namespace
}  // namespace vorn::engine
