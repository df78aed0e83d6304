#include "guest/events.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace vorn::guest {
namespace {

Json out_event(const std::string& id, std::size_t bytes) {
  Json e;
  e["event"] = "out";
  e["id"] = id;
  e["stream"] = "stdout";
  e["data"] = std::string(bytes, 'a');
  return e;
}

TEST(EventQueue, LinesAreCompactWithSortedMembers) {
  EventQueue q;
  q.send_error(std::string("7"), "kill", "no running command with id \"7\"");
  EXPECT_EQ(q.take_for_test(),
            "{\"event\":\"error\",\"id\":\"7\",\"message\":\"no running command with id "
            "\\\"7\\\"\",\"op\":\"kill\"}\n");
  q.send_error(std::nullopt, std::nullopt, "a request is a JSON object");
  EXPECT_EQ(q.take_for_test(),
            "{\"event\":\"error\",\"message\":\"a request is a JSON object\"}\n");
}

TEST(EventQueue, OutputPastTheBoundBecomesOneMarker) {
  EventQueue q;
  EXPECT_TRUE(q.send_event(out_event("c", 20u << 20)));  // empty queue: queued unchanged
  EXPECT_FALSE(q.send_event(out_event("c", 10)));
  auto big = q.take_for_test();
  ASSERT_TRUE(big);
  EXPECT_GT(big->size(), 20u << 20);
  EXPECT_EQ(
      q.take_for_test(),
      "{\"data\":\"\",\"event\":\"out\",\"id\":\"c\",\"stream\":\"stdout\",\"truncated\":true}\n");
  EXPECT_EQ(q.queued(), 0u);
}

TEST(EventQueue, LargeEventsWaitForRoomSmallOnesPass) {
  EventQueue q;
  ASSERT_TRUE(q.send_event(out_event("c", 10u << 20)));
  std::atomic<bool> sent{false};
  std::thread big([&] {
    Json e;
    e["event"] = "file";
    e["data_b64"] = std::string(12u << 20, 'Q');
    q.send_event(e);
    sent = true;
  });
  q.wait_for_held_sender_for_test();  // the file event waits for room
  EXPECT_FALSE(sent.load());
  Json small;
  small["event"] = "exit";
  EXPECT_TRUE(q.send_event(small));  // passes the waiting file event
  auto first = q.take_for_test();    // the 10 MiB line leaves: room for the file event
  ASSERT_TRUE(first);
  big.join();
  EXPECT_TRUE(sent.load());
  EXPECT_EQ(q.take_for_test(), "{\"event\":\"exit\"}\n");
  auto file = q.take_for_test();
  ASSERT_TRUE(file);
  EXPECT_EQ(file->substr(0, 12), "{\"data_b64\":");
}

TEST(Threads, SpawnWithSmallStack) {
  std::atomic<int> ran{0};
  ASSERT_TRUE(spawn_thread(kThreadStack, [&] { ran = 1; }));
  for (int i = 0; i < 200 && ran == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(ran.load(), 1);
}

}  // namespace
}  // namespace vorn::guest
