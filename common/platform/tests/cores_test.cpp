#include <gtest/gtest.h>

#include <sched.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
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

}  // namespace
}  // namespace vorn::platform
