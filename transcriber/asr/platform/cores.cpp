#include "transcriber/asr/platform/cores.hpp"

#include "common/platform/cores.hpp"

namespace vorn::asr::platform {

int performance_cores() {
  return vorn::platform::performance_cores().value_or(0);
}

}  // namespace vorn::asr::platform
