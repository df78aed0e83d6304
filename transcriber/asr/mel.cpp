#include "transcriber/asr/mel.hpp"

#include <cmath>
#include <stdexcept>

namespace vorn::asr {

MelFrontend::MelFrontend(std::vector<float> window, std::vector<float> filters)
    : window_(std::move(window)), filters_(std::move(filters)) {
  if (window_.size() != kFft || filters_.size() != std::size_t{kMels} * kBins) {
    throw std::invalid_argument("asr: the mel window is [512] and the filters [128, 257]");
  }
  for (int j = 0; j < kMels; ++j) {
    int first = -1, last = -1;
    for (int k = 0; k < kBins; ++k) {
      if (filters_[j * kBins + k] != 0.0f) {
        if (first < 0) first = k;
        last = k;
      }
    }
    start_[j] = first < 0 ? 0 : first;
    end_[j] = first < 0 ? 0 : last + 1;
  }
  for (int k = 0; k < kFft / 2; ++k) {
    const double angle = k * -6.283185307179586 * 0.001953125;
    cos_[k] = std::cos(angle);
    sin_[k] = std::sin(angle);
  }
  for (int i = 0; i < kFft; ++i) {
    int r = 0;
    for (int b = 0; b < 9; ++b) r |= ((i >> b) & 1) << (8 - b);
    bitrev_[i] = r;
  }
}

std::vector<float> MelFrontend::compute(const float* x, std::int64_t n) const {
  if (n < kMinSamples) throw std::invalid_argument("asr: at least 320 samples");
  const std::int64_t frames = n / kHop;
  std::vector<float> buf(static_cast<std::size_t>(n + kFft), 0.0f);
  const float pre = 0.97f;
  buf[256] = x[0];
  for (std::int64_t k = 1; k < n; ++k) buf[256 + k] = x[k] - pre * x[k - 1];

  std::vector<float> out(static_cast<std::size_t>(frames * kMels));
  std::vector<double> re(kFft), im(kFft);
  std::vector<float> power(kBins);
  const float guard = 5.9604644775390625e-8f;  // 2^-24
  for (std::int64_t i = 0; i < frames; ++i) {
    const float* frame = buf.data() + kHop * i;
    for (int k = 0; k < kFft; ++k) {
      re[bitrev_[k]] = static_cast<double>(frame[k] * window_[k]);
      im[bitrev_[k]] = 0.0;
    }
    for (int len = 2; len <= kFft; len *= 2) {
      const int half = len / 2, step = kFft / len;
      for (int q = 0; q < kFft; q += len) {
        for (int j = 0; j < half; ++j) {
          const double c = cos_[j * step], s = sin_[j * step];
          const int b = q + j + half, a = q + j;
          const double tr = c * re[b] - s * im[b];
          const double ti = s * re[b] + c * im[b];
          re[b] = re[a] - tr;
          im[b] = im[a] - ti;
          re[a] = re[a] + tr;
          im[a] = im[a] + ti;
        }
      }
    }
    for (int k = 0; k < kBins; ++k) {
      const float r = static_cast<float>(re[k]), m = static_cast<float>(im[k]);
      power[k] = r * r + m * m;
    }
    float* feat = out.data() + i * kMels;
    for (int j = 0; j < kMels; ++j) {
      float e = 0.0f;
      const float* f = filters_.data() + j * kBins;
      for (int k = start_[j]; k < end_[j]; ++k) e = e + power[k] * f[k];
      feat[j] = logf(e + guard);
    }
  }
  for (int j = 0; j < kMels; ++j) {
    double sum = 0.0;
    for (std::int64_t i = 0; i < frames; ++i) sum += static_cast<double>(out[i * kMels + j]);
    const double mean = sum / static_cast<double>(frames);
    double var = 0.0;
    for (std::int64_t i = 0; i < frames; ++i) {
      const double d = static_cast<double>(out[i * kMels + j]) - mean;
      var += d * d;
    }
    var /= static_cast<double>(frames - 1);
    const float dev = static_cast<float>(std::sqrt(var)) + 1e-5f;
    const float mean_f = static_cast<float>(mean);
    for (std::int64_t i = 0; i < frames; ++i) {
      float& v = out[i * kMels + j];
      v = (v - mean_f) / dev;
    }
  }
  return out;
}

}  // namespace vorn::asr
