#include <algorithm>

#include "transcriber/service/audio/capture.hpp"

namespace vorn::transcriber::audio::mix {

void place(LiveSource& source, const convert::Chunk& chunk, Duration paused_for) {
  const Instant t = chunk.at - paused_for;
  const std::int64_t u = to_samples(t - source.start);
  const std::int64_t taken = static_cast<std::int64_t>(source.taken);
  const std::int64_t len = static_cast<std::int64_t>(chunk.samples.size());
  const std::int64_t skip = std::max<std::int64_t>(0, taken - u);
  if (skip >= len) return;
  const std::int64_t end = u - taken + len;
  if (static_cast<std::int64_t>(source.pending.size()) < end) {
    source.pending.resize(static_cast<std::size_t>(end), 0.0f);
  }
  const std::int64_t from = std::max<std::int64_t>(0, u - taken);
  for (std::int64_t i = 0;
       skip + i < len && from + i < static_cast<std::int64_t>(source.pending.size()); ++i) {
    source.pending[static_cast<std::size_t>(from + i)] +=
        chunk.samples[static_cast<std::size_t>(skip + i)];
  }
}

}  // namespace vorn::transcriber::audio::mix
