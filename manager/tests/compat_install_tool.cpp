// Installs a forward-compatibility package for the end-to-end test, fetched from URL by the
// same download an install uses:
//   compat_install_tool HOME URL SIZE CUDA SHA256 ENGINE [LIBRARY_PATH]
// Exit 0 when the package works, 3 when it fails its test, 1 with the Failure on standard
// error when it could not be fetched or installed.

#include "manager/compat.hpp"

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  using namespace vorn::ai;
  if (argc < 7) {
    std::fputs("usage: compat_install_tool HOME URL SIZE CUDA SHA256 ENGINE [LIBRARY_PATH]\n",
               stderr);
    return 2;
  }
  compat::CompatSpec spec;
  spec.url = argv[2];
  spec.bytes = std::stoull(argv[3]);
  spec.cuda = argv[4];
  spec.sha256 = argv[5];
  const auto r = compat::install(argv[1], spec, argv[6], argc > 7 ? argv[7] : "",
                                 compat::package_download(4));
  if (!r) {
    std::fprintf(stderr, "✗ %s\n", r.failure().message.c_str());
    return 1;
  }
  return std::holds_alternative<compat::Works>(*r) ? 0 : 3;
}
