#pragma once
// Installing engines and model files: where the catalog's names land in the home folder.
// Every name the catalog gives (an engine bundle's folder, a model, a backend, a part)
// becomes one plain component under its parent, or the install stops before it writes.

#include "manager/failure.hpp"

#include <filesystem>
#include <string_view>

namespace vorn::ai::install {

// `parent`/`name` when `name` is one plain name, else "the catalog names a folder {quoted}
// that is not a plain name: refused".
Result<std::filesystem::path> catalog_folder(const std::filesystem::path& parent, std::string_view name);

// HOME/engines/{bundle stem of `file`}, checked as above.
Result<std::filesystem::path> engine_folder(const std::filesystem::path& home, std::string_view file);

}  // namespace vorn::ai::install
