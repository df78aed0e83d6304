#pragma once
// The per-source stage from the device's rate to 16 kHz. Input arrives in runs: a run
// starts at the first packet after idle (its instant is the run's anchor) and ends at a
// jump in the packet stamps, a stall or the final pump; each run is resampled by itself
// and its output stamped from its anchor, with the resampler's delay removed and never
// more output than its input lasted.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "transcriber/service/audio/clock.hpp"
#include "transcriber/service/platform/resampler.hpp"

namespace vorn::transcriber::audio::convert {

struct Chunk {
  std::vector<float> samples;
  Instant at{};
};

class Converter {
 public:
  // Throws Error for a rate the resampler refuses (below 50 Hz, a step above 2^20).
  explicit Converter(std::uint32_t rate);

  std::optional<Chunk> run(bool final);
  // Ends the run: the last output, then back to idle.
  std::optional<Chunk> end_run();

  std::unique_ptr<platform::Resampler> resampler;
  std::size_t step = 0;
  std::vector<float> input;
  std::optional<Instant> anchor;
  std::uint64_t received = 0;
  std::uint64_t produced = 0;
  std::size_t skip = 0;
  std::uint32_t rate = 0;

  // anchor + received / rate, to the nearest nanosecond.
  Instant expected() const;
};

}  // namespace vorn::transcriber::audio::convert
