#include "transcriber/pelko/parakeet/features.hpp"

#include <fftw3.h>

#include <bit>
#include <cmath>
#include <mutex>

#include "transcriber/pelko/kernels/fatal.hpp"

namespace vorn::parakeet::features {
namespace {

constexpr float kPreEmphasis = std::bit_cast<float>(0x3F7851ECu);  // 0.97
constexpr float kLogGuard = std::bit_cast<float>(0x33800000u);     // 2^-24
constexpr float kEmptyBand = std::bit_cast<float>(0xC1851592u);    // ln 2^-24
constexpr float kDeviationGuard = std::bit_cast<float>(0x3727C5ACu);

// FFTW's planner keeps global state: plans are made and destroyed under one lock.
std::mutex& planner_lock() {
  static std::mutex m;
  return m;
}

struct FftwFree {
  void operator()(void* p) const { fftwf_free(p); }
};

}  // namespace

struct Frontend::Plan {
  fftwf_plan plan = nullptr;
  Plan() {
    std::unique_ptr<float, FftwFree> in(fftwf_alloc_real(kFftSize));
    std::unique_ptr<fftwf_complex, FftwFree> out(fftwf_alloc_complex(kBins));
    if (!in || !out) throw std::bad_alloc();
    const std::lock_guard<std::mutex> lock(planner_lock());
    plan = fftwf_plan_dft_r2c_1d(static_cast<int>(kFftSize), in.get(), out.get(), FFTW_ESTIMATE);
    if (!plan) kernels::fatal("a 512-point transform plan");
  }
  ~Plan() {
    const std::lock_guard<std::mutex> lock(planner_lock());
    fftwf_destroy_plan(plan);
  }
  Plan(const Plan&) = delete;
  Plan& operator=(const Plan&) = delete;
};

Frontend::Frontend(std::vector<float> window, std::vector<float> mel)
    : window_(std::move(window)), mel_(std::move(mel)), plan_(std::make_unique<Plan>()) {
  if (window_.size() != kFftSize || mel_.size() != kMelBins * kBins) {
    kernels::fatal("a front end of 512 window values and 128 x 257 filters");
  }
  for (std::uint64_t m = 0; m < kMelBins; ++m) {
    const float* row = mel_.data() + m * kBins;
    std::uint64_t first = kBins;
    std::uint64_t end = 0;
    for (std::uint64_t k = 0; k < kBins; ++k) {
      if (row[k] != 0.0f) {
        if (first == kBins) first = k;
        end = k + 1;
      }
    }
    bands_.emplace_back(first == kBins ? 0 : first, end);
  }
}

Frontend::~Frontend() = default;
Frontend::Frontend(Frontend&&) noexcept = default;

bundle::Result<std::uint64_t> Frontend::compute(std::span<const float> samples,
                                                std::vector<float>& features) const {
  const std::uint64_t n = samples.size();
  if (n < kShortest) {
    return bundle::Error{bundle::Error::Kind::Request, std::to_string(n) +
                                                           " samples is too short: at least " +
                                                           std::to_string(kShortest)};
  }
  const std::uint64_t frames = n / kHop;
  features.assign(frames * kMelBins, 0.0f);
  std::vector<float> padded(n + kFftSize, 0.0f);
  const std::uint64_t half = kFftSize / 2;
  padded[half] = samples[0];
  for (std::uint64_t i = 1; i < n; ++i) {
    const float prev = kPreEmphasis * samples[i - 1];
    padded[half + i] = samples[i] - prev;
  }
  std::unique_ptr<float, FftwFree> in(fftwf_alloc_real(kFftSize));
  std::unique_ptr<fftwf_complex, FftwFree> out(fftwf_alloc_complex(kBins));
  if (!in || !out) throw std::bad_alloc();
  std::vector<float> power(kBins);
  for (std::uint64_t f = 0; f < frames; ++f) {
    const float* src = padded.data() + f * kHop;
    for (std::uint64_t j = 0; j < kFftSize; ++j) in.get()[j] = src[j] * window_[j];
    fftwf_execute_dft_r2c(plan_->plan, in.get(), out.get());
    for (std::uint64_t k = 0; k < kBins; ++k) {
      const float re = out.get()[k][0];
      const float im = out.get()[k][1];
      const float rr = re * re;
      const float ii = im * im;
      power[k] = rr + ii;
    }
    for (std::uint64_t m = 0; m < kMelBins; ++m) {
      const auto [first, end] = bands_[m];
      float value = kEmptyBand;
      if (first < end) {
        const float* row = mel_.data() + m * kBins;
        float sum = 0.0f;
        for (std::uint64_t k = first; k < end; ++k) {
          const float p = row[k] * power[k];
          sum = sum + p;
        }
        value = std::log(sum + kLogGuard);
      }
      features[f * kMelBins + m] = value;
    }
  }
  for (std::uint64_t m = 0; m < kMelBins; ++m) {
    double sum = 0.0;
    for (std::uint64_t f = 0; f < frames; ++f) sum += static_cast<double>(features[f * kMelBins + m]);
    const double mean = sum / static_cast<double>(frames);
    double sq = 0.0;
    for (std::uint64_t f = 0; f < frames; ++f) {
      const double d = static_cast<double>(features[f * kMelBins + m]) - mean;
      sq += d * d;
    }
    const double variance = sq / static_cast<double>(frames - 1);
    const float deviation = static_cast<float>(std::sqrt(variance)) + kDeviationGuard;
    const auto mean32 = static_cast<float>(mean);
    for (std::uint64_t f = 0; f < frames; ++f) {
      float& v = features[f * kMelBins + m];
      v = (v - mean32) / deviation;
    }
  }
  return frames;
}

}  // namespace vorn::parakeet::features

namespace vorn::bundle::load {

Result<parakeet::features::Frontend> Load<parakeet::features::Frontend>::load(
    store::Store& s, const std::string& name) {
  using namespace parakeet::features;
  auto window = Load<kernels::tensor::Vector>::load(s, name + ".window", kFftSize);
  if (!window) return window.error();
  auto mel = Load<kernels::tensor::Table>::load(s, name + ".mel", {kMelBins, kBins});
  if (!mel) return mel.error();
  return Frontend(std::move(window->values), mel->dequantize());
}

}  // namespace vorn::bundle::load
