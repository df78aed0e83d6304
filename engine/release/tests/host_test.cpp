#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>

#include "engine/release/host.hpp"
#include "engine/release/tests/fixtures.hpp"

namespace vorn::engine::release {
namespace {

using test::EnvVar;

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class HostProbe : public ::testing::Test {
 protected:
  test::Scratch dir;
  HostSources sources;
  EnvVar log{"FAKE_NVML_LOG", nullptr};
  EnvVar gpus{"FAKE_NVML_GPUS", "GPU-aaaa-1111@8.9,GPU-bbbb-2222@9.0"};
  EnvVar fail{"FAKE_NVML_FAIL", nullptr};
  EnvVar visible{"CUDA_VISIBLE_DEVICES", nullptr};

  void SetUp() override {
    sources.cpuinfo = dir.path() / "cpuinfo";
    sources.nvml = FAKE_NVML;
    test::write_file(sources.cpuinfo, "");
  }
  Json gpu() { return host(true, sources).at("gpu"); }
};

TEST_F(HostProbe, PlatformMembersComeFromThisMachine) {
  const Json doc = host(false, sources);
  struct utsname identity {};
  ASSERT_EQ(uname(&identity), 0);
  EXPECT_EQ(doc.at("os"), "linux");
  EXPECT_EQ(doc.at("arch"), identity.machine);
  // The C library's version as confstr reports it ("glibc 2.36").
  char text[64] = {};
  ASSERT_GT(confstr(_CS_GNU_LIBC_VERSION, text, sizeof text), 0u);
  EXPECT_EQ("glibc " + doc.at("glibc").get<std::string>(), text);
  EXPECT_FALSE(doc.contains("macos"));
  std::vector<std::string> keys;
  for (const auto& [key, value] : doc.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"os", "arch", "cpu_features", "gpu", "glibc"}));
  EXPECT_EQ(doc.at("gpu").dump(), R"({"status":"unavailable","devices":[]})");
}

TEST_F(HostProbe, CpuFlagsAreThoseEveryProcessorHas) {
  test::write_file(sources.cpuinfo,
                   "processor\t: 0\nflags\t\t: fpu sse sse2\n\nprocessor\t: 1\n"
                   "flags\t\t: sse2 fpu avx\nflags : avx512f\n");
  EXPECT_EQ(host(false, sources).at("cpu_features").dump(), R"(["fpu","sse2"])");
  test::write_file(sources.cpuinfo, "flags : fpu\nFlags\t: sse\n");
  EXPECT_EQ(host(false, sources).at("cpu_features").dump(), "[]");
  sources.cpuinfo = dir.path() / "missing";
  EXPECT_EQ(host(false, sources).at("cpu_features").dump(), "[]");
}

TEST_F(HostProbe, RealCpuinfoGivesSortedFlags) {
  const auto flags = host(false).at("cpu_features");
  ASSERT_FALSE(flags.empty());
  EXPECT_TRUE(std::is_sorted(flags.begin(), flags.end()));
}

TEST_F(HostProbe, NoLibraryIsLoadedWithoutTheGpuFlag) {
  const auto log_file = dir.path() / "nvml.log";
  EnvVar logging("FAKE_NVML_LOG", log_file.c_str());
  host(false, sources);
  EXPECT_FALSE(std::filesystem::exists(log_file));
  host(true, sources);
  EXPECT_EQ(read_text(log_file), "init\ncount\ndriver\nshutdown\n");
}

TEST_F(HostProbe, ObservedDevices) {
  const std::string a = R"({"uuid":"GPU-aaaa-1111","compute_capability":"8.9"})";
  const std::string b = R"({"uuid":"GPU-bbbb-2222","compute_capability":"9.0"})";
  EXPECT_EQ(gpu().dump(), R"({"status":"observed","driver":"550.54.15","devices":[)" + a + "," + b +
                              R"(],"physical_devices":[)" + a + "," + b + "]}");
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"1", "[" + b + "]"},
      {"1,0", "[" + b + "," + a + "]"},
      {"", "[]"},
      {"0,", "[" + a + "]"},
      {"GPU-bbbb", "[" + b + "]"},
      {"GPU-aaaa-1111,1", "[" + a + "," + b + "]"},
  };
  for (const auto& [value, devices] : cases) {
    EnvVar v("CUDA_VISIBLE_DEVICES", value);
    const auto observed = gpu();
    EXPECT_EQ(observed.at("devices").dump(), devices) << value;
    EXPECT_EQ(observed.at("physical_devices").size(), 2u) << value;
  }
}

TEST_F(HostProbe, AbandonedProbesLeaveTheDefault) {
  const std::string unavailable = R"({"status":"unavailable","devices":[]})";
  for (const char* value : {"0,0", "0, 1", "2", "GPU-", "01", "+1", "GPU-aaaa-1111,0"}) {
    EnvVar v("CUDA_VISIBLE_DEVICES", value);
    EXPECT_EQ(gpu().dump(), unavailable) << value;
  }
  for (const char* failing : {"uuid:1", "cc:0", "handle:1", "count"}) {
    EnvVar f("FAKE_NVML_FAIL", failing);
    EXPECT_EQ(gpu().dump(), unavailable) << failing;
  }
  {
    EnvVar init("FAKE_NVML_INIT", "9");
    EXPECT_EQ(gpu().dump(), unavailable);
  }
  {
    EnvVar driver("FAKE_NVML_DRIVER", "fail");
    EXPECT_EQ(gpu().dump(), unavailable);
  }
  sources.nvml = (dir.path() / "libnvidia-ml.so.1").string();
  EXPECT_EQ(gpu().dump(), unavailable);
}

TEST_F(HostProbe, NoDevicesIsStillObserved) {
  EnvVar none("FAKE_NVML_GPUS", "");
  EXPECT_EQ(gpu().dump(),
            R"({"status":"observed","driver":"550.54.15","devices":[],"physical_devices":[]})");
}

}  // namespace
}  // namespace vorn::engine::release
