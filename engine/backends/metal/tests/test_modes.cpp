// Linked into test programs only: the emulated GPU's modes that change results. The shipped
// engine does not have them, so a stray VORN_GPU_EMULATOR there cannot fake a failure or skip
// the work.

#include <string>

#include "engine/backends/metal/platform/device.hpp"

namespace {

bool read_test_mode(const std::string& word, vorn::metal::platform::Modes& modes) {
  if (word == "discard") {
    modes.discard = true;
    return true;
  }
  if (word.rfind("fail=", 0) == 0) {
    modes.fail = vorn::metal::platform::mode_number(word, "fail=");
    return true;
  }
  return false;
}

const bool kInstalled = [] {
  vorn::metal::platform::install_test_modes(read_test_mode);
  return true;
}();

}  // namespace
