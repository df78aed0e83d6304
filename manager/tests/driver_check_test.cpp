// The driver check and offer over made-up machines, with the sudo test, the question, the
// command runner and the GPU probe replaced by recorders.

#include "manager/driver_check.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

// Cases name only the fields that matter to them.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vorn::ai::commands {
namespace {

constexpr const char* kShowOld =
    "The Vorn AI engine needs NVIDIA driver 580 or newer; this machine has driver 535.104.05.\n";
constexpr const char* kUbuntuPlanSudo =
    "To install NVIDIA's data-center driver 580 (open kernel modules) from Ubuntu's own "
    "packages, vorn-ai runs (with sudo):\n"
    "    $ sudo apt-get update\n"
    "    $ sudo apt-get install -y nvidia-driver-580-server-open\n"
    "  Reboot after the driver is installed, then run the same command again.\n";
constexpr const char* kUbuntuPlanRoot =
    "To install NVIDIA's data-center driver 580 (open kernel modules) from Ubuntu's own "
    "packages, vorn-ai runs:\n"
    "    $ apt-get update\n"
    "    $ apt-get install -y nvidia-driver-580-server-open\n"
    "  Reboot after the driver is installed, then run the same command again.\n";
constexpr const char* kNoConsent =
    "NVIDIA driver needed (not installed without your consent). Run the commands above (or "
    "`vorn-ai install --install-driver`), then run vorn-ai again.";
constexpr const char* kHostOld =
    "This container uses the host's NVIDIA driver (535.104.05); the engine needs 580 or newer on "
    "the host. A driver is never installed inside a container.";

hardware::Machine ubuntu(const std::string& driver) {
  hardware::Machine m;
  m.os = "linux";
  m.arch = "x86_64";
  m.name = "Ubuntu 22.04.4 LTS";
  m.distro = "ubuntu";
  m.distro_version = "22.04";
  m.apt_get = true;
  m.kernel = "5.15.0-105-generic";
  m.driver = driver;
  m.gpus = {{0, "NVIDIA H100 80GB HBM3", "", 85520809984ull, 0, 90}};
  return m;
}

// A Hopper engine asking for driver 550 and one that is dedicated to another use.
std::vector<hardware::EngineNeeds> engines() {
  hardware::EngineNeeds cuda;
  cuda.name = "cuda-hopper";
  cuda.os = "linux";
  cuda.cc = std::vector<uint32_t>{90};
  cuda.min_driver = "550";
  hardware::EngineNeeds dedicated = cuda;
  dedicated.name = "special";
  dedicated.dedicated = true;
  dedicated.min_driver = "999";
  return {dedicated, cuda};
}

struct Case {
  const char* name;
  hardware::Machine machine;
  bool install_now = false;
  bool may_ask = false;
  CompatRecord record = CompatRecord::NoPackage;
  driver::SudoAccess sudo = driver::SudoAccess::Available;
  bool answer = false;
  std::optional<std::string> run_error;
  std::string driver_after;  // what the probe after an install finds
  // expected
  std::optional<bool> gives;  // nothing: a Failure with exit code 4
  std::string message;
  std::string out;
  bool asked = false;
  bool ran = false;
};

std::vector<Case> cases() {
  auto container = [](const std::string& driver) {
    auto m = ubuntu(driver);
    m.container = true;
    return m;
  };
  hardware::Machine mac;
  mac.os = "darwin";
  mac.name = "macOS 14.5";
  auto alpine = ubuntu("");
  alpine.distro = "alpine";
  alpine.name = "Alpine Linux v3.19";
  alpine.apt_get = false;
  std::vector<Case> c;
  c.push_back({.name = "mac", .machine = mac, .install_now = true, .gives = false});
  // 560 is below the branch shown (580) but not below the engine's minimum (550).
  c.push_back({.name = "new enough for 550", .machine = ubuntu("560.35.03"), .gives = false});
  c.push_back({.name = "no consent, no terminal",
               .machine = ubuntu("535.104.05"),
               .message = kNoConsent,
               .out = std::string(kShowOld) + kUbuntuPlanSudo});
  c.push_back({.name = "asked, no",
               .machine = ubuntu("535.104.05"),
               .may_ask = true,
               .answer = false,
               .message = kNoConsent,
               .out = std::string(kShowOld) + kUbuntuPlanSudo,
               .asked = true});
  c.push_back({.name = "asked, yes, works",
               .machine = ubuntu("535.104.05"),
               .may_ask = true,
               .answer = true,
               .driver_after = "580.65.06",
               .gives = false,
               .out = std::string(kShowOld) + kUbuntuPlanSudo + "✓ NVIDIA driver 580.65.06 works\n",
               .asked = true,
               .ran = true});
  c.push_back({.name = "root, --yes, still the old module",
               .machine = ubuntu("535.104.05"),
               .install_now = true,
               .sudo = driver::SudoAccess::Root,
               .driver_after = "535.104.05",
               .message = "The NVIDIA driver is installed. Reboot this machine, then run the "
                          "same command again.",
               .out = std::string(kShowOld) + kUbuntuPlanRoot,
               .ran = true});
  c.push_back({.name = "command fails",
               .machine = ubuntu("535.104.05"),
               .install_now = true,
               .run_error = "`sudo apt-get update` failed (exit status 100)",
               .message = "the driver install failed: `sudo apt-get update` failed (exit status "
                          "100)\n  Run the commands yourself, then run vorn-ai again.",
               .out = std::string(kShowOld) + kUbuntuPlanSudo,
               .ran = true});
  c.push_back({.name = "no sudo",
               .machine = ubuntu(""),
               .install_now = true,
               .sudo = driver::SudoAccess::Unavailable,
               .message = "NVIDIA driver needed (this user cannot run sudo). Run the commands "
                          "above (or `vorn-ai install --install-driver`), then run vorn-ai again.",
               .out = std::string("The Vorn AI engine needs NVIDIA driver 580 or newer; this "
                                  "machine has no working NVIDIA driver.\n") +
                      kUbuntuPlanSudo});
  c.push_back({.name = "no plan for this system",
               .machine = alpine,
               .install_now = true,
               .message = "NVIDIA driver needed (vorn-ai has no install commands for this "
                          "system). Install the driver, then run vorn-ai again.",
               .out = "The Vorn AI engine needs NVIDIA driver 580 or newer; this machine has no "
                      "working NVIDIA driver.\n  Install NVIDIA driver 580 or newer for Alpine "
                      "Linux v3.19: " +
                      std::string(driver::kDriverGuide) + "\n"});
  // The system's name and the driver's version reach the terminal without control bytes.
  auto hostile = alpine;
  hostile.name = "Evil\x1b]0;x\x07 Linux\xc2\x9b";
  hostile.driver = "535\x1b[5m";
  c.push_back({.name = "texts with terminal controls",
               .machine = hostile,
               .install_now = true,
               .message = "NVIDIA driver needed (vorn-ai has no install commands for this "
                          "system). Install the driver, then run vorn-ai again.",
               .out = "The Vorn AI engine needs NVIDIA driver 580 or newer; this machine has "
                      "driver 535\xEF\xBF\xBD[5m.\n  Install NVIDIA driver 580 or newer for Evil\xEF\xBF\xBD]0;x\xEF\xBF\xBD Linux\xEF\xBF\xBD: " +
                      std::string(driver::kDriverGuide) + "\n"});
  c.push_back({.name = "container, package untried",
               .machine = container("535.104.05"),
               .record = CompatRecord::NotRecorded,
               .gives = true,
               .out = "The engine needs NVIDIA driver 580 or newer; this container's host has "
                      "driver 535.104.05: NVIDIA's CUDA forward compatibility libraries are "
                      "tried (no sudo, no reboot).\n"});
  c.push_back({.name = "container, package works",
               .machine = container("535.104.05"),
               .record = CompatRecord::Works,
               .gives = false});
  c.push_back({.name = "container, package failed",
               .machine = container("535.104.05"),
               .install_now = true,
               .record = CompatRecord::Failed,
               .message = kHostOld});
  c.push_back({.name = "container, no package",
               .machine = container("535.104.05"),
               .may_ask = true,
               .record = CompatRecord::NoPackage,
               .message = kHostOld});
  return c;
}

TEST(DriverCheck, Cases) {
  for (auto& k : cases()) {
    SCOPED_TRACE(k.name);
    bool asked = false;
    bool ran = false;
    bool ran_interactive = true;
    DriverTools tools;
    tools.sudo = [&k] { return k.sudo; };
    tools.ask = [&](std::string_view question) {
      EXPECT_EQ(question, "Install the NVIDIA driver now?");
      asked = true;
      return k.answer;
    };
    tools.run = [&](const std::vector<std::vector<std::string>>& commands, driver::SudoAccess sudo,
                    bool interactive) {
      ran = true;
      ran_interactive = interactive;
      EXPECT_EQ(sudo, k.sudo);
      EXPECT_EQ(commands.size(), 2u);
      return k.run_error;
    };
    tools.query_gpus = [&k](hardware::Machine& m) { m.driver = k.driver_after; };
    tools.terminal = [] { return false; };
    auto machine = k.machine;
    testing::internal::CaptureStdout();
    auto r = check_driver(machine, engines(), k.install_now, k.may_ask, k.record, tools);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), k.out);
    EXPECT_EQ(asked, k.asked);
    EXPECT_EQ(ran, k.ran);
    if (ran) {
      EXPECT_FALSE(ran_interactive);  // no terminal: sudo gets -n
    }
    if (k.gives) {
      ASSERT_TRUE(r.ok()) << r.failure().message;
      EXPECT_EQ(*r, *k.gives);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.failure().code, 4);
      EXPECT_EQ(r.failure().message, k.message);
    }
    // Only a working install replaces the machine's facts.
    const bool replaced = k.gives == std::optional<bool>(false) && ran;
    EXPECT_EQ(machine.driver, replaced ? k.driver_after : k.machine.driver);
  }
}

TEST(DriverCheck, CompatRecordOfTheHome) {
  const auto home = std::filesystem::path(::testing::TempDir()) / "driver-check-home";
  std::filesystem::remove_all(home);
  compat::CompatSpec spec{"https://example.invalid/c.deb", std::string(64, 'e'), 1, "13.0"};
  EXPECT_EQ(compat_record(home, std::nullopt), CompatRecord::NoPackage);
  EXPECT_EQ(compat_record(home, spec), CompatRecord::NotRecorded);
}

}  // namespace
}  // namespace vorn::ai::commands
