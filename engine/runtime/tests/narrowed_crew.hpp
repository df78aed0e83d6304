#pragma once
// For tests: a crew that calls only some of its ranks to its runs of pieces, as one that follows
// its free CPUs does while other processes hold the rest (Crew::follow_free_cpus), without
// reading the machine's figures.

#include <cstdint>
#include <memory>

#include "engine/runtime/crew.hpp"

namespace vorn::runtime::testing {

// Calls `width` ranks of `crew` from now on (no fewer than the crew's own least, half its ranks
// rounded up): others seem to hold its other CPUs, on a clock that moves a look's span at every
// reading. Two runs of pieces take the figures in; `follow_free_cpus(false)` calls every rank back.
inline void narrow(Crew& crew, std::int32_t width) {
  auto clock = std::make_shared<std::int64_t>(0);
  const std::int64_t held = crew.size() - width;
  crew.follow_free_cpus({[clock] { return *clock += Width::kLook; },
                         [clock, held] { return *clock * held; }, crew.size()});
  const Crew::Piece nothing = [](void*, std::int64_t) {};
  for (int i = 0; i < 2; ++i) crew.pieces(crew.size(), nothing, nullptr);
}

}  // namespace vorn::runtime::testing
