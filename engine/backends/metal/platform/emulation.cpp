#include "engine/backends/metal/platform/emulation.hpp"

namespace vorn::metal::platform {

const std::map<std::string, Emulation>& emulations() {
  static const std::map<std::string, Emulation> kTable = [] {
    std::map<std::string, Emulation> table;
    emulation::add_executor(table);
    emulation::add_matvec(table);
    return table;
  }();
  return kTable;
}

}  // namespace vorn::metal::platform
