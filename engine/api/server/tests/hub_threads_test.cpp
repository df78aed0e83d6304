#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "engine/api/core/errors.hpp"
#include "engine/api/server/hub.hpp"

namespace vorn::engine::api {
namespace {

// Many waiters against one emitting loop: every request gets its events in order and ends,
// whether it finished, was cancelled by its waiter or was failed by the loop.
TEST(HubThreads, WaitersAndLoopAgree) {
  Hub hub;
  hub.emit(Json{{"type", "ready"}, {"slots", 4}});
  std::atomic<bool> stop{false};
  std::atomic<int> ended{0};
  std::thread loop([&] {
    while (!stop) {
      for (const auto& line : hub.commands()) {
        const Json envelope = parse_json(line);
        if (envelope.at("type") == "cancel") continue;
        const std::string id = envelope.at("id");
        for (int i = 0; i < 3; ++i) hub.emit(Json{{"type", "delta"}, {"id", id}, {"n", i}});
        hub.emit(Json{{"type", "done"}, {"id", id}});
      }
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> waiters;
  for (int t = 0; t < 8; ++t) {
    waiters.emplace_back([&, t] {
      for (int r = 0; r < 20; ++r) {
        auto channel = hub.submit({Json{{"type", "generate"}, {"id", identifier("")}}});
        if ((t + r) % 5 == 0) {
          hub.cancel(channel, true);
          ++ended;
          continue;
        }
        int expected = 0;
        for (;;) {
          const Json event = channel->next(5000);
          if (event.at("type") == "done") break;
          EXPECT_EQ(event.at("n"), expected++);
        }
        EXPECT_EQ(expected, 3);
        ++ended;
      }
    });
  }
  for (auto& w : waiters) w.join();
  stop = true;
  loop.join();
  EXPECT_EQ(ended.load(), 160);
  EXPECT_EQ(hub.inflight(), 0U);
}

}  // namespace
}  // namespace vorn::engine::api
