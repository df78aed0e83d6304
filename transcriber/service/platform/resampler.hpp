#pragma once
// A synchronous FFT resampler for one channel, from any rate of at least 50 Hz to
// 16 kHz, on FFTW (double precision).
//
// Step: the input is taken in fixed steps of `step_in` frames, the smallest whole
// multiple of rate / g frames (g = gcd(rate, 16000)) that is at least rate / 50 (20 ms);
// each step gives exactly step_out = step_in * 16000 / rate samples. Steps above 2^20
// frames (crafted rates) are refused rather than allocated.
//
// Design (overlap-add): a step of input, zero-padded to 2 * step_in, is transformed; its
// spectrum is multiplied by the filter's and the bins 0 .. min(step_in, step_out) are
// carried into a spectrum of 2 * step_out bins (both spectra have the same bin spacing,
// rate / step_in = 16000 / step_out), which is transformed back and scaled by
// 1 / (2 * step_in). The first half plus the saved second half of the previous step is
// the step's output; the second half is saved.
// Filter: step_in + 1 taps at the input rate, a sinc low-pass with cutoff
// 0.45 * min(rate, 16000) Hz times a Blackman-Harris window (4 terms: 0.35875, 0.48829,
// 0.14128, 0.01168), centred on tap step_in / 2, normalised to a sum of 1. Centring
// makes the delay exactly step_out / 2 output samples.
//
// FFTW plans are made under one process-wide lock (its planner is not thread-safe);
// running a plan is.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace vorn::transcriber::platform {

class Resampler {
 public:
  // Throws Error: "the sample rate {} Hz is below 50 Hz"; "resampler: a step of {}
  // frames at {} Hz is more than 1048576 frames".
  explicit Resampler(std::uint32_t rate);
  ~Resampler();
  Resampler(const Resampler&) = delete;
  Resampler& operator=(const Resampler&) = delete;

  std::size_t step_in() const { return step_in_; }
  std::size_t step_out() const { return step_out_; }
  std::size_t delay() const { return step_out_ / 2; }
  std::uint32_t rate() const { return rate_; }

  // Exactly step_in frames in, step_out samples appended to `out`.
  void process(std::span<const float> in, std::vector<float>& out);
  // Back to the initial state (no saved overlap).
  void reset();

  // The filter's taps, for tests.
  static std::vector<double> design(std::size_t step_in, std::uint32_t rate);

 private:
  struct Plans;
  std::uint32_t rate_;
  std::size_t step_in_;
  std::size_t step_out_;
  std::unique_ptr<Plans> plans_;
  std::vector<double> overlap_;
};

inline constexpr std::size_t kMaxStep = 1u << 20;

}  // namespace vorn::transcriber::platform
