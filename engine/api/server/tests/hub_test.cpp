#include <gtest/gtest.h>
#include <poll.h>

#include <string>
#include <vector>

#include "engine/api/core/errors.hpp"
#include "engine/api/server/event_route.hpp"
#include "engine/api/server/hub.hpp"

namespace vorn::engine::api {
namespace {

Json request(const std::string& id) { return Json{{"type", "generate"}, {"id", id}}; }

void make_ready(Hub& hub) { hub.emit(Json{{"type", "ready"}, {"slots", 2}}); }

// Status and code of a refused submit.
std::pair<int, std::string> refusal(Hub& hub, const std::vector<Json>& envelopes) {
  try {
    hub.submit(envelopes);
  } catch (const Error& e) {
    return {e.status, e.code.empty() ? std::string(e.what()) : e.code};
  }
  return {0, ""};
}

TEST(Hub, LoadingTextFollowsTheReadyRecord) {
  Hub hub;
  EXPECT_EQ(hub.loading(), "loading");
  hub.emit(Json{{"type", "ready"}, {"slots", 0}});
  EXPECT_EQ(hub.loading(), "loading");
  hub.emit(Json{{"type", "ready"}, {"slots", 2}, {"poolSlots", 4}, {"loading", 1}, {"replicas", 3}});
  EXPECT_EQ(hub.loading(), "loading (3 of 4 replicas ready)");
  EXPECT_EQ(refusal(hub, {request("a")}), (std::pair<int, std::string>{503, "the model is loading"}));
  make_ready(hub);
  EXPECT_EQ(hub.loading(), "");
}

// True when the descriptor can be read at once.
bool readable(int descriptor) {
  pollfd p{descriptor, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

TEST(Hub, WakeDescriptorIsReadableExactlyWhileLinesWait) {
  Hub hub;
  make_ready(hub);
  EXPECT_FALSE(readable(hub.wake_descriptor()));
  auto channel = hub.submit({request("a")});
  EXPECT_TRUE(readable(hub.wake_descriptor()));
  EXPECT_EQ(hub.commands().size(), 1U);
  EXPECT_FALSE(readable(hub.wake_descriptor()));
  // A cancel is a line for the worker as well.
  hub.cancel(channel, false);
  EXPECT_TRUE(readable(hub.wake_descriptor()));
  EXPECT_EQ(hub.commands().size(), 1U);
  EXPECT_FALSE(readable(hub.wake_descriptor()));
}

TEST(Hub, RefusalsLeaveNothingQueued) {
  HubLimits limits;
  limits.active = 3;
  Hub hub(limits);
  make_ready(hub);
  auto kept = hub.submit({request("a")});
  EXPECT_EQ(refusal(hub, {request("b"), request("c"), request("d")}).second, "overloaded");
  EXPECT_EQ(refusal(hub, {request("b"), request("b")}).second, "duplicate active request id");
  EXPECT_EQ(refusal(hub, {request("a")}).second, "duplicate active request id");
  EXPECT_EQ(hub.commands().size(), 1U);
  hub.emit(Json{{"type", "done"}, {"id", "a"}});
  EXPECT_NO_THROW(hub.submit({request("a")}));
}

TEST(Hub, EnvelopesAreWrittenAtSubmitWithinByteBudgets) {
  HubLimits limits;
  limits.request_bytes = 200;
  limits.unwritten_bytes = 300;
  Hub hub(limits);
  make_ready(hub);
  // One request whose envelopes pass the request budget.
  Json big = request("big");
  big["text"] = std::string(250, 'x');
  EXPECT_EQ(refusal(hub, {big}), (std::pair<int, std::string>{413, "request_too_large"}));
  // A text that is not UTF-8 cannot be written: refused with 400, the loop never sees it.
  Json bad = request("bad");
  bad["sessionId"] = std::string("\xFF\xFE");
  EXPECT_EQ(refusal(hub, {bad}).first, 400);
  // Bytes waiting for the worker: queued lines plus what the writer still holds.
  Json mid = request("m1");
  mid["text"] = std::string(100, 'x');
  auto first = hub.submit({mid});
  hub.set_unwritten(150);
  mid["id"] = "m2";
  EXPECT_EQ(refusal(hub, {mid}), (std::pair<int, std::string>{503, "overloaded"}));
  const auto lines = hub.commands();
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0].back(), '\n');
  EXPECT_NE(lines[0].find("\"acceptedAtMs\":"), std::string::npos);
  hub.set_unwritten(0);
  EXPECT_NO_THROW(hub.submit({mid}));
}

TEST(Hub, ChannelDeliversQueuedEventsBeforeItsReason) {
  Hub hub;
  make_ready(hub);
  auto channel = hub.submit({request("a")});
  hub.emit(Json{{"type", "delta"}, {"id", "a"}, {"text", "hi"}});
  hub.emit(Json{{"type", "delta"}, {"id", "unknown"}});
  hub.fail("worker died", "");
  EXPECT_EQ(channel->next(100).at("text"), "hi");
  try {
    channel->next(100);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "worker died");
    EXPECT_EQ(e.code, "worker_exited");
  }
  EXPECT_EQ(refusal(hub, {request("b")}), (std::pair<int, std::string>{503, "worker_exited"}));
  hub.restart();
  EXPECT_EQ(hub.loading(), "loading");
}

TEST(Hub, EmptyChannelTimesOut) {
  Hub hub;
  make_ready(hub);
  auto channel = hub.submit({request("a")});
  try {
    channel->next(20);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.status, 504);
    EXPECT_EQ(e.code, "worker_timeout");
  }
}

TEST(Hub, CancelAndLostChannelsQueueCancelEnvelopes) {
  Hub hub;
  make_ready(hub);
  auto channel = hub.submit({request("a"), request("b")});
  (void)hub.commands();
  hub.emit(Json{{"type", "done"}, {"id", "a"}});
  hub.cancel(channel, true);
  hub.cancel(channel, true);
  EXPECT_EQ(hub.commands(), (std::vector<std::string>{"{\"type\":\"cancel\",\"id\":\"b\"}\n"}));
  {
    auto lost = hub.submit({request("c")});
  }
  (void)hub.commands();
  hub.emit(Json{{"type", "delta"}, {"id", "c"}});
  EXPECT_EQ(hub.commands(), (std::vector<std::string>{"{\"type\":\"cancel\",\"id\":\"c\"}\n"}));
  EXPECT_EQ(hub.inflight(), 0U);
}

TEST(Hub, OverfullChannelIsCutOff) {
  HubLimits limits;
  limits.channel_bytes = 100;
  Hub hub(limits);
  make_ready(hub);
  auto channel = hub.submit({request("a")});
  hub.emit(Json{{"type", "delta"}, {"id", "a"}, {"text", std::string(200, 'x')}});
  EXPECT_EQ(hub.inflight(), 0U);
  try {
    channel->next(10);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "client event queue is full");
  }
}

TEST(Hub, PostCallsBackOnItsFinalEventButNotOnFailure) {
  Hub hub;
  make_ready(hub);
  int called = 0;
  hub.post(request("p"), [&] { ++called; });
  hub.emit(Json{{"type", "done"}, {"id", "p"}});
  EXPECT_EQ(called, 1);
  hub.post(request("q"), [&] { ++called; });
  hub.fail("gone", "");
  EXPECT_EQ(called, 1);
}

// Emits a worker line as the serving loop does.
void emit_line(Hub& hub, const std::string& line) {
  const auto route = route_event(line);
  ASSERT_TRUE(route.has_value()) << line;
  std::string moved = line;
  hub.emit_text(std::move(moved), *route);
}

TEST(Hub, EventsRoutedAsTextArriveAsTheirValues) {
  Hub hub;
  make_ready(hub);
  auto channel = hub.submit({request("a"), request("b")});
  (void)hub.commands();
  const std::string delta = "{\"type\":\"delta\",\"id\":\"a\",\"text\":\"caf\u00e9\",\"n\":[1,2.5]}";
  emit_line(hub, delta);
  emit_line(hub, R"({"type":"delta","id":"unknown","text":"x"})");
  emit_line(hub, R"({"type":"done","id":"a","metrics":{"outputTokens":4}})");
  EXPECT_EQ(channel->next(100), parse_json(delta));
  EXPECT_EQ(channel->poll(), parse_json(R"({"type":"done","id":"a","metrics":{"outputTokens":4}})"));
  EXPECT_FALSE(channel->poll().has_value());
  // The final event ended "a"; "b" is still active, and counted once it ends.
  EXPECT_EQ(hub.inflight(), 1U);
  emit_line(hub, R"({"type":"error","id":"b","error":"inference_failed"})");
  EXPECT_EQ(hub.inflight(), 0U);
  const std::string metrics = hub.stats().render(2);
  EXPECT_NE(metrics.find("request_success_total 1"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("request_failure_total 1"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("generation_tokens_total 4"), std::string::npos) << metrics;
}

TEST(Hub, TextEventsFollowTheChannelRules) {
  HubLimits limits;
  limits.channel_bytes = 100;
  Hub hub(limits);
  make_ready(hub);
  // A lost channel: its request is cancelled in the worker.
  {
    auto lost = hub.submit({request("c")});
  }
  (void)hub.commands();
  emit_line(hub, R"({"type":"delta","id":"c"})");
  EXPECT_EQ(hub.commands(), (std::vector<std::string>{"{\"type\":\"cancel\",\"id\":\"c\"}\n"}));
  // A line past the channel's limit (measured as it came) cuts the channel off.
  auto channel = hub.submit({request("d")});
  (void)hub.commands();
  emit_line(hub, R"({"type":"delta","id":"d","text":")" + std::string(100, 'x') + "\"}");
  EXPECT_EQ(hub.inflight(), 0U);
  EXPECT_EQ(hub.commands(), (std::vector<std::string>{"{\"type\":\"cancel\",\"id\":\"d\"}\n"}));
  // A tokenize answer is final and calls a post back.
  int called = 0;
  hub.post(request("p"), [&] { ++called; });
  emit_line(hub, R"({"type":"tokens","id":"p","ids":[1,2]})");
  EXPECT_EQ(called, 1);
  // A ready record is read in full (the worker's carries no id; one that does is the same).
  emit_line(hub, R"({"type":"ready","id":"w","slots":0})");
  EXPECT_EQ(hub.loading(), "loading");
}

TEST(Identifier, RandomHeadAndCountingTail) {
  const std::string a = identifier("chatcmpl-");
  const std::string b = identifier("");
  ASSERT_EQ(a.size(), 9U + 32U);
  ASSERT_EQ(b.size(), 32U);
  const auto tail = [](const std::string& id) {
    return std::stoull(id.substr(id.size() - 16), nullptr, 16);
  };
  EXPECT_EQ(tail(b), tail(a) + 1);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef", 9), std::string::npos);
}

}  // namespace
}  // namespace vorn::engine::api
