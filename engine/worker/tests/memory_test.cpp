// Host memory figures from meminfo files.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "engine/cache/clock.hpp"
#include "engine/worker/memory.hpp"
#include "engine/worker/platform/meminfo.hpp"

namespace vorn::engine {
namespace {

TEST(Meminfo, ReadsTotalAndAvailableInBytes) {
  const std::string path =
      (std::filesystem::temp_directory_path() / ("vorn-meminfo-" + std::to_string(::getpid())))
          .string();
  std::ofstream(path) << "MemTotal:       16384 kB\nMemFree:         1024 kB\n"
                         "MemAvailable:    8192 kB\nHugePages_Total:       0\n";
  const auto figures = platform::meminfo(path);
  ASSERT_TRUE(figures);
  EXPECT_EQ(figures->total, 16384ULL * 1024);
  EXPECT_EQ(figures->available, 8192ULL * 1024);
  std::ofstream(path) << "MemTotal:       16384 kB\n";
  EXPECT_FALSE(platform::meminfo(path));
  std::filesystem::remove(path);
  EXPECT_FALSE(platform::meminfo(path));
}

TEST(Meminfo, HugePagesOnAdviceFollowTheSelectedMode) {
  const std::string path =
      (std::filesystem::temp_directory_path() / ("vorn-thp-" + std::to_string(::getpid())))
          .string();
  const struct {
    const char* text;
    bool given;
  } cases[] = {
      {"always [madvise] never\n", true},
      {"[always] madvise never\n", true},
      {"always madvise [never]\n", false},
      {"always madvise never\n", false},
      {"", false},
      {"[]\n", false},
  };
  for (const auto& c : cases) {
    std::ofstream(path) << c.text;
    EXPECT_EQ(platform::huge_pages_on_advice(path), c.given) << c.text;
  }
  std::filesystem::remove(path);
  EXPECT_FALSE(platform::huge_pages_on_advice(path));
}

TEST(Meminfo, TheCachesProbeIsTheHostsAvailableFigure) {
  const auto memory = worker_memory();
  ASSERT_TRUE(memory);  // this host has /proc/meminfo
  EXPECT_GT(memory->total, 0U);
  EXPECT_LE(memory->available, memory->total);
  const auto available = cache_available_memory();
  ASSERT_TRUE(available);
  EXPECT_LE(*available, memory->total);
}

}  // namespace
}  // namespace vorn::engine
