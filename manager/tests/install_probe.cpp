// Runs one engine or model install for the install tests and prints its outcome as the last
// line of standard output, in JSON:
//   install_probe engine HOME ORIGIN CATALOG_FILE ENGINE_NAME WORKERS
// VORN_PROBE_KEYS=test trusts the engine test build's release key (else no key: releases are
// not checked, as in vorn-ai).
//   install_probe format HOME ORIGIN CATALOG_FILE MODEL BACKEND FORMAT MODELS_DIR WORKERS
//   install_probe check ENGINE_FOLDER EXECUTABLE
// Ctrl-C behaves as in vorn-ai (the download text, then exit status 130).

#include "manager/catalog.hpp"
#include "manager/console.hpp"
#include "manager/install.hpp"
#include "manager/install_check.hpp"
#include "manager/install_engine.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace {

namespace ai = vorn::ai;

ai::Status run(int argc, char** argv) {
  const std::string what = argv[1];
  if (what == "check" && argc == 4) return ai::install::check_engine_at(argv[2], argv[3], "");
  std::ifstream in(argv[4], std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  auto catalog = ai::catalog::parse(text.str());
  if (!catalog) return catalog.failure();
  if (what == "engine" && argc == 7) {
    for (const auto& [name, engine] : catalog->engines) {
      if (name == argv[5]) {
        const char* keys = std::getenv("VORN_PROBE_KEYS");
        const ai::install::EngineKeys test_keys{
            {"test-2026", "e30baad9c30454bbf9e930a756c392dcd6f7df8b46c70d45d34a81d48b73f391"}};
        return ai::install::install_engine(argv[2], argv[3], catalog->gated, name, engine,
                                           std::stoull(argv[6]),
                                           keys != nullptr && std::string(keys) == "test"
                                               ? test_keys
                                               : ai::install::EngineKeys{},
                                           {});
      }
    }
    return ai::Failure{"no such engine"};
  }
  if (what == "format" && argc == 10) {
    for (const auto& model : catalog->models) {
      if (model.id != argv[5]) continue;
      for (const auto& backend : model.backends) {
        if (backend.name != argv[6]) continue;
        for (const auto& [name, format] : backend.formats) {
          if (name != argv[7]) continue;
          ai::install::FormatPlan plan{&model, &backend, name, &format};
          const std::string engine_file =
              catalog->engines.empty() ? "none.tar.gz" : catalog->engines.front().second.file;
          return ai::install::install_format(argv[2], {argv[3], catalog->gated}, plan, engine_file,
                                             std::stoull(argv[9]), argv[8]);
        }
      }
    }
    return ai::Failure{"no such format"};
  }
  return ai::Failure{"usage", 2};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  ai::cli::install_interrupt_handler();
  auto outcome = run(argc, argv);
  nlohmann::json out;
  out["ok"] = outcome.ok();
  if (!outcome) {
    out["code"] = outcome.failure().code;
    out["message"] = outcome.failure().message;
  }
  std::cout << out.dump() << "\n";
  return 0;
}
