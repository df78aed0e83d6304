#pragma once
// Installing engines and model files: where the catalog's names land in the home folder,
// the progress line of a download step, the disk check, the bytes already present, the ready
// marker of an installed folder, and the records of installed engines and models.
// Every name the catalog gives (an engine bundle's folder, a model, a backend, a part)
// becomes one plain component under its parent, or the install stops before it writes.

#include "manager/catalog.hpp"
#include "manager/download.hpp"
#include "manager/failure.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <string_view>
#include <vector>

namespace vorn::ai::install {

namespace fs = std::filesystem;

inline constexpr uint64_t kDiskMargin = 2ULL << 30;
inline constexpr uint64_t kMarkerCap = 1ULL << 28;

// `parent`/`name` when `name` is one plain name, else "the catalog names a folder {quoted}
// that is not a plain name: refused".
Result<fs::path> catalog_folder(const fs::path& parent, std::string_view name);

// HOME/engines/{bundle stem of `file`}, checked as above.
Result<fs::path> engine_folder(const fs::path& home, std::string_view file);

// NOLINTBEGIN(readability-identifier-naming)
// The progress line of one download step: rewritten in place on a terminal, else a line
// every 30 s (0.5 s when VORN_AI_PROGRESS is set).
struct ProgressLine {
  ProgressLine();
  std::chrono::milliseconds interval;
  download::DownloadProgress progress;
  download::Clock::time_point last_print;
  bool terminal = false;
};
// NOLINTEND(readability-identifier-naming)

// The bar and "{percent}%  {done} / {total}  {rate} MB/s  {left} left" fitted to `columns`
// (0: no limit).
std::string progress_text(ProgressLine& line, unsigned columns);
void progress_update(ProgressLine& line);
void progress_finish(ProgressLine& line);

// FOLDER.ready beside the folder.
fs::path ready_marker(const fs::path& folder);
// Whether the marker's text, trimmed, is `expected`.
bool is_ready(const fs::path& folder, std::string_view expected);

// Records the catalog engine `name` under its bundle name in state.json.
Status record_engine(const fs::path& home, const std::string& name, const catalog::Engine& engine);

// Room for `needed` bytes (plus the 2 GiB margin) under `path`, else "not enough disk for the
// model under {}: {} needed, {} free{}" with a hint of a roomier place.
Status check_disk(const fs::path& path, uint64_t needed, uint64_t total);
// The bytes really written under a folder (allocated blocks, links followed once, markers
// folders skipped), capped by 256 MiB per marker when the folder has a markers folder.
uint64_t bytes_on_disk(const fs::path& folder);

// The bytes already downloaded of every part of a catalog model (in the model's recorded
// folder, else under `models_folder`) that no installed format uses and that has any:
// (model id, backend, part) → bytes, at most the part's size.
std::map<std::tuple<std::string, std::string, std::string>, uint64_t> bytes_to_download(
    const fs::path& home, const json::Ordered& state, const std::vector<catalog::CatalogModel>& models,
    const fs::path& models_folder);

// What install_format installs: a format of a catalog model's backend.
struct FormatPlan {
  const catalog::CatalogModel* model = nullptr;
  const catalog::CatalogBackend* backend = nullptr;
  std::string format_name;
  const catalog::Format* format = nullptr;
};

// Where downloads come from: the public base, and the prefixes that need the account's base.
struct Source {
  std::string public_base;
  std::vector<std::string> gated;
};

// Downloads the format's parts that no installed format uses into MODELS/MODEL/BACKEND/PART
// and records the model and the format in state.json.
Status install_format(const fs::path& home, const Source& source, const FormatPlan& plan,
                      const std::string& engine_file, uint64_t connections,
                      const fs::path& models_folder);

}  // namespace vorn::ai::install
