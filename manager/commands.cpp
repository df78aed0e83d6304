#include "manager/commands.hpp"

#include "manager/account.hpp"
#include "manager/catalog.hpp"
#include "manager/cluster.hpp"
#include "manager/commands_cluster.hpp"
#include "manager/console.hpp"
#include "manager/driver.hpp"
#include "manager/ecc.hpp"
#include "manager/home.hpp"
#include "manager/install_command.hpp"
#include "manager/models_list.hpp"
#include "manager/net/inventory.hpp"
#include "manager/node.hpp"
#include "manager/node/agent.hpp"
#include "manager/node/agent_run.hpp"
#include "manager/node/identity.hpp"
#include "manager/service/service_commands.hpp"
#include "manager/service/status.hpp"
#include "manager/text.hpp"
#include "manager/tui/app/run.hpp"
#include "manager/update.hpp"
#include "manager/update_command.hpp"

#include "common/files/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <ctime>

namespace vorn::ai::commands {
namespace {

using cli::Command;
using cli::Kind;

// The honest answer of a command whose work this build does not carry yet.
Failure not_available(const std::string& what) {
  return Failure{"`vorn-ai " + what + "` is not available in this build", 1};
}

const char* word_of(Kind kind) {
  switch (kind) {
    case Kind::Cluster:
      return "cluster";
    case Kind::Install:
      return "install";
    case Kind::Start:
      return "start";
    case Kind::Stop:
      return "stop";
    case Kind::Status:
      return "status";
    case Kind::Logs:
      return "logs";
    case Kind::Models:
      return "models";
    case Kind::Check:
      return "check";
    case Kind::Update:
      return "update";
    case Kind::Uninstall:
      return "uninstall";
    case Kind::Serve:
      return "serve";
    case Kind::Remove:
      return "remove";
    case Kind::Driver:
      return "driver";
    case Kind::Ecc:
      return "ecc";
    case Kind::Login:
      return "login";
    case Kind::Logout:
      return "logout";
    case Kind::Node:
      return "node";
    case Kind::ClusterScan:
      return "cluster scan";
    case Kind::None:
      return "";
    case Kind::Tui:
      return "tui";
    case Kind::Help:
      return "help";
    case Kind::Version:
      return "version";
  }
  return "";
}

Result<int> help() {
  const bool full = cluster::enabled(home::dir());
  cli::print_flush(cli::help_text(full) + "\n");
  return 0;
}

Result<int> version() {
  cli::print_flush(std::string("vorn-ai ") + update::kVersion + "\n");
  return 0;
}

Result<int> menu() {
  return tui::run();
}

void sleep_half_second() {
  struct timespec left {
    0, 500'000'000
  };
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// Opens the server log for reading without blocking on a FIFO: the descriptor of a regular
// file, -1 with errno ENOENT when there is none, or a Failure for anything else.
Result<int> open_log(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return -1;
    return Failure::from_io("cannot open " + path.string() + ": " +
                            vorn::files::os_error_text(errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Failure::from_io(path.string() + ": not a regular file");
  }
  return fd;
}

Result<int> logs(const cli::CommandOptions& o) {
  const auto path = home::server_log(home::dir());
  if (auto checked = open_log(path); !checked) {
    return checked.failure();
  } else if (*checked >= 0) {
    ::close(*checked);
  }
  std::string out;
  for (const auto& line : tail_lines(path, o.lines.value_or(50))) out += line + "\n";
  cli::print_flush(out);
  // Following on after the tail could not be written would wait without end for output that
  // goes nowhere; the lost output is said on the way out.
  if (cli::output_error() != 0) return 1;
  if (!o.follow) return 0;

  struct stat st {};
  uint64_t position = ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  for (;;) {
    sleep_half_second();
    if (::stat(path.c_str(), &st) != 0) {
      position = 0;
      continue;
    }
    const auto size = static_cast<uint64_t>(st.st_size);
    if (size < position) position = 0;
    if (position >= size) continue;
    auto opened = open_log(path);
    if (!opened) return opened.failure();
    const int fd = *opened;
    if (fd < 0) continue;
    auto io_failure = [&](int err) {
      ::close(fd);
      return Failure::from_io(vorn::files::os_error_text(err));
    };
    if (::lseek(fd, static_cast<off_t>(position), SEEK_SET) < 0) return io_failure(errno);
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return io_failure(errno);
      }
      if (n == 0) break;
      if (std::fwrite(buf, 1, static_cast<size_t>(n), stdout) != static_cast<size_t>(n) ||
          std::fflush(stdout) != 0) {
        return io_failure(errno);
      }
      position += static_cast<uint64_t>(n);
    }
    ::close(fd);
  }
}

// Starts the node agent and prints its line and what `node::enable` says.
Result<int> enable_node(const std::filesystem::path& home, bool is_public,
                        std::optional<uint16_t> port) {
  auto lines = node::enable(home, is_public, port);
  if (!lines) return lines.failure();
  std::string out = node::status_line(node::agent_state(home)) + "\n";
  for (const auto& line : *lines) out += "  " + line + "\n";
  cli::print_flush(out);
  return 0;
}

Result<int> install(const Command& c) {
  if (c.options.node && !cluster::enabled(home::dir())) {
    return Failure::usage("unknown option --node: see `vorn-ai --help`");
  }
  auto installed = install_command(c.options);
  if (!installed || *installed != 0 || !c.options.node) return installed;
  return enable_node(home::dir(), false, std::nullopt);
}

Result<int> login() {
  auto origin = account::api_origin();
  if (!origin) return origin.failure();
  auto signed_in = account::sign_in(home::dir(), *origin);
  if (!signed_in) return signed_in.failure();
  return 0;
}

Result<int> logout() {
  auto ended = account::sign_out(home::dir());
  if (!ended) return ended.failure();
  cli::print_flush(*ended ? "Signed out. Installed and running models are not affected.\n"
                          : "Not signed in.\n");
  return 0;
}

// `vorn-ai node enable|disable|status|run`.
Result<int> node_command(const Command& c) {
  const auto home_dir = home::dir();
  switch (c.node) {
    case cli::NodeAction::Run: {
      auto ran = node::run_agent(home_dir);
      if (!ran) return ran.failure();
      return 0;
    }
    case cli::NodeAction::Enable:
      return enable_node(home_dir, c.options.public_access == cli::Public::Yes, c.options.port);
    case cli::NodeAction::Disable: {
      node::NodeSettings settings = node::load_settings(home_dir);
      const bool ran = node::stop_agent(home_dir);
      if (settings.enabled) {
        settings.enabled = false;
        if (auto saved = node::save_settings(home_dir, settings); !saved) return saved.failure();
      }
      cli::print_flush(ran ? "Node agent stopped: other servers no longer find this one.\n"
                           : "The node agent was not running; it stays off.\n");
      return 0;
    }
    case cli::NodeAction::Status:
      cli::print_flush(node::status_line(node::agent_state(home_dir)) + "\n");
      return 0;
  }
  return 0;
}

Result<int> behind_cluster_gate(const Command& c) {
  const bool is_node = c.kind == Kind::Node;
  if (!cluster::enabled(home::dir())) {
    return Failure::usage("unknown command " + text::quoted(is_node ? "node" : "cluster") +
                          ": see `vorn-ai --help`");
  }
  if (is_node) return node_command(c);
  return cluster_command(c);
}

// `driver` on this machine with the site's catalog.
Result<int> driver_command_here(bool yes) {
  const auto home_dir = home::dir();
  const auto state = home::load_state(home_dir);
  const auto machine = hardware::detect(home::models_dir(home_dir, state));
  auto load = []() -> Result<CheckCatalog> {
    std::string site;
    auto loaded = load_check_catalog(site);
    if (!loaded && !site.empty()) {
      return Failure{"cannot read the catalog of " + site + ": " + loaded.failure().message,
                     loaded.failure().code};
    }
    return loaded;
  };
  auto check = [](hardware::Machine& m, const std::vector<hardware::EngineNeeds>& engines,
                  bool install_now, bool terminal, CompatRecord record) {
    return check_driver(m, engines, install_now, terminal, record);
  };
  return driver_command(machine, yes, load, check);
}

}  // namespace

std::vector<std::string> tail_lines(const std::filesystem::path& path, uint64_t count) {
  return service::tail_lines(path, count);
}

void print_machine(const hardware::Machine& machine, const std::filesystem::path& models_dir) {
  std::string out = "This machine\n";
  // The lines carry what the system and nvidia-smi said: shown without their control bytes.
  for (const auto& line : hardware::describe(machine)) out += "  " + text::printable(line) + "\n";
  out += "  Disk: " + cli::size_text(machine.disk_free) + " free where models go (" +
         text::printable(hardware::absolute_path(models_dir.string()).string()) + ")\n";
  cli::print_flush(out);
}

uint64_t largest_free_space(const std::filesystem::path& folder) {
  uint64_t largest = hardware::free_space(folder.string());
  for (const auto& place : hardware::roomy_places(0)) largest = std::max(largest, place.free);
  return largest;
}

int print_check_rows(const hardware::Machine& machine,
                     const std::vector<hardware::Requirement>& rows,
                     const std::vector<ecc::GpuEcc>& ecc_rows) {
  std::string out = "Requirements\n";
  for (const auto& r : rows) {
    out += std::string("  ") + (r.ok ? "✓" : "✗") + " " + text::printable(r.need) + ": " +
           text::printable(r.found) + "\n";
    if (!r.ok && !r.hint.empty()) out += "      " + text::printable(r.hint) + "\n";
  }
  if (machine.os != "darwin") {
    bool show = false;
    for (const auto& g : ecc_rows) {
      const bool costs = g.current == ecc::EccMode::On && !ecc::is_hbm_gpu(g.name) &&
                         g.memory_total / 15 != 0;
      const bool turning_off = g.current == ecc::EccMode::On && g.pending == ecc::EccMode::Off;
      const bool turning_on = g.current == ecc::EccMode::Off && g.pending == ecc::EccMode::On;
      show = show || costs || turning_off || turning_on;
    }
    if (show) {
      out += "\nGPU memory and ECC\n";
      for (const auto& g : ecc_rows) {
        if (g.current != ecc::EccMode::Unknown) {
          out += "  " + text::printable(ecc::describe_gpu(g)) + "\n";
        }
      }
    }
  }
  bool all = true;
  bool driver_fixes = false;
  for (const auto& r : rows) {
    all = all && r.ok;
    driver_fixes = driver_fixes || (!r.ok && r.driver_row);
  }
  if (all) {
    cli::print_flush(out + "\nReady: `vorn-ai install`.\n");
    return 0;
  }
  if (driver_fixes) {
    out += "\n`vorn-ai install` offers the driver (it shows the commands and asks first).\n";
  }
  cli::print_flush(out);
  return 1;
}

std::string network_text(const net::Inventory& inventory) {
  std::string out = "Network (for servers together: `vorn-ai cluster`)\n";
  for (const auto& line : net::summary_lines(inventory)) out += "  " + line + "\n";
  return out;
}

void print_network(const net::Inventory& inventory) { cli::print_flush(network_text(inventory)); }

Result<int> check_command(const std::function<Result<CheckCatalog>()>& load_catalog) {
  const auto home_dir = home::dir();
  const auto state = home::load_state(home_dir);
  const auto models = home::models_dir(home_dir, state);
  const auto machine = hardware::detect(models);
  print_machine(machine, models);
  cli::print_flush("\n");
  if (cluster::enabled(home_dir)) {
    const auto& system = hardware::current_system();
    net::Roots roots;
    roots.sys = system.root / "sys";
    roots.proc = system.root / "proc";
    for (auto& folder : roots.libraries) folder = system.file(folder.string());
    print_network(net::inventory_at(roots, net::local_addresses(), machine.kernel));
    cli::print_flush("\n");
  }
  auto catalog = load_catalog();
  if (!catalog) {
    cli::print_flush("Cannot read the site's catalog: " + catalog.failure().message + "\n");
    return 1;
  }
  std::optional<std::string> compat_cuda;
  if (catalog->compat && machine.container) {
    const auto recorded = compat::recorded_result(home_dir, *catalog->compat);
    if (recorded && std::holds_alternative<compat::Works>(*recorded)) {
      compat_cuda = catalog->compat->cuda;
    }
  }
  const auto rows = hardware::requirements(machine, catalog->engines, compat_cuda);
  const auto ecc_rows = machine.os == "darwin" ? std::vector<ecc::GpuEcc>{} : ecc::query_gpus();
  return print_check_rows(machine, rows, ecc_rows);
}

Result<int> driver_command(const hardware::Machine& machine, bool yes,
                           const std::function<Result<CheckCatalog>()>& load_catalog,
                           const DriverCheck& check_driver) {
  if (machine.os == "darwin") {
    cli::print_flush("A Mac needs no NVIDIA driver.\n");
    return 0;
  }
  auto catalog = load_catalog();
  if (!catalog) return catalog.failure();
  const auto record = compat_record(home::dir(), catalog->compat);
  auto checked_machine = machine;
  if (auto checked =
          check_driver(checked_machine, catalog->engines, yes, ::isatty(0) != 0, record);
      !checked) {
    return checked.failure();
  }
  if (!machine.driver.empty()) {
    cli::print_flush("✓ The NVIDIA driver is ready: " + text::printable(machine.driver) + "\n");
  }
  return 0;
}

Result<CheckCatalog> load_check_catalog(std::string& site) {
  auto origin = catalog::site_origin();
  if (!origin) return origin.failure();
  site = *origin;
  auto loaded = catalog::load(*origin, home::dir(), true);
  if (!loaded) return loaded.failure();
  return CheckCatalog{catalog::engine_needs(loaded->catalog), loaded->catalog.cuda_compat};
}

Result<int> ecc_command(cli::EccMode mode, bool yes) {
  const auto home_dir = home::dir();
  const auto state = home::load_state(home_dir);
  const auto machine = hardware::detect(home::models_dir(home_dir, state));
  if (machine.os == "darwin") {
    cli::print_flush("A Mac has no NVIDIA GPU.\n");
    return 0;
  }
  const auto gpus = ecc::query_gpus();
  if (gpus.empty()) {
    cli::print_flush("No NVIDIA GPU with a working driver here (`vorn-ai check`).\n");
    return 1;
  }
  auto describe_all = [&gpus] {
    std::string out;
    for (const auto& g : gpus) out += text::printable(ecc::describe_gpu(g)) + "\n";
    return out;
  };
  if (mode == cli::EccMode::Show) {
    std::string out = describe_all();
    if (machine.container) {
      for (const auto& g : gpus) {
        if (g.current == ecc::EccMode::On && !ecc::is_hbm_gpu(g.name) && g.memory_total >= 15) {
          out += "In a container ECC is the host's setting: change it on the host.\n";
          break;
        }
      }
    }
    cli::print_flush(out);
    return 0;
  }
  if (machine.container) {
    return Failure{
        "in a container ECC is the host's setting: run `nvidia-smi -e 0` (or 1) on the host, "
        "then reboot it",
        1};
  }
  const bool on = mode == cli::EccMode::On;
  std::vector<std::reference_wrapper<const ecc::GpuEcc>> change;
  if (on) {
    for (const auto& g : gpus) {
      if (g.pending == ecc::EccMode::Off) change.emplace_back(g);
    }
  } else {
    change = ecc::gddr_with_ecc_on(gpus);
  }
  if (change.empty()) {
    cli::print_flush(describe_all() +
                     (on ? "Nothing to change: ECC is on (or turns on at the next reboot) on "
                           "every GPU that has it.\n"
                         : "Nothing to change: no GPU here has GDDR memory with ECC on from the "
                           "next reboot.\n"));
    return 0;
  }
  std::string explain;
  if (on) {
    explain = text::printable(ecc::gpu_list_text(change)) +
              ": ECC on from the next reboot (a sixteenth of GDDR memory goes back to it).\n";
  } else {
    for (const auto& line : ecc::off_explanation(change)) explain += text::printable(line) + "\n";
  }
  const auto sudo = driver::sudo_access();
  const auto plan = ecc::change_plan(change, on);
  cli::print_flush(explain + (sudo == driver::SudoAccess::Root ? "vorn-ai runs:\n"
                                                               : "vorn-ai runs (with sudo):\n"));
  driver::print_commands(plan.commands, sudo);
  if (sudo == driver::SudoAccess::Unavailable) {
    cli::print_flush("This user cannot run sudo: run the command as root, then reboot.\n");
    return 1;
  }
  const bool terminal = ::isatty(0) != 0;
  if (!yes) {
    if (!terminal) {
      cli::print_flush("Nothing changed (no terminal to confirm: --yes).\n");
      return 1;
    }
    if (!cli::ask_yes_no(on ? "Turn ECC on on these GPUs?" : "Turn ECC off on these GPUs?", on)) {
      cli::print_flush("Nothing changed.\n");
      return 1;
    }
  }
  if (auto error = driver::run_commands(plan.commands, sudo, terminal)) {
    return ecc::unchanged_error(*error);
  }
  ecc::print_applied(on);
  return 0;
}

Result<int> execute(const Command& c) {
  switch (c.kind) {
    case Kind::None:
      if (::isatty(0) && ::isatty(1)) return menu();
      return help();
    case Kind::Tui:
      return menu();
    case Kind::Help:
      return help();
    case Kind::Version:
      return version();
    case Kind::Install:
      return install(c);
    case Kind::Logs:
      return logs(c.options);
    case Kind::Remove:
      return remove_command(c.options);
    case Kind::Login:
      return login();
    case Kind::Logout:
      return logout();
    case Kind::Node:
    case Kind::Cluster:
    case Kind::ClusterScan:
      return behind_cluster_gate(c);
    case Kind::Ecc:
      return ecc_command(c.ecc, c.options.yes);
    case Kind::Check:
      return check_command([] {
        std::string site;
        return load_check_catalog(site);
      });
    case Kind::Driver:
      return driver_command_here(c.options.yes);
    case Kind::Models:
      return models_command();
    case Kind::Serve:
      return serve_command(c.options);
    case Kind::Status:
      return status_command();
    case Kind::Stop:
      return stop_command();
    case Kind::Start:
      return start_command(c.options);
    case Kind::Update:
      return update_command(c.options.yes, c.options.check);
    case Kind::Uninstall:
      return uninstall_command(c.options);
  }
  return not_available(word_of(c.kind));
}

}  // namespace vorn::ai::commands
