#include "guest/sys.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "guest/state.hpp"

namespace vorn::guest {
namespace {

TEST(CpuSample, AggregateLineOnly) {
  auto s = cpu_sample_of("cpu0 1 1 1 1\ncpu  10 20 30 400 50 6 7 8 99 99\n");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->total, 10u + 20 + 30 + 400 + 50 + 6 + 7 + 8);
  EXPECT_EQ(s->busy, s->total - 400 - 50);
  auto four = cpu_sample_of("cpu  1 2 3 4\n");
  ASSERT_TRUE(four);
  EXPECT_EQ(four->total, 10u);
  EXPECT_EQ(four->busy, 6u);
  EXPECT_FALSE(cpu_sample_of("cpu  1 2 3\n"));
  EXPECT_FALSE(cpu_sample_of("cpu0 1 2 3 4\n"));
  EXPECT_FALSE(cpu_sample_of(""));
}

TEST(CpuPercent, OneDecimalOfTheBusyShare) {
  EXPECT_EQ(cpu_percent_between(CpuSample{100, 1000}, CpuSample{133, 1300}), 11.0);
  EXPECT_EQ(cpu_percent_between(CpuSample{0, 0}, CpuSample{1, 3}), 33.3);
  EXPECT_EQ(cpu_percent_between(CpuSample{0, 0}, CpuSample{2, 3}), 66.7);
  EXPECT_EQ(cpu_percent_between(CpuSample{5, 100}, CpuSample{5, 100}), 0.0);
  EXPECT_EQ(cpu_percent_between(std::nullopt, CpuSample{5, 100}), 0.0);
  EXPECT_EQ(round1(0.25), 0.3);
  EXPECT_EQ(round1(-0.25), -0.3);
}

TEST(Meminfo, KeysInBytes) {
  const std::string text =
      "MemTotal:        2048 kB\r\nMemFree: 1 kB\nMemAvailableX: 9 kB\nMemAvailable: x\n";
  EXPECT_EQ(meminfo_bytes(text, "MemTotal"), 2097152u);
  EXPECT_EQ(meminfo_bytes(text, "MemAvailable"), std::nullopt);
  EXPECT_EQ(meminfo_bytes("MemTotal: 4015432 kB\n", "MemTotal"), 4111802368u);
}

TEST(Readers, LoadUptimeAndNumberLines) {
  EXPECT_EQ(load_of("0.52 0.58 0.59 2/731 12345\n"), (std::vector<double>{0.52, 0.58, 0.59}));
  EXPECT_EQ(load_of(""), std::vector<double>{});
  EXPECT_EQ(uptime_of("1234.56 999.0\n"), 1234.56);
  EXPECT_EQ(uptime_of("x"), 0.0);
  NumberLines n(" 12 \nabc\n-3\n+4\n99999999999\n");
  EXPECT_EQ(n.next(), 12);
  EXPECT_EQ(n.next(), -3);
  EXPECT_EQ(n.next(), 4);
  EXPECT_EQ(n.next(), std::nullopt);
}

class Fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vorn-guest-sys-XXXXXX";
    root_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  void put(const std::string& rel, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(root_ + rel).parent_path());
    std::ofstream(root_ + rel) << text;
  }
  std::string root_;
};

TEST_F(Fixture, CpuQuotaOfCgroupV2TakesTheSmallestOnTheWay) {
  put("/proc/self/cgroup", "0::/a/b\n");
  put("/sys/fs/cgroup/a/b/cgroup.controllers", "cpu\n");
  put("/sys/fs/cgroup/a/b/cpu.max", "max 100000\n");
  put("/sys/fs/cgroup/a/cpu.max", "350000 100000\n");
  put("/sys/fs/cgroup/cpu.max", "150000 100000\n");
  EXPECT_EQ(cpu_quota(root_), 1u);
  put("/sys/fs/cgroup/cpu.max", "max 100000\n");
  EXPECT_EQ(cpu_quota(root_), 3u);
  put("/sys/fs/cgroup/a/cpu.max", "50000 100000\n");
  EXPECT_EQ(cpu_quota(root_), 0u);
  EXPECT_EQ(cpus_available(root_), 1u);  // a quota below 1 counts as 1
  std::filesystem::remove(root_ + "/sys/fs/cgroup/a/b/cgroup.controllers");
  EXPECT_EQ(cpu_quota(root_), std::nullopt);
}

TEST_F(Fixture, CpuQuotaOfCgroupV1WinsOverV2) {
  put("/proc/self/cgroup", "0::/x\n4:cpu,cpuacct:/grp\n");
  put("/sys/fs/cgroup/cpu,cpuacct/grp/cpu.cfs_quota_us", "200000\n");
  put("/sys/fs/cgroup/cpu,cpuacct/grp/cpu.cfs_period_us", "100000\n");
  put("/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "-1\n");
  put("/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n");
  EXPECT_EQ(cpu_quota(root_), 2u);
}

TEST_F(Fixture, RootFileSystemLastRootLineCounts) {
  put("/proc/self/mounts",
      "rootfs / rootfs ro 0 0\n/dev/vda1 / ext4 rw,relatime,errors=remount-ro 0 0\n");
  put("/sys/fs/ext4/vda1/errors_count", " 3\n");
  auto fs = root_fs(root_);
  EXPECT_FALSE(fs.read_only);
  EXPECT_EQ(fs.errors, 3u);
  put("/proc/self/mounts", "/dev/vda1 / ext4 ro,relatime 0 0\n");
  EXPECT_TRUE(root_fs(root_).read_only);
  put("/proc/self/mounts", "overlay / overlay rw 0 0\n");
  EXPECT_EQ(root_fs(root_).errors, 0u);
}

TEST_F(Fixture, HelloReportsIdentityAndKernel) {
  put("/proc/uptime", "12.25 1.0\n");
  put("/proc/sys/kernel/osrelease", "6.1.0-test\n");
  AgentState st;
  st.identity = IdentityRefused{"no"};
  auto e = hello_event(st, std::string("9"), root_);
  EXPECT_EQ(e["uptime"], 12.3);
  EXPECT_EQ(e["kernel"], "6.1.0-test");
  EXPECT_EQ(e["cgroup"], false);
  EXPECT_TRUE(e["user"].is_null());
  EXPECT_EQ(e["problem"], "no");
  EXPECT_EQ(e["id"], "9");
  st.identity = IdentityUser{"bob", 1000, 1000};
  e = hello_event(st, std::nullopt, root_);
  EXPECT_EQ(e["user"], "bob");
  EXPECT_FALSE(e.contains("problem"));
  EXPECT_FALSE(e.contains("id"));
}

TEST_F(Fixture, SystemctlAtFixedPlacesOnly) {
  put("/bin/systemctl", "#!/bin/sh\n");
  EXPECT_EQ(systemctl_path({root_ + "/usr/bin/systemctl", root_ + "/bin/systemctl"}), "");
  ::chmod((root_ + "/bin/systemctl").c_str(), 0755);
  EXPECT_EQ(systemctl_path({root_ + "/usr/bin/systemctl", root_ + "/bin/systemctl"}),
            root_ + "/bin/systemctl");
}

// The order of power-off: a short pause for the event, sync, the service manager, a
// long wait only when it accepted, sync, and the kernel's power-off.
TEST(PowerOff, StepsInOrder) {
  for (int status : {0, 1, -1}) {
    std::vector<std::string> steps;
    PowerControl c;
    c.sleep_ms = [&](int ms) { steps.push_back("sleep " + std::to_string(ms)); };
    c.sync = [&] { steps.push_back("sync"); };
    c.systemctl_poweroff = [&] {
      steps.push_back("systemctl");
      return status;
    };
    c.reboot_power_off = [&] { steps.push_back("reboot"); };
    power_off(c);
    std::vector<std::string> want = {"sleep 100", "sync", "systemctl"};
    if (status == 0) want.push_back("sleep 60000");
    want.insert(want.end(), {"sync", "reboot"});
    EXPECT_EQ(steps, want) << status;
  }
}

}  // namespace
}  // namespace vorn::guest
