// Structures handed to the background freer: freed on its thread, in the order given, all
// of them once drained; the source is left moved-from; a hold keeps them waiting.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/grammar/core/free_later.hpp"

namespace vorn::grammar {
namespace {

struct Record {
  std::mutex mutex;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
};

// Notes its number and thread when freed; a moved-from probe notes nothing.
class Probe {
 public:
  Probe(Record* record, int number) : record_(record), number_(number) {}
  Probe(Probe&& other) noexcept : record_(std::exchange(other.record_, nullptr)), number_(other.number_) {}
  Probe& operator=(Probe&&) = delete;
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;
  ~Probe() {
    if (record_ == nullptr) return;
    std::lock_guard lock(record_->mutex);
    record_->order.push_back(number_);
    record_->threads.push_back(std::this_thread::get_id());
  }

 private:
  Record* record_;
  int number_;
};

TEST(FreeLater, FreesOffTheCallersThreadInOrder) {
  Record record;
  hold_frees(true);
  for (int i = 0; i < 5; ++i) {
    Probe p(&record, i);
    free_later(p);
  }
  {
    std::lock_guard lock(record.mutex);
    EXPECT_TRUE(record.order.empty());  // held: nothing freed, the moved-from probes note nothing
  }
  EXPECT_EQ(frees_waiting(), 5U);
  hold_frees(false);
  drain_frees();
  EXPECT_EQ(frees_waiting(), 0U);
  std::lock_guard lock(record.mutex);
  EXPECT_EQ(record.order, (std::vector<int>{0, 1, 2, 3, 4}));
  for (const auto& id : record.threads) EXPECT_NE(id, std::this_thread::get_id());
}

TEST(FreeLater, GuardHandsOverOnlyLargeStructuresAlsoOnAnError) {
  Record record;
  hold_frees(true);
  auto scope = [&](int number, bool large, bool fail) {
    Probe p(&record, number);
    FreeOnExit later(p, large);
    if (fail) throw std::runtime_error("stopped");
  };
  scope(1, false, false);
  EXPECT_THROW(scope(2, true, true), std::runtime_error);
  scope(3, true, false);
  EXPECT_THROW(scope(4, false, true), std::runtime_error);
  {
    std::lock_guard lock(record.mutex);
    EXPECT_EQ(record.order, (std::vector<int>{1, 4}));  // small ones freed in place
  }
  EXPECT_EQ(frees_waiting(), 2U);
  hold_frees(false);
  drain_frees();
  std::lock_guard lock(record.mutex);
  EXPECT_EQ(record.order, (std::vector<int>{1, 4, 2, 3}));
  EXPECT_EQ(record.threads[0], std::this_thread::get_id());
  EXPECT_NE(record.threads[2], std::this_thread::get_id());
}

// Structures handed over from several threads at once are all freed.
TEST(FreeLater, ManyThreadsHandOverAtOnce) {
  Record record;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&record, t] {
      for (int i = 0; i < 100; ++i) {
        auto big = std::make_unique<std::vector<std::string>>(50, std::string(40, 'x'));
        free_later(big);
        Probe p(&record, t * 100 + i);
        free_later(p);
      }
    });
  }
  for (auto& t : threads) t.join();
  drain_frees();
  std::lock_guard lock(record.mutex);
  EXPECT_EQ(record.order.size(), 400U);
}

}  // namespace
}  // namespace vorn::grammar
