// Driver plans per distribution and container, the sudo and consent matrix, the display
// line of a command (checked against Python's shlex), and the command runner over a folder
// of fake package tools.

#include "manager/driver.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace vorn::ai::driver {
namespace {

namespace fs = std::filesystem;
using Words = std::vector<std::string>;

hardware::Machine linux_machine(const std::string& distro, const std::string& version,
                                bool apt, bool dnf, const std::string& arch = "x86_64") {
  hardware::Machine m;
  m.os = "linux";
  m.arch = arch;
  m.name = distro + " " + version;
  m.distro = distro;
  m.distro_version = version;
  m.kernel = "6.1.0-28-amd64";
  m.apt_get = apt;
  m.dnf = dnf;
  return m;
}

CommandPlan plan_of(const DriverPlan& p) {
  if (const auto* a = std::get_if<Ask>(&p)) return a->plan;
  if (const auto* r = std::get_if<Run>(&p)) return r->plan;
  if (const auto* b = std::get_if<Blocked>(&p)) return b->plan;
  ADD_FAILURE() << "no plan in variant " << p.index();
  return {};
}

DriverPlan ask(const hardware::Machine& m, const std::string& required = "580") {
  return install_plan(Missing{}, m, required, CompatChance::NotOffered, SudoAccess::Available,
                      Consent::AskFirst);
}

TEST(DriverStatus, Outdated) {
  hardware::Machine mac;
  mac.os = "darwin";
  EXPECT_TRUE(std::holds_alternative<Current>(outdated_version(mac, "580")));
  auto m = linux_machine("ubuntu", "22.04", true, false);
  EXPECT_TRUE(std::holds_alternative<Missing>(outdated_version(m, "580")));
  m.driver = "575.57.08";
  const auto old = outdated_version(m, "580");
  ASSERT_TRUE(std::holds_alternative<Outdated>(old));
  EXPECT_EQ(std::get<Outdated>(old).driver, "575.57.08");
  m.driver = "580";
  EXPECT_TRUE(std::holds_alternative<Outdated>(outdated_version(m, "580.65")));
  m.driver = "580.65.06";
  EXPECT_TRUE(std::holds_alternative<Current>(outdated_version(m, "580.65")));
  EXPECT_EQ(driver_branch("570"), 580u);
  EXPECT_EQ(driver_branch("590.44"), 590u);
  EXPECT_EQ(driver_branch(""), 580u);
  EXPECT_EQ(driver_branch("r595"), 595u);
}

TEST(DriverPlans, PerDistribution) {
  const auto ubuntu = plan_of(ask(linux_machine("ubuntu", "20.04", true, false), "570"));
  EXPECT_EQ(ubuntu.commands, (std::vector<Words>{
                                 {"apt-get", "update"},
                                 {"apt-get", "install", "-y", "nvidia-driver-580-server-open"}}));
  EXPECT_EQ(ubuntu.title,
            "NVIDIA's data-center driver 580 (open kernel modules) from Ubuntu's own packages");
  EXPECT_EQ(ubuntu.note, "Reboot after the driver is installed, then run the same command again.");

  const auto debian = plan_of(ask(linux_machine("debian", "12", true, false), "590.44"));
  const std::string base = kCudaReposBase;
  EXPECT_EQ(debian.commands,
            (std::vector<Words>{
                {"apt-get", "update"},
                {"apt-get", "install", "-y", "curl", "ca-certificates", "linux-headers-6.1.0-28-amd64"},
                {"install", "-d", "-m", "0700", "/var/cache/vorn-ai"},
                {"curl", "-fsSL", "-o", "/var/cache/vorn-ai/cuda-keyring_1.1-1_all.deb",
                 base + "/debian12/x86_64/cuda-keyring_1.1-1_all.deb"},
                {"dpkg", "-i", "/var/cache/vorn-ai/cuda-keyring_1.1-1_all.deb"},
                {"apt-get", "update"},
                {"apt-get", "install", "-y", "nvidia-open"}}));
  // Nothing root installs passes through a folder every user may write to.
  for (const auto& c : debian.commands) {
    for (const auto& w : c) EXPECT_EQ(w.find("/tmp"), std::string::npos) << w;
  }
  EXPECT_EQ(debian.note,
            "Reboot after the driver is installed, then run the same command again. With Secure "
            "Boot on, enroll the module signing key when the reboot asks.");

  const auto rocky = plan_of(ask(linux_machine("rocky", "9.4", false, true)));
  EXPECT_EQ(rocky.commands,
            (std::vector<Words>{
                {"dnf", "install", "-y", "epel-release"},
                {"dnf", "config-manager", "--add-repo", base + "/rhel9/x86_64/cuda-rhel9.repo"},
                {"dnf", "install", "-y", "kernel-devel-6.1.0-28-amd64", "kernel-headers"},
                {"dnf", "module", "install", "-y", "nvidia-driver:open-dkms"}}));
  EXPECT_EQ(rocky.title,
            "NVIDIA's current driver (open kernel modules, DKMS) from NVIDIA's repository for "
            "RHEL 9");

  const auto rhel10 = plan_of(ask(linux_machine("rhel", "10.0", false, true)));
  EXPECT_EQ(rhel10.commands.front(),
            (Words{"dnf", "install", "-y",
                   std::string(kEpelBase) + "/pub/epel/epel-release-latest-10.noarch.rpm"}));
  EXPECT_EQ(rhel10.commands.back(), (Words{"dnf", "install", "-y", "nvidia-open"}));
}

TEST(DriverPlans, NoCommandsForThisSystem) {
  const hardware::Machine cases[] = {
      linux_machine("ubuntu", "22.04", false, false),
      linux_machine("debian", "11", true, false),
      linux_machine("debian", "12", true, false, "aarch64"),
      linux_machine("rhel", "7", false, true),
      linux_machine("rocky", "", false, true),
      linux_machine("arch", "", false, false),
  };
  for (const auto& m : cases) {
    const auto p = ask(m);
    ASSERT_TRUE(std::holds_alternative<Blocked>(p)) << m.name;
    const auto& b = std::get<Blocked>(p);
    EXPECT_EQ(b.reason, "vorn-ai has no install commands for this system");
    EXPECT_TRUE(b.plan.commands.empty());
    EXPECT_EQ(b.plan.title, "NVIDIA driver 580 or newer");
    EXPECT_EQ(b.plan.note,
              "Install NVIDIA driver 580 or newer for " + m.name + ": " + kDriverGuide);
  }
}

TEST(DriverPlans, ContainersAndTheMac) {
  auto m = linux_machine("ubuntu", "22.04", true, false);
  m.container = true;
  for (auto chance : {CompatChance::NotOffered, CompatChance::Untried, CompatChance::Other}) {
    const auto p = install_plan(Missing{}, m, "580", chance, SudoAccess::Root, Consent::Given);
    ASSERT_TRUE(std::holds_alternative<HostOnly>(p));
    EXPECT_EQ(std::get<HostOnly>(p).text,
              "This container sees no NVIDIA driver: start it with the GPUs (docker run --gpus "
              "all ...) on a host with NVIDIA driver 580 or newer.");
  }
  EXPECT_TRUE(std::holds_alternative<TryCompat>(install_plan(
      Outdated{"550.1"}, m, "580", CompatChance::Untried, SudoAccess::Root, Consent::Given)));
  const auto host = install_plan(Outdated{"550.1"}, m, "590", CompatChance::Other,
                                 SudoAccess::Root, Consent::Given);
  ASSERT_TRUE(std::holds_alternative<HostOnly>(host));
  EXPECT_EQ(std::get<HostOnly>(host).text,
            "This container uses the host's NVIDIA driver (550.1); the engine needs 590 or newer "
            "on the host. A driver is never installed inside a container.");
  hardware::Machine mac;
  mac.os = "darwin";
  EXPECT_TRUE(std::holds_alternative<NothingToDo>(install_plan(
      outdated_version(mac, "580"), mac, "580", CompatChance::Untried, SudoAccess::Root,
      Consent::Given)));
}

TEST(DriverPlans, SudoAndConsent) {
  const auto m = linux_machine("ubuntu", "22.04", true, false);
  struct Case {
    SudoAccess sudo;
    Consent consent;
    size_t variant;
    const char* reason;
  };
  const Case cases[] = {
      {SudoAccess::Unavailable, Consent::Given, 5, "this user cannot run sudo"},
      {SudoAccess::Unavailable, Consent::AskFirst, 5, "this user cannot run sudo"},
      {SudoAccess::Available, Consent::Given, 4, ""},
      {SudoAccess::Root, Consent::Given, 4, ""},
      {SudoAccess::Root, Consent::Withheld, 5, "not installed without your consent"},
      {SudoAccess::Available, Consent::AskFirst, 3, ""},
  };
  for (const auto& c : cases) {
    const auto p = install_plan(Missing{}, m, "580", CompatChance::NotOffered, c.sudo, c.consent);
    ASSERT_EQ(p.index(), c.variant);
    if (const auto* b = std::get_if<Blocked>(&p)) {
      EXPECT_EQ(b->reason, c.reason);
    }
    EXPECT_EQ(plan_of(p).commands.size(), 2u);
  }
  EXPECT_EQ(with_sudo({"apt-get", "update"}, SudoAccess::Root, false),
            (Words{"apt-get", "update"}));
  EXPECT_EQ(with_sudo({"apt-get", "update"}, SudoAccess::Available, true),
            (Words{"sudo", "apt-get", "update"}));
  EXPECT_EQ(with_sudo({"apt-get", "update"}, SudoAccess::Available, false),
            (Words{"sudo", "-n", "apt-get", "update"}));
}

// Python's shlex reads the display line back into the same words.
Words shlex_split(const std::string& line) {
  const auto file = fs::temp_directory_path() / ("shlex-" + std::to_string(::getpid()));
  std::ofstream(file, std::ios::binary) << line;
  const char* python = std::getenv("VORN_PYTHON");
  const std::string command = std::string(python ? python : "python3") +
                              " -c 'import json,shlex,sys; print(json.dumps(shlex.split(open("
                              "sys.argv[1], encoding=\"utf-8\").read())))' " +
                              file.string();
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  fs::remove(file);
  return nlohmann::json::parse(out).get<Words>();
}

TEST(ShellLine, PlainAndQuotedWords) {
  EXPECT_EQ(shell_line({"apt-get", "install", "-y", "a b"}), "apt-get install -y 'a b'");
  EXPECT_EQ(shell_line({"x", ""}), "x ''");
  EXPECT_EQ(shell_line({"it's"}), "'it'\\''s'");
  EXPECT_EQ(shell_line({"%+,-./:=@_aZ09"}), "%+,-./:=@_aZ09");
  const Words hostile = {"rm",       "-rf",     "$(reboot)", "`id`",        "a;b",   "x'y\"z",
                         "tab\there", "new\nline", "ünï",      "*",           "~root", "",
                         "'",         "\\",       "a b  c",    "--opt=v al", "!x",    "#c"};
  EXPECT_EQ(shlex_split(shell_line(hostile)), hostile);
}

class FakeTools : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("fake-tools-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    log_ = dir_ / "log";
    const std::string record = "#!/bin/sh\nprintf '%s' \"$(basename \"$0\")\" >> " +
                               log_.string() + "\nfor w in \"$@\"; do printf ' %s' \"$w\" >> " +
                               log_.string() + "; done\nprintf '\\n' >> " + log_.string() + "\n";
    for (const char* tool : {"apt-get", "curl", "install", "dnf"}) {
      write(tool, record + "exit 0\n");
    }
    write("dpkg", record + "exit 100\n");
    // sudo records itself, drops -n and runs the rest.
    write("sudo", record + "[ \"$1\" = -n ] && shift\nexec \"$@\"\n");
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    // Only the fakes can be found: the host's tools never run. basename comes from /usr/bin.
    ::setenv("PATH", (dir_.string() + ":/usr/bin:/bin").c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    fs::remove_all(dir_);
  }
  void write(const std::string& name, const std::string& body) {
    std::ofstream(dir_ / name) << body;
    fs::permissions(dir_ / name, fs::perms::owner_all);
  }
  std::string log() const {
    std::ifstream in(log_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path dir_;
  fs::path log_;
  std::string old_path_;
};

TEST_F(FakeTools, StopsAtTheFirstFailure) {
  const auto plan = plan_of(ask(linux_machine("debian", "12", true, false)));
  testing::internal::CaptureStdout();
  const auto error = run_commands(plan.commands, SudoAccess::Available, false,
                                  dir_.string() + ":/usr/bin:/bin");
  const auto out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(*error,
            "`sudo -n dpkg -i /var/cache/vorn-ai/cuda-keyring_1.1-1_all.deb` failed (exit status: "
            "100)");
  EXPECT_EQ(out,
            "$ sudo -n apt-get update\n"
            "$ sudo -n apt-get install -y curl ca-certificates linux-headers-6.1.0-28-amd64\n"
            "$ sudo -n install -d -m 0700 /var/cache/vorn-ai\n"
            "$ sudo -n curl -fsSL -o /var/cache/vorn-ai/cuda-keyring_1.1-1_all.deb " +
                std::string(kCudaReposBase) + "/debian12/x86_64/cuda-keyring_1.1-1_all.deb\n" +
                "$ sudo -n dpkg -i /var/cache/vorn-ai/cuda-keyring_1.1-1_all.deb\n");
  const auto recorded = log();
  EXPECT_NE(recorded.find("dpkg -i /var/cache/vorn-ai/cuda-keyring_1.1-1_all.deb\n"),
            std::string::npos);
  // Nothing after the failed command ran: "apt-get install -y nvidia-open" never did.
  EXPECT_EQ(recorded.find("nvidia-open"), std::string::npos);
  EXPECT_NE(recorded.find("sudo -n install -d -m 0700 /var/cache/vorn-ai\n"), std::string::npos);
}

TEST_F(FakeTools, AsRootWithoutSudo) {
  testing::internal::CaptureStdout();
  const auto error = run_commands({{"apt-get", "update"}, {"curl", "-V"}}, SudoAccess::Root, true,
                                  dir_.string());
  const auto out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(error.has_value());
  EXPECT_EQ(out, "$ apt-get update\n$ curl -V\n");
  EXPECT_EQ(log(), "apt-get update\ncurl -V\n");
}

TEST_F(FakeTools, ProgramThatDoesNotStart) {
  testing::internal::CaptureStdout();
  const auto error = run_commands({{"no-such-tool", "a b"}, {"apt-get", "update"}},
                                  SudoAccess::Root, true, dir_.string());
  const auto out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(*error, "`no-such-tool 'a b'` did not start: No such file or directory (os error 2)");
  EXPECT_EQ(out, "$ no-such-tool 'a b'\n");
  EXPECT_EQ(log(), "");
}

TEST(PrintCommands, FourBlanksAndSudoWithoutN) {
  testing::internal::CaptureStdout();
  print_commands({{"nvidia-smi", "-i", "2,3", "-e", "0"}}, SudoAccess::Available);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "    $ sudo nvidia-smi -i 2,3 -e 0\n");
  testing::internal::CaptureStdout();
  print_commands({{"apt-get", "update"}}, SudoAccess::Root);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "    $ apt-get update\n");
}

}  // namespace
}  // namespace vorn::ai::driver
