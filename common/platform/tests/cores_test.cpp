#include <gtest/gtest.h>

#include <sched.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/cores.hpp"

namespace vorn::platform {
namespace {

namespace fs = std::filesystem;

TEST(UsableCores, CpuMaxIsWholeCpusRoundedUp) {
  const std::pair<const char*, std::optional<std::int32_t>> cases[] = {
      {"max 100000", std::nullopt}, {"200000 100000", 2}, {"150000 100000", 2},
      {"50000 100000", 1},          {"1 100000", 1},      {"800000 100000", 8},
      {"", std::nullopt},           {"max", std::nullopt}, {"x 100000", std::nullopt},
      {"0 100000", std::nullopt},   {"-5 100000", std::nullopt}, {"100 0", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(cpus_of_cpu_max(text), want) << text;
}

void put(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

TEST(UsableCores, TheTightestQuotaOnTheWayUpCounts) {
  const fs::path root = fs::path(::testing::TempDir()) / "cgroup-root";
  fs::remove_all(root);
  put(root / "proc/self/cgroup", "0::/outer/inner\n");
  EXPECT_EQ(cgroup_cpu_limit(root), std::nullopt);  // no cpu.max anywhere
  put(root / "sys/fs/cgroup/outer/inner/cpu.max", "max 100000\n");
  EXPECT_EQ(cgroup_cpu_limit(root), std::nullopt);
  put(root / "sys/fs/cgroup/outer/cpu.max", "250000 100000\n");
  EXPECT_EQ(cgroup_cpu_limit(root), 3);
  put(root / "sys/fs/cgroup/outer/inner/cpu.max", "100000 100000\n");
  EXPECT_EQ(cgroup_cpu_limit(root), 1);
  // A namespaced cgroup shows as "/": the mount's own cpu.max is the container's.
  put(root / "proc/self/cgroup", "0::/\n");
  put(root / "sys/fs/cgroup/cpu.max", "400000 100000\n");
  EXPECT_EQ(cgroup_cpu_limit(root), 4);
  // cgroup v1 only: no "0::" line.
  put(root / "proc/self/cgroup", "4:cpu,cpuacct:/x\n");
  EXPECT_EQ(cgroup_cpu_limit(root), std::nullopt);
  fs::remove_all(root);
}

TEST(UsableCores, FollowTheAffinityMask) {
  cpu_set_t saved;
  ASSERT_EQ(::sched_getaffinity(0, sizeof saved, &saved), 0);
  int first = 0;
  while (!CPU_ISSET(first, &saved)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  EXPECT_EQ(usable_cores(), 1);
  ASSERT_EQ(::sched_setaffinity(0, sizeof saved, &saved), 0);
  EXPECT_GE(usable_cores(), 1);
  EXPECT_LE(usable_cores(), CPU_COUNT(&saved));
}

// A machine of 12 CPUs: 0-7 are four performance cores of two threads each (siblings c and
// c + 1), 8-11 four single-thread efficiency cores; `quota` in cpu.max when not empty.
fs::path hybrid_machine(const std::string& name, bool hybrid, const std::string& quota) {
  const fs::path root = fs::path(::testing::TempDir()) / name;
  fs::remove_all(root);
  put(root / "sys/devices/system/cpu/online", "0-11\n");
  for (int c = 0; c < 12; ++c) {
    const fs::path topology =
        root / ("sys/devices/system/cpu/cpu" + std::to_string(c)) / "topology";
    put(topology / "physical_package_id", "0\n");
    put(topology / "core_id", std::to_string(c < 8 ? c / 2 : c) + "\n");
  }
  if (hybrid) put(root / "sys/devices/cpu_core/cpus", "0-7\n");
  put(root / "proc/self/cgroup", "0::/app\n");
  if (!quota.empty()) put(root / "sys/fs/cgroup/app/cpu.max", quota + "\n");
  return root;
}

TEST(DefaultTeamSize, PerformanceCoresTheMaskReachesWithinTheQuota) {
  struct Case {
    bool hybrid;
    std::string quota;
    std::vector<std::int32_t> allowed;
    std::int32_t want;
  };
  const Case cases[] = {
      {true, "", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 4},  // every fast core
      {true, "", {0, 1, 2}, 2},                               // two of them, one partly
      {true, "", {0, 1}, 1},                                  // one core's two threads
      {true, "", {0, 8, 9}, 1},                               // slow cores do not add
      {true, "", {8, 9, 10}, 3},                              // slow cores alone: all of them
      {false, "", {0, 1, 2, 8}, 3},                           // no hybrid list: cores of all
      {false, "", {}, 8},                                     // mask unknown: the machine's
      {true, "150000 100000", {0, 1, 2, 3, 4, 5, 6, 7}, 2},   // the quota, rounded up
      {true, "max 100000", {0, 2, 4}, 3},                     // no quota
      {true, "50000 100000", {}, 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    const fs::path root = hybrid_machine("team-" + std::to_string(n++), c.hybrid, c.quota);
    EXPECT_EQ(default_team_size(c.allowed, root), c.want) << "case " << n;
    fs::remove_all(root);
  }
}

TEST(DefaultTeamSize, UnreadableTopologyCountsTheMask) {
  const fs::path root = fs::path(::testing::TempDir()) / "team-bare";
  fs::remove_all(root);
  fs::create_directories(root);
  const std::vector<std::int32_t> three{2, 5, 9};
  EXPECT_EQ(default_team_size(three, root), 3);
  put(root / "proc/self/cgroup", "0::/\n");
  put(root / "sys/fs/cgroup/cpu.max", "100000 100000\n");
  EXPECT_EQ(default_team_size(three, root), 1);
  fs::remove_all(root);
}

TEST(SpreadOverCores, FirstThreadsOfEveryCoreComeFirst) {
  const fs::path root = fs::temp_directory_path() / ("vorn-spread-" + std::to_string(::getpid()));
  fs::remove_all(root);
  // Two hardware threads per core, siblings numbered side by side: cores (0,1) (2,3) (4,5); CPU 6
  // has no topology and counts as a core of its own.
  for (int c = 0; c < 6; ++c) {
    const fs::path topology =
        root / ("sys/devices/system/cpu/cpu" + std::to_string(c)) / "topology";
    put(topology / "physical_package_id", "0\n");
    put(topology / "core_id", std::to_string(c / 2) + "\n");
  }
  EXPECT_EQ(spread_over_cores({5, 4, 3, 2, 1, 0, 6}, root),
            (std::vector<std::int32_t>{0, 2, 4, 6, 1, 3, 5}));
  EXPECT_EQ(spread_over_cores({1, 3, 3}, root), (std::vector<std::int32_t>{1, 3}));
  EXPECT_EQ(spread_over_cores({}, root), std::vector<std::int32_t>{});
  EXPECT_EQ(distinct_cores({0, 1, 2, 3, 4, 5, 6}, root), 4);
  EXPECT_EQ(distinct_cores({1, 3, 5}, root), 3);
  EXPECT_EQ(distinct_cores({0, 1}, root), 1);
  EXPECT_EQ(distinct_cores({}, root), 0);
  fs::remove_all(root);
}

TEST(ThreadCpus, BindingIsWhatTheKernelReportsAndCanBeUndone) {
  const std::int32_t self = this_thread_id();
  const std::vector<std::int32_t> before = thread_cpus(self);
  ASSERT_FALSE(before.empty());
  EXPECT_TRUE(std::is_sorted(before.begin(), before.end()));
  // The process's mask is the main thread's, which this test runs on.
  EXPECT_EQ(process_cpus(), before);
  const std::int32_t last = before.back();
  ASSERT_TRUE(bind_thread(self, {&last, 1}));
  EXPECT_EQ(thread_cpus(self), std::vector<std::int32_t>{last});
  cpu_set_t kernel;
  ASSERT_EQ(::sched_getaffinity(0, sizeof kernel, &kernel), 0);
  EXPECT_EQ(CPU_COUNT(&kernel), 1);
  EXPECT_TRUE(CPU_ISSET(last, &kernel));
  ASSERT_TRUE(bind_thread(self, before));
  EXPECT_EQ(thread_cpus(self), before);
  // Nothing to bind to, or CPUs beyond any mask: refused, and the mask stays.
  EXPECT_FALSE(bind_thread(self, {}));
  const std::int32_t beyond[] = {-1};
  EXPECT_FALSE(bind_thread(self, beyond));
  EXPECT_EQ(thread_cpus(self), before);
}

// The figure grows only while the thread waits for a processor, so it never goes down; a thread
// that does not exist has none.
TEST(RunDelay, ReadsTheThreadsWaitAndNothingForAMissingThread) {
  // Kernels built without scheduler statistics have no such file: every figure is unknown.
  if (::access("/proc/self/schedstat", R_OK) != 0) {
    EXPECT_EQ(RunDelay(this_thread_id()).read(), -1);
    GTEST_SKIP() << "this kernel keeps no scheduler statistics";
  }
  const RunDelay mine(this_thread_id());
  const std::int64_t first = mine.read();
  ASSERT_GE(first, 0);
  std::int64_t last = first;
  for (int i = 0; i < 50; ++i) {
    const std::int64_t now = mine.read();
    EXPECT_GE(now, last);
    last = now;
  }
  EXPECT_EQ(RunDelay(-5).read(), -1);
}

// A thread's processor time moves while it runs, read from another thread between the
// scheduler's ticks too, and stands still while it is blocked; a thread of no one has none.
TEST(ThreadProcessorTime, MovesWhileTheThreadRunsAndStandsStillWhileItIsBlocked) {
  EXPECT_GE(thread_processor_ns(this_thread_id()), 0);
  std::mutex lock;
  std::condition_variable wake;
  std::atomic<std::int32_t> tid{0};
  std::atomic<bool> spin{true};
  bool go = false;
  std::thread other([&] {
    tid.store(this_thread_id());
    while (spin.load()) {
    }
    std::unique_lock hold(lock);
    wake.wait(hold, [&] { return go; });
  });
  while (tid.load() == 0) std::this_thread::yield();
  // Spinning: two reads in a row differ once it has a processor (no tick needed between them).
  std::int64_t first = -1, second = -1;
  for (int i = 0; i < 1'000'000 && first == second; ++i) {
    first = thread_processor_ns(tid.load());
    second = thread_processor_ns(tid.load());
  }
  EXPECT_GE(first, 0);
  EXPECT_GT(second, first);
  std::int64_t before = -1, after = -2;
  {
    // Held from before it stops spinning: it then blocks on the lock or in the wait.
    std::lock_guard hold(lock);
    spin.store(false);
    for (int i = 0; i < 1'000'000 && before != after; ++i) {
      before = thread_processor_ns(tid.load());
      std::this_thread::yield();
      after = thread_processor_ns(tid.load());
    }
  }
  EXPECT_EQ(before, after);
  {
    std::lock_guard hold(lock);
    go = true;
  }
  wake.notify_one();
  other.join();
  EXPECT_EQ(thread_processor_ns(-5), -1);
  EXPECT_EQ(thread_processor_ns(0), -1);
}

// The calling thread's CPU is one it may run on.
TEST(ThisCpu, IsInTheThreadsMask) {
  const std::int32_t cpu = this_cpu();
  if (cpu < 0) GTEST_SKIP() << "the CPU is not known here";
  const std::vector<std::int32_t> mine = thread_cpus(this_thread_id());
  ASSERT_FALSE(mine.empty());
  // Bound to one CPU, the thread is on that one.
  ASSERT_TRUE(bind_thread(this_thread_id(), {&mine.back(), 1}));
  EXPECT_EQ(this_cpu(), mine.back());
  ASSERT_TRUE(bind_thread(this_thread_id(), mine));
}

// A /proc/stat of three CPUs: per CPU user nice system idle iowait irq softirq steal guest
// guest_nice, behind the summary line and before the other counters.
constexpr const char* kStat =
    "cpu  600 60 300 9000 90 30 30 6 50 0\n"
    "cpu0 100 10 50 3000 30 5 5 1 20 0\n"
    "cpu1 200 20 100 3000 30 10 10 2 30 0\n"
    "cpu3 300 30 150 3000 30 15 15 3 0 0\n"
    "intr 123456 0 0 7\n"
    "ctxt 99999\n";

TEST(BusyTicks, UserSystemInterruptsAndStolenTimeOfTheCpusAsked) {
  struct Case {
    std::vector<std::int32_t> cpus;
    bool niced;
    std::optional<std::int64_t> want;
  };
  // Busy = user + system + irq + softirq + steal (+ nice), summed by hand from kStat.
  const Case cases[] = {
      {{0}, false, 100 + 50 + 5 + 5 + 1},
      {{0}, true, 100 + 10 + 50 + 5 + 5 + 1},
      {{1, 3}, false, (200 + 100 + 10 + 10 + 2) + (300 + 150 + 15 + 15 + 3)},
      {{0, 1, 3}, true, 171 + 342 + 513},
      {{}, false, 0},
      {{2}, false, std::nullopt},     // no such line
      {{0, 2}, false, std::nullopt},  // one of them missing
  };
  for (const auto& c : cases) {
    EXPECT_EQ(busy_ticks(kStat, c.cpus, c.niced), c.want)
        << c.cpus.size() << " cpus, niced " << c.niced;
  }
  const std::vector<std::int32_t> zero{0};
  for (const char* bad : {"cpu0 1 2 3 4 5 6 7\n",           // a field short
                          "cpu0 1 2 x 4 5 6 7 8 9 10\n",    // not a number
                          "cpu0 1 2 -3 4 5 6 7 8 9 10\n"})  // negative
  {
    EXPECT_EQ(busy_ticks(bad, zero, false), std::nullopt) << bad;
  }
  // Eight fields (kernels before guest time) are all it needs.
  EXPECT_EQ(busy_ticks("cpu0 1 2 3 4 5 6 7 8\n", zero, false), 1 + 3 + 6 + 7 + 8);
}

// Figures past what int64 holds are malformed, not wrapped round, and a CPU number past the CPU
// ids is no CPU's line.
TEST(BusyTicks, NumbersPastWhatTheCountsHoldAreNotFigures) {
  constexpr std::int64_t kMost = std::numeric_limits<std::int64_t>::max();
  const std::string most = std::to_string(kMost), half = std::to_string(kMost / 2 + 1);
  const struct {
    std::string stat;
    std::vector<std::int32_t> cpus;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"cpu0 " + most + " 0 0 0 0 0 0 0\n", {0}, kMost},
      {"cpu0 " + most + " 0 1 0 0 0 0 0\n", {0}, std::nullopt},
      {"cpu0 " + half + " 0 0 0 0 0 0 0\ncpu1 " + half + " 0 0 0 0 0 0 0\n", {0, 1}, std::nullopt},
      // 2^32 would land on CPU 0, 2^31 on a negative id.
      {std::string(kStat) + "cpu4294967296 7 0 0 0 0 0 0 0\n", {0}, 161},
      {std::string(kStat) + "cpu2147483648 7 0 0 0 0 0 0 0\n", {0, 1}, 161 + 322},
  };
  for (const auto& c : cases) EXPECT_EQ(busy_ticks(c.stat, c.cpus, false), c.want) << c.stat;
}

TEST(OthersTime, NothingFromAFifoADirectoryOrNanosecondsPastWhatInt64Holds) {
  const fs::path root = fs::path(::testing::TempDir()) / "stat-odd-root";
  fs::remove_all(root);
  fs::create_directories(root / "proc");
  // A FIFO with no writer would block the open for ever.
  ASSERT_EQ(::mkfifo((root / "proc/stat").c_str(), 0600), 0);
  EXPECT_EQ(OthersTime({0}, root).read(), -1);
  fs::remove(root / "proc/stat");
  fs::create_directories(root / "proc/stat");
  EXPECT_EQ(OthersTime({0}, root).read(), -1);
  fs::remove_all(root / "proc/stat");
  // Ticks that fit int64 but whose nanoseconds pass 2^64 by a quarter: wrapped, a large
  // positive figure.
  const std::int64_t tick = 1'000'000'000 / ::sysconf(_SC_CLK_TCK);
  const std::int64_t ticks = std::numeric_limits<std::int64_t>::max() / tick / 2 * 5;
  put(root / "proc/stat", "cpu0 " + std::to_string(ticks) + " 0 0 0 0 0 0 0\n");
  EXPECT_EQ(OthersTime({0}, root).read(), -1);
  fs::remove_all(root);
}

TEST(OthersTime, FileTimeLessThisProcesssOwnAndNothingFromAFileItCannotRead) {
  const fs::path root = fs::path(::testing::TempDir()) / "stat-root";
  fs::remove_all(root);
  fs::create_directories(root);
  EXPECT_EQ(OthersTime({0}, root).read(), -1);
  put(root / "proc/stat", kStat);
  const std::int64_t tick = 1'000'000'000 / ::sysconf(_SC_CLK_TCK);
  const auto own = [] {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
  };
  OthersTime reader({1, 3}, root);
  // Niced tasks count only for a niced reader; this process's own time while it read is the only
  // figure the test knows within bounds.
  const std::int64_t ticks = ::getpriority(PRIO_PROCESS, 0) > 0 ? 322 + 20 + 483 + 30 : 322 + 483;
  const std::int64_t before = own();
  const std::int64_t read = reader.read();
  const std::int64_t after = own();
  EXPECT_LE(read, ticks * tick - before);
  EXPECT_GE(read, ticks * tick - after);
  EXPECT_EQ(OthersTime({}, root).read(), -1);
  // CPU 0's line past the room the reader keeps (behind an endless summary line) is not read.
  put(root / "proc/stat", "cpu  " + std::string(100000, '0') + "1 0 0 0 0 0 0 0 0 0\n" + kStat);
  EXPECT_EQ(OthersTime({0}, root).read(), -1);
  fs::remove_all(root);
}

}  // namespace
}  // namespace vorn::platform
