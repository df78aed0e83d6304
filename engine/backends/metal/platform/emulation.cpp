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

const std::map<std::string, Footprint>& footprints() {
  static const std::map<std::string, Footprint> kTable = [] {
    std::map<std::string, Footprint> table;
    emulation::add_executor_footprints(table);
    emulation::add_matvec_footprints(table);
    return table;
  }();
  return kTable;
}

const std::map<std::string, Footprint>& read_footprints() {
  static const std::map<std::string, Footprint> kTable = [] {
    std::map<std::string, Footprint> table;
    emulation::add_executor_read_footprints(table);
    return table;
  }();
  return kTable;
}

}  // namespace vorn::metal::platform
