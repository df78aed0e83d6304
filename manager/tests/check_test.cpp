// The check command over fixture machines, with the catalog's engines handed in.

#include "manager/commands.hpp"
#include "manager/home.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace vorn::ai::commands {
namespace {

namespace fs = std::filesystem;

const fs::path kMachines = fs::path(VORN_MANAGER_FIXTURES) / "machines";

class Check : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("check-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "home");
    ::setenv("VORN_HOME", (dir_ / "home").c_str(), 1);
    ::unsetenv("VORN_MODELS_DIR");
    ::unsetenv("RUNPOD_POD_ID");
  }
  void TearDown() override {
    hardware::use_system(hardware::System::live());
    ::unsetenv("VORN_HOME");
    fs::remove_all(dir_);
  }
  void use(const fs::path& root) {
    hardware::System s;
    s.root = root;
    s.path = (root / "bin").string();
    s.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
    s.uname = []() -> std::optional<hardware::KernelNames> {
      return hardware::KernelNames{"x86_64", "5.15.0-105-generic"};
    };
    hardware::use_system(s);
  }
  // The output without the disk line, which shows this machine's free space.
  std::pair<int, std::string> run(const std::function<Result<CheckCatalog>()>& load) {
    testing::internal::CaptureStdout();
    auto r = check_command(load);
    auto out = testing::internal::GetCapturedStdout();
    const auto disk = out.find("  Disk: ");
    EXPECT_NE(disk, std::string::npos);
    const auto end = out.find('\n', disk);
    const std::string line = out.substr(disk, end - disk);
    EXPECT_NE(line.find(" free where models go (" + (dir_ / "home" / "models").string() + ")"),
              std::string::npos)
        << line;
    out.erase(disk, end - disk + 1);
    return {r.ok() ? *r : -1, out};
  }
  static hardware::EngineNeeds hopper(std::optional<std::string> min_driver) {
    hardware::EngineNeeds e;
    e.name = "cuda";
    e.os = "linux";
    e.cc = std::vector<uint32_t>{90};
    e.min_driver = std::move(min_driver);
    return e;
  }
  fs::path dir_;
};

constexpr const char* kUbuntuMachine =
    "This machine\n"
    "  Ubuntu 22.04.4 LTS · x86_64\n"
    "  Intel(R) Xeon(R) Platinum 8480+ · 2015 GB RAM\n"
    "  GPU 0: NVIDIA H100 80GB HBM3 · 80 GB · compute capability 9.0\n"
    "  GPU 1: NVIDIA H100 80GB HBM3 · 80 GB · compute capability 9.0 (3.0 GB in use)\n"
    "  NVIDIA driver 550.90.07 · CUDA 12.4\n"
    "\n";

TEST_F(Check, DriverTooOld) {
  use(kMachines / "ubuntu-h100");
  const auto [code, out] = run([] { return Result<CheckCatalog>(CheckCatalog{{hopper({})}, {}}); });
  EXPECT_EQ(code, 1);
  EXPECT_EQ(out, std::string(kUbuntuMachine) +
                     "Requirements\n"
                     "  ✗ NVIDIA driver: 550.90.07 (needs 580 or newer)\n"
                     "  ✓ Supported GPU: NVIDIA H100 80GB HBM3 (cc 9.0)\n"
                     "\n"
                     "`vorn-ai install` offers the driver (it shows the commands and asks first).\n");
}

TEST_F(Check, Ready) {
  use(kMachines / "ubuntu-h100");
  const auto [code, out] =
      run([] { return Result<CheckCatalog>(CheckCatalog{{hopper("550")}, {}}); });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out, std::string(kUbuntuMachine) +
                     "Requirements\n"
                     "  ✓ NVIDIA driver: 550.90.07\n"
                     "  ✓ Supported GPU: NVIDIA H100 80GB HBM3 (cc 9.0)\n"
                     "\n"
                     "Ready: `vorn-ai install`.\n");
}

TEST_F(Check, CatalogUnreadable) {
  use(kMachines / "rocky-l40s");
  const auto [code, out] = run([] { return Result<CheckCatalog>(Failure{"no route to host", 1}); });
  EXPECT_EQ(code, 1);
  EXPECT_EQ(out.substr(out.find("\n\n") + 2), "Cannot read the site's catalog: no route to host\n");
}

TEST_F(Check, ContainerWithAWorkingCompatPackageAndEccSection) {
  const auto root = dir_ / "root";
  fs::create_directories(root / "bin");
  std::ofstream(root / ".dockerenv");
  std::ofstream(root / "bin" / "nvidia-smi")
      << "#!/bin/sh\ncase \"$1\" in\n"
         "  --query-gpu=index,name,memory.total,memory.used,*) printf '0, NVIDIA L40S, 46068, 0, "
         "8.9, 550.1, GPU-a\\n' ;;\n"
         "  --query-gpu=*) printf '0, NVIDIA L40S, 46068, Enabled, Enabled\\n' ;;\n"
         "esac\n";
  fs::permissions(root / "bin" / "nvidia-smi", fs::perms::owner_all);
  use(root);
  compat::CompatSpec spec{"u", std::string(64, 'c'), 1, "13.0"};
  ASSERT_TRUE(home::write_atomic(dir_ / "home" / "compat" / "13.0" / "ok.json",
                                 "{\"rc\":0,\"sha256\":\"" + spec.sha256 + "\"}", 0644)
                  .ok());
  auto engine = hopper("580");
  engine.cc = std::vector<uint32_t>{89};
  const auto [code, out] =
      run([&] { return Result<CheckCatalog>(CheckCatalog{{engine}, spec}); });
  EXPECT_EQ(code, 0);
  EXPECT_NE(out.find("  ✓ NVIDIA driver: 550.1 with CUDA 13.0 forward compatibility\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\nGPU memory and ECC\n  GPU 0 · NVIDIA L40S: ECC on, it takes 3.0 GB of 48 "
                     "GB (`vorn-ai ecc off` gives it back after a reboot)\n\nReady"),
            std::string::npos)
      << out;
}

TEST_F(Check, DriverCommand) {
  hardware::Machine mac;
  mac.os = "darwin";
  bool read = false;
  auto loader = [&read] {
    read = true;
    return Result<CheckCatalog>(CheckCatalog{});
  };
  auto never = [](hardware::Machine&, const std::vector<hardware::EngineNeeds>&, bool, bool,
                  CompatRecord) -> Result<bool> {
    ADD_FAILURE() << "the driver check ran";
    return false;
  };
  testing::internal::CaptureStdout();
  auto r = driver_command(mac, false, loader, never);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "A Mac needs no NVIDIA driver.\n");
  EXPECT_EQ(*r, 0);
  EXPECT_FALSE(read);  // a Mac never reads the catalog

  hardware::Machine server;
  server.os = "linux";
  server.driver = "580.65.06";
  auto failing = [] {
    return Result<CheckCatalog>(Failure{"cannot read the catalog of https://x: offline", 3});
  };
  r = driver_command(server, false, failing, never);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.failure().code, 3);

  // The recorded package outcome reaches the check; its Failure (exit 4) comes back unchanged.
  compat::CompatSpec spec{"u", std::string(64, 'd'), 1, "13.0"};
  ASSERT_TRUE(home::write_atomic(dir_ / "home" / "compat" / "13.0" / "failed.json",
                                 "{\"sha256\":\"" + spec.sha256 + "\",\"error\":\"no\"}", 0644)
                  .ok());
  std::optional<CompatRecord> seen;
  auto declined = [&seen](hardware::Machine&, const std::vector<hardware::EngineNeeds>&,
                          bool yes, bool, CompatRecord o) -> Result<bool> {
    EXPECT_TRUE(yes);
    seen = o;
    return Failure{"the NVIDIA driver was not installed", 4};
  };
  auto with_package = [&] { return Result<CheckCatalog>(CheckCatalog{{}, spec}); };
  r = driver_command(server, true, with_package, declined);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.failure().code, 4);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(*seen, CompatRecord::Failed);

  auto ready = [](hardware::Machine&, const std::vector<hardware::EngineNeeds>&, bool, bool,
                  CompatRecord) -> Result<bool> { return false; };
  testing::internal::CaptureStdout();
  r = driver_command(server, false, with_package, ready);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "✓ The NVIDIA driver is ready: 580.65.06\n");
  EXPECT_EQ(*r, 0);
}

TEST(CheckRows, MacHasNoEccSection) {
  hardware::Machine mac;
  mac.os = "darwin";
  testing::internal::CaptureStdout();
  const int code = print_check_rows(
      mac, {hardware::Requirement{"Apple Silicon", "Apple M1", "", true, false}},
      {ecc::GpuEcc{0, "NVIDIA L40S", 46068ull << 20, ecc::EccMode::On, ecc::EccMode::On}});
  EXPECT_EQ(code, 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Requirements\n  ✓ Apple Silicon: Apple M1\n\nReady: `vorn-ai install`.\n");
}

}  // namespace
}  // namespace vorn::ai::commands
