#pragma once
// The NVIDIA driver check that `install` and `driver` run before anything is installed:
// compares the machine's driver with the minimum of its engine, shows the distribution's
// plan, asks or runs it as the caller allows, and probes the GPUs again after an install.
// Every stop is a Failure with exit code 4.

#include "manager/compat.hpp"
#include "manager/driver.hpp"
#include "manager/failure.hpp"
#include "manager/hardware.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vorn::ai::commands {

inline constexpr int kDriverExit = 4;

// What is known of the catalog's CUDA forward-compatibility package on this machine.
enum class CompatRecord { NoPackage, NotRecorded, Works, Failed };
CompatRecord compat_record(const std::filesystem::path& home,
                           const std::optional<compat::CompatSpec>& spec);

// The parts of the outside world the check uses; the defaults are the real ones.
struct DriverTools {
  std::function<driver::SudoAccess()> sudo;
  std::function<bool(std::string_view question)> ask;
  std::function<std::optional<std::string>(const std::vector<std::vector<std::string>>&,
                                           driver::SudoAccess, bool interactive)>
      run;
  std::function<void(hardware::Machine&)> query_gpus;
  std::function<bool()> terminal;  // whether standard input is a terminal
};

// True when the forward-compatibility libraries are to be used; after a driver install
// that works, `machine` holds the freshly probed GPUs, driver and CUDA version.
Result<bool> check_driver(hardware::Machine& machine,
                          const std::vector<hardware::EngineNeeds>& engines, bool install_now,
                          bool may_ask, CompatRecord compat, const DriverTools& tools = {});

void show_driver_plan(uint64_t branch, const std::string& have, driver::SudoAccess sudo,
                      const driver::CommandPlan& plan);
Failure driver_needed(bool has_commands, const std::string& reason);

}  // namespace vorn::ai::commands
