// Installs a forward-compatibility package from a local .deb, for the end-to-end test:
//   compat_install_tool HOME DEB CUDA SHA256 ENGINE [LIBRARY_PATH]
// The "download" copies DEB. Exit 0 when the package works, 3 when it fails its test, 1 with
// the Failure on standard error when it could not be installed.

#include "manager/compat.hpp"

#include <cstdio>
#include <filesystem>
#include <string>

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  using namespace vorn::ai;
  if (argc < 6) {
    std::fputs("usage: compat_install_tool HOME DEB CUDA SHA256 ENGINE [LIBRARY_PATH]\n", stderr);
    return 2;
  }
  const fs::path source = argv[2];
  compat::CompatSpec spec;
  spec.url = "file://" + source.string();
  spec.cuda = argv[3];
  spec.sha256 = argv[4];
  std::error_code ec;
  spec.bytes = fs::file_size(source, ec);
  auto fetch = [&source](const compat::CompatSpec&, const fs::path& deb) -> Status {
    std::error_code copy_error;
    fs::copy_file(source, deb, fs::copy_options::overwrite_existing, copy_error);
    if (copy_error) return Failure::from_io(copy_error.message());
    return done();
  };
  const auto r = compat::install(argv[1], spec, argv[5], argc > 6 ? argv[6] : "", fetch);
  if (!r) {
    std::fprintf(stderr, "✗ %s\n", r.failure().message.c_str());
    return 1;
  }
  return std::holds_alternative<compat::Works>(*r) ? 0 : 3;
}
