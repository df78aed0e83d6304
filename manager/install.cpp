#include "manager/install.hpp"

#include "manager/catalog.hpp"
#include "manager/home.hpp"
#include "manager/text.hpp"

namespace vorn::ai::install {

Result<std::filesystem::path> catalog_folder(const std::filesystem::path& parent, std::string_view name) {
  auto joined = home::join_name(parent, name);
  if (!joined) {
    return Failure{"the catalog names a folder " + text::quoted(name) + " that is not a plain name: refused"};
  }
  return *joined;
}

Result<std::filesystem::path> engine_folder(const std::filesystem::path& home, std::string_view file) {
  return catalog_folder(home / "engines", catalog::bundle_stem(file));
}

}  // namespace vorn::ai::install
