// The progress file from both sides, and the stall test on a virtual clock.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "engine/worker/progress.hpp"
#include "engine/worker/stall.hpp"

namespace vorn::engine {
namespace {

namespace fs = std::filesystem;

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// INFERENCE_PROGRESS_FILE for the length of a test.
struct ProgressVariable {
  explicit ProgressVariable(const std::string& path) {
    ::setenv("INFERENCE_PROGRESS_FILE", path.c_str(), 1);
  }
  ~ProgressVariable() { ::unsetenv("INFERENCE_PROGRESS_FILE"); }
};

TEST(ProgressFile, TheWorkersTicksReachTheServingSide) {
  ProgressWatch watch;
  EXPECT_EQ(fs::file_size(watch.path()), 56U);
  EXPECT_EQ(fs::path(watch.path()).filename().string().rfind("vorn-progress-", 0), 0U);
  ProgressVariable variable(watch.path());
  Progress progress;
  ASSERT_TRUE(progress.mapped());
  progress.tick("processor");
  progress.tick("");  // counts, keeps the phase
  EXPECT_EQ(watch.read().ticks, 2U);
  EXPECT_EQ(watch.read().phase, "processor");
  const std::string sixty(60, 'p');
  progress.tick(sixty);
  EXPECT_EQ(watch.read().phase, sixty.substr(0, 48));
  // The record as bytes: the count in native order, then the phase without a terminator.
  const std::string bytes = contents(watch.path());
  ASSERT_EQ(bytes.size(), 56U);
  std::uint64_t count = 0;
  std::memcpy(&count, bytes.data(), 8);
  EXPECT_EQ(count, 3U);
  EXPECT_EQ(bytes.substr(8), sixty.substr(0, 48));
  watch.reset();
  EXPECT_EQ(watch.read().ticks, 0U);
  EXPECT_EQ(watch.read().phase, "");
}

// The serving side keeps the file open; no program started meanwhile may inherit it.
TEST(ProgressFile, TheServingSidesDescriptorIsCloseOnExec) {
  ProgressWatch watch;
  int found = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(entry.path(), ec) != fs::path(watch.path())) continue;
    std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
    std::string key;
    std::string flags;
    while (info >> key && key != "flags:") {
    }
    info >> flags;
    EXPECT_NE(std::stoul(flags, nullptr, 8) & O_CLOEXEC, 0U) << flags;
    ++found;
  }
  EXPECT_EQ(found, 1);
}

TEST(ProgressFile, WithoutAUsableFileTicksDoNothing) {
  {
    Progress none;
    EXPECT_FALSE(none.mapped());
    none.tick("pass");
  }
  const fs::path shorter = fs::temp_directory_path() / ("vorn-short-" + std::to_string(::getpid()));
  std::ofstream(shorter) << "only a few bytes";
  ProgressVariable variable(shorter.string());
  Progress progress;
  EXPECT_FALSE(progress.mapped());
  progress.tick("pass");
  EXPECT_EQ(contents(shorter.string()), "only a few bytes");
  fs::remove(shorter);
}

// A link planted at the file's name (a temporary-folder cleaner removed the file, another
// user took the name) must never make either side write through it.
TEST(ProgressFile, ALinkPlantedAtTheNameLeavesItsTargetUntouched) {
  const fs::path target = fs::temp_directory_path() / ("vorn-target-" + std::to_string(::getpid()));
  const std::string precious(100, 'k');
  std::ofstream(target) << precious;
  std::string name;
  {
    ProgressWatch watch;
    name = watch.path();
    fs::remove(name);
    fs::create_symlink(target, name);
    watch.reset();  // through its own descriptor, not the name
    ProgressVariable variable(name);
    Progress progress;
    EXPECT_FALSE(progress.mapped());  // the worker maps only its own regular file
    progress.tick("pass");
  }
  EXPECT_EQ(contents(target.string()), precious);
  EXPECT_TRUE(fs::is_symlink(name));  // not ours: left in place
  fs::remove(name);
  fs::remove(target);
}

struct StallCase {
  const char* label;
  double serving_limit;
  double loading_limit;
  // (advance seconds, ticks, serving, busy) → expected verdict of that check
  std::vector<std::tuple<double, std::uint64_t, bool, bool, std::optional<std::string>>> steps;
};

TEST(ProgressStall, Verdicts) {
  using S = std::optional<std::string>;
  const std::vector<StallCase> cases = {
      {"loading past its limit", 180, 1800,
       {{0, 0, false, false, S()}, {1800, 0, false, false, S()},
        {1.5, 0, false, false, S("loading: no progress for 1801 s")}}},
      {"serving with work past its limit", 180, 1800,
       {{0, 5, true, true, S()}, {181, 5, true, true, S("serving: no progress for 181 s")},
        {10, 5, true, true, S("serving: no progress for 191 s")}, {1, 6, true, true, S()}}},
      {"an idle server never stalls", 180, 1800,
       {{0, 5, true, false, S()}, {5000, 5, true, false, S()}}},
      {"a serving count that never moved", 180, 1800,
       {{0, 0, true, true, S()}, {5000, 0, true, true, S()}}},
      {"a zero limit is off", 0, 0, {{0, 0, false, false, S()}, {1e6, 0, false, false, S()}}},
      {"ready restarts the clock", 180, 1800,
       {{0, 3, false, false, S()}, {1700, 3, false, false, S()}, {0, 3, true, true, S()},
        {150, 3, true, true, S()}, {31, 3, true, true, S("serving: no progress for 181 s")}}},
  };
  for (const auto& c : cases) {
    double now = 100.0;
    ProgressStall stall(c.serving_limit, c.loading_limit, [&now] { return now; });
    int k = 0;
    for (const auto& [advance, ticks, serving, busy, want] : c.steps) {
      now += advance;
      EXPECT_EQ(stall.check(ticks, serving, busy), want) << c.label << " step " << k;
      ++k;
    }
  }
}

}  // namespace
}  // namespace vorn::engine
