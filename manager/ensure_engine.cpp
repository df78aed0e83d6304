#include "manager/ensure_engine.hpp"

#include "manager/catalog.hpp"
#include "manager/console.hpp"
#include "manager/hardware.hpp"
#include "manager/home.hpp"
#include "manager/install.hpp"
#include "manager/install_command.hpp"
#include "manager/install_engine.hpp"
#include "manager/service/engines.hpp"

#include <algorithm>
#include <system_error>

namespace vorn::ai::commands {
namespace {

namespace fs = std::filesystem;
using catalog::EngineEntry;

// The catalog engine for a model recorded with the bundle `bundle` and the backend `backend`:
// the engine of that bundle; else what the model's backend names; else the machine's default
// engine when it is of the same backend. Nothing when none of these gives one.
const EngineEntry* choose_engine(const catalog::Catalog& catalog, const catalog::MachineFacts& facts,
                                 const std::string& model, const std::string& bundle,
                                 const std::string& backend) {
  for (const auto& e : catalog.engines) {
    if (catalog::bundle_stem(e.second.file) == bundle) return &e;
  }
  const auto m = std::find_if(catalog.models.begin(), catalog.models.end(),
                              [&](const catalog::CatalogModel& c) { return c.id == model; });
  if (m != catalog.models.end()) {
    const auto b = std::find_if(m->backends.begin(), m->backends.end(),
                                [&](const catalog::CatalogBackend& c) { return c.name == backend; });
    if (b != m->backends.end() && !b->engines.empty()) {
      const auto pick = catalog::pick_engine(b->engines, catalog.engines, facts);
      return pick.kind == catalog::EnginePick::Kind::Found ? pick.found : nullptr;
    }
  }
  const auto* fitting = catalog::default_engine(catalog, facts);
  return fitting != nullptr && fitting->second.backend == backend ? fitting : nullptr;
}

Status record_model_engine(const fs::path& home, const std::string& model,
                           const std::string& bundle) {
  auto saved = home::update_state(home, [&](home::HomeState& s) {
    if (!s.is_object() || !s.contains("models") || !s["models"].is_object() ||
        !s["models"].contains(model)) {
      return false;
    }
    auto& record = s["models"][model];
    if (!record.is_object()) return false;
    if (json::string_member(record, "engine") == bundle) return false;
    record["engine"] = bundle;
    return true;
  });
  if (!saved) return saved.failure();
  return done();
}

}  // namespace

Status ensure_engine(const fs::path& home, const std::string& model, uint64_t connections) {
  const auto state = home::load_state(home);
  const auto record = home::model_entry(state, model);
  if (!record) return done();
  const auto bundle = json::string_member(*record, "engine").value_or("");
  const auto backend = json::string_member(*record, "backend").value_or("");
  if (service::engine_executable(home, bundle)) return done();

  cli::print_flush("• The engine of " + model + " is not installed here: installing it from the site\n");
  auto origin = catalog::site_origin();
  if (!origin) return origin.failure();
  auto loaded = catalog::load(*origin, home, true);
  if (!loaded) return loaded.failure();
  const auto& catalog = loaded->catalog;
  const auto facts = catalog::machine_facts(hardware::detect(home::models_dir(home, state)));

  const auto* engine = choose_engine(catalog, facts, model, bundle, backend);
  if (engine == nullptr) {
    return Failure{"the site has no engine for " + model +
                       " on this machine yet: `vorn-ai update` once it has one",
                   1};
  }
  if (const auto problem = catalog::engine_problem(facts, *engine); !problem.empty()) {
    return Failure{"the engine " + engine->first + " " + problem, 1};
  }
  if (!loaded->kept_note) {
    if (auto kept = home::write_atomic(home / "catalog.json", loaded->raw, 0644); !kept) {
      return Failure::from_io(kept.failure().message);
    }
  }
  // Whatever is left of the folder is replaced, even when its marker says it is ready.
  if (auto folder = install::engine_folder(home, engine->second.file)) {
    std::error_code ec;
    fs::remove(install::ready_marker(*folder), ec);
  }
  if (auto installed = install::install_engine(
          home, *origin, catalog.gated, engine->first, engine->second, connections, engine_keys(),
          [&home](const std::string& name) { stop_model_on_engine(home, name); });
      !installed) {
    return installed.failure();
  }
  if (auto checked = check_engine(home, engine->second.file); !checked) return checked.failure();
  return record_model_engine(home, model, catalog::bundle_stem(engine->second.file));
}

}  // namespace vorn::ai::commands
