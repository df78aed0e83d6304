#include "manager/update_command.hpp"

#include "manager/catalog.hpp"
#include "manager/console.hpp"
#include "manager/home.hpp"
#include "manager/install.hpp"
#include "manager/install_command.hpp"
#include "manager/install_engine.hpp"
#include "manager/json_util.hpp"
#include "manager/service/engines.hpp"
#include "manager/service/start.hpp"
#include "manager/service/status.hpp"
#include "manager/text.hpp"
#include "manager/update.hpp"
#include "manager/update_program.hpp"

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace vorn::ai::commands {
namespace fs = std::filesystem;

namespace {

constexpr uint64_t kEngineConnections = 8;

struct EngineUpdate {
  const catalog::EngineEntry* engine = nullptr;
  std::vector<std::string> models;
};

// The service record's values for starting its model again.
service::StartRequest restart_request(const json::Ordered& record) {
  service::StartRequest request;
  request.model = json::string_member(record, "model").value_or("");
  request.format = json::string_member(record, "format").value_or("");
  if (const auto* port = json::member(record, "port");
      port != nullptr && port->is_number_integer() && port->get<int64_t>() >= 0) {
    request.port = static_cast<uint16_t>(port->get<uint64_t>() & 0xffffU);
  }
  const auto* is_public = json::member(record, "public");
  request.is_public = is_public != nullptr && is_public->is_boolean() && is_public->get<bool>();
  request.parallel = json::string_member(record, "parallel");
  request.boot = json::member(record, "unit") != nullptr;
  return request;
}

Result<int> update_engines(const fs::path& home, const std::string& origin, bool yes, bool check) {
  const auto state = home::load_state(home);
  const auto installed = home::installed_models(state);
  if (installed.empty()) {
    cli::print_flush("Engines: no model is installed.\n");
    return 0;
  }
  auto loaded = catalog::load(origin, home, true);
  if (!loaded) {
    cli::failure_line("Engines: " + loaded.failure().message);
    return 1;
  }
  const auto& engines = loaded->catalog.engines;
  std::vector<EngineUpdate> list;
  for (const auto& [id, record] : installed) {
    const auto bundle = json::string_member(record, "engine");
    if (!bundle) continue;
    const auto found = std::find_if(engines.begin(), engines.end(), [&](const auto& e) {
      return catalog::bundle_stem(e.second.file) == *bundle;
    });
    if (found == engines.end()) continue;
    auto folder = install::engine_folder(home, found->second.file);
    if (folder && install::is_ready(*folder, found->second.sha256)) continue;
    auto entry = std::find_if(list.begin(), list.end(),
                              [&](const EngineUpdate& u) { return u.engine == &*found; });
    if (entry == list.end()) {
      list.push_back({&*found, {id}});
    } else {
      entry->models.push_back(id);
    }
  }
  if (list.empty()) {
    cli::print_flush("Engines: up to date.\n");
    return 0;
  }
  std::string out;
  for (const auto& u : list) {
    out += "• Engine " + catalog::bundle_stem(u.engine->second.file) + ": a new build for " +
           text::join(u.models, ", ") + "\n";
  }
  cli::print_flush(out);
  if (check) {
    cli::print_flush("Install it: vorn-ai update\n");
    return 0;
  }
  if (!loaded->kept_note) {
    if (auto kept = home::write_atomic(home / "catalog.json", loaded->raw, 0644); !kept) {
      return Failure::from_io(kept.failure().message);
    }
  }
  int flag = 0;
  for (const auto& u : list) {
    const auto bundle = catalog::bundle_stem(u.engine->second.file);
    std::optional<json::Ordered> ran;
    if (auto running = service::status(home)) {
      const auto model = json::string_member(*running, "model").value_or("");
      if (std::find(u.models.begin(), u.models.end(), model) != u.models.end()) ran = running;
    }
    if (ran && service::is_container_main(*ran)) {
      cli::print_flush(
          "  Not updated: the model runs on it as this container's main process, and replacing "
          "it stops the model, which ends the container. With the container stopped: `docker run "
          "--rm --gpus all -v VOLUME:/data IMAGE vorn-ai update --yes`, then start the "
          "container.\n");
      flag = 1;
      continue;
    }
    if (ran && !yes) {
      const bool agreed =
          ::isatty(0) != 0 &&
          cli::ask_yes_no(
              "  The running model stops while it is replaced, then starts again. Update now?",
              false);
      if (!agreed) {
        cli::print_flush(
            "  Not updated: `vorn-ai update --yes` updates it and restarts the model.\n");
        flag = 1;
        continue;
      }
    }
    if (auto installed_now = install::install_engine(
            home, origin, loaded->catalog.gated, u.engine->first, u.engine->second,
            kEngineConnections, engine_keys(),
            [&home](const std::string& name) { stop_model_on_engine(home, name); });
        !installed_now) {
      return installed_now.failure();
    }
    if (auto checked = check_engine(home, u.engine->second.file); !checked) {
      return checked.failure();
    }
    cli::print_flush("✓ Engine " + bundle + " updated\n");
    if (ran && !service::status(home)) {
      auto started = service::start(home, restart_request(*ran));
      if (!started) return started.failure();
      flag = std::max(flag, *started);
    }
  }
  return flag;
}

}  // namespace

Result<int> update_command(bool yes, bool check) {
  const auto home = home::dir();
  auto origin = catalog::site_origin();
  if (!origin) return origin.failure();
  int program_flag = 1;
  if (auto exe = update::current_exe(); !exe) {
    cli::failure_line("vorn-ai: " + exe.failure().message);
  } else {
    program_flag = update::update_program(*origin, check, *exe);
  }
  auto engines = update_engines(home, *origin, yes, check);
  if (!engines) return engines.failure();
  return std::max(program_flag, *engines);
}

}  // namespace vorn::ai::commands
