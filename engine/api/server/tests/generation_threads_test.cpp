#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "engine/api/requests/plans.hpp"
#include "engine/api/server/drafts.hpp"
#include "engine/api/server/generation.hpp"

namespace vorn::engine::api {
namespace {

Json chat(int n) {
  return Json{{"messages", Json::array({Json{{"role", "user"}, {"content", "hi"}}})}, {"n", n}, {"stream", true}};
}

std::vector<Json> lines(Hub& hub) {
  std::vector<Json> out;
  for (const auto& line : hub.commands()) out.push_back(parse_json(line));
  return out;
}

// The serving loop's thread delivers events while the request's thread advances.
TEST(GenerationThreads, EventsFromTheServingThreadReachEveryChoice) {
  Hub hub;
  hub.emit(Json{{"type", "ready"}, {"slots", 4}});
  Config settings;
  settings.thinking_default = false;
  ResponseStore store(4);
  const Json body = chat(4);
  int counter = 0;
  Plan plan = chat_plan(body, request_settings(settings), hub.ready(),
                        [&counter](std::string_view prefix) { return std::string(prefix) + std::to_string(++counter); });
  Generation generation(hub, settings, std::move(plan), body, Shape::Chat, nullptr, store, nullptr, false, "");
  std::vector<std::string> ids;
  for (const auto& envelope : lines(hub)) ids.push_back(envelope.at("id").get<std::string>());
  ASSERT_EQ(ids.size(), 4U);
  std::thread loop([&] {
    for (int i = 0; i < 50; ++i) {
      for (const auto& id : ids) hub.emit(Json{{"type", "delta"}, {"id", id}, {"text", "a"}});
    }
    for (const auto& id : ids) hub.emit(Json{{"type", "done"}, {"id", id}, {"stopReason", "stop"}});
  });
  std::string streamed;
  while (!generation.finished() || !generation.output_empty()) {
    generation.advance([] { return false; });
    while (!generation.output_empty()) streamed += generation.chunk();
  }
  loop.join();
  EXPECT_FALSE(generation.error());
  for (const auto& choice : generation.choices()) EXPECT_EQ(choice.content, std::string(50, 'a'));
  EXPECT_NE(streamed.find("data: [DONE]"), std::string::npos);
}

// Draft requests end on the serving thread (their callback runs under the hub's lock) while
// new drafts replace them; the drafts state may go before the last callback.
TEST(GenerationThreads, DraftCallbacksRaceWithNewDrafts) {
  Hub hub;
  hub.emit(Json{{"type", "ready"}, {"slots", 1}, {"drafts", true}});
  Config settings;
  auto drafts = std::make_unique<Drafts>(hub);
  const CacheTenant tenant{"", "shared", ""};
  drafts->remember("s1", chat(1), Json{{"role", "assistant"}, {"content", "a"}});
  std::atomic<bool> stop{false};
  std::thread loop([&] {
    while (!stop) {
      for (const auto& envelope : lines(hub)) {
        if (envelope.at("type") == "draft") hub.emit(Json{{"type", "done"}, {"id", envelope.at("id")}});
      }
    }
  });
  int started = 0;
  for (int i = 0; i < 200; ++i) {
    const Json body{{"session", "s1"}, {"id", "d" + std::to_string(i)}, {"text", "x"}};
    if (drafts->start(body, settings, tenant)) ++started;
    if (i % 50 == 0) drafts->cancel("d" + std::to_string(i), tenant);
  }
  drafts.reset();
  stop = true;
  loop.join();
  EXPECT_EQ(started, 200);
}

}  // namespace
}  // namespace vorn::engine::api
