// One prompt piece for one slot, as prefill planning cuts it and the executor slots run it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "engine/scheduler/serve_settings.hpp"

namespace vorn::engine {

// A prompt log-probability request for one piece: candidates to report and, per row, the id
// that follows it (-1 past the prompt's end).
struct PromptTargets {
  std::int32_t count = 0;
  std::vector<std::int64_t> ids;
};

// A turn point captured into another slot during a combined prefill.
struct SlotMark {
  std::uint64_t at = 0;
  std::int32_t slot = 0;
};

struct PrefillSlice {
  std::int32_t slot = 0;
  std::int32_t count = 0;  // the output limit once the prompt is done
  std::vector<std::int64_t> ids;
  std::vector<std::int64_t> positions;  // [axes][ids]
  // Only on the piece that ends a prompt: its pass samples the first token and starts decoding.
  std::optional<ServeSettings> settings;
  std::optional<PromptTargets> targets;
  std::optional<SlotMark> mark;
};

}  // namespace vorn::engine
