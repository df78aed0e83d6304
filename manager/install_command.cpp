#include "manager/install_command.hpp"

#include "manager/account.hpp"
#include "manager/commands.hpp"
#include "manager/compat.hpp"
#include "manager/download.hpp"
#include "manager/driver.hpp"
#include "manager/driver_check.hpp"
#include "manager/ecc.hpp"
#include "manager/format_choice.hpp"
#include "manager/install.hpp"
#include "manager/install_check.hpp"
#include "manager/layout_choice.hpp"
#include "manager/service/engines.hpp"
#include "manager/service/local_http.hpp"
#include "manager/service/start.hpp"
#include "manager/service/status.hpp"
#include "manager/system_tools.hpp"
#include "manager/text.hpp"

#include "common/files/files.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>

namespace vorn::ai::commands {
namespace fs = std::filesystem;

namespace {

constexpr uint64_t kMargin = install::kDiskMargin;
constexpr uint64_t kDefaultWorkers = 8;

install::EngineKeys& trusted_engine_keys() {
  static install::EngineKeys keys;
  return keys;
}

// A whole number (decimal digits, an optional leading "+") within [low, high].
std::optional<uint64_t> whole_in(std::string_view text, uint64_t low, uint64_t high) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.size() > 12) return std::nullopt;
  uint64_t n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  if (n < low || n > high) return std::nullopt;
  return n;
}

// Whether a program here holds the port: binding it fails as taken. Asking by connecting
// alone is not enough: a listener whose backlog is full (it accepts nothing) lets the
// connection time out.
bool port_taken(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  const bool taken =
      ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 && errno == EADDRINUSE;
  ::close(fd);
  return taken;
}

bool port_in_use(uint16_t port, const std::optional<json::Ordered>& running) {
  if (running) {
    if (const auto* p = json::member(*running, "port");
        p != nullptr && p->is_number_unsigned() && p->get<uint64_t>() == port) {
      return false;
    }
  }
  // Something on this machine that accepts TCP connections on it within a second.
  return port_taken(port) || service::local_port_open(port, std::chrono::seconds(1));
}

// A folder is writable when its nearest existing folder lets this user write and search.
std::optional<fs::path> not_writable(const fs::path& folder) {
  const auto existing = hardware::existing_ancestor(folder.string());
  if (::access(existing.c_str(), W_OK | X_OK) == 0) return std::nullopt;
  return existing;
}

Result<fs::path> model_folder(const fs::path& home, const home::HomeState& state,
                              const std::string& id, const fs::path& models_folder) {
  if (home::model_entry(state, id)) return home::model_dir(home, state, id);
  return home::join_name(models_folder, id);
}

std::optional<std::string> visible_devices() {
  const char* v = std::getenv("CUDA_VISIBLE_DEVICES");
  if (v != nullptr && text::valid_utf8(v)) return std::string(v);
  return std::nullopt;
}

// ---- the steps of the install that carry no logic elsewhere ----

Status offer_system_tools(const hardware::Machine& machine, bool interactive) {
  std::vector<std::string> missing;
  for (const char* tool : {"curl", "systemctl", "pgrep"}) {
    if (!hardware::find_in_path(tool)) missing.emplace_back(tool);
  }
  if (missing.empty()) return done();
  std::string out = "Optional system tools missing: " + text::join(missing, ", ") + ".\n" +
                    "curl checks the API; systemctl manages boot services; pgrep inspects "
                    "processes.\n";
  if (!machine.apt_get && !machine.dnf) {
    cli::print_flush(out +
                     "Install them with your distribution's package manager if needed; Vorn AI "
                     "can run without them.\n");
    return done();
  }
  std::vector<std::string> packages;
  for (const auto& tool : missing) {
    if (tool == "curl") packages.emplace_back("curl");
    if (tool == "systemctl") packages.emplace_back("systemd");
    if (tool == "pgrep") packages.emplace_back(machine.apt_get ? "procps" : "procps-ng");
  }
  const bool root = ::geteuid() == 0;
  const bool sudo = !root && hardware::find_in_path("sudo").has_value();
  const auto mode = root ? driver::SudoAccess::Root
                         : (sudo ? driver::SudoAccess::Available : driver::SudoAccess::Unavailable);
  std::vector<std::vector<std::string>> commands;
  if (machine.apt_get) {
    commands.push_back({"apt-get", "update"});
    std::vector<std::string> words{"apt-get", "install", "-y", "--no-install-recommends"};
    words.insert(words.end(), packages.begin(), packages.end());
    commands.push_back(words);
  } else {
    std::vector<std::string> words{"dnf", "install", "-y"};
    words.insert(words.end(), packages.begin(), packages.end());
    commands.push_back(words);
  }
  for (auto& c : commands) c = driver::with_sudo(c, mode, interactive);
  out += "Packages to install: " + text::join(packages, " ") + " (and their dependencies).\n";
  for (const auto& c : commands) out += "  $ " + driver::shell_line(c) + "\n";
  if (machine.container && std::find(missing.begin(), missing.end(), "systemctl") != missing.end()) {
    out += "Installing systemctl does not start systemd in this container or enable --boot.\n";
  }
  cli::print_flush(out);
  if (mode == driver::SudoAccess::Unavailable) {
    cli::print_flush("No sudo is available: ask the administrator to install these packages.\n");
    return done();
  }
  if (!interactive) {
    cli::print_flush(
        "System packages were not installed: run vorn-ai install in a terminal to confirm "
        "(--yes does not consent).\n");
    return done();
  }
  if (!cli::ask_yes_no("Install these system packages?", false)) {
    cli::print_flush("System packages were not installed; continuing with Vorn AI.\n");
    return done();
  }
  for (const auto& c : commands) {
    const auto finished = system_tools::run_attached(c);
    if (!finished.started) return Failure::from_io(vorn::files::os_error_text(finished.error));
    if (!WIFEXITED(finished.wait_status) || WEXITSTATUS(finished.wait_status) != 0) {
      return Failure{"system package installation failed (" + driver::shell_line(c) +
                         "): " + system_tools::status_text(finished.wait_status),
                     1};
    }
  }
  return done();
}

Status offer_ecc_off(bool interactive) {
  const auto gpus = ecc::query_gpus();
  const auto candidates = ecc::gddr_with_ecc_on(gpus);
  std::vector<std::reference_wrapper<const ecc::GpuEcc>> offered;
  for (const auto& g : candidates) {
    const auto& gpu = g.get();
    if (gpu.current == ecc::EccMode::On &&
        gpu.memory_total + gpu.memory_total / 15 < 34359738368ULL) {
      offered.push_back(g);
    }
  }
  if (!offered.empty()) {
    const bool root = ::geteuid() == 0;
    const bool can = root || hardware::find_in_path("sudo").has_value();
    if (can && interactive) {
      std::string out;
      for (const auto& line : ecc::off_explanation(offered)) out += line + "\n";
      const auto plan = ecc::change_plan(offered, false);
      const auto sudo = root ? driver::SudoAccess::Root : driver::SudoAccess::Available;
      cli::print_flush(out + (root ? "vorn-ai runs:\n" : "vorn-ai runs (with sudo):\n"));
      driver::print_commands(plan.commands, sudo);
      if (cli::ask_yes_no("Turn ECC off on these GPUs?", false)) {
        if (auto error = driver::run_commands(plan.commands, sudo, ::isatty(0) != 0)) {
          return ecc::unchanged_error(*error);
        }
        ecc::print_applied(false);
        cli::print_flush("The install goes on now; the reboot can come later.\n");
      } else {
        cli::print_flush("ECC stays on; `vorn-ai ecc off` turns it off later.\n");
      }
      return done();
    }
    uint64_t largest = 0;
    for (const auto& g : offered) largest = std::max(largest, g.get().memory_total / 15);
    cli::print_flush(ecc::gpu_list_text(offered) + ": ECC takes " + cli::size_text(largest) +
                     " of each card's memory; `vorn-ai ecc off` gives it back after a reboot "
                     "(asks first).\n");
    return done();
  }
  std::vector<std::reference_wrapper<const ecc::GpuEcc>> losing;
  uint64_t largest = 0;
  for (const auto& g : gpus) {
    if (g.current == ecc::EccMode::On && g.pending == ecc::EccMode::Off) {
      losing.emplace_back(g);
      if (!ecc::is_hbm_gpu(g.name)) largest = std::max(largest, g.memory_total / 15);
    }
  }
  if (!losing.empty()) {
    cli::print_flush(ecc::gpu_list_text(losing) + ": ECC is off from the next reboot (it gives " +
                     cli::size_text(largest) + " more memory each once this machine reboots).\n");
  }
  return done();
}

// Sign-in for gated files; ends with a downloads grant.
Status sign_in_for_downloads(const fs::path& home) {
  auto server = account::api_origin();
  if (!server) return server.failure();
  auto stored = account::load(home, *server);
  if (!stored) return stored.failure();
  bool signed_now = false;
  if (!*stored) {
    auto signed_in = account::sign_in(home, *server);
    if (!signed_in) return signed_in.failure();
    signed_now = true;
  }
  auto base = account::downloads_base(home);
  if (base) return done();
  if (signed_now) return base.failure();
  auto again = account::load(home, *server);
  if (!again) return again.failure();
  if (*again) return base.failure();
  cli::print_flush("The Vorn AI session on this machine has ended: sign in again.\n");
  auto signed_in = account::sign_in(home, *server);
  if (!signed_in) return signed_in.failure();
  auto retried = account::downloads_base(home);
  if (!retried) return retried.failure();
  return done();
}

Status install_compat(const fs::path& home, const catalog::Catalog& catalog,
                      const catalog::EngineEntry& engine, const hardware::Machine& machine,
                      uint64_t workers) {
  if (!catalog.cuda_compat) return done();
  auto files = service::engine_executable(home, catalog::bundle_stem(engine.second.file));
  if (!files) return files.failure();
  const auto library = service::engine_library_path(home, files->folder, files->descriptor);
  auto outcome = compat::install(home, *catalog.cuda_compat, files->executable, library,
                                 compat::package_download(workers));
  if (!outcome) return outcome.failure();
  if (const auto* fails = std::get_if<compat::Fails>(&*outcome)) {
    const auto needs = catalog::engine_needs(catalog);
    return Failure{"this container's host needs NVIDIA driver " +
                       std::to_string(driver::driver_branch(hardware::min_driver_for(machine, needs))) +
                       " or newer (the forward compatibility libraries do not run here: " +
                       fails->message + ")",
                   kDriverExit};
  }
  return done();
}

Status record_models_dir(const fs::path& home, const std::string& model, const fs::path& chosen) {
  auto changed = home::update_state(home, [&](home::HomeState& state) {
    if (home::model_entry(state, model)) return false;
    const auto current = home::models_dir(home, state);
    if (current.lexically_normal() == chosen.lexically_normal()) return false;
    if (chosen.lexically_normal() == (home / "models").lexically_normal()) {
      if (!state.contains("models_dir")) return false;
      state.erase("models_dir");
    } else {
      state["models_dir"] = chosen.string();
    }
    return true;
  });
  if (!changed) return changed.failure();
  return done();
}

}  // namespace

const install::EngineKeys& engine_keys() {
  return trusted_engine_keys();
}

void use_engine_keys(install::EngineKeys keys) {
  trusted_engine_keys() = std::move(keys);
}

uint64_t format_bytes_to_download(const fs::path& home, const home::HomeState& state,
                                  const catalog::RatedFormat& chosen, const fs::path& models_folder) {
  if (chosen.model == nullptr || chosen.format == nullptr || chosen.backend == nullptr) return 0;
  const auto in_use = home::parts_in_use(state);
  auto folder = model_folder(home, state, chosen.model->id, models_folder);
  uint64_t total = 0;
  for (const auto& part : chosen.format->parts) {
    if (in_use.parts.count({chosen.model->id, chosen.backend_name, part}) != 0) continue;
    const auto found =
        std::find_if(chosen.backend->parts.begin(), chosen.backend->parts.end(),
                     [&part](const auto& p) { return p.first == part; });
    if (found == chosen.backend->parts.end()) continue;
    const uint64_t size = found->second.bytes;
    uint64_t present = 0;
    if (folder) {
      auto backend_dir = home::join_name(*folder, chosen.backend_name);
      auto part_dir = backend_dir ? home::join_name(*backend_dir, part) : backend_dir;
      if (part_dir) present = std::min(install::bytes_on_disk(*part_dir), size);
    }
    total += size - present;
  }
  return total;
}

namespace {

// A settings failure as the terminal may show it: its text names the catalog's settings.
Failure shown(Failure f) {
  f.message = text::printable(f.message);
  return f;
}

}  // namespace

Result<json::Ordered> ask_settings(const std::vector<hardware::Gpu>& gpus,
                                   const home::HomeState& state,
                                   const catalog::RatedFormat& chosen, const settings::Pairs& set,
                                   bool interactive, const cli::Console& io) {
  const auto saved = settings::saved_values(state, chosen.model->id);
  const auto& specs = chosen.format->settings;
  if (specs.empty()) {
    if (!set.empty()) {
      return Failure::usage("--set " + set[0].first + "=" + set[0].second + ": " +
                            text::printable(catalog::format_label(chosen)) + " has no settings");
    }
    return saved;
  }
  const auto usable = settings::gpu_count(gpus, visible_devices(), chosen.format->gpu_gb);
  const uint32_t min_gpus = chosen.format->gpus;
  auto resolve = [&](const settings::Pairs& pairs) {
    return settings::resolve(specs, pairs, saved, min_gpus, usable);
  };
  if (auto first = resolve(set); !first) return shown(first.failure());
  settings::Pairs pairs = set;
  if (interactive) {
    std::vector<uint32_t> allowed;
    for (const auto& spec : specs) {
      if (spec.kind == settings::SettingKind::Gpus) {
        allowed = settings::gpu_choices(spec, min_gpus, usable);
        break;
      }
    }
    for (const auto& spec : specs) {
      const bool given = std::any_of(set.begin(), set.end(),
                                     [&](const auto& p) { return p.first == spec.id; });
      if (given) continue;
      // A GPU count with no count this machine can run has no answer: stop before asking.
      if (spec.kind == settings::SettingKind::Gpus && allowed.empty()) {
        return Failure::usage(text::printable(spec.name) + ": no GPU count of " +
                              text::printable(catalog::format_label(chosen)) +
                              " fits the GPUs here");
      }
      for (;;) {
        std::string current;
        auto now = resolve(pairs);
        const auto* entry = now ? json::member(now->values, spec.id) : nullptr;
        if (entry != nullptr && entry->is_string()) {
          current = entry->get<std::string>();
        } else {
          current = settings::default_gpus(spec, allowed);
        }
        std::string answer;
        if (spec.kind == settings::SettingKind::Choice) {
          std::string out = text::printable(spec.name) + ":\n";
          uint64_t default_row = 1;
          for (size_t i = 0; i < spec.choices.size(); ++i) {
            const auto& c = spec.choices[i];
            out += "   " + std::to_string(i + 1) + ") " + text::printable(c.name) +
                   (c.about.empty() ? "" : ": " + text::printable(c.about)) +
                   (c.gpus.empty() ? "" : " (on " + settings::or_list(c.gpus) + " GPUs)") + "\n";
            if (c.value == current) default_row = i + 1;
          }
          cli::print_flush(out, io);
          answer = cli::ask("Choice", std::to_string(default_row), io);
          if (auto row = whole_in(answer, 1, spec.choices.size())) {
            answer = spec.choices[*row - 1].value;
          }
        } else if (spec.kind == settings::SettingKind::Gpus) {
          answer = cli::ask(text::printable(spec.name) + " (" + settings::or_list(allowed) + ")",
                            current, io);
        } else {
          answer = cli::ask(
              text::printable(spec.name) + " (" + settings::number_description(spec) + ")",
              current, io);
        }
        std::string message;
        const auto checked = settings::check_value(spec, answer, allowed);
        if (const auto* d = std::get_if<settings::Description>(&checked)) {
          message = "Answer " + d->text + ".";
        } else {
          auto with = pairs;
          with.emplace_back(spec.id, std::get<std::string>(checked));
          auto tried = resolve(with);
          if (tried) {
            pairs = std::move(with);
            break;
          }
          message = text::printable(tried.failure().message);
        }
        if (cli::INPUT_ENDED.load()) {
          pairs.emplace_back(spec.id, current);
          break;
        }
        cli::print_flush("  " + message + "\n", io);
      }
    }
  }
  auto resolved = resolve(pairs);
  if (!resolved) return shown(resolved.failure());
  std::string out;
  for (const auto& note : resolved->notes) out += "  ! " + text::printable(note) + "\n";
  if (!interactive) {
    for (const auto& [name, label] : settings::pair_values(specs, resolved->values)) {
      out += text::printable(name) + ": " + text::printable(label) + "\n";
    }
  }
  if (!out.empty()) cli::print_flush(out, io);
  return resolved->to_save;
}

Result<uint16_t> ask_port(const home::HomeState& state, const std::optional<json::Ordered>& running,
                          std::optional<uint16_t> option, bool interactive,
                          const cli::Console& io) {
  uint16_t port = 8000;
  if (option && *option != 0) {
    port = *option;
  } else if (const auto* saved = json::member(state, "port");
             saved != nullptr && saved->is_number_unsigned() && saved->get<uint64_t>() >= 1 &&
             saved->get<uint64_t>() <= 65535) {
    port = static_cast<uint16_t>(saved->get<uint64_t>());
  }
  if (!interactive || option) {
    if (port_in_use(port, running)) {
      return Failure{"port " + std::to_string(port) +
                         " is in use by another program: choose another with --port",
                     1};
    }
    if (!interactive) cli::print_flush("Port: " + std::to_string(port) + "\n", io);
    return port;
  }
  for (;;) {
    const auto answer = cli::ask("Port", std::to_string(port), io);
    const auto n = whole_in(answer, 1, 65535);
    if (!n) {
      if (cli::INPUT_ENDED.load()) {
        return Failure{"port " + answer + " is not a port from 1 to 65535", 1};
      }
      cli::print_flush("  Answer a port from 1 to 65535.\n", io);
      continue;
    }
    const auto chosen = static_cast<uint16_t>(*n);
    if (!port_in_use(chosen, running)) return chosen;
    if (cli::INPUT_ENDED.load()) {
      return Failure{"port " + std::to_string(chosen) + " is in use by another program", 1};
    }
    cli::print_flush("  Port " + std::to_string(chosen) +
                         " is in use by another program: choose another.\n",
                     io);
  }
}

bool ask_public(const home::HomeState& state, cli::Public option, bool interactive,
                const cli::Console& io) {
  const auto* saved = json::member(state, "public");
  const bool was_public = saved != nullptr && saved->is_boolean() && saved->get<bool>();
  static constexpr const char* kLocal = "only this machine (127.0.0.1)";
  static constexpr const char* kNetwork = "the network (0.0.0.0, with an API key)";
  if (!interactive) {
    const bool result = option == cli::Public::Absent ? was_public : option == cli::Public::Yes;
    cli::print_flush(std::string("Who can connect: ") + (result ? kNetwork : kLocal) + "\n", io);
    return result;
  }
  if (option != cli::Public::Absent) return option == cli::Public::Yes;
  cli::print_flush(std::string("Who can connect:\n   1) ") + kLocal + "\n   2) " + kNetwork + "\n",
                   io);
  for (;;) {
    const auto answer = cli::ask("Choice", was_public ? "2" : "1", io);
    if (answer == "1") return false;
    if (answer == "2") return true;
    if (cli::INPUT_ENDED.load()) return was_public;
    cli::print_flush("  Answer 1 or 2.\n", io);
  }
}

Result<fs::path> ask_models_dir(const fs::path& home, const home::HomeState& state,
                                const catalog::RatedFormat& chosen,
                                const std::optional<std::string>& option, const fs::path& proposed,
                                bool interactive, const cli::Console& io) {
  const auto& id = chosen.model->id;
  if (home::model_entry(state, id)) {
    auto dir = home::model_dir(home, state, id);
    if (!dir) return dir.failure();
    const auto folder = dir->parent_path();
    std::string line = "Model files: " + folder.string();
    if (option && hardware::absolute_path(*option) != folder) {
      line += " (its files are there already; --models-dir is not used for it)";
    }
    cli::print_flush(line + "\n", io);
    if (chosen.total_bytes != 0) {
      if (auto room = install::check_disk(*dir, chosen.fetch_bytes, chosen.total_bytes); !room) {
        return room.failure();
      }
    }
    return folder;
  }
  fs::path folder = proposed;
  if (!option) {
    const uint64_t free = hardware::free_space(folder.string());
    if (free < chosen.fetch_bytes + kMargin) {
      if (auto place = home::roomy_models_dir(chosen.total_bytes + kMargin)) {
        cli::print_flush(hardware::existing_ancestor(folder.string()).string() + " has " +
                             cli::size_text(free) + " free; " + place->first.string() + " has " +
                             cli::size_text(place->second) + ": the model files go there.\n",
                         io);
        folder = place->first;
      }
    }
  }
  auto room_for = [&](const fs::path& candidate) -> Status {
    auto target = home::join_name(candidate, id);
    if (!target) return target.failure();
    return install::check_disk(*target, format_bytes_to_download(home, state, chosen, candidate),
                               chosen.total_bytes);
  };
  if (interactive && !option) {
    const std::string question =
        "Where model files go (" + cli::size_text(hardware::free_space(folder.string())) +
        " free there, " + cli::size_text(chosen.fetch_bytes + kMargin) + " needed)";
    for (;;) {
      const auto candidate = home::expand_tilde(cli::ask(question, folder.string(), io));
      if (auto existing = not_writable(candidate)) {
        if (cli::INPUT_ENDED.load()) {
          return Failure{"this user cannot write under " + existing->string(), 1};
        }
        cli::print_flush("  This user cannot write under " + existing->string() +
                             ": choose another folder.\n",
                         io);
        continue;
      }
      auto room = room_for(candidate);
      if (room) return candidate;
      if (cli::INPUT_ENDED.load()) return room.failure();
      cli::print_flush("  " + room.failure().message + "\n", io);
    }
  }
  if (auto existing = not_writable(folder)) {
    return Failure{
        "this user cannot write under " + existing->string() + ": choose another --models-dir", 1};
  }
  if (auto room = room_for(folder); !room) return room.failure();
  if (!interactive) {
    cli::print_flush("Model files: " + folder.string() + " (" +
                         cli::size_text(hardware::free_space(folder.string())) + " free)\n",
                     io);
  }
  return folder;
}

Result<bool> check_boot(const cli::CommandOptions& options) {
  if (!options.boot) return false;
#ifdef __APPLE__
  return Failure{"cannot start at boot: starting at boot needs systemd (Linux)", 1};
#else
  return true;
#endif
}

Status check_engine(const fs::path& home, const std::string& engine_file) {
  auto files = service::engine_executable(home, catalog::bundle_stem(engine_file));
  if (!files) return files.failure();
  return install::check_engine_at(files->folder, files->executable,
                                  service::engine_library_path(home, files->folder,
                                                               files->descriptor));
}

void stop_model_on_engine(const fs::path& home, const std::string& bundle) {
  const auto running = service::status(home);
  if (!running) return;
  const auto model = json::string_member(*running, "model");
  if (!model) return;
  const auto state = home::load_state(home);
  const auto entry = home::model_entry(state, *model);
  if (entry && json::string_member(*entry, "engine").value_or("") == bundle) {
    cli::print_flush("Stopping " + *model + ": its engine is replaced.\n");
    service::stop(home);
  }
}

// The model is the main process of this container: replacing it would end the container.
Status refuse_container_main(const fs::path& home_dir) {
  if (const auto running = service::status(home_dir);
      running && service::is_container_main(*running)) {
    return Failure{
        "the model is this container's main process (its command, `vorn-ai serve`): stopping "
        "it ends the container. Docker starts, stops and restarts it: `docker restart "
        "CONTAINER`, `docker stop CONTAINER` (Portainer: the container's Restart and Stop). "
        "Another model or format: create the container again with VORN_MODEL and VORN_FORMAT",
        1};
  }
  return done();
}

// Questions are asked on a terminal unless --yes; without one the defaults are taken.
bool questions_allowed(const cli::CommandOptions& o) {
  if (o.yes) return false;
  const bool interactive = ::isatty(0) != 0;
  if (!interactive) {
    cli::print_flush("No terminal to answer questions: taking the defaults (--yes says so).\n");
  }
  return interactive;
}

// What an install works from, read before any question: the home folder's state, the
// machine (shown), the site's catalog and what its engines need of the machine.
struct Survey {
  home::HomeState state;
  fs::path summary_folder;
  hardware::Machine machine;
  std::string origin;
  catalog::LoadedCatalog loaded;
  std::vector<hardware::EngineNeeds> needs;
  std::optional<std::string> compat_cuda;
};

// Reads the state, the machine and the catalog; fails when the machine cannot run the
// engine (after listing what it lacks).
Result<Survey> survey(const fs::path& home_dir, const cli::CommandOptions& o) {
  // State, models folder and the machine.
  auto state = home::load_state(home_dir);
  fs::path summary_folder =
      o.models_dir ? home::expand_tilde(*o.models_dir) : home::models_dir(home_dir, state);
  auto machine = hardware::detect(summary_folder);
  print_machine(machine, summary_folder);
  cli::print_flush("\n");
  // Catalog.
  auto origin = catalog::site_origin();
  if (!origin) return origin.failure();
  auto loaded = catalog::load(*origin, home_dir, false);
  if (!loaded) {
    return Failure{"cannot read the catalog of " + *origin + ": " + loaded.failure().message,
                   loaded.failure().code};
  }
  auto needs = catalog::engine_needs(loaded->catalog);
  // CUDA compatibility record.
  std::optional<std::string> compat_cuda;
  const auto& cuda_compat = loaded->catalog.cuda_compat;
  if (cuda_compat && machine.container) {
    const auto recorded = compat::recorded_result(home_dir, *cuda_compat);
    if (recorded && std::holds_alternative<compat::Works>(*recorded)) {
      compat_cuda = cuda_compat->cuda;
    }
  }
  // Requirements.
  std::string out;
  for (const auto& r : hardware::requirements(machine, needs, compat_cuda)) {
    if (r.ok || r.driver_row) continue;
    out += "  ✗ " + r.need + ": " + r.found + "\n";
    if (!r.hint.empty()) out += "      " + r.hint + "\n";
  }
  if (!out.empty()) {
    cli::print_flush("This machine cannot run the Vorn AI engine:\n" + out);
    return Failure{"nothing was installed", 1};
  }
  return Survey{std::move(state),          std::move(summary_folder), std::move(machine),
                std::move(*origin),        std::move(*loaded),        std::move(needs),
                std::move(compat_cuda)};
}

// Sign-in for gated files, the NVIDIA driver, optional system tools and ECC. Whether the
// CUDA forward-compatibility libraries are to be installed.
Result<bool> prepare_machine(const fs::path& home_dir, Survey& s, const cli::CommandOptions& o,
                             bool interactive) {
  const auto& catalog = s.loaded.catalog;
  if (!catalog.gated.empty()) {
    if (auto signed_in = sign_in_for_downloads(home_dir); !signed_in) return signed_in.failure();
  }
  auto use_compat = check_driver(s.machine, s.needs, o.install_driver, interactive,
                                 compat_record(home_dir, catalog.cuda_compat));
  if (!use_compat) return use_compat.failure();
  if (s.machine.os == "linux") {
    if (auto tools = offer_system_tools(s.machine, interactive); !tools) return tools.failure();
    if (!s.machine.container) {
      if (auto offered = offer_ecc_off(interactive); !offered) return offered.failure();
    }
  }
  return *use_compat;
}

// The formats rated for this machine and its disk, with what the home folder already has.
std::vector<catalog::ModelRating> rate(const fs::path& home_dir, const Survey& s,
                                       const catalog::MachineFacts& facts,
                                       const catalog::EngineEntry* default_engine) {
  const auto in_use = home::parts_in_use(s.state);
  catalog::HomeUsage usage;
  usage.parts = in_use.parts;
  usage.formats = in_use.formats;
  usage.bytes_present =
      install::bytes_to_download(home_dir, s.state, s.loaded.catalog.models, s.summary_folder);
  catalog::DiskRoom disk;
  disk.known = true;
  disk.free_here = hardware::free_space(s.summary_folder.string());
  disk.free_best = largest_free_space(s.summary_folder);
  return catalog::rate_formats(s.loaded.catalog, facts, default_engine, usage, disk);
}

// The answers about the chosen format: GPU layout, settings, port, access, models folder
// and start at boot.
struct Answers {
  std::optional<std::string> layout;
  json::Ordered values;
  uint16_t port = 0;
  bool is_public = false;
  fs::path folder;
  bool boot = false;
};

Result<Answers> ask_answers(const fs::path& home_dir, Survey& s,
                            const catalog::RatedFormat& chosen,
                            const catalog::EngineEntry& engine, const cli::CommandOptions& o,
                            bool interactive) {
  Answers a;
  auto layout = choose_layout(s.machine, s.state, chosen, engine, o.parallel);
  if (!layout) return layout.failure();
  a.layout = *layout;
  auto values = ask_settings(s.machine.gpus, s.state, chosen, o.set, interactive);
  if (!values) return values.failure();
  a.values = std::move(*values);
  const auto running = service::status(home_dir);
  auto port = ask_port(s.state, running, o.port, interactive);
  if (!port) return port.failure();
  a.port = *port;
  a.is_public = ask_public(s.state, o.public_access, interactive);
  auto folder =
      ask_models_dir(home_dir, s.state, chosen, o.models_dir, s.summary_folder, interactive);
  if (!folder) return folder.failure();
  a.folder = std::move(*folder);
  auto boot = check_boot(o);
  if (!boot) return boot.failure();
  a.boot = *boot;
  return a;
}

// Announces the install, then puts in place the home folder, the kept catalog, the engine
// (with the CUDA compatibility libraries when they are used), checks it, and fetches the
// model files.
Status install_all(const fs::path& home_dir, const Survey& s, const catalog::RatedFormat& chosen,
                   const catalog::EngineEntry& engine, const Answers& a, bool use_compat,
                   const cli::CommandOptions& o, const std::string& label) {
  const auto& catalog = s.loaded.catalog;
  cli::print_flush("\nInstalling " + label + " (" +
                   cli::size_text(format_bytes_to_download(home_dir, s.state, chosen, a.folder)) +
                   " to download) · serving on " + (a.is_public ? "0.0.0.0" : "127.0.0.1") + ":" +
                   std::to_string(a.port) + (a.boot ? " · starts at boot" : "") + "\n");
  // Home folder, kept catalog and models folder.
  std::error_code ec;
  fs::create_directories(home_dir, ec);
  if (ec) return Failure::from_io("cannot create " + home_dir.string() + ": " + ec.message());
  if (auto kept = catalog::keep_copy(home_dir, s.loaded); !kept) {
    return Failure::from_io(kept.failure().message);
  }
  if (auto recorded = record_models_dir(home_dir, chosen.model->id, a.folder); !recorded) {
    return Failure::from_io(recorded.failure().message);
  }
  // Engine.
  const uint64_t workers = o.workers.value_or(kDefaultWorkers);
  if (auto installed = install::install_engine(
          home_dir, s.origin, catalog.gated, engine.first, engine.second, workers, engine_keys(),
          [&home_dir](const std::string& bundle) { stop_model_on_engine(home_dir, bundle); });
      !installed) {
    return installed.failure();
  }
  // CUDA forward-compatibility libraries.
  if (use_compat) {
    if (auto compat = install_compat(home_dir, catalog, engine, s.machine, workers); !compat) {
      return compat.failure();
    }
  }
  // Self-check.
  if (auto checked = check_engine(home_dir, engine.second.file); !checked) {
    return checked.failure();
  }
  // Model files.
  const install::FormatPlan plan{chosen.model, chosen.backend, chosen.format_name, chosen.format};
  if (auto files = install::install_format(home_dir, {s.origin, catalog.gated}, plan,
                                           engine.second.file, workers, a.folder);
      !files) {
    return files.failure();
  }
  return done();
}

Result<int> install_command(const cli::CommandOptions& o) {
  // Never inside a container's own service.
  const auto home_dir = home::dir();
  if (auto refused = refuse_container_main(home_dir); !refused) return refused.failure();
  // Questions or defaults; the state, the machine, the catalog; the machine's preparation.
  const bool interactive = questions_allowed(o);
  auto surveyed = survey(home_dir, o);
  if (!surveyed) return surveyed.failure();
  Survey& s = *surveyed;
  auto use_compat = prepare_machine(home_dir, s, o, interactive);
  if (!use_compat) return use_compat.failure();
  // Engine, rating, model and format.
  const auto facts = catalog::machine_facts(s.machine);
  const auto* default_engine = catalog::default_engine(s.loaded.catalog, facts);
  if (default_engine == nullptr) {
    return Failure{"this site has no engine for this machine (it has engines for " +
                       hardware::gpu_generations(s.needs) + ")",
                   1};
  }
  const auto rated = rate(home_dir, s, facts, default_engine);
  auto chosen_at = choose_format(rated, s.state, FormatRequest{o.model, o.format}, interactive);
  if (!chosen_at) return chosen_at.failure();
  const auto& chosen = **chosen_at;
  const auto& engine = chosen.engine != nullptr ? *chosen.engine : *default_engine;
  // The questions about it, then the install.
  auto answers = ask_answers(home_dir, s, chosen, engine, o, interactive);
  if (!answers) return answers.failure();
  const auto label = text::printable(catalog::format_label(chosen));
  if (auto installed = install_all(home_dir, s, chosen, engine, *answers, *use_compat, o, label);
      !installed) {
    return installed.failure();
  }
  // Done; the settings kept; the start.
  cli::print_flush("✓ Installed " + label + "\n");
  if (auto kept = settings::save_values(home_dir, chosen.model->id, answers->values); !kept) {
    return kept.failure();
  }
  service::StartRequest request;
  request.model = chosen.model->id;
  request.format = chosen.format_name;
  request.port = answers->port;
  request.is_public = answers->is_public;
  request.parallel = answers->layout;
  request.boot = answers->boot;
  return service::start(home_dir, request);
}

}  // namespace vorn::ai::commands
