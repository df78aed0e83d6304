#include "engine/api/outputs/response_store.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using vorn::engine::Json;
using vorn::engine::api::ResponseStore;

Json response(const std::string& id) { return Json{{"id", id}, {"object", "response"}}; }

// Which of the ids the owner finds, as one text such as "A C".
std::string found(const ResponseStore& store, std::uint64_t owner, const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) {
    if (store.get(id, owner)) out += (out.empty() ? "" : " ") + id;
  }
  return out;
}

TEST(ResponseStore, EvictsByCountOldestPutFirst) {
  ResponseStore off(0);
  off.put(response("A"), Json::array(), 0);
  EXPECT_EQ(found(off, 0, {"A"}), "");
  EXPECT_FALSE(off.erase("A", 0));

  ResponseStore one(1);
  one.put(response("A"), Json::array(), 0);
  one.put(response("B"), Json::array(), 0);
  EXPECT_EQ(found(one, 0, {"A", "B"}), "B");

  // Reading does not keep an entry longer; a second put under a key makes it the newest.
  ResponseStore two(2);
  two.put(response("A"), Json::array(), 0);
  two.put(response("B"), Json::array(), 0);
  ASSERT_TRUE(two.get("A", 0));
  two.put(response("C"), Json::array(), 0);
  EXPECT_EQ(found(two, 0, {"A", "B", "C"}), "B C");
  two.put(Json{{"id", "B"}, {"n", 2}}, Json::array({1}), 0);
  two.put(response("D"), Json::array(), 0);
  EXPECT_EQ(found(two, 0, {"A", "B", "C", "D"}), "B D");
  const auto b = two.get("B", 0);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->first, (Json{{"id", "B"}, {"n", 2}}));
  EXPECT_EQ(b->second, Json::array({1}));
}

TEST(ResponseStore, OwnersAndErase) {
  ResponseStore store(8);
  store.put(response("A"), Json::array({"first"}), 0);
  store.put(response("A"), Json::array({"second"}), 1);
  EXPECT_EQ(store.get("A", 0)->second, Json::array({"first"}));
  EXPECT_EQ(store.get("A", 1)->second, Json::array({"second"}));
  EXPECT_FALSE(store.get("A", 2));
  EXPECT_FALSE(store.erase("A", 2));
  EXPECT_TRUE(store.erase("A", 1));
  EXPECT_FALSE(store.erase("A", 1));
  EXPECT_FALSE(store.get("A", 1));
  EXPECT_TRUE(store.get("A", 0));
  EXPECT_FALSE(store.erase("Z", 0));
}

TEST(ResponseStore, EvictsByWrittenBytes) {
  // {"id":"A","object":"response"} is 30 bytes; a history ["xxxx"] is 8.
  const std::string history_text(92, 'x');  // ["x...x"]: 96 bytes, 126 with the response
  ResponseStore store(100, 300);
  store.put(response("A"), Json::array({history_text}), 0);
  store.put(response("B"), Json::array({history_text}), 0);
  EXPECT_EQ(found(store, 0, {"A", "B"}), "A B");
  store.put(response("C"), Json::array({history_text}), 0);  // 378 bytes in all: A leaves
  EXPECT_EQ(found(store, 0, {"A", "B", "C"}), "B C");
  // Erasing gives its bytes back.
  EXPECT_TRUE(store.erase("B", 0));
  store.put(response("D"), Json::array({history_text}), 0);
  EXPECT_EQ(found(store, 0, {"B", "C", "D"}), "C D");
  // Exactly the budget is kept: 30 + 270 bytes.
  ResponseStore exact(100, 300);
  exact.put(response("E"), Json::array({std::string(266, 'x')}), 0);
  EXPECT_EQ(found(exact, 0, {"E"}), "E");
}

TEST(ResponseStore, WrittenLengthMatchesTheWriter) {
  const Json values[] = {
      vorn::engine::parse_json(
          R"({"id":"r","a":[1,-2,3.5,true,false,null,{}],"s":"q\"b\\ \n\t\r\b\f\u0001\u001f é 😀","e":[],"o":{"k":{"x":[[]]}}})"),
      Json::array(), Json::object(), Json("plain"), Json(12345678901234LL), Json(0.1), Json(nullptr),
      Json{{"ke\"y", "v"}}};
  for (const auto& value : values) EXPECT_EQ(vorn::engine::api::written_length(value), vorn::engine::dump_json(value).size()) << vorn::engine::dump_json(value);
}

TEST(ResponseStore, AnEntryLargerThanTheBudgetIsNotKept) {
  ResponseStore store(100, 300);
  store.put(response("A"), Json::array(), 0);
  store.put(response("B"), Json::array(), 0);
  store.put(response("B"), Json::array({std::string(400, 'x')}), 0);
  // The big entry goes at once, and with it the earlier entry under its key; others stay.
  EXPECT_EQ(found(store, 0, {"A", "B"}), "A");
}

// Heap bytes in use, as the C library counts them; meaningless where a sanitizer replaces
// the allocator.
std::size_t heap_in_use() { return mallinfo2().uordblks; }

TEST(ResponseStore, HoldsWhatItsBudgetCounts) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the allocator is the sanitizer's";
#endif
  // [[],[],...]: 3 bytes of text per element, many times that as a parsed tree.
  Json history = Json::array();
  for (int i = 0; i < 200000; ++i) history.push_back(Json::array());
  const std::size_t written = vorn::engine::dump_json(history).size();
  ResponseStore store(100, std::size_t{64} << 20);
  const std::size_t before = heap_in_use();
  store.put(response("A"), history, 0);
  const std::size_t held = heap_in_use() - before;
  EXPECT_LT(held, 2 * written + 4096) << "held " << held << " bytes for " << written << " written";
  // What it gives back is the value that was put.
  const auto stored = store.get("A", 0);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->second, history);
  EXPECT_EQ(stored->first, response("A"));
}

TEST(ResponseStore, ConcurrentPutGetErase) {
  ResponseStore store(16, 4096);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&store, t] {
      for (int i = 0; i < 200; ++i) {
        const std::string id = "r" + std::to_string(i % 24);
        const auto owner = static_cast<std::uint64_t>(t % 2);
        store.put(response(id), Json::array({i}), owner);
        if (auto got = store.get(id, owner)) {
          EXPECT_EQ(got->first.at("id"), id);
        }
        if (i % 3 == 0) store.erase("r" + std::to_string((i + 5) % 24), owner);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  int kept = 0;
  for (std::uint64_t owner = 0; owner < 2; ++owner) {
    for (int i = 0; i < 24; ++i) kept += store.get("r" + std::to_string(i), owner) ? 1 : 0;
  }
  EXPECT_LE(kept, 16);
}

}  // namespace
