#pragma once
// Memory a kernel asks for while it reads its own: free of standard headers but <cstdint>, as the
// kernel files that include it are built with wider instruction flags than the rest.

#include <cstdint>

namespace vorn::backends::cpu::arch {

// Two runs of memory that a kernel asks for while it reads its own: for every N lines it reads,
// N × rate lines in all, half from each run while both have lines left (the first run takes an
// odd one), else from the one that has. The lines its caller reads next come in beside the
// kernel's own, spread over its work and side by side, rather than in a burst of fetches that
// holds the core up. The kernel moves each run's start past the lines it asked for; a run is done
// when its bytes left reach 0 or less.
struct FetchLines {
  const char* at[2] = {nullptr, nullptr};
  std::int64_t left[2] = {0, 0};
  std::int32_t rate = 1;
};

}  // namespace vorn::backends::cpu::arch
