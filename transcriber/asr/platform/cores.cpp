#include "transcriber/asr/platform/cores.hpp"

#include "common/platform/cores.hpp"

namespace vorn::asr::platform {

int default_threads() {
  return vorn::platform::default_team_size(vorn::platform::process_cpus());
}

}  // namespace vorn::asr::platform
