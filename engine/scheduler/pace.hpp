// Two rate keepers of prefill planning. Pace holds back admission while running requests
// decode slower than a per-request target; MixedBudget bounds the prompt rows a pass mixing
// prefill into a decode step may carry so that decoding keeps a floor rate. Both start with
// unknown averages and smooth new readings by their weight.
#pragma once

#include <cstdint>
#include <optional>

namespace vorn::engine {

struct Pace {
  double target = 0.0;  // decode tokens per second per running request; <= 0 is off
  double weight = 0.1;
  std::optional<double> last;  // clock seconds of the latest step
  std::optional<double> rate;  // smoothed tokens per second

  double step(std::uint64_t tokens, double now);
  bool admits(std::uint64_t running) const;
};

struct MixedBudget {
  double floor = 0.0;  // decode tokens per second a mixed pass keeps; <= 0 is off
  double weight = 0.25;
  std::int32_t minimum = 256;
  std::optional<double> row_s;
  std::optional<double> tokens_per_step;

  std::int32_t rows(std::int32_t decode_rows, std::int32_t wanted) const;
  void passed(std::int32_t rows, double seconds, std::optional<double> tokens_per_step);
};

}  // namespace vorn::engine
