#include "manager/driver_check.hpp"

#include "manager/console.hpp"
#include "manager/text.hpp"

#include <unistd.h>
#include <variant>

namespace vorn::ai::commands {

CompatRecord compat_record(const std::filesystem::path& home,
                           const std::optional<compat::CompatSpec>& spec) {
  if (!spec) return CompatRecord::NoPackage;
  const auto recorded = compat::recorded_result(home, *spec);
  if (!recorded) return CompatRecord::NotRecorded;
  return std::holds_alternative<compat::Works>(*recorded) ? CompatRecord::Works
                                                          : CompatRecord::Failed;
}

void show_driver_plan(uint64_t branch, const std::string& have, driver::SudoAccess sudo,
                      const driver::CommandPlan& plan) {
  cli::print_flush("The Vorn AI engine needs NVIDIA driver " + std::to_string(branch) +
                   " or newer; this machine has " + text::printable(have) + ".\n");
  if (!plan.commands.empty()) {
    cli::print_flush("To install " + text::printable(plan.title) + ", vorn-ai runs" +
                     (sudo == driver::SudoAccess::Root ? "" : " (with sudo)") + ":\n");
    driver::print_commands(plan.commands, sudo);
  }
  cli::print_flush("  " + text::printable(plan.note) + "\n");
}

Failure driver_needed(bool has_commands, const std::string& reason) {
  return Failure{"NVIDIA driver needed (" + reason + "). " +
                     (has_commands ? "Run the commands above (or `vorn-ai install "
                                     "--install-driver`), then run vorn-ai again."
                                   : "Install the driver, then run vorn-ai again."),
                 kDriverExit};
}

Result<bool> check_driver(hardware::Machine& machine,
                          const std::vector<hardware::EngineNeeds>& engines, bool install_now,
                          bool may_ask, CompatRecord compat, const DriverTools& tools) {
  if (machine.os == "darwin") return false;
  const auto minimum = hardware::min_driver_for(machine, engines);
  const auto state = driver::outdated_version(machine, minimum);
  const auto branch = driver::driver_branch(minimum);
  std::string have;
  if (const auto* old = std::get_if<driver::Outdated>(&state)) {
    have = "driver " + old->driver;
  } else if (std::holds_alternative<driver::Missing>(state)) {
    have = "no working NVIDIA driver";
  }
  const bool too_old = std::holds_alternative<driver::Outdated>(state);
  if (machine.container && too_old && compat == CompatRecord::Works) return false;
  driver::CompatChance chance = driver::CompatChance::Other;
  if (compat == CompatRecord::NoPackage) {
    chance = driver::CompatChance::NotOffered;
  } else if (compat == CompatRecord::NotRecorded) {
    chance = driver::CompatChance::Untried;
  }
  const auto sudo = tools.sudo ? tools.sudo() : driver::sudo_access();
  const auto request = install_now ? driver::Consent::Given
                       : may_ask   ? driver::Consent::AskFirst
                                   : driver::Consent::Withheld;
  auto plan = driver::install_plan(state, machine, minimum, chance, sudo, request);
  bool shown = false;
  if (const auto* ask = std::get_if<driver::Ask>(&plan)) {
    show_driver_plan(branch, have, sudo, ask->plan);
    shown = true;
    constexpr std::string_view kQuestion = "Install the NVIDIA driver now?";
    const bool yes = tools.ask ? tools.ask(kQuestion) : cli::ask_yes_no(kQuestion, false);
    plan = driver::install_plan(state, machine, minimum, chance, sudo,
                                yes ? driver::Consent::Given : driver::Consent::Withheld);
    if (const auto* blocked = std::get_if<driver::Blocked>(&plan)) {
      return driver_needed(!blocked->plan.commands.empty(), blocked->reason);
    }
  }
  if (const auto* run = std::get_if<driver::Run>(&plan)) {
    if (!shown) show_driver_plan(branch, have, sudo, run->plan);
    const bool terminal = tools.terminal ? tools.terminal() : ::isatty(0) != 0;
    const auto error = tools.run ? tools.run(run->plan.commands, sudo, terminal)
                                 : driver::run_commands(run->plan.commands, sudo, terminal);
    if (error) {
      return Failure{"the driver install failed: " + *error +
                         "\n  Run the commands yourself, then run vorn-ai again.",
                     kDriverExit};
    }
    auto fresh = machine;
    if (tools.query_gpus) {
      tools.query_gpus(fresh);
    } else {
      hardware::query_gpus(fresh);
    }
    if (!std::holds_alternative<driver::Current>(driver::outdated_version(fresh, minimum))) {
      return Failure{
          "The NVIDIA driver is installed. Reboot this machine, then run the same command again.",
          kDriverExit};
    }
    cli::print_flush("✓ NVIDIA driver " + text::printable(fresh.driver) + " works\n");
    machine = std::move(fresh);
    return false;
  }
  if (const auto* blocked = std::get_if<driver::Blocked>(&plan)) {
    show_driver_plan(branch, have, sudo, blocked->plan);
    return driver_needed(!blocked->plan.commands.empty(), blocked->reason);
  }
  if (std::holds_alternative<driver::TryCompat>(plan)) {
    cli::print_flush("The engine needs NVIDIA driver " + std::to_string(branch) +
                     " or newer; this container's host has " + text::printable(have) +
                     ": NVIDIA's CUDA forward compatibility libraries are tried (no sudo, no "
                     "reboot).\n");
    return true;
  }
  if (const auto* host = std::get_if<driver::HostOnly>(&plan)) {
    return Failure{host->text, kDriverExit};
  }
  return false;
}

}  // namespace vorn::ai::commands
