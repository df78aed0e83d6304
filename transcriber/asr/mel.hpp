#pragma once
// The mel front end: 16 kHz samples to normalised log-mel features, 128 per 10 ms frame,
// with the window and the filters taken from the bundle.

#include <array>
#include <cstdint>
#include <vector>

namespace vorn::asr {

class MelFrontend {
 public:
  static constexpr int kFft = 512;
  static constexpr int kHop = 160;
  static constexpr int kBins = 257;
  static constexpr int kMels = 128;
  static constexpr std::int64_t kMinSamples = 320;

  // Throws std::invalid_argument unless the window holds 512 values and the filters
  // 128 x 257.
  MelFrontend(std::vector<float> window, std::vector<float> filters);

  // F x 128 features, frame-major, F = count / 160.
  std::vector<float> compute(const float* samples, std::int64_t count) const;

 private:
  std::vector<float> window_;
  std::vector<float> filters_;
  std::array<std::int32_t, kMels> start_{};
  std::array<std::int32_t, kMels> end_{};
  std::array<double, kFft / 2> cos_{};
  std::array<double, kFft / 2> sin_{};
  std::array<std::int32_t, kFft> bitrev_{};
};

}  // namespace vorn::asr
