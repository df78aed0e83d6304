#include "engine/runtime/platform/cores.hpp"

#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace vorn::runtime {
namespace {

namespace fs = std::filesystem;

// A sysfs-shaped fixture tree in a fresh temporary folder.
class Tree {
 public:
  Tree() {
    root_ = fs::temp_directory_path() /
            ("vorn-cores-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  ~Tree() { fs::remove_all(root_); }
  const fs::path& root() const { return root_; }

  void write(const std::string& relative, const std::string& text) {
    const fs::path p = root_ / relative;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  void cpu(int n, int package, int core) {
    const std::string dir = "sys/devices/system/cpu/cpu" + std::to_string(n) + "/topology/";
    write(dir + "physical_package_id", std::to_string(package) + "\n");
    write(dir + "core_id", std::to_string(core) + "\n");
  }
  void online(const std::string& list) { write("sys/devices/system/cpu/online", list + "\n"); }

 private:
  static inline int counter = 0;
  fs::path root_;
};

TEST(Cores, CountsDistinctPackageCorePairs) {
  Tree t;
  t.online("0-7");
  // Four cores with two hardware threads each.
  for (int c = 0; c < 8; ++c) t.cpu(c, 0, c % 4);
  EXPECT_EQ(performance_cores(t.root()), 4);
}

TEST(Cores, SameCoreIdOnTwoPackagesCountsTwice) {
  Tree t;
  t.online("0-3");
  t.cpu(0, 0, 0);
  t.cpu(1, 0, 1);
  t.cpu(2, 1, 0);
  t.cpu(3, 1, 1);
  EXPECT_EQ(performance_cores(t.root()), 4);
}

TEST(Cores, OfflineCpusDoNotCount) {
  Tree t;
  t.online("0-1,3");
  t.cpu(0, 0, 0);
  t.cpu(1, 0, 1);
  t.cpu(2, 0, 2);  // offline: its own core is not counted
  t.cpu(3, 0, 1);
  EXPECT_EQ(performance_cores(t.root()), 2);
}

TEST(Cores, HybridIntelCountsOnlyPerformanceCores) {
  Tree t;
  t.online("0-11");
  for (int c = 0; c < 8; ++c) t.cpu(c, 0, c / 2);  // 4 P-cores, 2 threads each
  for (int c = 8; c < 12; ++c) t.cpu(c, 0, c);     // 4 E-cores
  t.write("sys/devices/cpu_core/cpus", "0-7\n");
  t.write("sys/devices/cpu_atom/cpus", "8-11\n");
  EXPECT_EQ(performance_cores(t.root()), 4);
}

TEST(Cores, ArmCountsOnlyTheFastestCapacity) {
  Tree t;
  t.online("0-7");
  for (int c = 0; c < 8; ++c) {
    t.cpu(c, 0, c);
    t.write("sys/devices/system/cpu/cpu" + std::to_string(c) + "/cpu_capacity",
            c < 6 ? "446\n" : "1024\n");
  }
  EXPECT_EQ(performance_cores(t.root()), 2);
}

TEST(Cores, UnreadableTopologyIsUnknown) {
  {
    Tree t;  // no sysfs at all
    EXPECT_EQ(performance_cores(t.root()), std::nullopt);
  }
  {
    Tree t;
    t.online("0-x");
    t.cpu(0, 0, 0);
    EXPECT_EQ(performance_cores(t.root()), std::nullopt);
  }
  {
    Tree t;
    t.online("0-1");
    t.cpu(0, 0, 0);  // cpu1 has no topology
    EXPECT_EQ(performance_cores(t.root()), std::nullopt);
  }
}

TEST(Cores, CrewSizeRule) {
  Tree t;
  t.online("0-5");
  for (int c = 0; c < 6; ++c) t.cpu(c, 0, c);
  const std::vector<std::int32_t> all{0, 1, 2, 3, 4, 5};
  EXPECT_EQ(crew_size(3, all, t.root()), 3);
  EXPECT_EQ(crew_size(0, all, t.root()), 6);
  EXPECT_EQ(crew_size(-2, all, t.root()), 6);
  // A mask of fewer CPUs than the machine has: only those.
  EXPECT_EQ(crew_size(0, std::vector<std::int32_t>{1, 4}, t.root()), 2);
  // An explicit count is kept whatever the mask.
  EXPECT_EQ(crew_size(5, std::vector<std::int32_t>{1, 4}, t.root()), 5);

  // Neither topology nor mask known: the hardware concurrency.
  Tree empty;
  const unsigned hw = std::thread::hardware_concurrency();
  EXPECT_EQ(crew_size(0, {}, empty.root()), hw > 1 ? static_cast<std::int32_t>(hw) : 1);

  // A machine of more CPUs than a crew may have ranks: the default is the most a crew takes.
  std::vector<std::int32_t> many(3000);
  for (std::size_t c = 0; c < many.size(); ++c) many[c] = static_cast<std::int32_t>(c);
  EXPECT_EQ(crew_size(0, many, empty.root()), 1024);
}

// The default follows the CPUs the process may really use: a crew of more ranks than that waits
// at every join for ranks that have no processor.
TEST(Cores, DefaultCrewFollowsTheAffinityMask) {
  cpu_set_t saved;
  ASSERT_EQ(::sched_getaffinity(0, sizeof saved, &saved), 0);
  std::vector<int> mine;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &saved)) mine.push_back(c);
  }
  ASSERT_FALSE(mine.empty());
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(mine.front(), &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  const std::int32_t narrowed = crew_size(0);
  ASSERT_EQ(::sched_setaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(narrowed, 1);
  EXPECT_GE(crew_size(0), 1);
  EXPECT_LE(crew_size(0), static_cast<std::int32_t>(mine.size()));
}

TEST(Cores, CpuListParsing) {
  const std::map<std::string, std::optional<std::set<std::int32_t>>> cases = {
      {"0", std::set<std::int32_t>{0}},
      {"0-3", std::set<std::int32_t>{0, 1, 2, 3}},
      {"0-1,4,6-7", std::set<std::int32_t>{0, 1, 4, 6, 7}},
      {"", std::set<std::int32_t>{}},
      {"3-1", std::nullopt},
      {"0,,1", std::nullopt},
      {"a", std::nullopt},
      {"-1", std::nullopt},
      {"0-", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_cpu_list(text), want) << text;
}

}  // namespace
}  // namespace vorn::runtime
