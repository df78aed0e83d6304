#include "transcriber/service/platform/resampler.hpp"

#include <fftw3.h>
#include <cmath>
#include <complex>
#include <mutex>
#include <numeric>

#include "transcriber/service/error.hpp"

namespace vorn::transcriber::platform {
namespace {

constexpr std::uint32_t kOut = 16000;
constexpr double kCutoff = 0.45;  // of the lower rate

std::mutex& planner_lock() {
  static std::mutex mu;
  return mu;
}

template <class T>
struct FftwFree {
  void operator()(T* p) const { fftw_free(p); }
};
template <class T>
using FftwBuf = std::unique_ptr<T[], FftwFree<T>>;

template <class T>
FftwBuf<T> alloc(std::size_t n) {
  return FftwBuf<T>(static_cast<T*>(fftw_malloc(sizeof(T) * n)));
}

}  // namespace

struct Resampler::Plans {
  std::size_t n_in;   // 2 * step_in
  std::size_t n_out;  // 2 * step_out
  FftwBuf<double> time_in;
  FftwBuf<fftw_complex> spec_in;
  FftwBuf<fftw_complex> spec_out;
  FftwBuf<double> time_out;
  std::vector<std::complex<double>> filter;  // step_in + 1 bins
  fftw_plan forward = nullptr;
  fftw_plan backward = nullptr;

  ~Plans() {
    std::lock_guard<std::mutex> lock(planner_lock());
    if (forward) fftw_destroy_plan(forward);
    if (backward) fftw_destroy_plan(backward);
  }
};

std::vector<double> Resampler::design(std::size_t step_in, std::uint32_t rate) {
  const std::size_t taps = step_in + 1;
  const double fc = kCutoff * static_cast<double>(std::min(rate, kOut)) / rate;  // cycles/sample
  const double centre = static_cast<double>(step_in) / 2.0;
  std::vector<double> h(taps);
  double sum = 0;
  for (std::size_t n = 0; n < taps; ++n) {
    const double x = static_cast<double>(n) - centre;
    const double sinc = x == 0 ? 2 * fc : std::sin(2 * M_PI * fc * x) / (M_PI * x);
    const double a = 2 * M_PI * static_cast<double>(n) / static_cast<double>(taps - 1);
    const double w =
        0.35875 - 0.48829 * std::cos(a) + 0.14128 * std::cos(2 * a) - 0.01168 * std::cos(3 * a);
    h[n] = sinc * w;
    sum += h[n];
  }
  for (auto& v : h) v /= sum;
  return h;
}

Resampler::Resampler(std::uint32_t rate) : rate_(rate) {
  if (rate < 50) {
    throw fail("the sample rate " + std::to_string(rate) + " Hz is below 50 Hz");
  }
  const std::uint64_t g = std::gcd<std::uint64_t>(rate, kOut);
  const std::uint64_t unit = rate / g;
  const std::uint64_t chunk = std::max<std::uint64_t>(rate / 50, 1);
  const std::uint64_t step = (chunk + unit - 1) / unit * unit;
  if (step > kMaxStep) {
    throw fail("resampler: a step of " + std::to_string(step) + " frames at " +
               std::to_string(rate) + " Hz is more than " + std::to_string(kMaxStep) + " frames");
  }
  step_in_ = static_cast<std::size_t>(step);
  step_out_ = static_cast<std::size_t>(step * kOut / rate);
  auto p = std::make_unique<Plans>();
  p->n_in = 2 * step_in_;
  p->n_out = 2 * step_out_;
  p->time_in = alloc<double>(p->n_in);
  p->spec_in = alloc<fftw_complex>(step_in_ + 1);
  p->spec_out = alloc<fftw_complex>(step_out_ + 1);
  p->time_out = alloc<double>(p->n_out);
  {
    std::lock_guard<std::mutex> lock(planner_lock());
    p->forward = fftw_plan_dft_r2c_1d(static_cast<int>(p->n_in), p->time_in.get(), p->spec_in.get(),
                                      FFTW_ESTIMATE);
    p->backward = fftw_plan_dft_c2r_1d(static_cast<int>(p->n_out), p->spec_out.get(),
                                       p->time_out.get(), FFTW_ESTIMATE);
  }
  // The filter's spectrum over the same 2 * step_in points.
  const auto h = design(step_in_, rate);
  std::fill(p->time_in.get(), p->time_in.get() + p->n_in, 0.0);
  std::copy(h.begin(), h.end(), p->time_in.get());
  fftw_execute(p->forward);
  p->filter.resize(step_in_ + 1);
  for (std::size_t k = 0; k <= step_in_; ++k) {
    p->filter[k] = {p->spec_in[k][0], p->spec_in[k][1]};
  }
  plans_ = std::move(p);
  overlap_.assign(step_out_, 0.0);
}

Resampler::~Resampler() = default;

void Resampler::reset() {
  std::fill(overlap_.begin(), overlap_.end(), 0.0);
}

void Resampler::process(std::span<const float> in, std::vector<float>& out) {
  Plans& p = *plans_;
  for (std::size_t i = 0; i < step_in_; ++i) p.time_in[i] = in[i];
  std::fill(p.time_in.get() + step_in_, p.time_in.get() + p.n_in, 0.0);
  fftw_execute_dft_r2c(p.forward, p.time_in.get(), p.spec_in.get());
  const std::size_t carried = std::min(step_in_, step_out_);
  for (std::size_t k = 0; k <= step_out_; ++k) {
    if (k <= carried) {
      const std::complex<double> x(p.spec_in[k][0], p.spec_in[k][1]);
      const std::complex<double> y = x * p.filter[k];
      p.spec_out[k][0] = y.real();
      p.spec_out[k][1] = y.imag();
    } else {
      p.spec_out[k][0] = 0;
      p.spec_out[k][1] = 0;
    }
  }
  fftw_execute_dft_c2r(p.backward, p.spec_out.get(), p.time_out.get());
  const double scale = 1.0 / static_cast<double>(p.n_in);
  for (std::size_t i = 0; i < step_out_; ++i) {
    out.push_back(static_cast<float>(p.time_out[i] * scale + overlap_[i]));
    overlap_[i] = p.time_out[step_out_ + i] * scale;
  }
}

}  // namespace vorn::transcriber::platform
