#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "transcriber/pelko/team/shared.hpp"
#include "transcriber/pelko/team/team.hpp"

namespace {

using vorn::team::Ctx;
using vorn::team::Pool;
using vorn::team::SharedBuf;
using vorn::team::Team;

// Rounds in which every member writes its own element and then, after a barrier, reads
// everybody's: any barrier that lets a member through early shows as a wrong sum.
void rounds(Team& team, SharedBuf& buf, int count) {
  team.run([&](const Ctx& ctx) {
    for (int round = 1; round <= count; ++round) {
      buf.set(ctx.rank, static_cast<float>(round * (ctx.rank + 1)));
      ctx.barrier();
      float sum = 0.0f;
      for (std::uint64_t i = 0; i < ctx.size; ++i) sum += buf.get(i);
      const float n = static_cast<float>(ctx.size);
      if (sum != static_cast<float>(round) * n * (n + 1) / 2) throw std::runtime_error("early");
      ctx.barrier();
    }
  });
}

TEST(Team, BarriersOrderWritesRoundAfterRound) {
  for (std::size_t threads : {1, 2, 3, 8}) {
    Pool pool(threads);
    Team team(pool);
    SharedBuf buf(threads);
    EXPECT_NO_THROW(rounds(team, buf, 200)) << threads;
  }
}

TEST(Team, MembersWaitingForALateOneSleepRatherThanSpin) {
  Pool pool(4);
  Team team(pool);
  bool all_slept = false;
  for (int round = 0; round < 3; ++round) {
    team.run([&](const Ctx& ctx) {
      if (ctx.rank == 0) {
        // The late member arrives only once the other three sleep in the barrier (the
        // deadline only stops a barrier that never sleeps from hanging the test).
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (team.sleeping() < ctx.size - 1 && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        all_slept = team.sleeping() == ctx.size - 1;
      }
      ctx.barrier();
    });
    EXPECT_TRUE(all_slept) << round;
  }
  EXPECT_EQ(team.sleeping(), 0u);
}

TEST(Team, SplitCoversItemsOnce) {
  Pool pool(6);
  Team team(pool);
  std::vector<std::uint64_t> sizes(6);
  team.run([&](const Ctx& ctx) {
    const auto r = ctx.split(160);
    sizes[ctx.rank] = r.end - r.start;
  });
  EXPECT_EQ(sizes, (std::vector<std::uint64_t>{26, 27, 27, 26, 27, 27}));
  std::vector<std::uint64_t> few(6);
  team.run([&](const Ctx& ctx) {
    const auto r = ctx.split(4);
    few[ctx.rank] = r.end - r.start;
  });
  EXPECT_EQ(few, (std::vector<std::uint64_t>{0, 1, 1, 0, 1, 1}));
}

TEST(Team, FailureWhileOthersWaitIsRaisedAndTheTeamRunsAgain) {
  Pool pool(4);
  Team team(pool);
  SharedBuf buf(4);
  try {
    team.run([&](const Ctx& ctx) {
      ctx.barrier();
      if (ctx.rank == 1) throw std::runtime_error("rank 1 failed");
      ctx.barrier();  // the others wait here for rank 1
    });
    FAIL() << "no failure raised";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "rank 1 failed");
  }
  EXPECT_NO_THROW(rounds(team, buf, 20));
}

TEST(Team, FailureWhileOthersSleepWakesThem) {
  Pool pool(4);
  Team team(pool);
  SharedBuf buf(4);
  EXPECT_THROW(team.run([&](const Ctx& ctx) {
                 if (ctx.rank == 1) {
                   const auto deadline =
                       std::chrono::steady_clock::now() + std::chrono::seconds(60);
                   while (team.sleeping() < ctx.size - 1 &&
                          std::chrono::steady_clock::now() < deadline) {
                     std::this_thread::sleep_for(std::chrono::milliseconds(1));
                   }
                   throw std::runtime_error("rank 1 failed");
                 }
                 ctx.barrier();
               }),
               std::runtime_error);
  EXPECT_EQ(team.sleeping(), 0u);
  EXPECT_NO_THROW(rounds(team, buf, 20));
}

// Two recognisers on one pool, each on its own thread: their teams take turns instead of
// splitting the pool's threads between two barriers that never fill.
TEST(Team, TwoTeamsOnOnePoolTakeTurns) {
  Pool pool(4);
  std::atomic<int> done{0};
  auto engine = [&] {
    Team team(pool);
    SharedBuf buf(4);
    for (int i = 0; i < 50; ++i) rounds(team, buf, 3);
    ++done;
  };
  std::thread a(engine), b(engine);
  a.join();
  b.join();
  EXPECT_EQ(done.load(), 2);
}

TEST(SharedBuf, StartsAtZeroAndAddsValueFirst) {
  SharedBuf buf(3);
  EXPECT_EQ(buf.get(2), 0.0f);
  buf.set(1, 1.5f);
  buf.add(1, 2.0f);
  EXPECT_EQ(buf.get(1), 3.5f);
  EXPECT_EQ(SharedBuf(0).size(), 0u);
}

TEST(SharedBufDeathTest, IndexBeyondTheBufferStops) {
  SharedBuf buf(0);
  EXPECT_DEATH(buf.set(0, 1.0f), "a shared buffer: index 0 beyond 0");
}

}  // namespace
