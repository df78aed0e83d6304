#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "engine/api/requests/plans.hpp"
#include "engine/api/server/generation.hpp"

namespace vorn::engine::api {
namespace {

struct Fixture {
  Hub hub;
  ResponseStore store{16};
  Config settings;

  Fixture() {
    settings.capacity = 128;
    settings.thinking_default = false;
    settings.features = Json{{"logprobs", true}};
    hub.emit(Json{{"type", "ready"}, {"slots", 2}});
  }

  Plan plan(const Json& body) {
    static int counter = 0;
    return chat_plan(body, request_settings(settings), hub.ready(),
                     [](std::string_view prefix) { return std::string(prefix) + std::to_string(++counter); });
  }

  std::unique_ptr<Generation> start(const Json& body, bool metrics = false) {
    auto generation = std::make_unique<Generation>(hub, settings, plan(body), body, Shape::Chat, nullptr, store,
                                                   nullptr, metrics, "");
    generation->wait_ms = 5;
    return generation;
  }

  // The ids of the worker requests submitted so far, and of the cancels queued, in order.
  std::pair<std::vector<std::string>, std::vector<std::string>> lines() {
    std::vector<std::string> generate;
    std::vector<std::string> cancel;
    for (const auto& line : hub.commands()) {
      const Json envelope = parse_json(line);
      (envelope.at("type") == "cancel" ? cancel : generate).push_back(envelope.at("id").get<std::string>());
    }
    return {generate, cancel};
  }
};

Json user_body(Json extra = Json::object()) {
  Json body = Json{{"messages", Json::array({Json{{"role", "user"}, {"content", "hi"}}})}};
  for (const auto& [name, value] : extra.items()) body[name] = value;
  return body;
}

void run(Generation& generation) {
  for (int i = 0; i < 100 && !generation.finished(); ++i) generation.advance([] { return false; });
}

std::vector<std::string> drain(Generation& generation) {
  std::vector<std::string> out;
  while (!generation.output_empty()) out.push_back(generation.chunk());
  return out;
}

TEST(Generation, ContextErrorBeforeAnyOutputIsAPlainErrorWithTheContextMessage) {
  Fixture f;
  auto g = f.start(user_body({{"stream", true}}));
  const std::string id = f.lines().first.at(0);
  f.hub.emit(Json{{"type", "error"}, {"id", id}, {"error", "context_too_large"}, {"inputTokens", 100},
                  {"maxTokens", 50}});
  run(*g);
  ASSERT_TRUE(g->error());
  EXPECT_FALSE(g->opened());
  EXPECT_TRUE(g->output_empty());
  EXPECT_EQ(g->error()->status, 400);
  EXPECT_EQ(dump_json(g->error_body()),
            R"({"error":{"message":"This model's maximum context length is 128 tokens. However, you requested 150 )"
            R"(tokens (100 in the messages, 50 in the completion). Please reduce the length of the messages or )"
            R"(completion.","type":"invalid_request_error","param":"messages","code":"context_length_exceeded"}})");
}

TEST(Generation, WorkerErrorsBecomeTheirStatuses) {
  struct Case {
    Json event;
    int status;
    std::string message;
    std::string param;
  };
  const std::vector<Case> cases = {
      {Json{{"error", "router_queue_full"}}, 503, "the inference pool queue is full", ""},
      {Json{{"error", "oom"}}, 500, "inference failed: oom", ""},
      {Json::object(), 500, "inference failed: inference_failed", ""},
      {Json{{"error", "bad_image"}, {"kind", "request"}, {"detail", "image 2 is broken"}}, 400,
       "the request could not be prepared: image 2 is broken", "messages"},
      {Json{{"error", "context_too_large"}, {"inputTokens", 300}}, 400,
       "This model's maximum context length is 128 tokens. However, your messages resulted in 300 tokens. "
       "Please reduce the length of the messages.",
       "messages"},
      // Counts past 63 bits are written as they came and summed exactly (Python: 2**64 - 1 + 2**63 - 1).
      {Json{{"error", "context_too_large"}, {"inputTokens", 18446744073709551615ULL},
            {"maxTokens", 9223372036854775807LL}, {"capacity", 8}},
       400,
       "This model's maximum context length is 8 tokens. However, you requested 27670116110564327422 tokens "
       "(18446744073709551615 in the messages, 9223372036854775807 in the completion). Please reduce the length "
       "of the messages or completion.",
       "messages"},
      {Json{{"error", "context_too_large"}, {"inputTokens", -9223372036854775807LL - 1}, {"maxTokens", -1}}, 400,
       "This model's maximum context length is 128 tokens. However, you requested -9223372036854775809 tokens "
       "(-9223372036854775808 in the messages, -1 in the completion). Please reduce the length of the messages "
       "or completion.",
       "messages"},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto g = f.start(user_body());
    Json event = c.event;
    event["type"] = "error";
    event["id"] = f.lines().first.at(0);
    f.hub.emit(event);
    run(*g);
    ASSERT_TRUE(g->error()) << dump_json(c.event);
    EXPECT_EQ(g->error()->status, c.status);
    EXPECT_EQ(std::string(g->error()->what()), c.message);
    EXPECT_EQ(g->error()->param, c.param);
  }
}

TEST(Generation, ErrorAfterTextEndsTheStreamWithTheErrorObjectAndDone) {
  Fixture f;
  auto g = f.start(user_body({{"stream", true}}));
  const std::string id = f.lines().first.at(0);
  f.hub.emit(Json{{"type", "delta"}, {"id", id}, {"text", "Hel"}});
  f.hub.emit(Json{{"type", "error"}, {"id", id}, {"error", "gpu_lost"}});
  run(*g);
  ASSERT_TRUE(g->opened());
  const auto chunks = drain(*g);
  ASSERT_GE(chunks.size(), 3U);
  EXPECT_EQ(chunks[chunks.size() - 2],
            "data: {\"error\":{\"message\":\"inference failed: gpu_lost\",\"type\":\"server_error\",\"param\":null,"
            "\"code\":null}}\n\n");
  EXPECT_EQ(chunks.back(), "data: [DONE]\n\n");
}

// A text completion whose log-probability entry lacks its token: the output cannot be
// written. The request fails as a server error (a stream's worker requests are cancelled)
// instead of the exception escaping.
TEST(Generation, MalformedLogprobEntryFailsTheRequestAndCancelsIt) {
  for (const bool stream : {false, true}) {
    Fixture f;
    Plan plan;
    plan.completion = true;
    for (const char* id : {"c1", "c2"}) {
      plan.requests.push_back(Json{{"type", "generate"}, {"id", id}, {"logprobs", 0}});
      plan.echoes.emplace_back(nullptr);
      plan.prompt_index.push_back(0);
      plan.echo_only.push_back(false);
      plan.prompt_logprobs_only.push_back(false);
    }
    const Json body = Json{{"stream", stream}};
    Generation g(f.hub, f.settings, std::move(plan), body, Shape::Chat, nullptr, f.store, nullptr, false, "");
    g.wait_ms = 5;
    const auto ids = f.lines().first;
    f.hub.emit(Json{{"type", "delta"}, {"id", "c1"}, {"text", "a"}, {"logprobs", Json::array({Json{{"logprob", -1.0}}})}});
    if (!stream) {
      // The entry is read when the answer is written.
      for (const auto& id : ids) f.hub.emit(Json{{"type", "done"}, {"id", id}, {"stopReason", "stop"}});
    }
    EXPECT_NO_THROW(run(g));
    ASSERT_TRUE(g.finished());
    EXPECT_NO_THROW((void)g.answer());
    ASSERT_TRUE(g.error());
    EXPECT_EQ(g.error()->status, 500);
    EXPECT_EQ(g.error()->type, "server_error");
    if (stream) {
      EXPECT_EQ(f.lines().second, ids);
      const auto chunks = drain(g);
      ASSERT_FALSE(chunks.empty());
      EXPECT_NE(chunks[chunks.size() - 2].find("\"type\":\"server_error\""), std::string::npos);
      EXPECT_EQ(chunks.back(), "data: [DONE]\n\n");
    }
  }
}

TEST(Generation, ThreeChoicesOfOnePromptCountThePromptOnce) {
  Fixture f;
  auto g = f.start(user_body({{"n", 3}}));
  const auto ids = f.lines().first;
  ASSERT_EQ(ids.size(), 3U);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    f.hub.emit(Json{{"type", "prepared"}, {"id", ids[i]}, {"inputTokens", 7}, {"cachedTokens", 4}});
    f.hub.emit(Json{{"type", "delta"}, {"id", ids[i]}, {"text", "x"}, {"outputTokens", i + 1}});
    f.hub.emit(Json{{"type", "done"}, {"id", ids[i]}, {"stopReason", "stop"}});
  }
  run(*g);
  EXPECT_FALSE(g->error());
  EXPECT_EQ(dump_json(g->usage()),
            R"({"prompt_tokens":7,"completion_tokens":6,"total_tokens":13,"prompt_tokens_details":)"
            R"({"cached_tokens":4},"completion_tokens_details":{"reasoning_tokens":0}})");
}

TEST(Generation, AStopStringCancelsThatChoiceAloneAndTheOtherGoesOn) {
  Fixture f;
  auto g = f.start(user_body({{"n", 2}, {"stop", "END"}}));
  const auto ids = f.lines().first;
  f.hub.emit(Json{{"type", "delta"}, {"id", ids[0]}, {"text", "abcEND more"}});
  g->advance([] { return false; });
  EXPECT_EQ(f.lines().second, std::vector<std::string>{ids[0]});
  f.hub.emit(Json{{"type", "delta"}, {"id", ids[1]}, {"text", "xyz"}});
  f.hub.emit(Json{{"type", "done"}, {"id", ids[0]}, {"stopReason", "cancelled"}});
  f.hub.emit(Json{{"type", "done"}, {"id", ids[1]}, {"stopReason", "stop"}});
  run(*g);
  const Json answer = g->answer();
  EXPECT_EQ(answer["choices"][0]["message"]["content"], "abc");
  EXPECT_EQ(answer["choices"][0]["finish_reason"], "stop");
  EXPECT_EQ(answer["choices"][1]["message"]["content"], "xyz");
}

TEST(Generation, AClientThatLeavesCancelsEveryUnfinishedRequest) {
  Fixture f;
  auto g = f.start(user_body({{"n", 3}, {"stream", true}}));
  const auto ids = f.lines().first;
  f.hub.emit(Json{{"type", "done"}, {"id", ids[1]}, {"stopReason", "stop"}});
  g->advance([] { return false; });
  g->advance([] { return true; });
  EXPECT_TRUE(g->finished());
  EXPECT_TRUE(g->output_empty());
  EXPECT_EQ(f.lines().second, (std::vector<std::string>{ids[0], ids[2]}));
}

TEST(Generation, EventsOfOtherRequestsAndEmptyDeltasDoNotOpenTheStream) {
  Fixture f;
  auto g = f.start(user_body({{"stream", true}}));
  const std::string id = f.lines().first.at(0);
  f.hub.emit(Json{{"type", "delta"}, {"id", id}, {"outputTokens", 1}});
  g->advance([] { return false; });
  EXPECT_FALSE(g->opened());
  EXPECT_TRUE(g->output_empty());
  f.hub.emit(Json{{"type", "delta"}, {"id", id}, {"text", "a"}});
  g->advance([] { return false; });
  EXPECT_TRUE(g->opened());
}

TEST(Generation, MetricsEventsCarryDecodeTimeAndRate) {
  Fixture f;
  auto g = f.start(user_body({{"stream", true}}), true);
  const std::string id = f.lines().first.at(0);
  f.hub.emit(Json{{"type", "delta"}, {"id", id}, {"text", "a"}, {"outputTokens", 1}, {"inputTokens", 3}, {"readyMs", 1000.0}});
  f.hub.emit(Json{{"type", "delta"}, {"id", id}, {"text", "b"}, {"outputTokens", 3}, {"readyMs", 1500.0}});
  g->advance([] { return false; });
  g->advance([] { return false; });
  std::vector<Json> metrics;
  for (const auto& text : drain(*g)) {
    const Json chunk = parse_json(text.substr(6));
    if (chunk.contains("vorn_metrics")) metrics.push_back(chunk.at("vorn_metrics"));
  }
  ASSERT_EQ(metrics.size(), 2U);
  EXPECT_EQ(dump_json(metrics[0]),
            R"({"inputTokens":3,"outputTokens":1,"thinkingTokens":0,"decodeMs":0.0,"tokensPerSecond":null})");
  // (3 tokens x 1000 - 1000) / 500 ms.
  EXPECT_EQ(metrics[1].at("tokensPerSecond").get<double>(), 4.0);
}

TEST(Generation, ATimeOutPastTheDeadlineIsHeldAsTheHubsError) {
  Fixture f;
  f.settings.event_timeout = 0;
  auto g = f.start(user_body());
  run(*g);
  ASSERT_TRUE(g->error());
  EXPECT_EQ(g->error()->status, 504);
  EXPECT_EQ(g->error()->code, "worker_timeout");
}

// A time-out longer than the clock can count (a setting meaning "wait as long as it takes")
// must not turn into a deadline in the past: a silent worker is waited for, not a 504.
TEST(Generation, AnEventTimeOutTooLongForTheClockStillWaits) {
  for (const double seconds : {1e10, 1e12, 1e300, std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(seconds);
    Fixture f;
    f.settings.event_timeout = seconds;
    auto g = f.start(user_body());
    int polls = 0;
    g->advance([&] { return ++polls > 4; });
    EXPECT_GT(polls, 4);
    if (g->error()) {
      EXPECT_NE(g->error()->code, "worker_timeout");
    }
  }
}

TEST(Hub, DeadlinesSaturateInsteadOfWrapping) {
  const auto now = std::chrono::steady_clock::now();
  EXPECT_EQ(deadline_after(1e300), std::chrono::steady_clock::time_point::max());
  EXPECT_GT(deadline_after(1e12), now + std::chrono::hours(24 * 365 * 100));
  const auto soon = deadline_after(1800);
  EXPECT_GE(soon, now + std::chrono::seconds(1800));
  EXPECT_LT(soon, now + std::chrono::seconds(1860));
  const auto immediate = deadline_after(0);
  EXPECT_LE(immediate, std::chrono::steady_clock::now());
}

TEST(Generation, ALongSessionIsRefusedBeforeAnythingIsSubmitted) {
  Fixture f;
  const Json body = user_body();
  try {
    Generation g(f.hub, f.settings, f.plan(body), body, Shape::Chat, nullptr, f.store, nullptr, false,
                 std::string(513, 's'));
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "X-VORN-Session must not exceed 512 characters");
    EXPECT_EQ(e.param, "X-VORN-Session");
  }
  EXPECT_TRUE(f.hub.commands().empty());
}

}  // namespace
}  // namespace vorn::engine::api
