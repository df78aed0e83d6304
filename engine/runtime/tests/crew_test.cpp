#include "engine/runtime/crew.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include "common/platform/cores.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vorn::runtime {
namespace {

struct RankError : std::runtime_error {
  explicit RankError(int rank) : std::runtime_error("rank " + std::to_string(rank)) {}
};

TEST(Crew, RefusesFewerThanOneRank) {
  for (int ranks : {0, -1}) {
    try {
      Crew crew(ranks, nullptr);
      FAIL() << "no exception for " << ranks;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Crew: at least one rank");
    }
  }
}

// A thread count far beyond any machine's (a typo such as 999999) is refused before a single
// worker starts, rather than starting threads until memory or the process's limit runs out.
TEST(Crew, RefusesMoreRanksThanAnyMachineHas) {
  for (std::int32_t ranks : {1025, 999999, std::numeric_limits<std::int32_t>::max()}) {
    try {
      Crew crew(ranks, [](std::int32_t) { FAIL() << "a worker started"; });
      FAIL() << "no exception for " << ranks;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Crew: at most 1024 ranks");
    }
  }
}

TEST(Crew, SingleRankRunsOnTheCaller) {
  Crew crew(1, nullptr);
  std::vector<int> ranks;
  const auto caller = std::this_thread::get_id();
  std::thread::id ran_on;
  crew.run([&](std::int32_t r) {
    ranks.push_back(r);
    ran_on = std::this_thread::get_id();
  });
  EXPECT_EQ(ranks, std::vector<int>{0});
  EXPECT_EQ(ran_on, caller);
}

// Each rank writes its own slots without atomics; the crew's hand-off must make those writes
// visible to the caller once run returns (TSan checks the ordering).
TEST(Crew, EveryRankRunsEachJobOnceAndItsWritesAreVisible) {
  constexpr int kRanks = 5;
  Crew crew(kRanks, nullptr);
  std::vector<long> counts(kRanks, 0);
  std::vector<std::thread::id> ids(kRanks);
  for (int pass = 0; pass < 3000; ++pass) {
    crew.run([&](std::int32_t r) {
      counts[static_cast<std::size_t>(r)] += r + 1;
      ids[static_cast<std::size_t>(r)] = std::this_thread::get_id();
    });
    if (pass % 1000 == 0) {
      // Idle long enough that the workers stop spinning and block.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  for (int r = 0; r < kRanks; ++r) EXPECT_EQ(counts[static_cast<std::size_t>(r)], 3000L * (r + 1));
  EXPECT_EQ(ids[0], std::this_thread::get_id());
  EXPECT_EQ(std::set<std::thread::id>(ids.begin(), ids.end()).size(), std::size_t{kRanks});
}

TEST(Crew, FirstWorkerFailureByRankAfterAllFinish) {
  Crew crew(4, nullptr);
  bool rank3_finished = false;
  try {
    crew.run([&](std::int32_t r) {
      if (r == 2) throw RankError(2);
      if (r == 3) {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        rank3_finished = true;
        throw RankError(3);
      }
    });
    FAIL() << "no exception";
  } catch (const RankError& e) {
    EXPECT_STREQ(e.what(), "rank 2");
  }
  EXPECT_TRUE(rank3_finished);

  // The crew stays usable and a clean run reports nothing left over.
  std::vector<int> seen(4, 0);
  crew.run([&](std::int32_t r) { seen[static_cast<std::size_t>(r)] = 1; });
  EXPECT_EQ(seen, std::vector<int>(4, 1));
}

TEST(Crew, CallersOwnFailureComesFirst) {
  Crew crew(3, nullptr);
  try {
    crew.run([](std::int32_t r) { throw RankError(r); });
    FAIL() << "no exception";
  } catch (const RankError& e) {
    EXPECT_STREQ(e.what(), "rank 0");
  }
}

TEST(Crew, EmptyJobFailsOnEveryRank) {
  Crew crew(3, nullptr);
  EXPECT_THROW(crew.run(Crew::Job{}), std::bad_function_call);
  int calls = 0;
  std::mutex m;
  crew.run([&](std::int32_t) {
    std::lock_guard lock(m);
    ++calls;
  });
  EXPECT_EQ(calls, 3);
}

TEST(Crew, InitRunsOncePerWorkerOnItsThread) {
  std::mutex m;
  std::vector<std::pair<int, std::thread::id>> inits;
  std::vector<std::thread::id> job_ids(4);
  {
    Crew crew(4, [&](std::int32_t r) {
      std::lock_guard lock(m);
      inits.emplace_back(r, std::this_thread::get_id());
    });
    crew.run(
        [&](std::int32_t r) { job_ids[static_cast<std::size_t>(r)] = std::this_thread::get_id(); });
    crew.run([&](std::int32_t) {});
  }
  std::sort(inits.begin(), inits.end());
  ASSERT_EQ(inits.size(), 3u);
  for (int r = 1; r <= 3; ++r) {
    EXPECT_EQ(inits[static_cast<std::size_t>(r - 1)].first, r);
    EXPECT_EQ(inits[static_cast<std::size_t>(r - 1)].second, job_ids[static_cast<std::size_t>(r)]);
  }
}

TEST(Crew, FailedInitIsReportedByEveryJob) {
  Crew crew(3, [](std::int32_t r) {
    if (r == 2) throw RankError(20);
  });
  for (int pass = 0; pass < 3; ++pass) {
    std::vector<int> ran(3, 0);
    try {
      crew.run([&](std::int32_t r) { ran[static_cast<std::size_t>(r)] = 1; });
      FAIL() << "no exception";
    } catch (const RankError& e) {
      EXPECT_STREQ(e.what(), "rank 20");
    }
    EXPECT_EQ(ran, (std::vector<int>{1, 1, 0}));
  }
}

// The threads of this process, as the kernel lists them.
std::size_t thread_count() {
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                    std::filesystem::directory_iterator()));
}

// A joined thread can still be listed for a moment while the kernel finishes its exit (long
// enough to see under an emulator), so the count is read until it reaches the expected figure or
// ten seconds have passed.
std::size_t thread_count_reaching(std::size_t expected) {
  std::size_t count = thread_count();
  for (int i = 0; i < 1000 && count != expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    count = thread_count();
  }
  return count;
}

// The count once it has held still for a few reads (threads of earlier tests may still be
// leaving the list), within ten seconds.
std::size_t settled_thread_count() {
  std::size_t count = thread_count();
  int still = 0;
  for (int i = 0; i < 200 && still < 4; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::size_t now = thread_count();
    still = now == count ? still + 1 : 0;
    count = now;
  }
  return count;
}

TEST(Crew, DestroyedRightAfterConstructionRunsNoJob) {
  const std::size_t before = settled_thread_count();
  for (int i = 0; i < 50; ++i) {
    Crew crew(4, nullptr);
    ASSERT_EQ(thread_count_reaching(before + 3), before + 3);
  }
  // Every worker has ended and been joined: none is left behind.
  EXPECT_EQ(thread_count_reaching(before), before);
}

// The split rule, checked against the arithmetic it promises rather than a copy of it.
struct SplitCase {
  std::int64_t count, grain;
  std::int32_t ranks;
  std::vector<std::pair<std::int64_t, std::int64_t>> ranges;  // sorted
  bool inline_on_caller;
};

std::vector<std::pair<std::int64_t, std::int64_t>> collect(Crew& crew, std::int64_t count,
                                                           std::int64_t grain,
                                                           bool* all_on_caller) {
  std::mutex m;
  std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
  const auto caller = std::this_thread::get_id();
  bool on_caller = true;
  split(crew, count, grain, [&](std::int64_t b, std::int64_t e) {
    std::lock_guard lock(m);
    ranges.emplace_back(b, e);
    if (std::this_thread::get_id() != caller) on_caller = false;
  });
  std::sort(ranges.begin(), ranges.end());
  if (all_on_caller) *all_on_caller = on_caller;
  return ranges;
}

TEST(CrewSplit, DocumentedCases) {
  const std::vector<SplitCase> cases = {
      {100, 16, 4, {{0, 16}, {16, 33}, {33, 50}, {50, 66}, {66, 83}, {83, 100}}, false},
      {31, 16, 8, {{0, 31}}, true},
      {0, 1, 4, {{0, 0}}, true},
      {1000, 16, 1, {{0, 1000}}, true},
      // 128 rows at grain 64 with 4 ranks: wanted 2, so two pieces.
      {128, 64, 4, {{0, 64}, {64, 128}}, false},
  };
  for (const auto& c : cases) {
    Crew crew(c.ranks, nullptr);
    bool on_caller = false;
    auto ranges = collect(crew, c.count, c.grain, &on_caller);
    EXPECT_EQ(ranges, c.ranges) << c.count << "/" << c.grain << " on " << c.ranks;
    if (c.inline_on_caller) {
      EXPECT_TRUE(on_caller) << c.count << "/" << c.grain;
    }
  }
}

TEST(CrewSplit, CoversEveryItemOnceInBalancedPieces) {
  for (std::int32_t ranks : {1, 2, 3, 8}) {
    Crew crew(ranks, nullptr);
    for (std::int64_t count : {0, 1, 7, 63, 64, 65, 1000, 4097}) {
      for (std::int64_t grain : {1, 4, 16, 1024}) {
        auto ranges = collect(crew, count, grain, nullptr);
        std::int64_t wanted = std::max<std::int64_t>(count / grain, 1);
        std::int64_t p = std::min<std::int64_t>(wanted, ranks);
        std::int64_t pieces = p <= 1 ? 1 : std::min<std::int64_t>(4 * p, wanted);
        ASSERT_EQ(static_cast<std::int64_t>(ranges.size()), pieces);
        std::int64_t next = 0, smallest = count, largest = 0;
        for (auto [b, e] : ranges) {
          ASSERT_EQ(b, next);
          ASSERT_LE(b, e);
          next = e;
          smallest = std::min(smallest, e - b);
          largest = std::max(largest, e - b);
        }
        EXPECT_EQ(next, count);
        EXPECT_LE(largest - smallest, 1);
        if (pieces > 1) {
          EXPECT_GE(smallest, grain);
        }
      }
    }
  }
}

TEST(CrewSplit, FailureInsideAPieceReachesTheCaller) {
  Crew crew(4, nullptr);
  EXPECT_THROW(split(crew, 1000, 10,
                     [](std::int64_t b, std::int64_t) {
                       if (b == 0) throw std::out_of_range("piece");
                     }),
               std::out_of_range);
  auto ranges = collect(crew, 64, 16, nullptr);
  EXPECT_EQ(ranges.size(), 4u);
}

// Pieces and per-rank runs alternate on the same workers; every piece runs exactly once, its
// plain writes are visible once the call returns (TSan checks the ordering), and workers that
// wake late for one run never touch the next.
TEST(CrewPieces, EveryPieceRunsOnceAcrossMixedRuns) {
  Crew crew(6, nullptr);
  std::vector<long> hits(37, 0);
  std::vector<long> per_rank(6, 0);
  struct Context {
    std::vector<long>* hits;
  } context{&hits};
  for (int pass = 0; pass < 2000; ++pass) {
    const std::int64_t count = 1 + pass % 37;
    // Ends counted on one shared line and by rank, in turn.
    crew.count_ends_by_rank(pass % 2 == 1);
    crew.pieces(
        count,
        [](void* c, std::int64_t k) {
          (*static_cast<Context*>(c)->hits)[static_cast<std::size_t>(k)] += 1;
        },
        &context);
    if (pass % 3 == 0)
      crew.run([&](std::int32_t r) { per_rank[static_cast<std::size_t>(r)] += 1; });
    if (pass % 700 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  long total = 0;
  for (std::size_t k = 0; k < hits.size(); ++k) {
    // Piece k runs in every pass whose count exceeds k.
    long want = 0;
    for (int pass = 0; pass < 2000; ++pass) want += (1 + pass % 37) > static_cast<long>(k) ? 1 : 0;
    EXPECT_EQ(hits[k], want) << "piece " << k;
    total += hits[k];
  }
  EXPECT_GT(total, 0);
  for (long n : per_rank) EXPECT_EQ(n, 667);
}

TEST(CrewPieces, LowestFailingPieceIsReportedAfterAllFinish) {
  Crew crew(4, nullptr);
  std::atomic<int> ran{0};
  struct Context {
    std::atomic<int>* ran;
  } context{&ran};
  try {
    crew.pieces(
        20,
        [](void* c, std::int64_t k) {
          static_cast<Context*>(c)->ran->fetch_add(1);
          if (k == 13 || k == 5) throw RankError(static_cast<int>(k));
        },
        &context);
    FAIL() << "no exception";
  } catch (const RankError& e) {
    EXPECT_STREQ(e.what(), "rank 5");
  }
  EXPECT_EQ(ran.load(), 20);
  // The next run reports nothing left over.
  crew.pieces(
      3, [](void*, std::int64_t) {}, nullptr);
}

TEST(CrewPieces, FailedInitIsReportedAndTheOtherRanksDoTheWork) {
  Crew crew(3, [](std::int32_t r) {
    if (r == 1) throw RankError(10);
  });
  std::vector<int> done(50, 0);
  try {
    crew.pieces(
        50, [](void* c, std::int64_t k) { (*static_cast<std::vector<int>*>(c))[k] = 1; }, &done);
    FAIL() << "no exception";
  } catch (const RankError& e) {
    EXPECT_STREQ(e.what(), "rank 10");
  }
  EXPECT_EQ(done, std::vector<int>(50, 1));
}

// A piece that waits for all the others: they must be taken by the remaining ranks, so the run
// cannot depend on any one thread doing a fixed share.
TEST(CrewPieces, OtherRanksTakeTheRestWhileOnePieceIsHeld) {
  Crew crew(4, nullptr);
  std::atomic<int> others{0};
  struct Context {
    std::atomic<int>* others;
  } context{&others};
  crew.pieces(
      40,
      [](void* c, std::int64_t k) {
        auto& n = *static_cast<Context*>(c)->others;
        if (k == 0) {
          while (n.load() < 39) std::this_thread::yield();
        } else {
          n.fetch_add(1);
        }
      },
      &context);
  EXPECT_EQ(others.load(), 39);
}

TEST(CrewPieces, DestroyedWhileWorkersAreBlocked) {
  for (int i = 0; i < 5; ++i) {
    Crew crew(4, nullptr);
    std::vector<int> seen(8, 0);
    split(crew, 8, 1, [&](std::int64_t b, std::int64_t e) {
      for (std::int64_t k = b; k < e; ++k) seen[static_cast<std::size_t>(k)] = 1;
    });
    EXPECT_EQ(seen, std::vector<int>(8, 1));
    // Long enough for every worker to stop spinning and block in the kernel.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The run that `streams` gives rank r at the start holds pieces ⌈count × r / ranks⌉ onwards.
std::int64_t first_run_of(std::int64_t piece, std::int64_t count, std::int64_t ranks) {
  std::int64_t r = 0;
  while ((count * (r + 1) + ranks - 1) / ranks <= piece) ++r;
  return r;
}

// Every piece runs exactly once whatever the crew size and count, mixed with the other kinds of
// run on the same workers; the pieces a piece is told it may read ahead lie after it and inside
// the run it came from, never in another rank's run. Plain writes of the pieces are visible when
// the call returns (TSan checks the ordering).
TEST(CrewStreams, EveryPieceRunsOnceAndLooksAheadOnlyInsideItsRun) {
  for (std::int32_t ranks : {1, 2, 3, 8}) {
    Crew crew(ranks, nullptr);
    struct Context {
      std::int64_t count, ranks;
      std::vector<int> hits, bad;
    } context{0, ranks, {}, {}};
    for (int pass = 0; pass < 600; ++pass) {
      const std::int64_t count = pass % 50 == 49 ? 4000 : 1 + pass % 43;
      context.count = count;
      context.hits.assign(static_cast<std::size_t>(count), 0);
      context.bad.assign(static_cast<std::size_t>(count), 0);
      crew.count_ends_by_rank(pass % 4 >= 2);
      crew.streams(
          count,
          [](void* c, std::int64_t k, std::int64_t next) {
            auto& x = *static_cast<Context*>(c);
            x.hits[static_cast<std::size_t>(k)] += 1;
            const bool inside =
                next > k && next <= x.count &&
                first_run_of(k, x.count, x.ranks) == first_run_of(next - 1, x.count, x.ranks);
            x.bad[static_cast<std::size_t>(k)] = inside ? 0 : 1;
          },
          &context);
      ASSERT_EQ(context.hits, std::vector<int>(static_cast<std::size_t>(count), 1))
          << ranks << " ranks, " << count << " pieces";
      ASSERT_EQ(context.bad, std::vector<int>(static_cast<std::size_t>(count), 0))
          << ranks << " ranks, " << count << " pieces";
      if (pass % 3 == 0) split(crew, 10, 1, [](std::int64_t, std::int64_t) {});
      if (pass % 5 == 0) crew.run([](std::int32_t) {});
    }
  }
}

// With one rank every piece runs on the caller in order, told that the rest of the run is its.
TEST(CrewStreams, OneRankTakesThePiecesInOrder) {
  Crew crew(1, nullptr);
  std::vector<std::pair<std::int64_t, std::int64_t>> seen;
  crew.streams(
      5,
      [](void* c, std::int64_t k, std::int64_t next) {
        static_cast<std::vector<std::pair<std::int64_t, std::int64_t>>*>(c)->emplace_back(k, next);
      },
      &seen);
  const std::vector<std::pair<std::int64_t, std::int64_t>> want{
      {0, 5}, {1, 5}, {2, 5}, {3, 5}, {4, 5}};
  EXPECT_EQ(seen, want);
}

// A piece that waits for all the others, first in its rank's run: the rest of that run must be
// taken by the other ranks, so no rank's share is fixed.
TEST(CrewStreams, OtherRanksTakeTheRestOfARunWhileItsPieceIsHeld) {
  for (std::int64_t held : {0, 10, 39}) {
    Crew crew(4, nullptr);
    struct Context {
      std::int64_t held;
      std::atomic<int> others{0};
    } context{held};
    crew.streams(
        40,
        [](void* c, std::int64_t k, std::int64_t) {
          auto& x = *static_cast<Context*>(c);
          if (k == x.held) {
            while (x.others.load() < 39) std::this_thread::yield();
          } else {
            x.others.fetch_add(1);
          }
        },
        &context);
    EXPECT_EQ(context.others.load(), 39) << "held " << held;
  }
}

TEST(CrewStreams, LowestFailingPieceAndFailedInitAreReported) {
  {
    Crew crew(4, nullptr);
    std::atomic<int> ran{0};
    try {
      crew.streams(
          20,
          [](void* c, std::int64_t k, std::int64_t) {
            static_cast<std::atomic<int>*>(c)->fetch_add(1);
            if (k == 13 || k == 5) throw RankError(static_cast<int>(k));
          },
          &ran);
      FAIL() << "no exception";
    } catch (const RankError& e) {
      EXPECT_STREQ(e.what(), "rank 5");
    }
    EXPECT_EQ(ran.load(), 20);
    crew.streams(
        3, [](void*, std::int64_t, std::int64_t) {}, nullptr);
  }
  // The run of a rank whose start-up failed is taken by the others.
  Crew crew(3, [](std::int32_t r) {
    if (r == 1) throw RankError(10);
  });
  std::vector<int> done(50, 0);
  try {
    crew.streams(
        50,
        [](void* c, std::int64_t k, std::int64_t) {
          (*static_cast<std::vector<int>*>(c))[static_cast<std::size_t>(k)] = 1;
        },
        &done);
    FAIL() << "no exception";
  } catch (const RankError& e) {
    EXPECT_STREQ(e.what(), "rank 10");
  }
  EXPECT_EQ(done, std::vector<int>(50, 1));
}

// The caller takes the first piece of its own run before the workers see the run, so piece 0
// always runs on the calling thread, and its failure is reported like any other piece's.
TEST(CrewStreams, TheCallerRunsPieceZero) {
  for (std::int32_t ranks : {2, 4, 8}) {
    Crew crew(ranks, nullptr);
    struct Context {
      std::thread::id caller, first;
      std::atomic<int> ran{0};
    } context{std::this_thread::get_id(), {}};
    for (std::int64_t count : {1, 2, 7, 64}) {
      context.first = {};
      crew.streams(
          count,
          [](void* c, std::int64_t k, std::int64_t) {
            auto& x = *static_cast<Context*>(c);
            if (k == 0) x.first = std::this_thread::get_id();
          },
          &context);
      EXPECT_EQ(context.first, context.caller) << ranks << " ranks, " << count << " pieces";
    }
    context.ran = 0;
    try {
      crew.streams(
          16,
          [](void* c, std::int64_t k, std::int64_t) {
            static_cast<Context*>(c)->ran.fetch_add(1);
            if (k == 0) throw RankError(0);
          },
          &context);
      FAIL() << "no exception";
    } catch (const RankError& e) {
      EXPECT_STREQ(e.what(), "rank 0");
    }
    EXPECT_EQ(context.ran.load(), 16);
  }
}

// Where `streams` starts each rank: ⌈count × rank / ranks⌉, worked out by hand.
TEST(CrewStreams, FirstPieceOfEachRank) {
  struct Case {
    std::int32_t ranks;
    std::int64_t count;
    std::vector<std::int64_t> firsts;  // ranks 0 .. ranks
  };
  const Case cases[] = {{4, 10, {0, 3, 5, 8, 10}},
                        {8, 3, {0, 1, 1, 2, 2, 2, 3, 3, 3}},
                        {3, 7, {0, 3, 5, 7}},
                        {1, 5, {0, 5}}};
  for (const Case& c : cases) {
    Crew crew(c.ranks, nullptr);
    for (std::int32_t r = 0; r <= c.ranks; ++r) {
      EXPECT_EQ(crew.first_piece(c.count, r), c.firsts[static_cast<std::size_t>(r)])
          << c.ranks << " ranks, " << c.count << " pieces, rank " << r;
    }
  }
}

// Ranges to fetch ahead of any size and address (a prefetch never faults) change no piece, and
// a rank fetching ahead leaves off for the next run of every kind and for the crew's end: a rank
// that fetched its whole range first (2^50 bytes) would hang this test. The same holds for a rank
// given several ranges (those past the crew's most ignored), in its second range as in its first.
TEST(CrewStreams, ReadAheadChangesNothingAndGivesWayToTheNextRun) {
  std::vector<char> buffer(4096);
  const void* places[] = {buffer.data(), nullptr, buffer.data() + buffer.size(),
                          reinterpret_cast<const void*>(std::uintptr_t{4096})};
  for (std::int32_t ranks : {1, 2, 4, 8}) {
    Crew crew(ranks, nullptr);
    EXPECT_THROW(crew.read_ahead(ranks, buffer.data(), 64), std::invalid_argument);
    EXPECT_THROW(crew.read_ahead(-1, buffer.data(), 64), std::invalid_argument);
    for (int pass = 0; pass < 200; ++pass) {
      for (std::int32_t r = 0; r < ranks; ++r) {
        const std::int64_t bytes =
            pass % 4 == 3 ? -5 : std::int64_t{1} << (pass % 2 == 0 ? 50 : 12);
        if (pass % 3 == 1) {
          // A short first range, so that the rank reaches the long second one.
          const Crew::Range ranges[] = {{places[(pass + r) % 4], 128},
                                        {places[(pass + r + 1) % 4], bytes},
                                        {places[(pass + r + 2) % 4], bytes}};
          crew.read_ahead(r, ranges);
        } else {
          crew.read_ahead(r, places[(pass + r) % 4], bytes);
        }
      }
      const std::int64_t count = 1 + pass % 37;
      std::vector<int> hits(static_cast<std::size_t>(count), 0);
      crew.streams(
          count,
          [](void* c, std::int64_t k, std::int64_t) {
            (*static_cast<std::vector<int>*>(c))[static_cast<std::size_t>(k)] += 1;
          },
          &hits);
      ASSERT_EQ(hits, std::vector<int>(static_cast<std::size_t>(count), 1))
          << ranks << " ranks, pass " << pass;
      std::atomic<int> ran{0};
      if (pass % 3 == 0) {
        split(crew, 10, 1,
              [&](std::int64_t b, std::int64_t e) { ran.fetch_add(static_cast<int>(e - b)); });
        ASSERT_EQ(ran.exchange(0), 10);
      }
      if (pass % 5 == 0) {
        crew.run([&](std::int32_t) { ran.fetch_add(1); });
        ASSERT_EQ(ran.load(), ranks);
      }
    }
  }
}

// A range handed to fetch ahead by loads is read: every page of a fresh mapping that nothing
// else touches comes in (the kernel maps a page on its first read, where a prefetch of it is
// dropped). The caller fetches its own range while a worker's piece waits for those pages, and
// the pieces still run once each.
TEST(CrewStreams, ARangeFetchedByLoadsIsRead) {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  constexpr std::size_t kPages = 4;
  const auto map = [&] {
    void* at =
        mmap(nullptr, kPages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) throw std::runtime_error("mmap failed");
    madvise(at, kPages * page, MADV_NOHUGEPAGE);
    return static_cast<char*>(at);
  };
  const auto resident = [&](const char* at) {
    unsigned char in[kPages] = {};
    if (mincore(const_cast<char*>(at), kPages * page, in) != 0) return std::size_t{0};
    return static_cast<std::size_t>(
        std::count_if(std::begin(in), std::end(in), [](unsigned char v) { return (v & 1) != 0; }));
  };
  {
    // Where a read does not show as a resident page, there is nothing to see.
    char* probe = map();
    const std::size_t before = resident(probe);
    const volatile char* first = probe;
    static_cast<void>(*first);
    const std::size_t after = resident(probe);
    munmap(probe, kPages * page);
    if (before != 0 || after != 1) GTEST_SKIP() << "mincore does not show pages read";
  }
  Crew crew(2, nullptr);
  struct Context {
    const char* region = nullptr;
    std::function<std::size_t(const char*)> resident;
    std::thread::id caller;
    bool checked = false;
    std::size_t seen = 0;
    std::atomic<int> runs[2] = {};
  };
  bool checked = false;
  for (int round = 0; round < 100 && !checked; ++round) {
    char* region = map();
    Context c;
    c.region = region;
    c.resident = resident;
    c.caller = std::this_thread::get_id();
    crew.read_ahead(0, {{Crew::Range{region, static_cast<std::int64_t>(kPages * page), true}}});
    crew.streams(
        2,
        [](void* context, std::int64_t k, std::int64_t) {
          auto& x = *static_cast<Context*>(context);
          x.runs[k].fetch_add(1);
          // Limits only so that a failure ends.
          const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
          if (k == 0) {
            // The caller's piece: the worker takes its own meanwhile.
            while (x.runs[1].load() == 0 && std::chrono::steady_clock::now() < limit) {
              std::this_thread::yield();
            }
            return;
          }
          if (std::this_thread::get_id() == x.caller) return;
          // The caller fetches its range until this piece ends.
          while ((x.seen = x.resident(x.region)) < kPages &&
                 std::chrono::steady_clock::now() < limit) {
            std::this_thread::yield();
          }
          x.checked = true;
        },
        &c);
    EXPECT_EQ(c.runs[0].load(), 1);
    EXPECT_EQ(c.runs[1].load(), 1);
    if (c.checked) {
      EXPECT_EQ(c.seen, kPages) << "pages read ahead";
      checked = true;
    }
    munmap(region, kPages * page);
  }
  EXPECT_TRUE(checked) << "the worker never took its own piece";
}

// A plan made as the run is published runs once, on the caller's thread, after the run is out (a
// worker starts a piece meanwhile) and before the caller's first piece; what it sets to fetch
// ahead goes out with that run. With no run to take it, planned_now makes it. A failing plan
// leaves its run to end before its failure is passed on.
TEST(CrewStreams, APlanMadeAsTheRunIsPublishedGoesOutWithIt) {
  Crew crew(3, nullptr);
  std::vector<char> buffer(4096);
  struct Context {
    Crew* crew;
    const char* buffer;
    std::thread::id caller;
    std::atomic<int> started{0};
    int plans = 0;
    bool worker_first = false, on_caller = false;
    std::atomic<int> caller_pieces_before_plan{0};
    std::atomic<bool> planned{false};
    // A piece on the caller before the plan is counted; one on a worker lets the plan go on.
    void piece() {
      if (std::this_thread::get_id() == caller) {
        if (!planned.load()) caller_pieces_before_plan.fetch_add(1);
      } else {
        started.fetch_add(1);
      }
    }
  };
  for (const bool ranged : {false, true}) {
    for (int round = 0; round < 20; ++round) {
      Context c;
      c.crew = &crew;
      c.buffer = buffer.data();
      c.caller = std::this_thread::get_id();
      crew.plan_when_published(
          [](void* context) {
            auto& x = *static_cast<Context*>(context);
            ++x.plans;
            x.on_caller = std::this_thread::get_id() == x.caller;
            // A limit only so that a failure ends.
            const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (x.started.load() == 0 && std::chrono::steady_clock::now() < limit) {
              std::this_thread::yield();
            }
            x.worker_first = x.started.load() > 0;
            for (std::int32_t r = 0; r < 3; ++r) x.crew->read_ahead(r, x.buffer + 64 * r, 64 + r);
            x.planned.store(true);
          },
          &c);
      if (ranged) {
        crew.ranges(
            30, {2, 1},
            [](void* context, std::int64_t, std::int64_t, std::int64_t) {
              static_cast<Context*>(context)->piece();
            },
            &c);
      } else {
        crew.streams(
            30,
            [](void* context, std::int64_t, std::int64_t) {
              static_cast<Context*>(context)->piece();
            },
            &c);
      }
      const std::string where =
          std::string(ranged ? "ranges" : "streams") + ", round " + std::to_string(round);
      EXPECT_EQ(c.plans, 1) << where;
      EXPECT_TRUE(c.on_caller) << where;
      EXPECT_TRUE(c.worker_first) << where;
      EXPECT_EQ(c.caller_pieces_before_plan.load(), 0) << where;
      for (std::int32_t r = 0; r < 3; ++r) {
        const std::vector<Crew::Range> got = crew.handed_ahead(r);
        ASSERT_EQ(got.size(), 1U) << where << ", rank " << r;
        EXPECT_EQ(got[0].begin, buffer.data() + 64 * r) << where << ", rank " << r;
        EXPECT_EQ(got[0].bytes, 64 + r) << where << ", rank " << r;
      }
      // Taken once: the next run makes none.
      crew.streams(
          4, [](void*, std::int64_t, std::int64_t) {}, nullptr);
      EXPECT_EQ(c.plans, 1) << where;
    }
  }
  int plans = 0;
  crew.plan_when_published([](void* context) { ++*static_cast<int*>(context); }, &plans);
  crew.planned_now();
  crew.planned_now();
  EXPECT_EQ(plans, 1);
  // A plan that fails: every piece of its run still runs once, and the failure comes after them.
  for (const bool ranged : {false, true}) {
    std::atomic<std::int64_t> ran{0};
    crew.plan_when_published([](void*) { throw std::runtime_error("plan"); }, nullptr);
    if (ranged) {
      EXPECT_THROW(crew.ranges(
                       40, {3, 1},
                       [](void* c, std::int64_t begin, std::int64_t end, std::int64_t) {
                         static_cast<std::atomic<std::int64_t>*>(c)->fetch_add(end - begin);
                       },
                       &ran),
                   std::runtime_error);
    } else {
      EXPECT_THROW(crew.streams(
                       40,
                       [](void* c, std::int64_t, std::int64_t) {
                         static_cast<std::atomic<std::int64_t>*>(c)->fetch_add(1);
                       },
                       &ran),
                   std::runtime_error);
    }
    EXPECT_EQ(ran.load(), 40) << (ranged ? "ranges" : "streams");
  }
}

// Traced runs of `streams` account for every piece once, on ranks that exist, within the run;
// untraced ones report nothing.
TEST(CrewStreams, TraceCountsEveryPieceOnce) {
  for (std::int32_t ranks : {1, 3, 8}) {
    Crew crew(ranks, nullptr);
    const auto none = [](void*, std::int64_t, std::int64_t) {};
    crew.streams(5, none, nullptr);
    EXPECT_TRUE(crew.streams_trace().empty());
    crew.trace_streams(true);
    for (const std::int64_t count : {1, 7, 40}) {
      crew.streams(count, none, nullptr);
      const auto spans = crew.streams_trace();
      ASSERT_EQ(spans.size(), static_cast<std::size_t>(ranks));
      std::int64_t pieces = 0;
      for (const Crew::Span& span : spans) {
        pieces += span.pieces;
        if (span.pieces == 0) continue;
        EXPECT_LE(crew.streams_began(), span.first);
        EXPECT_LE(span.first, span.last);
      }
      EXPECT_EQ(pieces, count) << ranks << " ranks";
      EXPECT_GT(spans[0].pieces, 0);  // the caller always takes piece 0
    }
    crew.trace_streams(false);
    EXPECT_TRUE(crew.streams_trace().empty());
  }
}

// While traced, every run of `streams` and `ranges` is logged in order with one span per rank:
// its pieces all counted, each span within the run, the runs one after the other, and each rank
// that ran a piece marked as seeing the run after the caller began it and before its first piece
// (the caller once it published it); untraced runs and a cleared log leave nothing.
TEST(CrewStreams, TracedRunsAreLoggedInOrder) {
  for (std::int32_t ranks : {1, 3, 8}) {
    Crew crew(ranks, nullptr);
    const auto none = [](void*, std::int64_t, std::int64_t) {};
    const auto no_range = [](void*, std::int64_t, std::int64_t, std::int64_t) {};
    crew.streams(5, none, nullptr);
    EXPECT_TRUE(crew.streams_log().empty());
    crew.trace_streams(true);
    // Runs of ranges at odd places, in ranges of one unit: a span's pieces are its units.
    const std::int64_t counts[] = {1, 7, 40, 3, 64, 9};
    for (std::size_t i = 0; i < std::size(counts); ++i) {
      if (i % 2 == 0) {
        crew.streams(counts[i], none, nullptr);
      } else {
        crew.ranges(counts[i], {1, 1}, no_range, nullptr);
      }
    }
    crew.trace_streams(false);
    crew.streams(9, none, nullptr);
    const auto& runs = crew.streams_log();
    const auto& spans = crew.streams_log_spans();
    ASSERT_EQ(runs.size(), std::size(counts));
    ASSERT_EQ(spans.size(), std::size(counts) * static_cast<std::size_t>(ranks));
    for (std::size_t i = 0; i < runs.size(); ++i) {
      const Crew::LoggedRun& run = runs[i];
      EXPECT_EQ(run.pieces, counts[i]);
      EXPECT_EQ(run.spans, i * static_cast<std::size_t>(ranks));
      EXPECT_LE(run.began, run.published);
      EXPECT_LE(run.published, run.returned);
      if (i > 0) {
        EXPECT_LE(runs[i - 1].returned, run.began);
      }
      std::int64_t pieces = 0;
      for (std::size_t r = 0; r < static_cast<std::size_t>(ranks); ++r) {
        const Crew::Span& span = spans[run.spans + r];
        pieces += span.pieces;
        if (span.pieces == 0) continue;
        // A worker may see the run before the caller is done publishing it (waking others).
        if (r == 0) {
          EXPECT_EQ(span.seen, run.published);
        } else {
          EXPECT_LE(run.began, span.seen) << "rank " << r << ", run " << i;
        }
        EXPECT_LE(span.seen, span.first) << "rank " << r << ", run " << i;
        EXPECT_LE(span.first, span.last);
        EXPECT_LE(span.last, run.returned);
      }
      EXPECT_EQ(pieces, counts[i]) << ranks << " ranks, run " << i;
    }
    crew.clear_streams_log();
    EXPECT_TRUE(crew.streams_log().empty());
    EXPECT_TRUE(crew.streams_log_spans().empty());
  }
}

// The log's room is in memory from the moment tracing starts: a traced run must not fault in
// fresh pages of it on the caller's thread, which would be timed as the runs' own serial work.
TEST(CrewStreams, TracedRunsTakeNoFreshPagesOfTheLog) {
  Crew crew(8, nullptr);
  const auto none = [](void*, std::int64_t, std::int64_t) {};
  crew.trace_streams(true);
  const auto faults = [] {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return u.ru_minflt + u.ru_majflt;
  };
  // 4,000 runs log about 900 KB: some 220 pages of 4 KiB if they came in as the log grew.
  const long before = faults();
  for (int i = 0; i < 4000; ++i) crew.streams(16, none, nullptr);
  const long taken = faults() - before;
  crew.trace_streams(false);
  EXPECT_EQ(crew.streams_log().size(), 4000U);
  EXPECT_LT(taken, 16) << "page faults on the caller's thread during the traced runs";
}

// Every unit runs exactly once whatever the crew size, count and sizes asked for, mixed with the
// other kinds of run on the same workers, with the fronts shared in every other run; no range is
// empty or longer than the most, and what a range is told it may read ahead lies after it and
// inside the count. Plain writes of the ranges are visible when the call returns (TSan checks the
// ordering).
TEST(CrewRanges, EveryUnitRunsOnceInRangesNoLongerThanTheMost) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  constexpr int kPasses = 150;
#else
  constexpr int kPasses = 600;
#endif
  for (std::int32_t ranks : {1, 2, 3, 8}) {
    Crew crew(ranks, nullptr);
    struct Context {
      std::int64_t count, most;
      std::vector<int> hits;
      std::atomic<int> bad{0};
    } context{0, 0, {}};
    for (int pass = 0; pass < kPasses; ++pass) {
      const std::int64_t count = pass % 50 == 49 ? 4000 : 1 + pass % 43;
      const Crew::Chunks chunks{1 + pass % 9, 1 + pass % 4};
      context.count = count;
      // As the crew reads them: the least within 1 .. count, the most within the least .. count.
      const std::int64_t least = std::clamp<std::int64_t>(chunks.least, 1, count);
      context.most = std::clamp<std::int64_t>(chunks.most, least, count);
      context.hits.assign(static_cast<std::size_t>(count), 0);
      crew.share_fronts(pass % 2 == 1);
      crew.count_ends_by_rank(pass % 4 >= 2);
      crew.ranges(
          count, chunks,
          [](void* c, std::int64_t begin, std::int64_t end, std::int64_t next) {
            auto& x = *static_cast<Context*>(c);
            for (std::int64_t u = begin; u < end; ++u) x.hits[static_cast<std::size_t>(u)] += 1;
            if (begin < 0 || end <= begin || end - begin > x.most || next < end || next > x.count)
              x.bad.fetch_add(1);
          },
          &context);
      ASSERT_EQ(context.hits, std::vector<int>(static_cast<std::size_t>(count), 1))
          << ranks << " ranks, " << count << " units";
      ASSERT_EQ(context.bad.load(), 0) << ranks << " ranks, " << count << " units";
      if (pass % 3 == 0) split(crew, 10, 1, [](std::int64_t, std::int64_t) {});
      if (pass % 5 == 0) crew.run([](std::int32_t) {});
      if (pass % 7 == 0)
        crew.streams(
            9, [](void*, std::int64_t, std::int64_t) {}, nullptr);
    }
  }
}

// How much a rank of `ranges` takes: from the front of its own run, and from the end of the
// longest run left once its own is done.
TEST(CrewRanges, RangesAreLongWhileMuchIsLeftOrARankIsAlone) {
  struct Front {
    std::int64_t left;
    Crew::Chunks chunks;
    bool shared;
    std::int64_t want;
  };
  for (const Front& c : std::vector<Front>{{40, {8, 1}, true, 8},  // more than twice the most
                                           {17, {8, 1}, true, 8},
                                           {16, {8, 1}, true, 8},  // half of what is left
                                           {9, {8, 1}, true, 4},
                                           {2, {8, 1}, true, 1},
                                           {1, {8, 1}, true, 1},
                                           {5, {8, 3}, true, 5},    // under twice the least: all
                                           {7, {2, 4}, true, 2},    // ... up to the most
                                           {16, {8, 1}, false, 8},  // alone: the most
                                           {5, {8, 1}, false, 5}}) {
    EXPECT_EQ(Crew::front_range(c.left, c.chunks, c.shared), c.want)
        << c.left << " left, most " << c.chunks.most << ", least " << c.chunks.least
        << (c.shared ? ", shared" : ", alone");
  }
  struct End {
    std::int64_t left, longest, working;
    Crew::Chunks chunks;
    std::int64_t want;
  };
  for (const End& c : std::vector<End>{{1000, 200, 1, {64, 7}, 64},   // alone: the most
                                       {1000, 200, 8, {64, 7}, 62},   // 1000 / 16
                                       {100, 20, 8, {64, 7}, 7},      // the least
                                       {100, 5, 8, {64, 7}, 5},       // all of a short run
                                       {100, 20, 0, {64, 7}, 20}}) {  // none joined counts one
    EXPECT_EQ(Crew::end_range(c.left, c.longest, c.working, c.chunks), c.want)
        << c.left << " left, longest " << c.longest << ", " << c.working << " working";
  }
}

// With the fronts shared, a shared front range is also at most half of an even share of the
// units of the whole run not yet finished.
TEST(CrewRanges, SharedFrontsShrinkWithTheWholeRunsUnitsLeft) {
  struct Front {
    std::int64_t left;
    Crew::Chunks chunks;
    bool shared;
    std::int64_t unfinished, working, want;
  };
  for (const Front& c : std::vector<Front>{
           {40, {8, 1}, false, 40, 8, 8},    // alone: the most, whatever is left
           {40, {8, 1}, true, 1000, 2, 8},   // much left in the run: as its own run says
           {10, {8, 2}, true, 1000, 8, 5},   // ... half of its own run's end
           {40, {8, 1}, true, 40, 8, 2},     // 40 / 16
           {10, {8, 2}, true, 24, 4, 3},     // 24 / 8, below half of its own run's 10
           {40, {8, 3}, true, 20, 8, 3},     // never below the least
           {4, {8, 3}, true, 20, 8, 4},      // 1 would be left of the run: taken along
           {5, {8, 2}, true, 16, 8, 2},      // its own run's half is no more than the share
           {40, {8, 1}, true, 6, 0, 3},      // none joined counts one
           {40, {8, 1}, true, -5, 8, 1}}) {  // a count read from another run: the least
    EXPECT_EQ(Crew::front_range(c.left, c.chunks, c.shared, c.unfinished, c.working), c.want)
        << c.left << " left, most " << c.chunks.most << ", least " << c.chunks.least
        << (c.shared ? ", shared, " : ", alone, ") << c.unfinished << " unfinished, " << c.working
        << " working";
  }
}

// With one rank the caller takes its whole run from the front in ranges of the most.
TEST(CrewRanges, OneRankTakesItsRunInOrder) {
  struct Case {
    std::int64_t count;
    Crew::Chunks chunks;
    std::vector<std::pair<std::int64_t, std::int64_t>> want;
  };
  const std::vector<Case> cases{
      {20, {8, 1}, {{0, 8}, {8, 16}, {16, 20}}},
      {5, {8, 9}, {{0, 5}}},  // the least cut down to the count
      {3, {1, 1}, {{0, 1}, {1, 2}, {2, 3}}},
  };
  Crew crew(1, nullptr);
  for (const Case& c : cases) {
    struct Seen {
      std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
      std::vector<std::int64_t> next;
    } seen;
    crew.ranges(
        c.count, c.chunks,
        [](void* x, std::int64_t begin, std::int64_t end, std::int64_t next) {
          auto& s = *static_cast<Seen*>(x);
          s.ranges.emplace_back(begin, end);
          s.next.push_back(next);
        },
        &seen);
    EXPECT_EQ(seen.ranges, c.want)
        << c.count << " units, most " << c.chunks.most << ", least " << c.chunks.least;
    // Every range is told that the rest of the run is its rank's.
    EXPECT_EQ(seen.next, std::vector<std::int64_t>(c.want.size(), c.count));
  }
}

// A range that waits for every other unit: the rest of its rank's run must be taken by the other
// ranks, so no rank's share is fixed, and the trace logs each unit once.
TEST(CrewRanges, OtherRanksTakeTheRestOfARunWhileItsRangeIsHeld) {
  for (std::int64_t held : {0, 150, 399, -150}) {
    Crew crew(4, nullptr);
    // The last one with the fronts shared.
    crew.share_fronts(held < 0);
    held = std::abs(held);
    crew.trace_streams(true);
    crew.clear_streams_log();
    struct Context {
      std::int64_t held;
      std::atomic<std::int64_t> others{0};
      std::atomic<std::int64_t> held_size{0};
    } context{held};
    crew.ranges(
        400, {8, 1},
        [](void* c, std::int64_t begin, std::int64_t end, std::int64_t) {
          auto& x = *static_cast<Context*>(c);
          if (begin <= x.held && x.held < end) {
            x.held_size.store(end - begin);
            while (x.others.load() < 400 - (end - begin)) std::this_thread::yield();
          } else {
            x.others.fetch_add(end - begin);
          }
        },
        &context);
    EXPECT_EQ(context.others.load() + context.held_size.load(), 400) << "held " << held;
    EXPECT_LE(context.held_size.load(), 8) << "held " << held;
    std::vector<int> logged(400, 0);
    int taken = 0;
    for (std::int32_t r = 0; r < crew.size(); ++r) {
      for (const Crew::LoggedPiece& p : crew.streams_log_pieces(r)) {
        EXPECT_EQ(p.run, 0U);
        for (std::uint32_t u = p.piece; u < p.end; ++u) logged[u] += 1;
        taken += p.taken ? 1 : 0;
      }
    }
    EXPECT_EQ(logged, std::vector<int>(400, 1)) << "held " << held;
    // The rest of the held rank's run went to the others.
    EXPECT_GT(taken, 0) << "held " << held;
    crew.trace_streams(false);
  }
}

TEST(CrewRanges, LowestFailingRangeAndFailedInitAreReportedAndTooManyRefused) {
  {
    Crew crew(4, nullptr);
    std::atomic<int> ran{0};
    try {
      crew.ranges(
          20, {1, 1},
          [](void* c, std::int64_t begin, std::int64_t end, std::int64_t) {
            static_cast<std::atomic<int>*>(c)->fetch_add(static_cast<int>(end - begin));
            if (begin == 13 || begin == 5) throw RankError(static_cast<int>(begin));
          },
          &ran);
      FAIL() << "no exception";
    } catch (const RankError& e) {
      EXPECT_STREQ(e.what(), "rank 5");
    }
    EXPECT_EQ(ran.load(), 20);
    try {
      crew.ranges(
          kMostPieces + 1, {8, 1}, [](void*, std::int64_t, std::int64_t, std::int64_t) {}, nullptr);
      FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Crew: too many pieces in one run");
    }
    crew.ranges(
        3, {8, 1}, [](void*, std::int64_t, std::int64_t, std::int64_t) {}, nullptr);
  }
  // The run of a rank whose start-up failed is taken by the others.
  Crew crew(3, [](std::int32_t r) {
    if (r == 1) throw RankError(10);
  });
  std::vector<int> done(50, 0);
  try {
    crew.ranges(
        50, {4, 1},
        [](void* c, std::int64_t begin, std::int64_t end, std::int64_t) {
          for (std::int64_t u = begin; u < end; ++u)
            (*static_cast<std::vector<int>*>(c))[static_cast<std::size_t>(u)] += 1;
        },
        &done);
    FAIL() << "no exception";
  } catch (const RankError& e) {
    EXPECT_STREQ(e.what(), "rank 10");
  }
  EXPECT_EQ(done, std::vector<int>(50, 1));
}

// The ranges of the caller's waits at the ends of runs: four microseconds, then four times longer
// each, the last one open.
TEST(CrewEnds, RangesGrowFourfoldFromFourMicroseconds) {
  const struct {
    std::int64_t ns;
    std::size_t range;
  } cases[] = {{0, 0},           {3'999, 0},         {4'000, 1},         {15'999, 1},
               {16'000, 2},      {63'999, 2},        {64'000, 3},        {256'000, 4},
               {1'023'999, 4},   {1'024'000, 5},     {4'095'999, 5},     {4'096'000, 6},
               {1'000'000'000'000, 6}};
  for (const auto& c : cases) EXPECT_EQ(Crew::end_range(c.ns), c.range) << c.ns << " ns";
  static_assert(Crew::Ends::kRanges == 7);
}

// Each run of pieces, of either kind, counts once while the ends are traced; runs of every rank
// and runs while the trace is off count nothing.
// A caller blocked at the end of a run whose ranks count their ends each on a line of its own is
// woken by the rank whose count completes the run (the test hangs otherwise): the caller's piece
// waits until the worker has its piece, and the worker's holds until the caller has blocked.
TEST(CrewEnds, ACallerBlockedAtTheEndIsWokenByTheRankThatEndsTheRun) {
  for (const bool by_rank : {false, true}) {
    Crew crew(2, nullptr);
    crew.count_ends_by_rank(by_rank);
    EXPECT_EQ(crew.counting_ends_by_rank(), by_rank);
    crew.set_caller_spin_time(std::chrono::nanoseconds(0));
    // The hand-over spins at least its own wait before the caller blocks.
    crew.hand_over(false);
    struct Context {
      Crew* crew;
      std::uint64_t blocked_before = 0;
      std::atomic<int> started{0};
      std::vector<int> hits;
    } context{&crew, 0, {}, {}};
    for (int round = 0; round < 20; ++round) {
      const std::uint64_t blocked = crew.blocks().caller;
      context.blocked_before = blocked;
      context.started.store(0);
      context.hits.assign(2, 0);
      crew.streams(
          2,
          [](void* c, std::int64_t k, std::int64_t) {
            auto& x = *static_cast<Context*>(c);
            x.hits[static_cast<std::size_t>(k)] += 1;
            // Piece 0 is the caller's own, piece 1 the worker's run.
            if (k == 0) {
              while (x.started.load() == 0) std::this_thread::yield();
              return;
            }
            x.started.store(1);
            while (x.crew->blocks().caller == x.blocked_before) std::this_thread::yield();
          },
          &context);
      ASSERT_EQ(context.hits, (std::vector<int>{1, 1})) << "round " << round;
      EXPECT_GT(crew.blocks().caller, blocked);
    }
  }
}

TEST(CrewEnds, EveryRunOfPiecesCountsOnceWhileTraced) {
  const auto total = [](const Crew::Ends& ends) {
    std::uint64_t runs = 0;
    for (const std::uint64_t n : ends.runs) runs += n;
    return runs;
  };
  for (const std::int32_t ranks : {1, 3, 8}) {
    Crew crew(ranks, nullptr);
    const auto piece = [](void*, std::int64_t) {};
    const auto stream = [](void*, std::int64_t, std::int64_t) {};
    crew.pieces(5, piece, nullptr);
    crew.streams(5, stream, nullptr);
    EXPECT_EQ(total(crew.ends()), 0U);
    crew.trace_ends(true);
    for (const std::int64_t count : {1, 7, 40}) {
      crew.pieces(count, piece, nullptr);
      crew.streams(count, stream, nullptr);
    }
    crew.run([](std::int32_t) {});
    crew.pieces(0, piece, nullptr);  // no run at all
    EXPECT_EQ(total(crew.ends()), 6U) << ranks << " ranks";
    crew.trace_ends(false);
    crew.pieces(3, piece, nullptr);
    EXPECT_EQ(total(crew.ends()), 6U) << ranks << " ranks";
  }
}

// A caller that finds a worker still inside the last piece of a run asks whether it is off a
// processor and, only when it is, moves it onto its own CPU and gives it its CPUs back once the
// run has ended; a refused move gives nothing back. The "late" worker is the injected judgement:
// the held piece ends when the fake judgement or move lets it go. Two ranks, two pieces: the
// caller holds its own piece until the worker is inside the other, so the worker holds the last.
TEST(CrewHandover, ALateWorkerInTheLastPieceIsMovedOnlyWhenFoundOffItsProcessor) {
  enum class Late { Off, On, Refused };
  for (const bool streams : {false, true}) {
    for (const Late late : {Late::Off, Late::On, Late::Refused}) {
      Crew crew(2, nullptr);
      crew.set_caller_spin_time(std::chrono::nanoseconds(0));
      struct Context {
        std::int32_t caller = 0;
        std::atomic<std::int32_t> worker{0};  // the worker's thread id once inside its piece
        std::atomic<bool> go{false};
        std::atomic<int> ran{0};
        static void body(void* c) {
          auto& x = *static_cast<Context*>(c);
          if (platform::this_thread_id() == x.caller) {
            while (x.worker.load() == 0) std::this_thread::yield();
          } else {
            x.worker.store(platform::this_thread_id());
            while (!x.go.load()) std::this_thread::yield();
          }
          x.ran.fetch_add(1);
        }
      } context;
      context.caller = platform::this_thread_id();
      std::vector<std::string> calls;  // by the caller's thread alone
      Crew::Handover how;
      how.stalled = [&](std::int32_t tid) {
        calls.push_back("stalled " + std::to_string(tid == context.worker.load()));
        if (late == Late::Off) context.go.store(true);
        return late != Late::Off;
      };
      how.move_here = [&](std::int32_t tid) {
        calls.push_back("move " + std::to_string(tid == context.worker.load()));
        context.go.store(true);
        return late == Late::On;
      };
      how.give_back = [&](std::int32_t tid) {
        calls.push_back("give back " + std::to_string(tid == context.worker.load()) + " " +
                        std::to_string(context.ran.load()));
      };
      crew.hand_over(how);
      EXPECT_TRUE(crew.handing_over());
      if (streams) {
        crew.streams(
            2, [](void* c, std::int64_t, std::int64_t) { Context::body(c); }, &context);
      } else {
        crew.pieces(2, [](void* c, std::int64_t) { Context::body(c); }, &context);
      }
      EXPECT_EQ(context.ran.load(), 2);
      const std::vector<std::string> expected =
          late == Late::Off ? std::vector<std::string>{"stalled 1"}
          : late == Late::On
              ? std::vector<std::string>{"stalled 1", "move 1", "give back 1 2"}
              : std::vector<std::string>{"stalled 1", "move 1"};
      EXPECT_EQ(calls, expected) << (streams ? "streams" : "pieces") << " " << int(late);
      EXPECT_EQ(crew.handovers(), late == Late::On ? 1U : 0U);
      // Off again: the same held piece is waited for without a word to the judgement.
      crew.hand_over(false);
      EXPECT_FALSE(crew.handing_over());
      calls.clear();
      context.worker.store(0);
      context.go.store(false);
      context.ran.store(0);
      std::thread releaser([&] {
        while (context.ran.load() == 0) std::this_thread::yield();
        context.go.store(true);
      });
      crew.pieces(2, [](void* c, std::int64_t) { Context::body(c); }, &context);
      releaser.join();
      EXPECT_EQ(context.ran.load(), 2);
      EXPECT_TRUE(calls.empty());
    }
  }
}

// Whether thread `tid` of this process is asleep in the kernel ("S" in its stat line).
bool asleep(std::int32_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(in, line);
  const std::size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
}

// The crew's own judgement and move on real threads: a worker asleep inside the last piece of a
// run is moved onto the caller's CPU only when its mask holds that CPU, and has its mask back once
// the run is over, a failed piece's run too, unless someone else set its CPUs meanwhile: theirs
// is kept. The caller holds its own piece until the worker sleeps inside the other; the worker
// sleeps until the caller has blocked at the run's end, after its look.
TEST(CrewHandover, TheCrewsOwnMoveStaysWithinTheWorkersMaskAndGivesItBack) {
  const std::int32_t self = platform::this_thread_id();
  const std::vector<std::int32_t> mine = platform::thread_cpus(self);
  if (mine.size() < 2 || platform::this_cpu() < 0 || platform::thread_processor_ns(self) < 0)
    GTEST_SKIP() << "needs two CPUs, the current CPU and threads' processor times";
  enum class Case { Moved, Narrowed, SetMeanwhile, Fails };
  for (const Case how : {Case::Moved, Case::Narrowed, Case::SetMeanwhile, Case::Fails}) {
    const bool narrowed = how == Case::Narrowed;
    Crew crew(2, nullptr);
    ASSERT_TRUE(crew.handing_over());
    crew.set_caller_spin_time(std::chrono::nanoseconds(0));
    std::atomic<std::int32_t> worker{0};
    crew.run([&](std::int32_t rank) {
      if (rank == 1) worker.store(platform::this_thread_id());
    });
    const std::int32_t tid = worker.load();
    std::vector<std::int32_t> before = platform::thread_cpus(tid);
    ASSERT_EQ(before, mine);
    if (narrowed) {
      // The worker narrowed to one CPU, the caller kept on another.
      ASSERT_TRUE(platform::bind_thread(tid, {&mine[0], 1}));
      ASSERT_TRUE(platform::bind_thread(self, {&mine[1], 1}));
      before = {mine[0]};
    }
    struct Context {
      std::int32_t caller = 0, worker = 0;
      std::atomic<std::uint32_t> go{0};
      std::atomic<bool> inside{false};
      bool fails = false;  // the worker's piece throws once let go
    } context;
    context.caller = self;
    context.worker = tid;
    context.fails = how == Case::Fails;
    const std::uint64_t blocked = crew.blocks().caller;
    std::vector<std::int32_t> during;
    std::thread releaser([&] {
      while (crew.blocks().caller == blocked) std::this_thread::yield();
      during = platform::thread_cpus(tid);
      if (how == Case::SetMeanwhile && during.size() == 1) {
        // Another CPU than the one it was moved to, as `taskset -p` might set.
        const std::int32_t other = during[0] == mine[0] ? mine[1] : mine[0];
        EXPECT_TRUE(platform::bind_thread(tid, {&other, 1}));
        before = {other};
      }
      context.go.store(1);
      context.go.notify_all();
    });
    const auto run = [&] {
      crew.pieces(
          2,
          [](void* c, std::int64_t) {
            auto& x = *static_cast<Context*>(c);
            if (platform::this_thread_id() == x.caller) {
              while (!x.inside.load() || !asleep(x.worker)) std::this_thread::yield();
            } else {
              x.inside.store(true);
              x.go.wait(0);
              if (x.fails) throw RankError(1);
            }
          },
          &context);
    };
    if (how == Case::Fails) {
      EXPECT_THROW(run(), RankError);
    } else {
      run();
    }
    releaser.join();
    if (narrowed) {
      EXPECT_EQ(during, before);
      EXPECT_EQ(crew.handovers(), 0U);
    } else {
      ASSERT_EQ(during.size(), 1U);
      EXPECT_TRUE(std::find(mine.begin(), mine.end(), during[0]) != mine.end());
      EXPECT_EQ(crew.handovers(), 1U);
    }
    EXPECT_EQ(platform::thread_cpus(tid), before) << static_cast<int>(how);
    ASSERT_TRUE(platform::bind_thread(self, mine));
  }
}

// Runs that fail and runs that do not, back to back and of both kinds: each reports the lowest
// failing piece of its own run and nothing of an earlier one.
TEST(Crew, EachRunReportsOnlyItsOwnFailures) {
  struct Case {
    bool streams;
    std::int64_t count;
    std::vector<std::int64_t> failing;  // pieces that throw their own number
  };
  const std::vector<Case> cases = {
      {true, 40, {7, 3}}, {true, 40, {}},     {false, 40, {}},  {false, 40, {39}},
      {true, 1, {0}},     {false, 9, {8, 1}}, {true, 9, {}},    {true, 64, {63}},
      {false, 64, {}},    {true, 5, {4, 2}},  {false, 1, {0}},  {true, 40, {}},
  };
  for (std::int32_t ranks : {1, 2, 8}) {
    Crew crew(ranks, nullptr);
    for (int repeat = 0; repeat < 20; ++repeat) {
      for (const Case& c : cases) {
        struct Context {
          const std::vector<std::int64_t>* failing;
          std::atomic<std::int64_t> ran{0};
          void run(std::int64_t k) {
            ran.fetch_add(1);
            if (std::find(failing->begin(), failing->end(), k) != failing->end()) {
              throw RankError(static_cast<int>(k));
            }
          }
        } context{&c.failing};
        std::string got = "none";
        try {
          if (c.streams) {
            crew.streams(
                c.count,
                [](void* p, std::int64_t k, std::int64_t) { static_cast<Context*>(p)->run(k); },
                &context);
          } else {
            crew.pieces(
                c.count, [](void* p, std::int64_t k) { static_cast<Context*>(p)->run(k); },
                &context);
          }
        } catch (const RankError& e) {
          got = e.what();
        }
        const std::string want =
            c.failing.empty()
                ? "none"
                : "rank " + std::to_string(*std::min_element(c.failing.begin(), c.failing.end()));
        EXPECT_EQ(got, want) << ranks << " ranks, " << c.count << " pieces";
        EXPECT_EQ(context.ran.load(), c.count);
      }
    }
  }
}

// Workers blocked in the kernel between runs, and a caller blocked while the last pieces finish,
// are woken for every kind of run: a wake-up skipped by mistake would hang here. The sleeps only
// make the blocking likely; nothing is asserted about time.
TEST(Crew, RanksBlockedInTheKernelAreWokenForEveryKindOfRun) {
  Crew crew(4, nullptr);
  const auto nap = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
  for (int round = 0; round < 12; ++round) {
    std::atomic<int> ran{0};
    nap();
    crew.run([&](std::int32_t) {
      ran.fetch_add(1);
      nap();
    });
    EXPECT_EQ(ran.exchange(0), 4);
    nap();
    split(crew, 8, 1, [&](std::int64_t b, std::int64_t e) {
      ran.fetch_add(static_cast<int>(e - b));
      nap();
    });
    EXPECT_EQ(ran.exchange(0), 8);
    nap();
    crew.streams(
        8,
        [](void* c, std::int64_t k, std::int64_t) {
          static_cast<std::atomic<int>*>(c)->fetch_add(1);
          if (k == 7) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        },
        &ran);
    EXPECT_EQ(ran.load(), 8);
  }
}

// Runs published back to back after the workers went to sleep: the first wakes them, the next
// ones come while the woken workers may not have run yet, and workers go to sleep again at
// different times in between. Each round ends with a run that needs every rank, so
// a wake-up lost on the way hangs here. The naps only make the sleeping likely; nothing is
// asserted about time.
TEST(Crew, WorkersWokenOnceStillSeeTheRunsPublishedBeforeTheyWake) {
  constexpr int kRanks = 4;
  Crew crew(kRanks, nullptr);
  const auto nap = [] { std::this_thread::sleep_for(std::chrono::microseconds(300)); };
  for (int round = 0; round < 40; ++round) {
    nap();
    std::atomic<int> ran{0};
    int pieces = 0;
    for (int burst = 0; burst < 10; ++burst) {
      pieces += 1 + burst % 3;
      crew.streams(
          1 + burst % 3,
          [](void* c, std::int64_t, std::int64_t) {
            static_cast<std::atomic<int>*>(c)->fetch_add(1);
          },
          &ran);
    }
    EXPECT_EQ(ran.exchange(0), pieces);
    // One worker naps inside its job, so it goes back to sleep later than the others.
    crew.run([&](std::int32_t r) {
      ran.fetch_add(1);
      if (r == 1 + round % (kRanks - 1)) nap();
    });
    EXPECT_EQ(ran.exchange(0), kRanks);
    split(crew, 6, 1, [&](std::int64_t b, std::int64_t e) { ran.fetch_add(static_cast<int>(e - b)); });
    crew.run([&](std::int32_t) { ran.fetch_add(1); });
    EXPECT_EQ(ran.load(), 6 + kRanks);
  }
}

// A crew that never spins sends every wait through the kernel: the workers between runs and the
// caller at the end of each, so every hand-off needs its wake-up. Every kind of run still runs
// each piece and job exactly once (a lost wake-up hangs here).
// Workers that spin through the rest of their run before their spin time (none here) as well.
TEST(Crew, WithoutSpinningEveryRunStillRunsEachPieceOnce) {
  constexpr int kRanks = 4;
  struct Case {
    std::chrono::nanoseconds tail;
    bool by_rank;  // ends counted by rank: the caller blocks on a line of its own
  };
  for (const Case c :
       {Case{std::chrono::nanoseconds(0), false}, Case{std::chrono::nanoseconds(1'000'000), false},
        Case{std::chrono::nanoseconds(0), true}, Case{std::chrono::nanoseconds(1'000'000), true}}) {
    const auto tail = c.tail;
    Crew crew(kRanks, nullptr);
    crew.count_ends_by_rank(c.by_rank);
    crew.set_spin_time(std::chrono::nanoseconds(0));
    crew.set_caller_spin_time(std::chrono::nanoseconds(0));
    crew.set_tail_spin_time(tail);
    EXPECT_EQ(crew.spin_time().count(), 0);
    EXPECT_EQ(crew.caller_spin_time().count(), 0);
    for (int round = 0; round < 200; ++round) {
      const int count = 1 + round % 9;
      std::vector<std::atomic<int>> seen(static_cast<std::size_t>(count));
      crew.pieces(
          count,
          [](void* c, std::int64_t k) { (*static_cast<std::vector<std::atomic<int>>*>(c))[k]++; },
          &seen);
      crew.streams(
          count,
          [](void* c, std::int64_t k, std::int64_t) {
            (*static_cast<std::vector<std::atomic<int>>*>(c))[k]++;
          },
          &seen);
      for (int k = 0; k < count; ++k) ASSERT_EQ(seen[k].load(), 2) << "round " << round;
      std::atomic<int> ranks{0};
      crew.run([&](std::int32_t) { ranks.fetch_add(1); });
      ASSERT_EQ(ranks.load(), kRanks);
    }
  }
}

// Whether the thread `tid` of this process sleeps in the kernel, as its state reads.
bool sleeping(std::int32_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The state follows the command name, which is in parentheses and may hold spaces.
  const std::size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
}

// Whoever wakes the workers blocked between runs, they are woken: the caller's pieces after its
// first wait until some worker has run a piece, which hangs if no one wakes them. Each setting
// starts from workers blocked in the kernel and from workers spinning, for both kinds of run of
// pieces, and every piece still runs exactly once.
// With the wake-up left to the caller's first piece, a spinning worker may take every piece of a
// short run before the caller claims one; the workers blocked before that run must still be
// woken, or a later run of every rank waits for them for ever (this test then hangs). A race, so
// many short runs: pieces of one or two, a run of every rank now and then, and gaps of counted
// work long enough for some workers to block.
TEST(Crew, AWakeUpLeftToTheCallerComesWhenSpinningWorkersTakeEveryPiece) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  constexpr int kRuns = 20'000;
#else
  constexpr int kRuns = 200'000;
#endif
  Crew crew(4, nullptr);
  crew.set_waking(Crew::Waking::AfterFirst);
  crew.set_spin_time(std::chrono::microseconds(20));
  std::atomic<int> ran{0};
  std::int64_t want = 0;
  for (int i = 0; i < kRuns; ++i) {
    const std::int64_t count = 1 + i % 2;
    crew.pieces(
        count, [](void* c, std::int64_t) { static_cast<std::atomic<int>*>(c)->fetch_add(1); },
        &ran);
    want += count;
    if (i % 50 == 0) {
      std::atomic<int> ranks{0};
      crew.run([&](std::int32_t) { ranks.fetch_add(1); });
      ASSERT_EQ(ranks.load(), 4) << "run " << i;
    }
    if (i % 7 == 0) {
      for (int k = 0; k < 2000 + 40 * (i % 40); ++k) cpu_relax();
    }
  }
  EXPECT_EQ(ran.load(), want);
}

TEST(Crew, BlockedWorkersAreWokenWhoeverWakesThem) {
  using Waking = Crew::Waking;
  constexpr int kRanks = 4;
  constexpr int kCount = 3 * kRanks;
  struct Case {
    Waking how;
    bool blocked;  // the workers blocked when the runs start, else spinning
  };
  const Case cases[] = {{Waking::Caller, true},     {Waking::Caller, false},
                        {Waking::AfterFirst, true}, {Waking::AfterFirst, false},
                        {Waking::Workers, true},    {Waking::Workers, false}};
  for (const Case& c : cases) {
    const std::string name = "waking " + std::to_string(static_cast<int>(c.how)) +
                             (c.blocked ? ", blocked" : ", spinning");
    std::vector<std::atomic<std::int32_t>> tids(kRanks);
    Crew crew(kRanks, [&](std::int32_t r) {
      tids[static_cast<std::size_t>(r)] = platform::this_thread_id();
    });
    crew.set_waking(c.how);
    EXPECT_EQ(crew.waking_by(), c.how) << name;
    crew.set_spin_time(c.blocked ? std::chrono::nanoseconds(0) : std::chrono::seconds(5));
    struct Shared {
      std::thread::id caller;
      std::atomic<int> caller_pieces{0};
      std::atomic<bool> worker_ran{false};
      std::vector<std::atomic<int>> seen;
      void one(std::int64_t k) {
        if (std::this_thread::get_id() != caller) {
          worker_ran.store(true);
        } else if (caller_pieces.fetch_add(1) > 0) {
          while (!worker_ran.load()) std::this_thread::yield();
        }
        seen[static_cast<std::size_t>(k)]++;
      }
    };
    for (int round = 0; round < 20; ++round) {
      if (c.blocked) {
        // Every worker asleep in the kernel, not merely counted on its way there, so that only
        // a wake-up brings it to the run.
        for (int r = 1; r < kRanks; ++r) {
          while (!sleeping(tids[static_cast<std::size_t>(r)].load())) std::this_thread::yield();
        }
      }
      Shared shared{std::this_thread::get_id(), {}, {}, std::vector<std::atomic<int>>(kCount)};
      if (round % 2 == 0) {
        crew.streams(
            kCount,
            [](void* s, std::int64_t k, std::int64_t) { static_cast<Shared*>(s)->one(k); },
            &shared);
      } else {
        crew.pieces(
            kCount, [](void* s, std::int64_t k) { static_cast<Shared*>(s)->one(k); }, &shared);
      }
      EXPECT_TRUE(shared.worker_ran.load()) << name;
      for (int k = 0; k < kCount; ++k)
        ASSERT_EQ(shared.seen[static_cast<std::size_t>(k)].load(), 1) << name << " round " << round;
    }
    const Crew::Blocks b = crew.blocks();
    // Blocked workers were woken by someone, counted on its side.
    if (c.blocked) {
      EXPECT_GT(b.caller_wakes + b.worker_wakes, 0u) << name;
    }
    if (c.how != Waking::Workers) {
      EXPECT_EQ(b.worker_wakes, 0u) << name;
    }
  }
}

// Workers woken for a run that cannot get a processor before the next run (all ranks share one
// CPU here) are not woken again for it: every wake-up the caller pays answers a worker that went
// to block since the one before, so there are no more wake-ups than blocks.
TEST(Crew, WorkersWokenOnceAreNotWokenAgainBeforeTheyRun) {
  const std::int32_t me = platform::this_thread_id();
  const std::vector<std::int32_t> mask = platform::thread_cpus(me);
  if (mask.empty() || !platform::bind_thread(me, {mask.data(), 1})) {
    GTEST_SKIP() << "cannot bind this thread to one CPU";
  }
  {
    Crew crew(8, nullptr);  // the workers start on the caller's one CPU
    crew.set_spin_time(std::chrono::nanoseconds(0));
    std::atomic<int> ran{0};
    for (int round = 0; round < 2000; ++round) {
      crew.pieces(
          16, [](void* c, std::int64_t) { static_cast<std::atomic<int>*>(c)->fetch_add(1); },
          &ran);
    }
    EXPECT_EQ(ran.load(), 2000 * 16);
    const Crew::Blocks b = crew.blocks();
    EXPECT_GT(b.caller_wakes, 0u);
    EXPECT_LE(b.caller_wakes + b.worker_wakes, b.workers);
  }
  platform::bind_thread(me, mask);
}

// The block counts see a worker that went to sleep between runs, and a caller that went to sleep
// waiting for a job: each side waits here until the other's block is counted, so a count that
// is never raised hangs rather than passing. (A worker with no run blocks sooner or later, the
// count starting from zero when the crew starts; the caller's count moves only on its own
// thread, so it is taken right before the run.)
TEST(Crew, BlocksCountWorkersAndCallerGoingToSleep) {
  Crew crew(2, nullptr);
  crew.set_spin_time(std::chrono::nanoseconds(0));
  crew.set_caller_spin_time(std::chrono::nanoseconds(0));
  while (crew.blocks().workers == 0) std::this_thread::yield();
  const std::uint64_t caller = crew.blocks().caller;
  std::atomic<int> ran{0};
  crew.run([&](std::int32_t rank) {
    if (rank == 1) {
      while (crew.blocks().caller == caller) std::this_thread::yield();
    }
    ran.fetch_add(1);
  });
  EXPECT_EQ(ran.load(), 2);
  EXPECT_GT(crew.blocks().caller, caller);
}

// A worker that gives way offers its processor at every look at the clock while it spins for the
// next run, and its spin ends only at such a look, so each worker that went to sleep after a run
// has offered at least once; without the setting none ever does. Counted, not timed: the test
// waits for the blocks themselves (each worker blocks once at the start, once after the run).
TEST(Crew, WorkersThatGiveWayOfferTheirProcessorBeforeTheySleep) {
  for (const bool on : {false, true}) {
    Crew crew(3, nullptr);
    crew.set_spin_time(std::chrono::microseconds(20));
    while (crew.blocks().workers < 2) std::this_thread::yield();
    crew.give_way(on);
    EXPECT_EQ(crew.giving_way_on(), on);
    std::atomic<int> ran{0};
    crew.run([&](std::int32_t) { ran.fetch_add(1); });
    EXPECT_EQ(ran.load(), 3);
    while (crew.blocks().workers < 4) std::this_thread::yield();
    if (on) {
      EXPECT_GE(crew.blocks().worker_yields, 2u);
    } else {
      EXPECT_EQ(crew.blocks().worker_yields, 0u);
    }
  }
}

// Workers that give way take the same pieces as others: every piece of runs of each kind runs
// once, and a sequence's later pass still sees what the earlier one wrote.
TEST(Crew, WorkersThatGiveWayRunEveryPieceOnce) {
  Crew crew(4, nullptr);
  crew.give_way(true);
  constexpr int kCount = 97;
  std::vector<std::atomic<int>> seen(kCount);
  for (int round = 0; round < 50; ++round) {
    for (auto& s : seen) s.store(0);
    if (round % 2 == 0) {
      crew.pieces(
          kCount,
          [](void* c, std::int64_t k) {
            (*static_cast<std::vector<std::atomic<int>>*>(c))[static_cast<std::size_t>(k)]++;
          },
          &seen);
    } else {
      crew.streams(
          kCount,
          [](void* c, std::int64_t k, std::int64_t) {
            (*static_cast<std::vector<std::atomic<int>>*>(c))[static_cast<std::size_t>(k)]++;
          },
          &seen);
    }
    for (int k = 0; k < kCount; ++k)
      ASSERT_EQ(seen[static_cast<std::size_t>(k)].load(), 1) << "round " << round;
  }
  // Pass 1 doubles what pass 0 wrote: a rank waiting for pass 0 gives way and then reads it.
  std::vector<std::int64_t> values(kCount, 0);
  const auto write = [](void* c, std::int64_t k, std::int64_t) {
    (*static_cast<std::vector<std::int64_t>*>(c))[static_cast<std::size_t>(k)] = k + 1;
  };
  const auto twice = [](void* c, std::int64_t k, std::int64_t) {
    (*static_cast<std::vector<std::int64_t>*>(c))[static_cast<std::size_t>(k)] *= 2;
  };
  for (int round = 0; round < 50; ++round) {
    const Crew::Pass passes[] = {{kCount, write, &values, false, {}},
                                 {kCount, twice, &values, true, {}}};
    crew.sequence(passes);
    for (int k = 0; k < kCount; ++k)
      ASSERT_EQ(values[static_cast<std::size_t>(k)], 2 * (k + 1)) << "round " << round;
  }
}

// Pieces of the runs a crew on one CPU shares out: how often each ran, and each one's part of a
// sum. The caller offers its processor in its first piece of each run, so the workers get it now
// and then, at whatever point of a run the scheduler chooses.
struct LatePieces {
  static constexpr int kCount = 13;
  std::atomic<int> runs[kCount];
  double parts[kCount];
  static void visit(void* c, std::int64_t k) {
    auto& s = *static_cast<LatePieces*>(c);
    if (k == 0) std::this_thread::yield();
    s.runs[k].fetch_add(1, std::memory_order_relaxed);
    s.parts[k] = 1.0 / static_cast<double>(3 * k + 1);
  }
  // Every piece ran once since the last check and the parts sum, in piece order, to the serial
  // sum; the counts are cleared for the next run.
  void expect_each_once(int round) {
    double serial = 0;
    double sum = 0;
    for (int k = 0; k < kCount; ++k) {
      serial += 1.0 / static_cast<double>(3 * k + 1);
      ASSERT_EQ(runs[k].load(), 1) << "round " << round << " piece " << k;
      sum += parts[k];
      runs[k].store(0);
    }
    ASSERT_EQ(sum, serial) << "round " << round;
  }
};

// Binds the calling thread to the first CPU it may use, for workers started after to share it;
// its former CPUs are given back at the end of the scope.
struct OnOneCpu {
  std::int32_t tid = platform::this_thread_id();
  std::vector<std::int32_t> mask = platform::thread_cpus(tid);
  bool bound = !mask.empty() && platform::bind_thread(tid, {mask.data(), 1});
  OnOneCpu() = default;
  OnOneCpu(const OnOneCpu&) = delete;
  OnOneCpu& operator=(const OnOneCpu&) = delete;
  ~OnOneCpu() {
    if (bound) platform::bind_thread(tid, mask);
  }
};

// Workers that share one CPU with the caller come late to their own runs: the caller, or a worker
// that had the processor, took their pieces while they waited for it. With the setting on, such a
// worker is counted and gives way as it waits; every piece of every kind of run still runs once,
// and sums over the pieces come out in piece order, as on a crew with processors to itself.
TEST(Crew, WorkersThatComeLateGiveWayAndEveryPieceStillRunsOnce) {
  const OnOneCpu one;
  if (!one.bound) GTEST_SKIP() << "cannot bind this thread to one CPU";
  // Started on that CPU, the workers stay on it.
  Crew crew(4, nullptr);
  // Long enough that a worker never blocks: one that came late was kept off its processor.
  crew.set_spin_time(std::chrono::seconds(1));
  EXPECT_TRUE(crew.giving_way_when_late());
  constexpr int kCount = LatePieces::kCount;
  LatePieces seen;
  const auto check = [&](int round) { seen.expect_each_once(round); };
  // Bounded by runs, not by time: some worker comes late within a few runs on one CPU.
  int round = 0;
  for (; round < 3000 && (round < 60 || crew.late_arrivals() == 0); ++round) {
    if (round % 4 == 3) {
      crew.pieces(kCount, &LatePieces::visit, &seen);
    } else if (round % 4 == 0) {
      crew.streams(
          kCount, [](void* c, std::int64_t k, std::int64_t) { LatePieces::visit(c, k); }, &seen);
    } else if (round % 4 == 1) {
      crew.ranges(
          kCount, {2, 1},
          [](void* c, std::int64_t begin, std::int64_t end, std::int64_t) {
            for (std::int64_t k = begin; k < end; ++k) LatePieces::visit(c, k);
          },
          &seen);
    } else {
      const Crew::Pass passes[] = {
          {kCount,
           [](void* c, std::int64_t k, std::int64_t) { LatePieces::visit(c, k); },
           &seen,
           false,
           {}}};
      crew.sequence(passes);
    }
    check(round);
  }
  EXPECT_GT(crew.late_arrivals(), 0u) << "after " << round << " runs";
  // A late worker offers its processor at once, whether or not every worker gives way.
  EXPECT_FALSE(crew.giving_way_on());
  EXPECT_GT(crew.blocks().worker_yields, 0u);
  // Off, no worker is counted late any more, and the runs go on as before.
  crew.give_way_when_late(false);
  EXPECT_FALSE(crew.giving_way_when_late());
  const std::uint64_t late = crew.late_arrivals();
  for (int r = 0; r < 30; ++r) {
    crew.streams(
        kCount, [](void* c, std::int64_t k, std::int64_t) { LatePieces::visit(c, k); }, &seen);
    check(r);
  }
  EXPECT_EQ(crew.late_arrivals(), late);
}

// Pinning -----------------------------------------------------------------------------------

// The CPUs each rank may run on, as the kernel reports them to the rank's own thread.
std::vector<std::vector<std::int32_t>> rank_masks(Crew& crew) {
  std::vector<std::vector<std::int32_t>> masks(static_cast<std::size_t>(crew.size()));
  crew.run([&](std::int32_t r) {
    masks[static_cast<std::size_t>(r)] = platform::thread_cpus(platform::this_thread_id());
  });
  return masks;
}

// The CPUs of this process's mask when a crew of that many ranks may pin to them (the cgroup's
// quota grants them all), else 0.
std::int32_t pinnable_cpus() {
  const auto n = static_cast<std::int32_t>(platform::process_cpus().size());
  if (const auto quota = platform::cgroup_cpu_limit(); quota && *quota < n) return 0;
  return n;
}

// A pinned crew hands the caller's CPU to a worker asleep in the last piece only when asked to
// (its pinned CPU is the crew's own choice, not a bound someone set), and pins it back to its CPU
// when the run ends; otherwise the worker stays where the crew pinned it. The caller is bound to
// its own CPU (`enter`), so the move is to a CPU outside the worker's mask.
TEST(CrewHandover, APinnedWorkerIsMovedOnlyWhenAskedAndPinnedBackAfterTheRun) {
  const std::int32_t n = pinnable_cpus();
  const std::int32_t self = platform::this_thread_id();
  if (n < 2 || platform::this_cpu() < 0 || platform::thread_processor_ns(self) < 0)
    GTEST_SKIP() << "needs two CPUs, no quota, the current CPU and threads' processor times";
  const std::vector<std::int32_t> mine = platform::thread_cpus(self);
  for (const bool asked : {false, true}) {
    Crew crew(n, nullptr);
    crew.set_caller_spin_time(std::chrono::nanoseconds(0));
    ASSERT_TRUE(crew.pin(Crew::Pinning::All));
    crew.hand_over_pinned(asked);
    EXPECT_EQ(crew.handing_over_pinned(), asked);
    const auto pinned = rank_masks(crew);
    struct Context {
      std::int32_t caller = 0;
      std::atomic<std::int32_t> worker{0};  // the thread that took the other piece
      std::atomic<std::uint32_t> go{0};
    } context;
    context.caller = self;
    const std::uint64_t blocked = crew.blocks().caller;
    std::vector<std::int32_t> during;
    std::thread releaser([&] {
      while (crew.blocks().caller == blocked) std::this_thread::yield();
      during = platform::thread_cpus(context.worker.load());
      context.go.store(1);
      context.go.notify_all();
    });
    crew.enter();
    // Streams: the caller's first piece is its own, so exactly one worker takes the other.
    crew.streams(
        2,
        [](void* c, std::int64_t, std::int64_t) {
          auto& x = *static_cast<Context*>(c);
          if (platform::this_thread_id() == x.caller) {
            while (x.worker.load() == 0 || !asleep(x.worker.load())) std::this_thread::yield();
          } else {
            x.worker.store(platform::this_thread_id());
            x.go.wait(0);
          }
        },
        &context);
    crew.leave();
    releaser.join();
    const std::int32_t tid = context.worker.load();
    std::int32_t rank = -1;
    const auto masks = rank_masks(crew);
    for (std::int32_t r = 1; r < n; ++r) {
      // The worker's rank: the one whose thread took the piece, found by its mask now.
      if (masks[static_cast<std::size_t>(r)] == platform::thread_cpus(tid)) rank = r;
    }
    ASSERT_GT(rank, 0);
    const std::vector<std::int32_t> own = pinned[static_cast<std::size_t>(rank)];
    ASSERT_EQ(own.size(), 1U);
    EXPECT_EQ(platform::thread_cpus(tid), own) << asked;
    if (asked) {
      EXPECT_EQ(crew.handovers(), 1U);
      EXPECT_EQ(during, std::vector<std::int32_t>{crew.pinned_cpus()[0]});
    } else {
      EXPECT_EQ(crew.handovers(), 0U);
      EXPECT_EQ(during, own);
    }
  }
  EXPECT_EQ(platform::thread_cpus(self), mine);
}

TEST(CrewPinning, EachRankOnACpuOfItsOwnUntilUnpinned) {
  const std::int32_t n = pinnable_cpus();
  if (n < 2) GTEST_SKIP() << "one CPU or a quota";
  for (const Crew::Pinning how : {Crew::Pinning::Workers, Crew::Pinning::All}) {
    Crew crew(n, nullptr);
    const auto before = rank_masks(crew);
    const auto mine = platform::process_cpus();
    ASSERT_TRUE(crew.pin(how));
    EXPECT_EQ(crew.pinning(), how);
    std::vector<std::int32_t> cpus = crew.pinned_cpus();
    ASSERT_EQ(std::ssize(cpus), n);
    crew.enter();
    const auto pinned = rank_masks(crew);
    crew.leave();
    for (std::int32_t r = 1; r < n; ++r) {
      EXPECT_EQ(pinned[static_cast<std::size_t>(r)],
                std::vector<std::int32_t>{cpus[static_cast<std::size_t>(r)]})
          << r;
    }
    // The caller is bound only when asked, to the CPU kept free of the workers.
    EXPECT_EQ(pinned[0],
              how == Crew::Pinning::All ? std::vector<std::int32_t>{cpus[0]} : before[0]);
    // Asking again changes nothing.
    EXPECT_TRUE(crew.pin(how));
    EXPECT_EQ(crew.pinned_cpus(), cpus);
    // One CPU each, every one of the process's.
    std::sort(cpus.begin(), cpus.end());
    EXPECT_EQ(cpus, mine);
    EXPECT_FALSE(crew.pin(Crew::Pinning::Off));
    EXPECT_TRUE(crew.pinned_cpus().empty());
    EXPECT_EQ(rank_masks(crew), before);
  }
}

TEST(CrewPinning, TheCallerIsBoundFromEnterToLeaveOnly) {
  const std::int32_t n = pinnable_cpus();
  if (n < 2) GTEST_SKIP() << "one CPU or a quota";
  const auto mine = platform::thread_cpus(platform::this_thread_id());
  for (const Crew::Pinning how : {Crew::Pinning::Off, Crew::Pinning::Workers, Crew::Pinning::All}) {
    Crew crew(n, nullptr);
    crew.pin(how);
    const bool binds = how == Crew::Pinning::All;
    crew.enter();
    crew.enter();  // nested: the outer pair counts
    const auto inside = rank_masks(crew);
    crew.leave();
    EXPECT_EQ(platform::thread_cpus(platform::this_thread_id()),
              binds ? std::vector<std::int32_t>{crew.pinned_cpus()[0]} : mine);
    crew.leave();
    EXPECT_EQ(inside[0], binds ? std::vector<std::int32_t>{crew.pinned_cpus()[0]} : mine);
    // Outside a pass the caller runs where it ran before, and so does a thread it starts.
    EXPECT_EQ(rank_masks(crew)[0], mine);
    std::vector<std::int32_t> started;
    crew.enter();
    crew.leave();
    std::thread([&] { started = platform::thread_cpus(platform::this_thread_id()); }).join();
    EXPECT_EQ(started, mine);
    crew.leave();  // unmatched: nothing
    EXPECT_EQ(platform::thread_cpus(platform::this_thread_id()), mine);
  }
}

// A caller whose CPUs were narrowed after the crew was pinned (`taskset -p` on a running engine,
// say) to leave out the crew's CPU for it stays within them through a pass: a narrowed mask is a
// bound, as it is for the hand-over. A caller whose mask still holds that CPU is bound to it and
// gets its own mask back, unless its mask was set anew inside the pass.
TEST(CrewPinning, ACallerNarrowedAwayFromItsCpuStaysWithinItsMask) {
  const std::int32_t n = pinnable_cpus();
  if (n < 2) GTEST_SKIP() << "one CPU or a quota";
  const std::int32_t self = platform::this_thread_id();
  const auto mine = platform::thread_cpus(self);
  Crew crew(n, nullptr);
  ASSERT_TRUE(crew.pin(Crew::Pinning::All));
  const std::int32_t own = crew.pinned_cpus()[0];
  const std::int32_t other = crew.pinned_cpus()[1];
  ASSERT_TRUE(platform::bind_thread(self, {&other, 1}));
  crew.enter();
  const auto narrowed = rank_masks(crew)[0];
  crew.leave();
  const auto narrowed_after = platform::thread_cpus(self);
  const std::vector<std::int32_t> both = {std::min(own, other), std::max(own, other)};
  ASSERT_TRUE(platform::bind_thread(self, both));
  crew.enter();
  const auto holding = rank_masks(crew)[0];
  crew.leave();
  const auto holding_after = platform::thread_cpus(self);
  // Narrowed inside a pass: the mask set then is kept when the pass ends.
  crew.enter();
  ASSERT_TRUE(platform::bind_thread(self, {&other, 1}));
  crew.leave();
  const auto set_inside = platform::thread_cpus(self);
  ASSERT_TRUE(platform::bind_thread(self, mine));
  EXPECT_EQ(set_inside, std::vector<std::int32_t>{other});
  EXPECT_EQ(narrowed, std::vector<std::int32_t>{other});
  EXPECT_EQ(narrowed_after, std::vector<std::int32_t>{other});
  EXPECT_EQ(holding, std::vector<std::int32_t>{own});
  EXPECT_EQ(holding_after, both);
}

// However a pinned pass ends early (the crew unpinned or destroyed inside it), the caller gets its
// own mask back and the crew's CPUs are free for the next crew.
TEST(CrewPinning, APassCutShortGivesTheCallerItsMaskAndTheCpusBack) {
  const std::int32_t n = pinnable_cpus();
  if (n < 2) GTEST_SKIP() << "one CPU or a quota";
  const auto mine = platform::thread_cpus(platform::this_thread_id());
  for (const bool destroyed : {false, true}) {
    SCOPED_TRACE(destroyed ? "crew destroyed inside the pass" : "crew unpinned inside the pass");
    {
      Crew crew(n, nullptr);
      ASSERT_TRUE(crew.pin(Crew::Pinning::All));
      crew.enter();
      crew.enter();
      ASSERT_EQ(platform::thread_cpus(platform::this_thread_id()),
                std::vector<std::int32_t>{crew.pinned_cpus()[0]});
      if (!destroyed) {
        EXPECT_FALSE(crew.pin(Crew::Pinning::Off));
        EXPECT_EQ(platform::thread_cpus(platform::this_thread_id()), mine);
        crew.leave();
        crew.leave();
      }
    }
    EXPECT_EQ(platform::thread_cpus(platform::this_thread_id()), mine);
    Crew next(n, nullptr);
    EXPECT_TRUE(next.pin(Crew::Pinning::All));
  }
}

TEST(CrewPinning, TwoCrewsNeverShareACpu) {
  const std::int32_t n = pinnable_cpus();
  if (n < 2) GTEST_SKIP() << "one CPU or a quota";
  auto first = std::make_unique<Crew>(n, nullptr);
  ASSERT_TRUE(first->pin(Crew::Pinning::Workers));
  Crew second(n, nullptr);
  const auto before = rank_masks(second);
  // Every CPU is held: the second crew stays as it was.
  EXPECT_FALSE(second.pin(Crew::Pinning::Workers));
  EXPECT_EQ(second.pinning(), Crew::Pinning::Off);
  EXPECT_EQ(rank_masks(second), before);
  // A crew that goes gives its CPUs back.
  first.reset();
  EXPECT_TRUE(second.pin(Crew::Pinning::Workers));
}

TEST(CrewPinning, CrewsThatDoNotCoverTheCpusStayUnpinned) {
  const std::int32_t n = pinnable_cpus();
  if (n < 1) GTEST_SKIP() << "a quota";
  std::vector<std::int32_t> sizes{n + 1, 1};
  // Fewer ranks than CPUs and than cores would leave CPUs idle while another process's crew took
  // the same first ones.
  const std::int32_t cores = platform::distinct_cores(platform::process_cpus());
  if (n > 2 && n - 1 != cores) sizes.push_back(n - 1);
  for (const std::int32_t size : sizes) {
    Crew crew(size, nullptr);
    const auto before = rank_masks(crew);
    EXPECT_FALSE(crew.pin(Crew::Pinning::All)) << size;
    EXPECT_EQ(crew.pinning(), Crew::Pinning::Off);
    crew.enter();
    EXPECT_EQ(rank_masks(crew), before) << size;
    crew.leave();
  }
}

TEST(CrewPinning, PinnedRanksWithShortSlicesRunEveryPieceOnce) {
  const std::int32_t n = pinnable_cpus();
  Crew crew(std::max(n, 2), nullptr);
  crew.pin(Crew::Pinning::All);
  crew.set_slice(std::chrono::microseconds(100));
  crew.enter();
  for (int round = 0; round < 50; ++round) {
    std::vector<std::atomic<int>> hits(97);
    crew.pieces(
        97, [](void* c, std::int64_t k) { (*static_cast<std::vector<std::atomic<int>>*>(c))[k]++; },
        &hits);
    std::vector<std::atomic<int>> streamed(61);
    crew.streams(
        61,
        [](void* c, std::int64_t k, std::int64_t) {
          (*static_cast<std::vector<std::atomic<int>>*>(c))[static_cast<std::size_t>(k)]++;
        },
        &streamed);
    for (const auto& h : hits) ASSERT_EQ(h.load(), 1);
    for (const auto& h : streamed) ASSERT_EQ(h.load(), 1);
  }
  crew.leave();
  crew.set_slice(std::chrono::microseconds(0));
}

}  // namespace
}  // namespace vorn::runtime

namespace vorn::runtime {
namespace {

// Looks on a fake clock: every kLook, each worker and the caller waited the given shares of it.
class Looks {
 public:
  explicit Looks(std::int32_t workers)
      : roster(workers), waited(static_cast<std::size_t>(workers)) {
    roster.look(now, waited, caller);  // the first look only takes the figures in
  }
  Roster::Change look(const std::vector<double>& shares, double caller_share = 0) {
    now += Roster::kLook;
    for (std::size_t w = 0; w < waited.size(); ++w) {
      waited[w] += static_cast<std::int64_t>(shares[w] * Roster::kLook);
    }
    caller += static_cast<std::int64_t>(caller_share * Roster::kLook);
    return roster.look(now, waited, caller);
  }
  // Quiet looks until the clock reaches `until`; the workers called back meanwhile.
  std::uint64_t quiet_until(std::int64_t until) {
    std::uint64_t back = 0;
    while (now < until) back |= look(std::vector<double>(waited.size(), 0.0)).back;
    return back;
  }
  Roster roster;
  std::vector<std::int64_t> waited;
  std::int64_t caller = 0, now = 0;
};

TEST(CrewRoster, ACrowdedCrewRestsTheWorkerThatWaitedMostUntilItsRestIsOver) {
  Looks l(3);
  EXPECT_EQ(l.roster.called(), 0b111U);
  // 0.6 + 0.1 + 0.9 of a look waiting: crowded, but once alone may be a burst.
  EXPECT_EQ(l.look({0.6, 0.1, 0.9}).rest, 0U);
  const std::int64_t rested_at = l.now + Roster::kLook;
  EXPECT_EQ(l.look({0.6, 0.1, 0.9}).rest, 0b100U);
  EXPECT_EQ(l.roster.called(), 0b011U);
  // Back at the first look once its rest is over, not before.
  EXPECT_EQ(l.quiet_until(rested_at + Roster::kFirstRest - Roster::kLook), 0U);
  EXPECT_EQ(l.look({0, 0, 0}).back, 0b100U);
  EXPECT_EQ(l.roster.called(), 0b111U);
}

TEST(CrewRoster, WaitingBelowTheCrowdOrUnknownRestsNoOne) {
  Looks l(7);
  for (int i = 0; i < 20; ++i) {
    // 7 × 0.2 = 1.4 of a CPU waiting: a loaded machine, not a crowded crew.
    EXPECT_EQ(l.look(std::vector<double>(7, 0.2)).rest, 0U);
  }
  // Figures the kernel does not keep count for nothing.
  Roster roster(2);
  const std::vector<std::int64_t> unknown{-1, -1};
  for (std::int64_t t = 0; t < 10 * Roster::kLook; t += Roster::kLook) {
    EXPECT_EQ(roster.look(t, unknown, -1).rest, 0U);
  }
  EXPECT_EQ(roster.called(), 0b11U);
}

TEST(CrewRoster, OneWorkerRestsPerLookWhileTheCrewStaysCrowded) {
  Looks l(4);
  // Each called worker waits 0.9 of a look: crowded until one is left.
  const std::vector<double> busy(4, 0.9);
  EXPECT_EQ(l.look(busy).rest, 0U);
  std::uint64_t resting = 0;
  for (int i = 0; i < 3; ++i) {
    const std::uint64_t sent = l.look(busy).rest;
    EXPECT_EQ(__builtin_popcountll(sent), 1) << "look " << i;
    EXPECT_EQ(sent & resting, 0U);
    resting |= sent;
  }
  EXPECT_EQ(__builtin_popcountll(l.roster.called()), 1);
  EXPECT_EQ(l.look(busy).rest, 0U);
}

TEST(CrewRoster, ACallerThatWaitsHasTheLastCalledWorkerRest) {
  Looks l(4);
  // The workers wait little each, the caller much: one worker fewer frees a CPU for it.
  const std::vector<double> shares(4, 0.2);
  EXPECT_EQ(l.look(shares, 1.0).rest, 0U);
  EXPECT_EQ(l.look(shares, 1.0).rest, 0b1000U);
  EXPECT_EQ(l.look(shares, 1.0).rest, 0b0100U);
  // 2 × 0.2 + 1.0: no longer crowded.
  EXPECT_EQ(l.look(shares, 1.0).rest, 0U);
}

TEST(CrewRoster, RestsDoubleWhileCrowdedOnReturnAndShrinkWhenCalm) {
  Looks l(2);
  // Worker 1 waits whenever it is called; worker 0 keeps up.
  const auto crowded = [&] { return l.look({0.1, 1.5}); };
  std::int64_t rest_lengths[3] = {};
  for (auto& length : rest_lengths) {
    crowded();
    ASSERT_EQ(crowded().rest, 0b10U);
    const std::int64_t from = l.now;
    while ((l.look({0, 0}).back & 0b10U) == 0) {
    }
    length = l.now - from;
  }
  EXPECT_GE(rest_lengths[0], Roster::kFirstRest);
  EXPECT_LT(rest_lengths[0], Roster::kFirstRest + Roster::kLook);
  EXPECT_GE(rest_lengths[1], 2 * Roster::kFirstRest);
  EXPECT_GE(rest_lengths[2], 4 * Roster::kFirstRest);
  // Calm for long enough, its next rest is back to the first length.
  l.quiet_until(l.now + (Roster::kLevels + 2) * Roster::kCalm);
  crowded();
  ASSERT_EQ(crowded().rest, 0b10U);
  const std::int64_t from = l.now;
  while ((l.look({0, 0}).back & 0b10U) == 0) {
  }
  EXPECT_LT(l.now - from, Roster::kFirstRest + Roster::kLook);
}

TEST(CrewRoster, CallAllBringsEveryRestingWorkerBack) {
  Roster roster(3);
  EXPECT_EQ(roster.rest(0, 1000).rest, 0b001U);
  EXPECT_EQ(roster.rest(2, 1000).rest, 0b100U);
  EXPECT_EQ(roster.rest(2, 1000).rest, 0U);  // already resting
  EXPECT_EQ(roster.rest(3, 1000).rest, 0U);  // no such worker
  EXPECT_EQ(roster.called(), 0b010U);
  EXPECT_EQ(roster.call_all(), 0b101U);
  EXPECT_EQ(roster.called(), 0b111U);
}

// Each worker's thread, by rank, recorded by the start-up function.
struct Threads {
  std::mutex lock;
  std::vector<std::thread::id> by_rank;
};

TEST(CrewRoster, ARestingWorkerRunsNoPieceAndEveryPieceStillRunsOnce) {
  Threads threads;
  threads.by_rank.resize(4);
  Crew crew(4, [&](std::int32_t rank) {
    std::lock_guard lock(threads.lock);
    threads.by_rank[static_cast<std::size_t>(rank)] = std::this_thread::get_id();
  });
  EXPECT_FALSE(crew.resting_on());
  crew.set_resting(true);
  crew.rest(2, std::chrono::hours(1));
  struct Context {
    std::vector<std::atomic<int>> runs = std::vector<std::atomic<int>>(60);
    std::vector<std::thread::id> by = std::vector<std::thread::id>(60);
  };
  for (int round = 0; round < 20; ++round) {
    Context context;
    if (round % 2 == 0) {
      crew.streams(
          60,
          [](void* c, std::int64_t k, std::int64_t) {
            auto& x = *static_cast<Context*>(c);
            x.runs[static_cast<std::size_t>(k)].fetch_add(1);
            x.by[static_cast<std::size_t>(k)] = std::this_thread::get_id();
          },
          &context);
    } else {
      crew.pieces(
          60,
          [](void* c, std::int64_t k) {
            auto& x = *static_cast<Context*>(c);
            x.runs[static_cast<std::size_t>(k)].fetch_add(1);
            x.by[static_cast<std::size_t>(k)] = std::this_thread::get_id();
          },
          &context);
    }
    for (std::size_t k = 0; k < 60; ++k) {
      EXPECT_EQ(context.runs[k].load(), 1) << "round " << round << " piece " << k;
      EXPECT_NE(context.by[k], threads.by_rank[2]) << "round " << round << " piece " << k;
    }
  }
  EXPECT_EQ(crew.roll().runs, 20U);
  EXPECT_GE(crew.roll().rests, 1U);
  // Switched off, every worker is called back: the other ranks wait inside their own pieces until
  // piece 2, the first of rank 2's run, is done, so only rank 2 can take it.
  crew.set_resting(false);
  struct Wait {
    std::atomic<bool> last_done{false};
    std::thread::id last_by;
  } wait;
  crew.streams(
      4,
      [](void* c, std::int64_t k, std::int64_t) {
        auto& x = *static_cast<Wait*>(c);
        if (k == 2) {
          x.last_by = std::this_thread::get_id();
          x.last_done.store(true);
        } else {
          while (!x.last_done.load()) std::this_thread::yield();
        }
      },
      &wait);
  EXPECT_EQ(wait.last_by, threads.by_rank[2]);
}

TEST(CrewRoster, ARunReachesARestingWorkerAndCallsItBack) {
  Threads threads;
  threads.by_rank.resize(3);
  Crew crew(3, [&](std::int32_t rank) {
    std::lock_guard lock(threads.lock);
    threads.by_rank[static_cast<std::size_t>(rank)] = std::this_thread::get_id();
  });
  crew.rest(2, std::chrono::hours(1));
  std::vector<int> ran(3, 0);
  crew.run([&](std::int32_t rank) { ran[static_cast<std::size_t>(rank)] += 1; });
  EXPECT_EQ(ran, std::vector<int>(3, 1));
  // Back on the roster: pieces 0 and 1 wait inside until piece 2 is done, so only rank 2 can
  // take it (its own run's first piece, which no other rank takes while holding its own).
  struct Context {
    std::atomic<bool> last_done{false};
    std::thread::id last_by;
  } context;
  crew.streams(
      3,
      [](void* c, std::int64_t k, std::int64_t) {
        auto& x = *static_cast<Context*>(c);
        if (k == 2) {
          x.last_by = std::this_thread::get_id();
          x.last_done.store(true);
        } else {
          while (!x.last_done.load()) std::this_thread::yield();
        }
      },
      &context);
  EXPECT_EQ(context.last_by, threads.by_rank[2]);
}

TEST(CrewRoster, OnlyWorkersRest) {
  Crew crew(3, nullptr);
  for (std::int32_t rank : {0, 3, -1}) {
    try {
      crew.rest(rank, std::chrono::seconds(1));
      ADD_FAILURE() << rank;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Crew: no such worker to rest");
    }
  }
}

// Looks every kLook at a given share of CPUs that other processes took meanwhile; each case is a
// crew and the widths its looks give.
TEST(CrewWidth, CallsTheRanksThatTheFreeCpusHoldWithoutFlipping) {
  struct Case {
    const char* name;
    std::int32_t ranks, cpus;
    std::vector<double> shares;  // others' CPUs between two looks
    std::vector<std::int32_t> widths;
  };
  const Case cases[] = {
      {"two busy processes beside a full crew, then gone",
       8,
       8,
       {1.6, 2.0, 2.0, 0.1},
       {6, 6, 6, 8}},
      {"a share that falls under three quarters below", 8, 8, {2.0, 1.3, 1.25, 0.5}, {6, 6, 7, 7}},
      {"a share that rounds higher narrows at once", 8, 8, {0.49, 0.5, 2.7}, {8, 7, 5}},
      {"never fewer than half the ranks", 8, 8, {7.5, 8.0}, {4, 4}},
      {"a share past what int32 counts holds every CPU", 8, 8, {3e9}, {4}},
      {"an odd crew keeps the larger half", 5, 8, {8.0}, {3}},
      {"a crew smaller than the free CPUs keeps its size", 4, 8, {2.0, 4.0, 5.0}, {4, 4, 3}},
      {"more ranks than CPUs come down to the CPUs", 16, 8, {0.0, 1.0}, {8, 8}},
      {"one rank", 1, 8, {8.0}, {1}},
      {"a reading that went back counts nothing", 8, 8, {-1.0}, {8}},
  };
  for (const auto& c : cases) {
    Width width(c.ranks, c.cpus);
    EXPECT_EQ(width.width(), std::max(c.ranks, 1)) << c.name;
    std::int64_t now = 1'000, others = 5'000'000;
    ASSERT_TRUE(width.due(now));
    // The first look only takes the figures in.
    EXPECT_EQ(width.look(now, others), std::max(c.ranks, 1)) << c.name;
    std::vector<std::int32_t> got;
    for (const double share : c.shares) {
      EXPECT_FALSE(width.due(now + Width::kLook - 1)) << c.name;
      now += Width::kLook;
      others += static_cast<std::int64_t>(share * Width::kLook);
      got.push_back(width.look(now, others));
      EXPECT_EQ(got.back(), width.width()) << c.name;
    }
    EXPECT_EQ(got, c.widths) << c.name;
  }
}

TEST(CrewWidth, UnknownFiguresCallEveryRank) {
  Width width(8, 8);
  width.look(0, 0);
  EXPECT_EQ(width.look(Width::kLook, 3 * Width::kLook), 5);
  EXPECT_EQ(width.held(), 3);
  EXPECT_EQ(width.look(2 * Width::kLook, -1), 8);
  EXPECT_EQ(width.held(), 0);
  // The look after an unknown one has no figure to measure from.
  EXPECT_EQ(width.look(3 * Width::kLook, 9 * Width::kLook), 8);
  EXPECT_EQ(width.look(4 * Width::kLook, 11 * Width::kLook), 6);
  // No CPUs known: every rank.
  Width blind(8, 0);
  blind.look(0, 0);
  EXPECT_EQ(blind.look(Width::kLook, 4 * Width::kLook), 8);
}

// Looks every kLook at given shares of CPUs that other processes took and that the crew's threads
// waited for a processor meanwhile (negative: the waits unknown); each case is a crew of 8 ranks on
// 8 CPUs and the widths its looks give, worked out by hand from the rule: a narrowed crew whose
// threads waited half a CPU or more calls every rank and holds that for 2, 4, 8 ... 32 looks.
TEST(CrewWidth, ANarrowingWhoseThreadsStillWaitIsUndoneForLongerEachTime) {
  struct Case {
    const char* name;
    std::vector<double> shares, waits;
    std::vector<std::int32_t> widths;
  };
  const Case cases[] = {
      {"two busy processes: the narrowed crew waits no more and stays narrowed",
       {2.0, 2.0, 2.0, 2.0},
       {1.6, 0.1, 0.1, 0.1},
       {6, 6, 6, 6}},
      {"more work than CPUs: the narrowed crew still waits, and goes back to every rank",
       {4.0, 5.0, 5.0, 5.0, 5.0, 5.0, 5.0, 5.0, 5.0, 5.0, 5.0},
       {3.0, 1.0, 3.0, 3.0, 3.0, 1.0, 3.0, 3.0, 3.0, 3.0, 3.0},
       {4, 8, 8, 8, 4, 8, 8, 8, 8, 8, 4}},
      {"half a CPU of waits undoes a narrowing, a little less does not",
       {2.0, 2.0, 2.0, 2.0, 2.0, 2.0},
       {1.0, 0.49, 0.5, 0.0, 0.0, 0.0},
       {6, 6, 8, 8, 8, 6}},
      {"a narrowing that holds halves the next hold",
       {4.0, 4.0, 4.0, 4.0, 4.0, 4.0, 4.0, 4.0, 4.0, 4.0, 4.0, 4.0, 4.0, 4.0},
       // Fails (hold 2), fails (hold 4), holds twice, fails (hold 2 again).
       {0.0, 1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 1.0},
       {4, 8, 8, 8, 4, 8, 8, 8, 8, 8, 4, 4, 4, 8}},
      {"waits unknown: a narrowing stays", {4.0, 5.0, 5.0}, {-1.0, -1.0, -1.0}, {4, 4, 4}},
      {"waits just known again: no figure to measure from yet",
       {4.0, 5.0, 5.0},
       {-1.0, 1.0, 1.0},
       {4, 4, 8}},
      {"waits at every rank undo nothing", {0.2, 0.2, 0.2}, {3.0, 3.0, 3.0}, {8, 8, 8}},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(c.shares.size(), c.waits.size()) << c.name;
    Width width(8, 8);
    std::int64_t now = 1'000, others = 5'000'000, waited = 7'000'000;
    EXPECT_EQ(width.look(now, others, c.waits.front() < 0 ? -1 : waited), 8) << c.name;
    std::vector<std::int32_t> got;
    for (std::size_t i = 0; i < c.shares.size(); ++i) {
      now += Width::kLook;
      others += static_cast<std::int64_t>(c.shares[i] * Width::kLook);
      waited += static_cast<std::int64_t>(std::max(c.waits[i], 0.0) * Width::kLook);
      got.push_back(width.look(now, others, c.waits[i] < 0 ? -1 : waited));
    }
    EXPECT_EQ(got, c.widths) << c.name;
  }
}

// Every narrowing fails: the holds at every rank double up to kLongestHold and stay there.
TEST(CrewWidth, TheHoldAtEveryRankDoublesUpToItsLongest) {
  Width width(8, 8);
  std::int64_t now = 0, others = 0, waited = 0;
  width.look(now, others, waited);
  std::vector<std::int32_t> holds;  // looks at every rank between two narrowings
  std::int32_t run = -1;            // -1 before the first narrowing
  for (int look = 0; look < 200; ++look) {
    now += Width::kLook;
    others += 4 * Width::kLook;
    waited += 2 * Width::kLook;
    const std::int32_t got = width.look(now, others, waited);
    ASSERT_TRUE(got == 4 || got == 8) << look;
    if (got == 4) {
      if (run >= 0) holds.push_back(run);
      run = 0;
    } else if (run >= 0) {
      ++run;
    }
  }
  // The first failure holds kFirstHold looks besides the look that undoes the narrowing; over 200
  // looks the narrowings fall at looks 0, 4, 10, 20, 38, 72, 106, 140 and 174.
  EXPECT_EQ(holds, (std::vector<std::int32_t>{3, 5, 9, 17, 33, 33, 33, 33}));
  EXPECT_EQ(Width::kFirstHold, 2);
  EXPECT_EQ(Width::kLongestHold, 32);
}

// A load given to a crew: others hold `held` CPUs and the crew's threads wait `waiting` CPUs of
// the time (negative: their waits unknown), on a clock that moves a look per reading.
struct FakeLoad {
  std::shared_ptr<std::int64_t> clock = std::make_shared<std::int64_t>(0);
  std::shared_ptr<std::int64_t> others = std::make_shared<std::int64_t>(0);
  std::shared_ptr<std::int64_t> held = std::make_shared<std::int64_t>(0);
  std::shared_ptr<std::int64_t> waited = std::make_shared<std::int64_t>(0);
  std::shared_ptr<std::int64_t> waiting = std::make_shared<std::int64_t>(-1);
  std::shared_ptr<int> waits_read = std::make_shared<int>(0);  // how often the crew read them
  Crew::Load load(std::int32_t cpus) const {
    return {[c = clock, o = others, h = held, w = waited, r = waiting] {
              *c += Width::kLook;
              *o += *h * Width::kLook;
              *w += std::max<std::int64_t>(*r, 0) * Width::kLook;
              return *c;
            },
            [o = others] { return *o; }, cpus,
            [w = waited, r = waiting, n = waits_read] {
              ++*n;
              return *r < 0 ? -1 : *w;
            }};
  }
};

// Pieces of one run: how often each ran and on which thread.
struct Ran {
  explicit Ran(std::size_t count) : runs(count), by(count) {}
  std::vector<std::atomic<int>> runs;
  std::vector<std::thread::id> by;
  // Each piece keeps its rank a while, so that every rank called finds pieces left to take.
  void mark(std::int64_t k) {
    runs[static_cast<std::size_t>(k)].fetch_add(1);
    by[static_cast<std::size_t>(k)] = std::this_thread::get_id();
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::microseconds(50)) cpu_relax();
  }
};

void run_both_kinds(Crew& crew, Ran& ran, bool streamed) {
  const auto count = static_cast<std::int64_t>(ran.runs.size());
  if (streamed) {
    crew.streams(
        count, [](void* c, std::int64_t k, std::int64_t) { static_cast<Ran*>(c)->mark(k); }, &ran);
  } else {
    crew.pieces(
        count, [](void* c, std::int64_t k) { static_cast<Ran*>(c)->mark(k); }, &ran);
  }
}

TEST(CrewWidth, RanksPastTheWidthRunNoPieceUntilCpusComeFree) {
  Threads threads;
  threads.by_rank.resize(4);
  Crew crew(4, [&](std::int32_t rank) {
    std::lock_guard lock(threads.lock);
    threads.by_rank[static_cast<std::size_t>(rank)] = std::this_thread::get_id();
  });
  EXPECT_FALSE(crew.following_free_cpus());
  FakeLoad fake;
  *fake.held = 2;
  crew.follow_free_cpus(fake.load(4));
  EXPECT_TRUE(crew.following_free_cpus());
  EXPECT_EQ(crew.width(), 4);
  for (int round = 0; round < 20; ++round) {
    Ran ran(40);
    run_both_kinds(crew, ran, round % 2 == 0);
    // The first run's look takes the figures in, the second's narrows the crew.
    if (round < 1) continue;
    EXPECT_EQ(crew.width(), 2) << round;
    if (round < 2) continue;
    for (std::size_t k = 0; k < 40; ++k) {
      EXPECT_EQ(ran.runs[k].load(), 1) << "round " << round << " piece " << k;
      EXPECT_NE(ran.by[k], threads.by_rank[2]) << "round " << round << " piece " << k;
      EXPECT_NE(ran.by[k], threads.by_rank[3]) << "round " << round << " piece " << k;
    }
  }
  EXPECT_EQ(crew.others_cpus(), 2);
  // A run of every rank still reaches the ranks past the width.
  std::vector<int> each(4, 0);
  crew.run([&](std::int32_t rank) { each[static_cast<std::size_t>(rank)] += 1; });
  EXPECT_EQ(each, std::vector<int>(4, 1));
  // The others leave: the next look calls every rank back, and rank 3 takes piece 3 (the first
  // of its own run), which the other ranks wait for inside their own pieces.
  *fake.held = 0;
  Ran ran(8);
  run_both_kinds(crew, ran, false);
  EXPECT_EQ(crew.width(), 4);
  struct Wait {
    std::atomic<bool> done{false};
    std::thread::id by;
  } wait;
  crew.streams(
      4,
      [](void* c, std::int64_t k, std::int64_t) {
        auto& w = *static_cast<Wait*>(c);
        if (k == 3) {
          w.by = std::this_thread::get_id();
          w.done.store(true);
        } else {
          while (!w.done.load()) std::this_thread::yield();
        }
      },
      &wait);
  EXPECT_EQ(wait.by, threads.by_rank[3]);
}

// The crew's threads still wait for processors on a narrowed crew: every rank is called again at
// the next look and for the hold after it, then the crew narrows again. Each run of pieces is a
// look on the fake clock.
TEST(CrewWidth, ANarrowedCrewWhoseThreadsStillWaitCallsEveryRankAgain) {
  Crew crew(4, nullptr);
  FakeLoad fake;
  *fake.held = 2;
  *fake.waiting = 0;
  crew.follow_free_cpus(fake.load(4));
  std::vector<std::int32_t> widths;
  for (int i = 0; i < 7; ++i) {
    // Waits of a whole CPU from the third look on.
    if (i == 2) *fake.waiting = 1;
    Ran ran(16);
    run_both_kinds(crew, ran, i % 2 == 0);
    for (std::size_t k = 0; k < 16; ++k) EXPECT_EQ(ran.runs[k].load(), 1) << i;
    widths.push_back(crew.width());
  }
  // The first look takes the figures in; narrowed at the second; undone at the third and held
  // for two looks; narrowed again at the sixth, undone at the seventh.
  EXPECT_EQ(widths, (std::vector<std::int32_t>{4, 2, 4, 4, 4, 2, 4}));
  // Read at the looks that narrowed (second, sixth) and at those on a narrowed crew (third,
  // seventh) alone.
  EXPECT_EQ(*fake.waits_read, 4);
}

// A crew that others leave every CPU never reads its threads' waits.
TEST(CrewWidth, ACrewAtEveryRankReadsNoWaits) {
  Crew crew(4, nullptr);
  FakeLoad fake;
  *fake.waiting = 1;
  crew.follow_free_cpus(fake.load(4));
  for (int i = 0; i < 6; ++i) {
    Ran ran(16);
    run_both_kinds(crew, ran, i % 2 == 0);
    EXPECT_EQ(crew.width(), 4);
  }
  EXPECT_EQ(*fake.waits_read, 0);
}

TEST(CrewWidth, SwitchedOffEveryRankIsCalledAndTheLooksGoOn) {
  Crew crew(4, nullptr);
  FakeLoad fake;
  *fake.held = 3;
  crew.follow_free_cpus(fake.load(4));
  for (int i = 0; i < 3; ++i) {
    Ran ran(16);
    run_both_kinds(crew, ran, i % 2 == 0);
  }
  EXPECT_EQ(crew.width(), 2);
  crew.follow_free_cpus(false);
  EXPECT_FALSE(crew.following_free_cpus());
  EXPECT_EQ(crew.width(), 4);
  const Crew::Roll before = crew.roll();
  *fake.held = 1;
  for (int i = 0; i < 3; ++i) {
    Ran ran(16);
    run_both_kinds(crew, ran, i % 2 == 0);
    for (std::size_t k = 0; k < 16; ++k) EXPECT_EQ(ran.runs[k].load(), 1);
  }
  EXPECT_EQ(crew.roll().called - before.called, 3U * 3U);  // every worker, every run
  // Back on, the width judged meanwhile holds at once.
  crew.follow_free_cpus(true);
  EXPECT_EQ(crew.width(), 3);
}

// A narrowed crew cuts its runs over the ranks it calls, and hands the ranges to fetch ahead (the
// starts of those runs in the next operation) to those ranks alone; ranks past the width have no
// run to start. The cuts worked out by hand: ⌈count × rank / width⌉.
TEST(CrewWidth, ANarrowedCrewCutsItsRunsAndFetchesAheadForTheRanksItCalls) {
  Crew crew(4, nullptr);
  FakeLoad fake;
  *fake.held = 1;
  crew.follow_free_cpus(fake.load(4));
  for (int i = 0; i < 2; ++i) {
    Ran ran(16);
    run_both_kinds(crew, ran, false);
  }
  ASSERT_EQ(crew.width(), 3);
  const std::int64_t firsts[] = {0, 4, 7, 10, 10};  // 10 pieces over 3 ranks
  for (std::int32_t r = 0; r <= 4; ++r) {
    EXPECT_EQ(crew.first_piece(10, r), firsts[static_cast<std::size_t>(r)]) << "rank " << r;
  }
  std::vector<char> buffer(4096);
  const auto hand_out = [&](bool narrowed_ahead) {
    crew.read_ahead_when_narrowed(narrowed_ahead);
    for (std::int32_t r = 0; r < 4; ++r) {
      const Crew::Range ranges[] = {{buffer.data() + 64 * r, 64 + r}, {buffer.data() + 1024, 8}};
      crew.read_ahead(r, ranges);
    }
    Ran ran(10);
    crew.streams(
        10, [](void* c, std::int64_t k, std::int64_t) { static_cast<Ran*>(c)->mark(k); }, &ran);
    for (std::size_t k = 0; k < 10; ++k) EXPECT_EQ(ran.runs[k].load(), 1) << "piece " << k;
  };
  hand_out(true);
  for (std::int32_t r = 0; r < 3; ++r) {
    const std::vector<Crew::Range> got = crew.handed_ahead(r);
    ASSERT_EQ(got.size(), 2U) << "rank " << r;
    EXPECT_EQ(got[0].begin, buffer.data() + 64 * r) << "rank " << r;
    EXPECT_EQ(got[0].bytes, 64 + r) << "rank " << r;
    EXPECT_EQ(got[1].begin, buffer.data() + 1024) << "rank " << r;
    EXPECT_EQ(got[1].bytes, 8) << "rank " << r;
  }
  EXPECT_TRUE(crew.handed_ahead(3).empty());
  // Asked not to, the narrowed crew hands out nothing; called back to all its ranks, every one.
  hand_out(false);
  for (std::int32_t r = 0; r < 4; ++r) EXPECT_TRUE(crew.handed_ahead(r).empty()) << "rank " << r;
  crew.follow_free_cpus(false);
  hand_out(false);
  for (std::int32_t r = 0; r < 4; ++r) EXPECT_EQ(crew.handed_ahead(r).size(), 2U) << "rank " << r;
  EXPECT_THROW(crew.handed_ahead(4), std::invalid_argument);
}

// Late arrivals per window of runs and the widths after each window, worked by hand from the
// rules: crowded (16 or more) narrows by one down to half the crew, calm (under 8) windows in a
// row widen by one after the wait (2, doubled when the window after a widening is crowded, halved
// when it is calm), windows in between hold the width and break the calm.
TEST(CrewPace, NarrowsWhenWorkersComeLateAndTriesAgainMoreSeldomWhileTheyStillDo) {
  struct Case {
    const char* name;
    std::int32_t ranks;
    std::vector<std::uint64_t> late;  // per window
    std::vector<std::int32_t> widths;
    std::uint32_t wait;  // at the end
  };
  const Case cases[] = {
      {"a quiet crew keeps every rank", 8, {0, 7, 3, 0}, {8, 8, 8, 8}, 2},
      {"crowded windows narrow one rank each down to half",
       8,
       {16, 40, 20, 99, 16},
       {7, 6, 5, 4, 4},
       2},
      {"an odd crew keeps the larger half", 5, {20, 20, 20, 20}, {4, 3, 3, 3}, 2},
      {"calm windows widen after the wait, one rank at a time",
       8,
       {20, 20, 0, 0, 0, 0, 0},
       {7, 6, 6, 7, 7, 8, 8},
       2},
      {"windows in between hold the width and break the calm",
       8,
       {20, 0, 12, 0, 8, 0, 0},
       {7, 7, 7, 7, 7, 7, 8},
       2},
      {"a widening crowded again doubles the wait",
       8,
       {20, 0, 0, 16, 0, 0, 0, 0, 16, 0},
       {7, 7, 8, 7, 7, 7, 7, 8, 7, 7},
       8},
      {"each crowded widening doubles the wait again",
       4,
       {20, 0, 0, 20, 0, 0, 0, 0, 20, 0, 0, 0, 0, 0, 0, 0, 0, 20},
       {3, 3, 4, 3, 3, 3, 3, 4, 3, 3, 3, 3, 3, 3, 3, 3, 4, 3},
       16},
      {"a widening that holds halves the wait",
       8,
       {20, 0, 0, 20, 0, 0, 0, 0, 0},
       {7, 7, 8, 7, 7, 7, 7, 8, 8},
       2},
      {"one rank", 1, {50, 0, 0}, {1, 1, 1}, 2},
      {"two ranks keep one", 2, {50, 50, 0, 0}, {1, 1, 1, 2}, 2},
  };
  for (const auto& c : cases) {
    Pace pace(c.ranks);
    EXPECT_EQ(pace.width(), c.ranks) << c.name;
    std::uint64_t late = 1000;  // counted before the crew paced
    std::vector<std::int32_t> got;
    for (const std::uint64_t in_window : c.late) {
      // Arrivals come at any run of the window; the width moves only at its end.
      for (std::uint32_t run = 0; run + 1 < Pace::kWindow; ++run) {
        if (run == Pace::kWindow / 2) late += in_window;
        ASSERT_EQ(pace.after_run(late), got.empty() ? c.ranks : got.back()) << c.name;
      }
      got.push_back(pace.after_run(late));
      EXPECT_EQ(got.back(), pace.width()) << c.name;
    }
    EXPECT_EQ(got, c.widths) << c.name;
    EXPECT_EQ(pace.waiting(), c.wait) << c.name;
  }
}

TEST(CrewPace, TheWaitDoublesUpToItsLongest) {
  Pace pace(8);
  std::uint64_t late = 0;
  const auto window = [&](std::uint64_t in_window) {
    late += in_window;
    std::int32_t w = 0;
    for (std::uint32_t run = 0; run < Pace::kWindow; ++run) w = pace.after_run(late);
    return w;
  };
  window(0);  // the first run takes the count in
  ASSERT_EQ(window(20), 7);
  std::uint32_t expected = Pace::kFirstWait;
  for (int probe = 0; probe < 10; ++probe) {
    for (std::uint32_t calm = 1; calm < expected; ++calm) ASSERT_EQ(window(0), 7) << probe;
    ASSERT_EQ(window(0), 8) << probe;
    ASSERT_EQ(window(30), 7) << probe;
    expected = std::min(2 * expected, Pace::kLongestWait);
    EXPECT_EQ(pace.waiting(), expected) << probe;
  }
  EXPECT_EQ(pace.waiting(), Pace::kLongestWait);
}

// Workers that share one CPU with the caller come late; a crew that follows its late arrivals
// calls fewer ranks, and every piece of every kind of run still runs once, its sums in piece
// order, at every width it passes through. Off, every rank is called again.
TEST(CrewPace, ACrewThatFollowsItsLateArrivalsNarrowsAndEveryPieceStillRunsOnce) {
  const OnOneCpu one;
  if (!one.bound) GTEST_SKIP() << "cannot bind this thread to one CPU";
  Crew crew(4, nullptr);
  crew.set_spin_time(std::chrono::seconds(1));
  EXPECT_FALSE(crew.following_lateness());
  crew.follow_lateness(true);
  EXPECT_TRUE(crew.following_lateness());
  constexpr int kCount = LatePieces::kCount;
  LatePieces seen;
  const auto check = [&](int round) { seen.expect_each_once(round); };
  std::set<std::int32_t> widths;
  // Bounded by runs, not by time.
  int round = 0;
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  constexpr int kMostRounds = 40 * static_cast<int>(Pace::kWindow);
#else
  constexpr int kMostRounds = 200 * static_cast<int>(Pace::kWindow);
#endif
  for (; round < kMostRounds && crew.width() == 4; ++round) {
    if (round % 2 == 0) {
      crew.streams(
          kCount, [](void* c, std::int64_t k, std::int64_t) { LatePieces::visit(c, k); }, &seen);
    } else {
      crew.pieces(kCount, &LatePieces::visit, &seen);
    }
    check(round);
    widths.insert(crew.width());
  }
  EXPECT_LT(crew.width(), 4) << "after " << round << " runs, " << crew.late_arrivals()
                             << " late arrivals";
  for (int r = 0; r < 4 * static_cast<int>(Pace::kWindow); ++r) {
    crew.streams(
        kCount, [](void* c, std::int64_t k, std::int64_t) { LatePieces::visit(c, k); }, &seen);
    check(r);
    widths.insert(crew.width());
  }
  EXPECT_GE(*widths.begin(), 2);
  crew.follow_lateness(false);
  EXPECT_EQ(crew.width(), 4);
  const Crew::Roll before = crew.roll();
  for (int r = 0; r < 8; ++r) {
    crew.pieces(kCount, &LatePieces::visit, &seen);
    check(r);
  }
  EXPECT_EQ(crew.roll().called - before.called, 8U * 3U);  // every worker, every run
}

}  // namespace
}  // namespace vorn::runtime

namespace vorn::runtime {
namespace {

// What the pieces of a sequence saw: a stamp from one shared clock when each piece began and
// ended, so that the order of passes can be checked from the outside.
struct Stamps {
  std::atomic<std::int64_t> clock{0};
  std::vector<std::vector<std::int64_t>> began, ended, hits;

  void reset(const std::vector<std::int64_t>& counts) {
    began.clear();
    ended.clear();
    hits.clear();
    for (std::int64_t c : counts) {
      began.emplace_back(static_cast<std::size_t>(c), -1);
      ended.emplace_back(static_cast<std::size_t>(c), -1);
      hits.emplace_back(static_cast<std::size_t>(c), 0);
    }
  }
};

struct StampedPass {
  Stamps* stamps;
  std::size_t pass;
  std::function<void(std::int64_t)> body;  // run between the stamps, may be empty
};

void stamped_piece(void* c, std::int64_t k, std::int64_t) {
  auto& p = *static_cast<StampedPass*>(c);
  const auto i = static_cast<std::size_t>(k);
  p.stamps->began[p.pass][i] = p.stamps->clock.fetch_add(1);
  p.stamps->hits[p.pass][i] += 1;
  if (p.body) p.body(k);
  p.stamps->ended[p.pass][i] = p.stamps->clock.fetch_add(1);
}

// Whether every piece of each pass that waits began after every piece of the passes before it
// had ended.
bool order_kept(const Stamps& s, const std::vector<bool>& after) {
  for (std::size_t p = 1; p < s.began.size(); ++p) {
    if (!after[p] || s.began[p].empty()) continue;
    const std::int64_t first = *std::min_element(s.began[p].begin(), s.began[p].end());
    for (std::size_t q = 0; q < p; ++q) {
      for (std::int64_t end : s.ended[q]) {
        if (end > first) return false;
      }
    }
  }
  return true;
}

struct SequenceCase {
  std::vector<std::int64_t> counts;
  std::vector<bool> after;
};

// Every piece of every pass runs once; a pass that waits starts only once the passes before it
// are done, across crew sizes, empty passes, one-piece passes and mixed with the other kinds of
// run. Plain writes of the pieces are visible when the call returns (TSan checks the ordering).
TEST(CrewSequence, EveryPieceRunsOnceAndWaitingPassesStartAfterTheOthersEnd) {
  const std::vector<SequenceCase> cases = {
      {{40}, {true}},
      {{5, 40, 1, 0, 17}, {true, true, true, true, true}},
      {{12, 12, 12}, {true, false, true}},
      {{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, std::vector<bool>(11, true)},
      {{3, 200, 7, 64, 2, 9, 30, 1, 100}, std::vector<bool>(9, true)},
  };
  std::vector<char> memory(1 << 16);
  for (std::int32_t ranks : {1, 2, 3, 8}) {
    Crew crew(ranks, nullptr);
    Stamps stamps;
    for (int round = 0; round < 60; ++round) {
      const SequenceCase& c = cases[static_cast<std::size_t>(round) % cases.size()];
      stamps.reset(c.counts);
      std::vector<StampedPass> contexts;
      std::vector<Crew::Range> ahead(static_cast<std::size_t>(ranks),
                                     Crew::Range{memory.data(), std::ssize(memory)});
      ahead[0] = {};
      for (std::size_t p = 0; p < c.counts.size(); ++p) contexts.push_back({&stamps, p, {}});
      std::vector<Crew::Pass> passes;
      for (std::size_t p = 0; p < c.counts.size(); ++p) {
        passes.push_back({c.counts[p], &stamped_piece, &contexts[p], c.after[p], ahead});
      }
      if (round % 2 == 1) crew.set_spin_time(std::chrono::nanoseconds(0));
      crew.sequence(passes);
      crew.set_spin_time(std::chrono::microseconds(40));
      for (std::size_t p = 0; p < c.counts.size(); ++p) {
        ASSERT_EQ(stamps.hits[p],
                  std::vector<std::int64_t>(static_cast<std::size_t>(c.counts[p]), 1))
            << ranks << " ranks, round " << round << ", pass " << p;
      }
      ASSERT_TRUE(order_kept(stamps, c.after)) << ranks << " ranks, round " << round;
      if (round % 3 == 0) split(crew, 10, 1, [](std::int64_t, std::int64_t) {});
      if (round % 5 == 0) crew.run([](std::int32_t) {});
      if (round % 7 == 0)
        crew.streams(
            9, [](void*, std::int64_t, std::int64_t) {}, nullptr);
    }
  }
}

// Each pass reads the whole output of the one before: the results match the same chain worked
// out one pass after another on one thread, for more passes than go out at once.
TEST(CrewSequence, EachPassReadsTheWholeOutputOfTheOneBefore) {
  constexpr std::size_t kPasses = 2 * Crew::kMostPasses + 3;
  for (std::int32_t ranks : {2, 5, 8}) {
    for (std::int64_t count : {1, 7, 64}) {
      std::vector<std::vector<std::uint64_t>> want(kPasses, std::vector<std::uint64_t>(count));
      for (std::size_t p = 0; p < kPasses; ++p) {
        std::uint64_t before = 0;
        if (p > 0) {
          for (std::uint64_t v : want[p - 1]) before = before * 31 + v;
        }
        for (std::int64_t k = 0; k < count; ++k)
          want[p][static_cast<std::size_t>(k)] = before + static_cast<std::uint64_t>(k * (p + 1));
      }
      struct Chain {
        std::vector<std::vector<std::uint64_t>>* values;
        std::size_t pass;
      };
      std::vector<std::vector<std::uint64_t>> got(kPasses, std::vector<std::uint64_t>(count, 0));
      std::vector<Chain> chains;
      for (std::size_t p = 0; p < kPasses; ++p) chains.push_back({&got, p});
      std::vector<Crew::Pass> passes;
      for (std::size_t p = 0; p < kPasses; ++p) {
        passes.push_back({count,
                          [](void* c, std::int64_t k, std::int64_t) {
                            const auto& chain = *static_cast<Chain*>(c);
                            auto& v = *chain.values;
                            std::uint64_t before = 0;
                            if (chain.pass > 0) {
                              for (std::uint64_t x : v[chain.pass - 1]) before = before * 31 + x;
                            }
                            v[chain.pass][static_cast<std::size_t>(k)] =
                                before + static_cast<std::uint64_t>(k) * (chain.pass + 1);
                          },
                          &chains[p],
                          true,
                          {}});
      }
      Crew crew(ranks, nullptr);
      crew.sequence(passes);
      EXPECT_EQ(got, want) << ranks << " ranks, " << count << " pieces";
    }
  }
}

// A pass that does not wait may run while an earlier one is still held: the held piece of the
// first pass lets go only once every piece of the second has run.
TEST(CrewSequence, APassThatDoesNotWaitRunsBesideAnEarlierOne) {
  for (std::int32_t ranks : {2, 4}) {
    Crew crew(ranks, nullptr);
    std::atomic<int> second{0};
    const Crew::Pass passes[] = {
        {1,
         [](void* c, std::int64_t, std::int64_t) {
           auto& n = *static_cast<std::atomic<int>*>(c);
           while (n.load() < 6) std::this_thread::yield();
         },
         &second,
         true,
         {}},
        {6,
         [](void* c, std::int64_t, std::int64_t) {
           static_cast<std::atomic<int>*>(c)->fetch_add(1);
         },
         &second,
         false,
         {}},
    };
    crew.sequence(passes);
    EXPECT_EQ(second.load(), 6);
  }
}

// A slow rank, made so by a piece that waits for all the others of its pass and, with no
// spinning, until some rank has gone to sleep waiting for the next pass: the others take the rest
// of its run, the sleeping ranks are woken once the pass is done, and the next pass waits for it.
TEST(CrewSequence, ASlowRankHoldsUpOnePieceAndWaitingRanksSleepUntilItIsDone) {
  for (std::int32_t ranks : {2, 3, 8}) {
    for (std::int64_t held : {0, 10, 39}) {
      Crew crew(ranks, nullptr);
      crew.set_spin_time(std::chrono::nanoseconds(0));
      Stamps stamps;
      stamps.reset({40, 40, 40});
      std::atomic<int> others{0};
      const std::uint64_t blocks_before = crew.sequence_blocks();
      StampedPass slow{&stamps, 1, [&](std::int64_t k) {
                         if (k != held) {
                           others.fetch_add(1);
                           return;
                         }
                         while (others.load() < 39 || crew.sequence_blocks() == blocks_before)
                           std::this_thread::yield();
                       }};
      StampedPass first{&stamps, 0, {}}, last{&stamps, 2, {}};
      const Crew::Pass passes[] = {{40, &stamped_piece, &first, true, {}},
                                   {40, &stamped_piece, &slow, true, {}},
                                   {40, &stamped_piece, &last, true, {}}};
      crew.sequence(passes);
      for (std::size_t p = 0; p < 3; ++p)
        EXPECT_EQ(stamps.hits[p], std::vector<std::int64_t>(40, 1)) << ranks << " ranks";
      EXPECT_TRUE(order_kept(stamps, {true, true, true})) << ranks << " ranks, held " << held;
      EXPECT_EQ(others.load(), 39);
    }
  }
}

// The lowest failing piece in sequence order is reported once every piece has finished; the
// passes that wait for a failed one run nothing, a pass that does not wait still runs, and the
// crew runs the next sequence as if nothing had happened.
TEST(CrewSequence, FailuresAreReportedInSequenceOrderAndStopWhatWaitsForThem) {
  for (std::int32_t ranks : {1, 2, 4}) {
    Crew crew(ranks, nullptr);
    struct Failing {
      std::vector<std::int64_t> fails;
      std::int64_t base;
      std::atomic<int> ran{0};
    };
    const auto piece = [](void* c, std::int64_t k, std::int64_t) {
      auto& f = *static_cast<Failing*>(c);
      f.ran.fetch_add(1);
      if (std::find(f.fails.begin(), f.fails.end(), k) != f.fails.end())
        throw RankError(static_cast<int>(f.base + k));
    };
    Failing beside{{0}, 100, {}}, first{{7, 3}, 0, {}}, waits{{}, 200, {}};
    // The pass that does not wait fails too, but later in sequence order.
    const Crew::Pass passes[] = {{10, piece, &first, true, {}},
                                 {5, piece, &beside, false, {}},
                                 {8, piece, &waits, true, {}}};
    try {
      crew.sequence(passes);
      FAIL() << "no exception";
    } catch (const RankError& e) {
      EXPECT_STREQ(e.what(), "rank 3") << ranks << " ranks";
    }
    EXPECT_EQ(first.ran.load(), 10);
    EXPECT_EQ(beside.ran.load(), 5);
    EXPECT_EQ(waits.ran.load(), 0);
    Failing clean{{}, 0, {}};
    const Crew::Pass again[] = {{6, piece, &clean, true, {}}, {6, piece, &clean, true, {}}};
    crew.sequence(again);
    EXPECT_EQ(clean.ran.load(), 12);
  }
  // The share of a rank whose start-up failed is taken by the others.
  Crew crew(3, [](std::int32_t r) {
    if (r == 2) throw RankError(10);
  });
  Stamps stamps;
  stamps.reset({30, 30});
  StampedPass a{&stamps, 0, {}}, b{&stamps, 1, {}};
  const Crew::Pass passes[] = {{30, &stamped_piece, &a, true, {}},
                               {30, &stamped_piece, &b, true, {}}};
  try {
    crew.sequence(passes);
    FAIL() << "no exception";
  } catch (const RankError& e) {
    EXPECT_STREQ(e.what(), "rank 10");
  }
  EXPECT_EQ(stamps.hits[0], std::vector<std::int64_t>(30, 1));
  EXPECT_EQ(stamps.hits[1], std::vector<std::int64_t>(30, 1));
}

TEST(CrewSequence, RefusesTooManyPiecesBeforeAnythingRuns) {
  Crew crew(2, nullptr);
  std::atomic<int> ran{0};
  const auto count = [](void* c, std::int64_t, std::int64_t) {
    static_cast<std::atomic<int>*>(c)->fetch_add(1);
  };
  const Crew::Pass passes[] = {{4, count, &ran, true, {}},
                               {kMostPieces + 1, count, &ran, true, {}}};
  EXPECT_THROW(crew.sequence(passes), std::invalid_argument);
  EXPECT_EQ(ran.load(), 0);
  crew.sequence({});
}

// Crews destroyed right after sequences whose ranks went to sleep waiting between passes, and
// while every rank sleeps: nothing is left waiting, and destruction returns.
TEST(CrewSequence, DestroyedAfterRanksSleptBetweenPasses) {
  for (int i = 0; i < 5; ++i) {
    Crew crew(4, nullptr);
    crew.set_spin_time(std::chrono::nanoseconds(0));
    std::atomic<int> ran{0};
    const auto count = [](void* c, std::int64_t, std::int64_t) {
      static_cast<std::atomic<int>*>(c)->fetch_add(1);
    };
    const Crew::Pass passes[] = {
        {3, count, &ran, true, {}}, {1, count, &ran, true, {}}, {9, count, &ran, true, {}}};
    crew.sequence(passes);
    EXPECT_EQ(ran.load(), 13);
    if (i % 2 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Where a rank goes when it shares its CPU with a lower rank: the i-th such rank (in rank order)
// to the i-th CPU of the crew's that no rank ran on last; ranks of unknown CPU are neither
// crowded nor in the way.
TEST(CrewSpread, ARankThatSharesItsCpuWithALowerOneTakesTheFreeCpuOfItsTurn) {
  struct Case {
    std::vector<std::int32_t> at;  // each rank's CPU, -1 unknown
    std::vector<std::int32_t> cpus;
    std::vector<std::int32_t> targets;  // by rank
  };
  const std::vector<Case> cases = {
      {{0, 1, 2, 3}, {0, 1, 2, 3}, {-1, -1, -1, -1}},  // one rank a CPU: nobody moves
      {{0, 0, 1, 1}, {0, 1, 2, 3}, {-1, 2, -1, 3}},    // two crowded ranks, two free CPUs
      {{0, 0, 0, 0}, {0, 1}, {-1, 1, -1, -1}},         // one free CPU for the first of three
      {{0, -1, 0}, {0, 1, 2}, {-1, -1, 1}},            // an unknown CPU holds none
      {{5, 5}, {0, 1}, {-1, 0}},                       // off the crew's CPUs, still crowded
      {{3, 2, 3, 2}, {0, 1, 2, 3}, {-1, -1, 0, 1}},    // crowded by rank, not by CPU
      {{0, 0}, {0}, {-1, -1}},                         // no CPU free
      {{-1, -1}, {0, 1}, {-1, -1}},                    // nothing known
  };
  for (std::size_t c = 0; c < cases.size(); ++c) {
    const Case& x = cases[c];
    for (std::size_t r = 0; r < x.at.size(); ++r) {
      EXPECT_EQ(Crew::spread_target(x.at, static_cast<std::int32_t>(r), x.cpus), x.targets[r])
          << "case " << c << " rank " << r;
    }
  }
  EXPECT_EQ(Crew::spread_target({}, 0, std::vector<std::int32_t>{0}), -1);
}

// Ranks that all start on one CPU, as threads that wake onto the few CPUs others leave idle:
// spreading, the workers that wake there move until every rank runs on a CPU of its own (the
// caller never moves); off, nobody is moved. Every piece still runs once. The CPUs are a fake's,
// kept by thread.
TEST(CrewSpread, WorkersThatWakeOnTheCpuOfAnotherRankSpreadOverTheCrewsCpus) {
  constexpr std::int32_t kRanks = 4;
  Crew crew(kRanks, nullptr);
  // Workers block after every run, so that each run wakes them.
  crew.set_spin_time(std::chrono::nanoseconds(0));
  struct Cpus {
    std::mutex lock;
    std::map<std::thread::id, std::int32_t> of;  // a thread not in it runs on CPU 0
    int moves = 0;
  };
  auto cpus = std::make_shared<Cpus>();
  Crew::Spread how;
  how.this_cpu = [cpus] {
    std::lock_guard hold(cpus->lock);
    return cpus->of[std::this_thread::get_id()];
  };
  how.move_to = [cpus](std::int32_t cpu) {
    std::lock_guard hold(cpus->lock);
    cpus->of[std::this_thread::get_id()] = cpu;
    ++cpus->moves;
    return true;
  };
  how.cpus = {0, 1, 2, 3};
  EXPECT_FALSE(crew.spreading_over_cpus());
  crew.spread_over_cpus(how);
  EXPECT_TRUE(crew.spreading_over_cpus());
  EXPECT_THROW(crew.spread_over_cpus(how), std::logic_error);
  crew.spread_over_cpus(false);
  EXPECT_FALSE(crew.spreading_over_cpus());
  const auto run = [&](int round) {
    Ran ran(8);
    run_both_kinds(crew, ran, round % 2 == 0);
    for (std::size_t k = 0; k < ran.runs.size(); ++k)
      EXPECT_EQ(ran.runs[k].load(), 1) << "round " << round << " piece " << k;
  };
  for (int round = 0; round < 20; ++round) run(round);
  {
    std::lock_guard hold(cpus->lock);
    EXPECT_EQ(cpus->moves, 0);
  }
  EXPECT_EQ(crew.spread_moves(), 0U);
  // Every rank on a CPU of its own: the three workers and the caller, which stays on CPU 0.
  const auto spread_out = [&] {
    std::lock_guard hold(cpus->lock);
    std::set<std::int32_t> seen;
    for (const auto& [thread, cpu] : cpus->of) seen.insert(cpu);
    return cpus->of.size() == static_cast<std::size_t>(kRanks) && seen.size() == cpus->of.size() &&
           cpus->of[std::this_thread::get_id()] == 0;
  };
  crew.spread_over_cpus(true);
  // How many runs that takes is the scheduler's (hundreds under a sanitizer): the bounds only
  // end a failure.
  int rounds = 0;
  bool spread = false;
  for (; rounds < 20000 && !spread; ++rounds) {
    run(rounds);
    spread = spread_out();
  }
  ASSERT_TRUE(spread);
  int moves = 0;
  {
    std::lock_guard hold(cpus->lock);
    // Each worker left CPU 0 at least once, and every move the fake made is counted.
    EXPECT_GE(cpus->moves, kRanks - 1);
    EXPECT_EQ(crew.spread_moves(), static_cast<std::uint64_t>(cpus->moves));
    moves = cpus->moves;
    // The scheduler puts the workers together, on a CPU other than the caller's.
    for (auto& [thread, cpu] : cpus->of) cpu = thread == std::this_thread::get_id() ? 0 : 1;
  }
  // A worker that moved waits kSpreadPause of its own runs before it moves again, and it comes
  // to no more runs than the crew hands out: none moves within the runs left of the pause since
  // the spread began.
  const int paused = static_cast<int>(Crew::kSpreadPause) - rounds - 1;
  // On a crowded machine the workers may take more runs to spread than a pause lasts: the
  // pause is then over and there is nothing of it to see.
  if (paused >= 32) {
    int round = 0;
    for (; round < paused / 2; ++round) run(round);
    std::thread::id beside;  // a worker put on the caller's CPU
    {
      std::lock_guard hold(cpus->lock);
      EXPECT_EQ(cpus->moves, moves) << "within " << paused / 2 << " runs of a move";
      for (auto& [thread, cpu] : cpus->of) {
        if (thread != std::this_thread::get_id()) beside = thread;
      }
      cpus->of[beside] = 0;
    }
    // Paused or not, a worker on the caller's CPU leaves it at its next look, and only it moves.
    // When it looks is the scheduler's: while the others' pause lasts, no other worker moves.
    bool left = false;
    for (; round < 20000 && !left; ++round) {
      run(round);
      std::lock_guard hold(cpus->lock);
      left = cpus->of[beside] != 0;
    }
    {
      std::lock_guard hold(cpus->lock);
      EXPECT_TRUE(left) << "within 20000 runs";
      if (round < paused) {
        EXPECT_EQ(cpus->moves, moves + 1) << "within " << paused << " runs of a move";
      }
    }
  }
  spread = false;
  for (int round = 0; round < 20000 && !spread; ++round) {
    run(round);
    spread = spread_out();
  }
  EXPECT_TRUE(spread);
}

// The platform's move on a real thread: onto a CPU its mask holds, with the whole mask again
// afterwards (where it then runs is the scheduler's); a CPU outside the mask is refused and the
// mask left alone. A crew's worker narrowed by someone to the caller's CPU, which it shares,
// never leaves it.
TEST(CrewSpread, ThePlatformsMoveKeepsTheThreadsMask) {
  const std::int32_t self = platform::this_thread_id();
  const std::vector<std::int32_t> mine = platform::thread_cpus(self);
  if (mine.size() < 2 || platform::this_cpu() < 0)
    GTEST_SKIP() << "needs two CPUs and the current CPU";
  const Crew::Spread how = Crew::platform_spread();
  EXPECT_EQ(how.cpus, platform::process_cpus());
  const std::vector<std::int32_t> two = {mine[0], mine[1]};
  ASSERT_TRUE(platform::bind_thread(self, two));
  EXPECT_TRUE(how.move_to(mine[1]));
  EXPECT_EQ(platform::thread_cpus(self), two);
  if (mine.size() > 2) {
    EXPECT_FALSE(how.move_to(mine[2]));
    EXPECT_EQ(platform::thread_cpus(self), two);
  }
  ASSERT_TRUE(platform::bind_thread(self, mine));

  Crew crew(2, nullptr);
  crew.set_spin_time(std::chrono::nanoseconds(0));
  std::atomic<std::int32_t> worker{0};
  crew.run([&](std::int32_t rank) {
    if (rank == 1) worker.store(platform::this_thread_id());
  });
  const std::int32_t tid = worker.load();
  ASSERT_TRUE(platform::bind_thread(self, {&mine[0], 1}));
  ASSERT_TRUE(platform::bind_thread(tid, {&mine[0], 1}));
  crew.spread_over_cpus(true);
  for (int round = 0; round < 300; ++round) {
    Ran ran(4);
    run_both_kinds(crew, ran, round % 2 == 0);
    for (std::size_t k = 0; k < ran.runs.size(); ++k) ASSERT_EQ(ran.runs[k].load(), 1);
  }
  EXPECT_EQ(platform::thread_cpus(tid), std::vector<std::int32_t>{mine[0]});
  EXPECT_EQ(crew.spread_moves(), 0U);
  ASSERT_TRUE(platform::bind_thread(self, mine));
}

}  // namespace
}  // namespace vorn::runtime
