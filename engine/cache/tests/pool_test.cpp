#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "engine/cache/pool.hpp"
#include "engine/cache/tests/fake_cache.hpp"

namespace vorn::engine {
namespace {

using testing::FakeCache;
using testing::FakeGeometry;

constexpr std::uint64_t kMiB = 1 << 20;

TEST(CachePool, SizesBuffersAndChunks) {
  FakeCache backend(FakeGeometry{});
  struct Case {
    std::uint64_t size, batch, buffer, per_chunk;
  };
  for (const Case& c : {Case{5000, 32 * kMiB, 8192, 6710}, Case{40 * kMiB, 32 * kMiB, 40 * kMiB, 1},
                        Case{40 * kMiB + 1, 32 * kMiB, 40 * kMiB + 4096, 1},
                        Case{100, 32 * kMiB, 100, 335544}, Case{4096, 32 * kMiB, 4096, 8192},
                        Case{0, 32 * kMiB, 0, 1}, Case{16, 64, 16, 4}, Case{16, 8, 16, 1}}) {
    CachePool pool(backend, c.size, c.batch);
    EXPECT_EQ(pool.buffer_bytes(), c.buffer) << c.size;
    EXPECT_EQ(pool.per_chunk(), c.per_chunk) << c.size;
    EXPECT_EQ(pool.chunk_bytes(), c.buffer * c.per_chunk) << c.size;
  }
}

TEST(CachePool, CarvesChunksAndReusesLastInFirstOut) {
  FakeCache backend(FakeGeometry{});
  CachePool pool(backend, 16, 64);
  HostBuffer a = pool.take();
  ASSERT_NE(a, nullptr);
  // The last of four 16-byte buffers of one 64-byte allocation.
  EXPECT_EQ(backend.allocations(), 1U);
  EXPECT_EQ(backend.room_in(a), 16U);
  auto s = pool.status();
  EXPECT_EQ(s.allocated, 64U);
  EXPECT_EQ(s.inline_chunks, 1U);
  EXPECT_EQ(s.free, 3U);
  HostBuffer b = pool.take();
  EXPECT_NE(a.get(), b.get());
  const auto* address = b.get();
  pool.give(std::move(b));
  EXPECT_EQ(pool.take().get(), address);
  // Empty pointers never enter the free list.
  pool.give(nullptr);
  EXPECT_EQ(pool.status().free, 2U);
  for (int i = 0; i < 3; ++i) EXPECT_NE(pool.take(), nullptr);
  EXPECT_EQ(pool.status().inline_chunks, 2U);
}

TEST(CachePool, ChunkMemoryLivesWhileAnyOfItsBuffersDoes) {
  FakeCache backend(FakeGeometry{});
  HostBuffer kept;
  {
    CachePool pool(backend, 16, 64);
    kept = pool.take();
  }
  kept.get()[15] = 7;  // still valid after the pool is gone (ASan checks)
  EXPECT_EQ(kept.use_count(), 1);
}

TEST(CachePool, BuffersOfAChunkShareOneAllocation) {
  FakeCache backend(FakeGeometry{});
  std::vector<HostBuffer> held;
  const unsigned char* start = nullptr;
  {
    CachePool pool(backend, 16, 64);
    for (int i = 0; i < 4; ++i) held.push_back(pool.take());
    EXPECT_EQ(backend.allocations(), 1U);
    start = held[3].get();
    for (std::size_t i = 0; i < 4; ++i) {
      // Taken last first: held[i] is buffer 3 - i, at byte 16 × (3 - i) of the chunk.
      EXPECT_EQ(held[i].get(), start + 16 * (3 - i)) << i;
      EXPECT_EQ(backend.room_in(held[i]), 16 * (i + 1)) << i;
      EXPECT_FALSE(held[i].owner_before(held[0]) || held[0].owner_before(held[i])) << i;
    }
    EXPECT_EQ(held[0].use_count(), 4);
    HostBuffer other = pool.take();  // the next chunk is another allocation
    EXPECT_EQ(backend.allocations(), 2U);
    EXPECT_TRUE(other.owner_before(held[0]) || held[0].owner_before(other));
    pool.give(std::move(other));
  }
  // The pool and its free buffers are gone; the chunk stays whole while its buffers live.
  EXPECT_EQ(held[0].use_count(), 4);
  EXPECT_EQ(backend.room_in(held[3]), 64U);
  for (std::size_t i = 0; i < 4; ++i) std::memset(held[i].get(), static_cast<int>(i), 16);
  EXPECT_EQ(start[63], 0);
  EXPECT_EQ(start[0], 3);
  held.pop_back();
  EXPECT_EQ(backend.room_in(held[0]), 16U);
  held.clear();
  // With the last buffer gone, so is the allocation.
  EXPECT_EQ(backend.room_in(HostBuffer(HostBuffer(), const_cast<unsigned char*>(start))), 0U);
}

TEST(CachePool, FailedAllocationLeavesNoPhantomBytes) {
  FakeCache backend(FakeGeometry{});
  CachePool pool(backend, 16, 64);
  backend.fail_allocation(1);
  EXPECT_THROW(pool.take(), std::runtime_error);
  EXPECT_EQ(pool.status().allocated, 0U);
  EXPECT_NE(pool.take(), nullptr);
  EXPECT_EQ(pool.status().allocated, 64U);
}

TEST(CachePool, FailedInlineAllocationDoesNotShrinkAllocationAhead) {
  FakeCache backend(FakeGeometry{});
  CachePool pool(backend, 16, 64);
  backend.fail_allocation(1);
  EXPECT_THROW(pool.take(), std::runtime_error);
  // A budget of one chunk: phantom bytes of the failed take would leave no room.
  CacheAhead ahead({&pool}, 64, 64, 0, [] { return std::optional<std::uint64_t>(1 << 30); });
  EXPECT_TRUE(ahead.settle(10000));
  EXPECT_EQ(pool.status().ready, 1U);
}

TEST(CachePool, ZeroBytePoolNeverAllocates) {
  FakeCache backend(FakeGeometry{});
  CachePool empty(backend, 0, 32 * kMiB);
  CachePool blocks(backend, 16, 64);
  EXPECT_TRUE(empty.ready());
  HostBuffer a = empty.take();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(empty.buffer_bytes(), 0U);
  {
    // The empty pool comes first and has no ready bytes: it must not hold the thread.
    CacheAhead ahead({&empty, &blocks}, 64, 1 << 20, 0,
                     [] { return std::optional<std::uint64_t>(1 << 30); });
    EXPECT_TRUE(ahead.settle(10000));
    EXPECT_EQ(blocks.status().ready, 1U);
    EXPECT_NE(empty.try_take(), nullptr);
    ahead.want(&empty, 1000);
    EXPECT_TRUE(ahead.settle(10000));
  }
  empty.give(std::move(a));
  auto s = empty.status();
  EXPECT_EQ(s.allocated, 0U);
  EXPECT_EQ(s.free, 0U);
  EXPECT_EQ(s.inline_chunks, 0U);
  EXPECT_EQ(backend.allocations(), 1U);  // the block pool's one chunk
}

TEST(CacheAhead, StaysWithinBudgetReserveAndAnswer) {
  FakeCache backend(FakeGeometry{});
  struct Case {
    const char* what;
    std::uint64_t budget;
    std::optional<std::uint64_t> available;
    std::uint64_t reserve;
    std::size_t ready_a, ready_b;
  };
  for (const Case& c : {Case{"both pools fill", 1000, 1 << 30, 0, 2, 2},
                        Case{"budget of one chunk: the first pool wins", 64, 1 << 30, 0, 1, 0},
                        Case{"budget of three chunks", 192, 1 << 30, 0, 2, 1},
                        Case{"no memory answer", 1000, std::nullopt, 0, 0, 0},
                        Case{"answer below a chunk", 1000, 63, 0, 0, 0},
                        Case{"reserve would be broken", 1000, 100, 50, 0, 0},
                        Case{"reserve kept", 1000, 114, 50, 2, 2}}) {
    CachePool a(backend, 16, 64);
    CachePool b(backend, 32, 64);
    auto available = c.available;
    CacheAhead ahead({&a, &b}, 128, c.budget, c.reserve, [available] { return available; });
    EXPECT_TRUE(ahead.settle(10000)) << c.what;
    EXPECT_EQ(a.status().ready, c.ready_a) << c.what;
    EXPECT_EQ(b.status().ready, c.ready_b) << c.what;
    EXPECT_EQ(ahead.pinned_bytes(), 64 * (c.ready_a + c.ready_b)) << c.what;
  }
}

TEST(CacheAhead, TryTakeWaitsForTheThreadUntilItFails) {
  FakeCache backend(FakeGeometry{});
  CachePool pool(backend, 16, 64);
  std::atomic<bool> memory{false};
  CacheAhead ahead({&pool}, 64, 1000, 0, [&]() -> std::optional<std::uint64_t> {
    if (!memory) return std::nullopt;
    return 1 << 30;
  });
  EXPECT_TRUE(ahead.settle(10000));
  EXPECT_EQ(pool.try_take(), nullptr);
  EXPECT_EQ(pool.status().inline_chunks, 0U);
  // The thread's next allocation fails: allocation ahead stops and pools allocate inline.
  backend.fail_allocation(1);
  memory = true;
  ahead.wake();
  EXPECT_TRUE(ahead.settle(10000));
  EXPECT_TRUE(ahead.failed());
  EXPECT_TRUE(ahead.settle(0));
  EXPECT_NE(pool.try_take(), nullptr);
  EXPECT_EQ(pool.status().inline_chunks, 1U);
}

// The available-memory callback runs on the allocation-ahead thread: whatever it throws must
// stop allocation ahead (pools then allocate inline), not end the process.
TEST(CacheAhead, AThrowingMemoryCallbackStopsAllocationAheadOnly) {
  struct Case {
    const char* what;
    std::function<void()> raise;
  };
  for (const Case& c : {Case{"standard", [] { throw std::runtime_error("no meminfo"); }},
                        Case{"other", [] { throw 7; }}}) {
    FakeCache backend(FakeGeometry{});
    CachePool pool(backend, 16, 64);
    std::atomic<bool> raising{false};
    CacheAhead ahead({&pool}, 64, 1000, 0, [&]() -> std::optional<std::uint64_t> {
      if (raising) c.raise();
      return std::nullopt;
    });
    EXPECT_TRUE(ahead.settle(10000)) << c.what;
    raising = true;
    ahead.wake();
    EXPECT_TRUE(ahead.settle(10000)) << c.what;
    EXPECT_TRUE(ahead.failed()) << c.what;
    EXPECT_NE(pool.try_take(), nullptr) << c.what;
    EXPECT_EQ(pool.status().inline_chunks, 1U) << c.what;
  }
}

TEST(CacheAhead, WantsFillAPoolBeyondItsAheadBytes) {
  FakeCache backend(FakeGeometry{});
  CachePool pool(backend, 16, 64);
  CacheAhead ahead({&pool}, 64, 1000, 0, [] { return std::optional<std::uint64_t>(1 << 30); });
  EXPECT_TRUE(ahead.settle(10000));
  EXPECT_EQ(pool.status().ready, 1U);
  ahead.want(&pool, 250);
  EXPECT_TRUE(ahead.settle(10000));
  EXPECT_EQ(pool.status().ready, 4U);
}

TEST(CacheAhead, PoolsServeManyThreadsWhileTheThreadAllocates) {
  FakeCache backend(FakeGeometry{});
  CachePool pool(backend, 16, 64);
  CacheAhead ahead({&pool}, 128, 1 << 20, 0, [] { return std::optional<std::uint64_t>(1 << 30); });
  std::vector<std::thread> users;
  for (int t = 0; t < 3; ++t) {
    users.emplace_back([&pool] {
      std::vector<HostBuffer> held;
      for (int i = 0; i < 200; ++i) {
        HostBuffer b = (i % 2 == 0) ? pool.take() : pool.try_take();
        if (b) held.push_back(std::move(b));
        if (held.size() > 5) {
          pool.give(std::move(held.front()));
          held.erase(held.begin());
        }
      }
      for (auto& b : held) pool.give(std::move(b));
    });
  }
  for (auto& t : users) t.join();
  EXPECT_TRUE(ahead.settle(10000));
  auto s = pool.status();
  EXPECT_EQ(s.free * 16, s.allocated);
}

}  // namespace
}  // namespace vorn::engine
