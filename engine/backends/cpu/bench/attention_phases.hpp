#pragma once
// Prints the decoding attention pieces' phases traced by the portable backend, for the benches
// that run it.

#include <cstddef>
#include <cstdio>

#include "engine/backends/cpu/portable_backend.hpp"

namespace vorn::bench {

// The decoding attention pieces' phases since tracing them began: microseconds per piece.
inline void print_attention_phases() {
  using vorn::backends::cpu::PortableBackend;
  const PortableBackend::AttentionPhases phases = PortableBackend::attention_phases();
  if (phases.pieces == 0) return;
  std::printf("  attention pieces: %lld, us per piece:", static_cast<long long>(phases.pieces));
  double all = 0;
  for (std::size_t i = 0; i < phases.ns.size(); ++i) {
    const double us = 1e-3 * static_cast<double>(phases.ns[i]) / static_cast<double>(phases.pieces);
    all += us;
    std::printf(" %s %.2f,", PortableBackend::kAttentionPhaseNames[i], us);
  }
  std::printf(" in all %.2f\n", all);
}

}  // namespace vorn::bench
