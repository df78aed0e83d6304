#pragma once
// The feature front end: normalised log-mel features, 128 per 10 ms frame, from 16 kHz
// samples. The window and the filter bank come from the bundle; the transform is FFTW's
// single-precision 512-point real transform.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "transcriber/pelko/bundle/load.hpp"

namespace vorn::parakeet::features {

inline constexpr std::uint64_t kFftSize = 512;
inline constexpr std::uint64_t kBins = 257;
inline constexpr std::uint64_t kMelBins = 128;
inline constexpr std::uint64_t kHop = 160;
inline constexpr std::uint64_t kShortest = 320;

class Frontend {
 public:
  Frontend(std::vector<float> window, std::vector<float> mel);
  ~Frontend();
  Frontend(Frontend&&) noexcept;
  Frontend& operator=(Frontend&&) = delete;
  Frontend(const Frontend&) = delete;

  // Refills features with frames x 128 values; returns the frame count, or a Request error
  // for fewer than 320 samples (features then unchanged). Safe on several threads at once.
  bundle::Result<std::uint64_t> compute(std::span<const float> samples,
                                        std::vector<float>& features) const;

 private:
  struct Plan;
  std::vector<float> window_;
  std::vector<float> mel_;  // 128 rows of 257
  std::vector<std::pair<std::uint64_t, std::uint64_t>> bands_;
  std::unique_ptr<Plan> plan_;
};

}  // namespace vorn::parakeet::features

namespace vorn::bundle::load {

template <>
struct Load<parakeet::features::Frontend> {
  // Loads name.window (512 f32 values) and name.mel (a [128, 257] table).
  static Result<parakeet::features::Frontend> load(store::Store& s, const std::string& name);
};

}  // namespace vorn::bundle::load
