#pragma once
// A calibration folder at the size of a mixture-of-experts model, for the scale tests and the
// benchmark: three container sources of one generated model (see manifest_generator.hpp)
// under out/sources/, a table of two groups, and requests for the command.

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/quant/tests/manifest_generator.hpp"
#include "engine/quant/tests/temp_folder.hpp"

namespace vorn::engine::calibrate::testing {

namespace fs = std::filesystem;
using quant::testing::generated_name;
using quant::testing::GeneratedContainer;
using quant::testing::TempFolder;

inline std::string write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  return path.string();
}

// Three container sources of the same model; "up" matrices of even experts from "i4", every
// tensor of layers 1x from "l3" (the earlier group wins), the rest from the base "q8".
struct GeneratedModel {
  explicit GeneratedModel(std::size_t tensors) {
    const fs::path sources = folder.path() / "out" / "sources";
    for (const char* id : {"q8", "i4", "l3"}) {
      quant::testing::write_generated_container(sources / id, GeneratedContainer{tensors, 8, id});
    }
    table = write_file(folder.path() / "table.json", R"({"base": "q8", "kind": "container",
      "groups": [{"name": "up", "match": "experts\\.[0-9]*[02468]\\.up$"},
                 {"name": "l1x", "match": "^layers\\.1[0-9]\\."}],
      "sources": {"q8": {"part": 0}, "i4": {"part": 1}, "l3": {"part": 2}}})");
  }

  // The independent answer: which source supplies tensor i.
  static std::string source_of(std::size_t i) {
    const std::size_t expert = i % (3 * quant::testing::kGeneratedExperts) / 3;
    if (i % 3 == 1 && expert % 2 == 0) return "i4";
    const std::size_t layer = i / (3 * quant::testing::kGeneratedExperts);
    if (layer >= 10 && layer <= 19) return "l3";
    return "q8";
  }

  // The request of mode "select" (the three manifests) or "assemble" (the folder "out").
  std::string select_request() const {
    std::string sources;
    for (const char* id : {"q8", "i4", "l3"}) {
      sources += std::string(sources.empty() ? "" : ", ") + "\"" + id + "\": \"" +
                 (folder.path() / "out/sources" / id / "manifest.json").string() + "\"";
    }
    return request(R"("sources": {)" + sources + "}");
  }
  std::string assemble_request() const {
    return request(R"("folder": ")" + (folder.path() / "out").string() + "\"");
  }

  TempFolder folder;
  std::string table;

 private:
  std::string request(const std::string& extra) const {
    return write_file(folder.path() / "request.json",
                      R"({"schema": "vorn.engine.calibrate.request", "version": 1, "table": ")" +
                          table + R"(", "plan": {"choice": {"up": "i4", "l1x": "l3"}, "tp": 1,
        "need": 1, "card": 2, "weights": 3, "kl": 0.5, "download": 4, "tokens": 5, "chats": 1,
        "capacity": 6, "chunk": null, "narrow": false}, )" + extra + "}");
  }
};

}  // namespace vorn::engine::calibrate::testing
