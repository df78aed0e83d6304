#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "transcriber/asr/cpu/crew.hpp"

namespace {

using vorn::backends::cpu::Crew;

struct Chunks {
  std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
  std::set<std::thread::id> threads;
};

Chunks run_split(Crew& crew, std::int64_t total, std::int64_t grain) {
  Chunks c;
  std::mutex m;
  crew.split(total, grain, [&](std::int64_t b, std::int64_t e) {
    std::lock_guard lock(m);
    c.ranges.emplace_back(b, e);
    c.threads.insert(std::this_thread::get_id());
  });
  std::sort(c.ranges.begin(), c.ranges.end());
  return c;
}

TEST(Crew, ChunksCoverTheWorkExactly) {
  Crew crew(8);
  auto c = run_split(crew, 4000, 4);
  ASSERT_EQ(c.ranges.size(), 32u);
  for (std::size_t i = 0; i < 32; ++i) {
    EXPECT_EQ(c.ranges[i].first, static_cast<std::int64_t>(i) * 125);
    EXPECT_EQ(c.ranges[i].second, static_cast<std::int64_t>(i + 1) * 125);
  }
  c = run_split(crew, 10, 1);
  EXPECT_EQ(c.ranges.size(), 10u);
  c = run_split(crew, 400, 4);
  EXPECT_EQ(c.ranges.size(), 32u);
  for (auto [b, e] : c.ranges) EXPECT_TRUE(e - b == 12 || e - b == 13);
  // Below one grain: inline on the calling thread, one call over everything.
  c = run_split(crew, 7, 4);
  ASSERT_EQ(c.ranges.size(), 1u);
  EXPECT_EQ(c.ranges[0], std::make_pair(std::int64_t{0}, std::int64_t{7}));
  EXPECT_EQ(*c.threads.begin(), std::this_thread::get_id());
}

TEST(Crew, OneRankRunsInline) {
  Crew crew(1);
  auto c = run_split(crew, 1000, 1);
  ASSERT_EQ(c.ranges.size(), 1u);
  EXPECT_EQ(c.threads.size(), 1u);
  EXPECT_EQ(*c.threads.begin(), std::this_thread::get_id());
  EXPECT_THROW(Crew(0), std::invalid_argument);
}

TEST(Crew, EveryRankRunsOnceAndErrorsComeBackInOrder) {
  Crew crew(4);
  std::atomic<int> seen{0};
  crew.run([&](int rank) { seen.fetch_or(1 << rank); });
  EXPECT_EQ(seen.load(), 0b1111);
  try {
    crew.run([](int rank) {
      if (rank == 2) throw std::runtime_error("two");
    });
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "two");
  }
  try {
    crew.run([](int rank) {
      if (rank == 0) throw std::runtime_error("zero");
      if (rank >= 2) throw std::runtime_error("worker");
    });
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "zero");
  }
  try {
    crew.run([](int rank) {
      if (rank >= 1) throw std::runtime_error("rank " + std::to_string(rank));
    });
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "rank 1");
  }
  // The crew serves the next run normally; many short runs in a row.
  for (int i = 0; i < 2000; ++i) {
    std::atomic<std::int64_t> sum{0};
    crew.split(64, 1, [&](std::int64_t b, std::int64_t e) {
      for (std::int64_t k = b; k < e; ++k) sum += k;
    });
    ASSERT_EQ(sum.load(), 64 * 63 / 2);
  }
}

// The threads of this process, as the kernel lists them.
std::size_t thread_count() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                                std::filesystem::directory_iterator()));
}

// True once the process has `n` threads; an emulator may list a thread's end a little late.
bool settles_at(std::size_t n) {
  for (int i = 0; i < 500; ++i) {
    if (thread_count() == n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(Crew, DestroyingAnIdleCrewEndsItsThreads) {
  for (int i = 0; i < 20; ++i) {
    std::size_t alive = 0;
    {
      Crew crew(6);
      alive = thread_count();
    }
    // The crew's five workers end with it.
    ASSERT_GE(alive, 5u);
    ASSERT_TRUE(settles_at(alive - 5)) << "threads left: " << thread_count() << " of " << alive;
  }
}

}  // namespace
