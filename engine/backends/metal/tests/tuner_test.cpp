// The kernel-variant tuner: fingerprints (values computed independently in Python), the stages
// of measurement with scripted times, the file it keeps, and saving that never corrupts or
// follows what another process or a planted link left behind.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "engine/backends/metal/gemm.hpp"
#include "engine/backends/metal/metal_backend.hpp"
#include "engine/backends/metal/test_access.hpp"
#include "engine/backends/metal/platform/device.hpp"
#include "engine/backends/metal/tuner.hpp"
#include "engine/backends/tests/matrices.hpp"

using vorn::backends::metal::MetalTestAccess;

namespace {

using vorn::metal::Tuner;
namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/vorn-tuner-XXXXXX";
    path_ = mkdtemp(name);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void put(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

std::vector<std::string> names_of(std::size_t n) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < n; ++i) names.push_back("v" + std::to_string(i));
  return names;
}

TEST(Tuner, FingerprintsMatchAnIndependentHash) {
  EXPECT_EQ(Tuner::fingerprint({"b2-sg4-s1"}, 1, 0.03), 0xbf4420d9fcb1a867ULL);
  std::vector<std::string> eight;
  for (const auto& v : vorn::metal::gemm_variants(8, false, 4)) eight.push_back(v.name());
  ASSERT_EQ(eight.size(), 30U);
  const auto preferred = static_cast<std::uint64_t>(
      std::find(eight.begin(), eight.end(), "b2-sg4-s1") - eight.begin());
  EXPECT_EQ(Tuner::fingerprint(eight, preferred, 0.03), 0xea2667adbd56bffbULL);
  EXPECT_NE(Tuner::fingerprint(eight, preferred, 0.04), 0xea2667adbd56bffbULL);
}

// 1 + n + 3a + 5b calls: a survivors of the first stage (n / 3 above 11 candidates, else up
// to 3), b = min(a, 3).
TEST(Tuner, CallCountsFollowTheStages) {
  struct Row {
    std::size_t n;
    int calls;
  };
  for (const Row row : {Row{1, 10}, Row{3, 1 + 3 + 9 + 15}, Row{11, 1 + 11 + 9 + 15},
                        Row{12, 1 + 12 + 12 + 15}, Row{30, 1 + 30 + 30 + 15}}) {
    Tuner tuner("");
    int calls = 0;
    std::map<std::uint64_t, int> per;
    const auto chosen = tuner.pick(
        "k", names_of(row.n),
        [&](std::uint64_t i) {
          ++calls;
          ++per[i];
          return 1.0 + static_cast<double>((i * 7) % row.n);  // distinct, scrambled
        },
        row.n, 0.03);
    EXPECT_EQ(calls, row.calls) << row.n;
    EXPECT_EQ(chosen, 0U) << row.n;  // time 1.0 is the smallest
    if (row.n == 12) {
      // Survivors of the first stage are measured 1 + 3 times, the last three 5 more.
      int survivors = 0;
      for (const auto& [i, c] : per) survivors += c >= 4 ? 1 : 0;
      EXPECT_EQ(survivors, 4);
    }
  }
}

TEST(Tuner, ThePreferredCandidateYieldsOnlyToAClearWinner) {
  for (const auto& [best_time, want] : {std::pair{0.75, 1U}, std::pair{0.7500001, 0U}}) {
    Tuner tuner("");
    const auto chosen = tuner.pick(
        "k", {"preferred", "other", "slow"},
        [&](std::uint64_t i) { return i == 0 ? 1.0 : i == 1 ? best_time : 5.0; }, 0, 0.25);
    EXPECT_EQ(chosen, want) << best_time;
  }
  // A preferred index of the candidate count means no preference.
  Tuner tuner("");
  EXPECT_EQ(tuner.pick("k", {"a", "b"}, [](std::uint64_t i) { return i == 0 ? 1.0 : 0.99; }, 2,
                       0.5),
            1U);
}

TEST(Tuner, KeepsItsFileAndReusesMatchingChoices) {
  TempDir dir;
  const std::string path = dir.path() + "/deep/er/tuning.json";
  {
    Tuner tuner(path);
    tuner.pick("b key", {"x", "y"}, [](std::uint64_t i) { return i == 0 ? 0.5 : 0.25; }, 2, 0.03);
    tuner.pick("a key", {"only"}, [](std::uint64_t) { return 0.5; }, 1, 0.03);
    tuner.save();
  }
  const std::string want =
      "{\n \"choices\": {\n  \"a key\": {\n   \"candidates\": " +
      std::to_string(Tuner::fingerprint({"only"}, 1, 0.03)) +
      ",\n   \"us\": 500000.0,\n   \"variant\": \"only\"\n  },\n  \"b key\": {\n   \"candidates\": " +
      std::to_string(Tuner::fingerprint({"x", "y"}, 2, 0.03)) +
      ",\n   \"us\": 250000.0,\n   \"variant\": \"y\"\n  }\n }\n}\n";
  EXPECT_EQ(slurp(path), want);
  Tuner again(path);
  int calls = 0;
  EXPECT_EQ(again.pick("b key", {"x", "y"}, [&](std::uint64_t) { return ++calls, 1.0; }, 2, 0.03),
            1U);
  EXPECT_EQ(calls, 0);
  // Another list, another preference or a vanished variant is measured again.
  again.pick("b key", {"x", "y"}, [&](std::uint64_t) { return ++calls, 1.0; }, 0, 0.03);
  EXPECT_GT(calls, 0);
}

TEST(Tuner, AMalformedFileGivesAnEmptyTable) {
  TempDir dir;
  const std::string path = dir.path() + "/t.json";
  const std::string good = R"("a": {"variant": "x", "us": 1, "candidates": 5})";
  for (const std::string& text :
       {std::string("{not json"), "{\"choices\": {" + good + ", \"b\": {\"variant\": 3, \"us\": 1}}}",
        "{\"choices\": {" + good + ", \"b\": {\"us\": 1}}}",
        "{\"choices\": {" + good + ", \"b\": {\"variant\": \"x\", \"us\": 1, \"candidates\": -1}}}",
        "{\"choices\": {" + good + ", \"b\": []}}", std::string("{\"other\": {}}"),
        std::string(100000, '[')}) {
    put(path, text);
    EXPECT_TRUE(Tuner(path).choices().empty()) << text.substr(0, 80);
  }
  put(path, "{\"choices\": {" + good + "}}");
  EXPECT_EQ(Tuner(path).choices().at("a").candidates, 5U);
  // Not a regular file: nothing read, and no hang.
  EXPECT_TRUE(Tuner("/dev/zero").choices().empty());
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_TRUE(Tuner(fifo).choices().empty());
}

// Two engines saving at once never fail and never leave a broken file; a link planted where a
// temporary file would go is not followed.
TEST(Tuner, SavingIsSafeAgainstOtherWritersAndLinks) {
  TempDir dir;
  const std::string path = dir.path() + "/t.json";
  pid_t children[2];
  for (int c = 0; c < 2; ++c) {
    children[c] = fork();
    ASSERT_GE(children[c], 0);
    if (children[c] == 0) {
      int failures = 0;
      for (int i = 0; i < 500; ++i) {
        try {
          Tuner tuner(path);
          tuner.pick("c" + std::to_string(c) + " " + std::to_string(i), {"a"},
                     [](std::uint64_t) { return 1.0; }, 1, 0.03);
          tuner.save();
        } catch (...) {
          ++failures;
        }
      }
      _exit(failures == 0 ? 0 : 1);
    }
  }
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_FALSE(Tuner(path).choices().empty());
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path().filename(), "t.json");  // no temporary left behind
  }

  const std::string victim = dir.path() + "/victim";
  put(victim, "keep me");
  fs::create_symlink(victim, path + ".tmp");
  Tuner tuner(path);
  tuner.pick("z", {"a"}, [](std::uint64_t) { return 1.0; }, 1, 0.03);
  tuner.save();
  EXPECT_EQ(slurp(victim), "keep me");
  EXPECT_NE(slurp(path).find("\"z\""), std::string::npos);
}

// Tuning a shape writes both buckets to the device's file; a second backend reads them back
// and only warms the GPU up. A cache folder that cannot be made is reported and skipped.
TEST(Tuner, TheBackendTunesOnceAndSurvivesAnUnwritableCache) {
  TempDir dir;
  setenv("HOME", dir.path().c_str(), 1);
  setenv("VORN_METAL_TUNE", "1", 1);
  const auto m = vorn::test::random_matrix("I8", "bf16", 16, 256, 9);
  std::vector<int> commits;
  std::string device_key;
  for (int run = 0; run < 2; ++run) {
    vorn::backends::metal::MetalBackend b(VORN_METAL_EXECUTOR_DIR, VORN_METAL_MATVEC_DIR);
    auto log = std::make_shared<vorn::metal::platform::Log>();
    MetalTestAccess(b).gpu().set_log(log);
    b.prepare(m.stored);
    int n = 0;
    for (const auto& line : log->lines) n += line.rfind("commit", 0) == 0 ? 1 : 0;
    commits.push_back(n);
  }
  EXPECT_GT(commits[0], 100);
  EXPECT_EQ(commits[1], 3);
  std::string file;
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
    if (entry.is_regular_file()) file = slurp(entry.path().string());
  }
  EXPECT_NE(file.find("\"executor gemm2 I8 n16 k256 x1\""), std::string::npos) << file;
  EXPECT_NE(file.find("\"executor gemm2 I8 n16 k256 x8\""), std::string::npos) << file;

  const std::string blocker = dir.path() + "/file";
  put(blocker, "x");
  setenv("HOME", blocker.c_str(), 1);
  testing::internal::CaptureStderr();
  {
    vorn::backends::metal::MetalBackend b(VORN_METAL_EXECUTOR_DIR, VORN_METAL_MATVEC_DIR);
    const auto w = b.prepare(m.stored);
    EXPECT_TRUE(MetalTestAccess(b).has_layout(w));
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("metal: tuning file not saved: "), std::string::npos) << err;
  unsetenv("VORN_METAL_TUNE");
}

}  // namespace
