// vorn-ai for tests: the same program, with its machine probes reading the folder that
// VORN_TEST_SYSTEM_ROOT names instead of "/" (and VORN_TEST_UNAME's "machine release" in
// place of uname). Never shipped.

#include "manager/cli.hpp"
#include "manager/hardware.hpp"

#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  using vorn::ai::hardware::KernelNames;
  auto system = vorn::ai::hardware::System::live();
  if (const char* root = std::getenv("VORN_TEST_SYSTEM_ROOT")) system.root = root;
  if (const char* names = std::getenv("VORN_TEST_UNAME")) {
    const std::string text = names;
    const auto space = text.find(' ');
    KernelNames fixed{text.substr(0, space), space == std::string::npos ? "" : text.substr(space + 1)};
    system.uname = [fixed]() -> std::optional<KernelNames> { return fixed; };
  }
  vorn::ai::hardware::use_system(std::move(system));
  vorn::ai::cli::run(argc, argv);
}
