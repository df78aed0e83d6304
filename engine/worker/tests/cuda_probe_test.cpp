// The CUDA probe on stand-in driver libraries. The probe keeps what it loads for the life of
// the process, so every probe runs in a child of its own.
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/worker/cuda_probe.hpp"

namespace vorn::engine::startup {
namespace {

namespace fs = std::filesystem;

// The probe's answer, from a child process.
Json probe(const std::string& library, const std::string& maps = "/proc/self/maps") {
  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe");
  const pid_t child = ::fork();
  if (child == 0) {
    const std::string text = dump_json(cuda_probe(library, maps));
    const bool ok = ::write(out[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    std::_Exit(ok ? 0 : 1);
  }
  ::close(out[1]);
  std::string text;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return parse_json(text);
}

class CudaProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("vorn cuda " + std::to_string(::getpid()));
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }
  fs::path folder_;
};

TEST_F(CudaProbe, ReportsTheWholePathOfALibraryInAFolderWithASpace) {
  const fs::path library = folder_ / "libcuda.so.1";
  fs::copy_file(FAKE_CUDA, library);
  ::setenv("FAKE_CUDA_VERSION", "12040", 1);
  EXPECT_EQ(probe(library.string()),
            (Json{{"rc", 0}, {"version", 12040}, {"library", library.string()}}));
}

TEST_F(CudaProbe, ASonameLinkReportsTheFileItPointsTo) {
  const fs::path real = folder_ / "libcuda.so.555.42";
  fs::copy_file(FAKE_CUDA, real);
  fs::create_symlink(real.filename(), folder_ / "libcuda.so.1");
  ::setenv("FAKE_CUDA_VERSION", "11080", 1);
  EXPECT_EQ(probe((folder_ / "libcuda.so.1").string()).at("library"), real.string());
}

TEST_F(CudaProbe, TheLibraryIsThePathColumnOfTheFirstLineNamingIt) {
  struct Case {
    std::string maps;
    std::string library;
  };
  const std::vector<Case> cases = {
      {"7f00-7f01 r--p 00000000 08:01 42   /usr/lib/libc.so.6\n"
       "7f02-7f03 r-xp 00001000 08:01 43   /opt/a b/libcuda.so.1\n"
       "7f04-7f05 r--p 00002000 08:01 44   /opt/other/libcuda.so.1\n",
       "/opt/a b/libcuda.so.1"},
      {"/opt/bare/libcuda.so.1\n", "/opt/bare/libcuda.so.1"},  // no space: the whole line
      {"7f00-7f01 r--p 00000000 08:01 42   /usr/lib/libc.so.6\n", ""},
      {"", ""},
  };
  ::setenv("FAKE_CUDA_VERSION", "12040", 1);
  for (const Case& c : cases) {
    const fs::path maps = folder_ / "maps";
    std::ofstream(maps) << c.maps;
    EXPECT_EQ(probe(FAKE_CUDA, maps.string()).at("library"), c.library) << c.maps;
  }
}

TEST_F(CudaProbe, MissingEntryPointsMissingLibraryAndSilentVersion) {
  EXPECT_EQ(probe(FAKE_CUDA_PARTIAL), (Json{{"error", "libcuda: no cuInit / cuDriverGetVersion"}}));
  const Json missing = probe((folder_ / "libcuda.so.1").string());
  ASSERT_TRUE(missing.contains("error"));
  EXPECT_EQ(missing.at("error").get<std::string>().rfind("libcuda: ", 0), 0U);
  EXPECT_EQ(missing.size(), 1U);
  const Json silent = probe(FAKE_CUDA_SILENT, (folder_ / "no-maps").string());
  EXPECT_EQ(silent, (Json{{"rc", 100}, {"version", 0}, {"library", ""}}));
}

}  // namespace
}  // namespace vorn::engine::startup
