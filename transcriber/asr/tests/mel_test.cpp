#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

#include "transcriber/asr/mel.hpp"

namespace {

using vorn::asr::MelFrontend;

std::vector<float> hann() {
  std::vector<float> w(512);
  for (int k = 0; k < 512; ++k) w[k] = 0.5f - 0.5f * std::cos(6.2831855f * k / 512.0f);
  return w;
}

std::vector<float> filters(int empty_row) {
  std::vector<float> f(128 * 257, 0.0f);
  for (int j = 0; j < 128; ++j) {
    if (j == empty_row) continue;
    for (int k = 2 * j; k < 2 * j + 3 && k < 257; ++k) f[j * 257 + k] = 1.0f;
  }
  return f;
}

TEST(Mel, FrameCountsAndMinimum) {
  MelFrontend mel(hann(), filters(-1));
  std::vector<float> x(480000);
  for (std::size_t i = 0; i < x.size(); ++i)
    x[i] = std::sin(0.01f * static_cast<float>(i * i % 7919));
  try {
    mel.compute(x.data(), 319);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "asr: at least 320 samples");
  }
  for (auto [n, frames] : {std::pair{320, 2}, {479, 2}, {480, 3}, {480000, 3000}}) {
    EXPECT_EQ(mel.compute(x.data(), n).size(), static_cast<std::size_t>(frames) * 128) << n;
  }
}

TEST(Mel, SilenceAndEmptyFiltersNormaliseToZero) {
  MelFrontend mel(hann(), filters(5));
  std::vector<float> x(1600, 0.0f);
  for (float v : mel.compute(x.data(), 1600)) ASSERT_EQ(v, 0.0f);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.3f * static_cast<float>(i));
  const auto f = mel.compute(x.data(), 1600);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(f[i * 128 + 5], 0.0f);
  // Each normalised bin has mean 0 and sample deviation close to 1.
  double mean = 0, var = 0;
  for (int i = 0; i < 10; ++i) mean += f[i * 128 + 60];
  mean /= 10;
  for (int i = 0; i < 10; ++i) var += (f[i * 128 + 60] - mean) * (f[i * 128 + 60] - mean);
  EXPECT_NEAR(mean, 0.0, 1e-6);
  EXPECT_NEAR(var / 9, 1.0, 1e-3);
}

TEST(Mel, ConstructorChecksCounts) {
  for (auto [w, f] : {std::pair<std::size_t, std::size_t>{400, 128 * 257}, {512, 128 * 256}}) {
    try {
      MelFrontend mel{std::vector<float>(w), std::vector<float>(f)};
      ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "asr: the mel window is [512] and the filters [128, 257]");
    }
  }
}

// With a window that keeps only its centre, an impulse at sample 0 (not pre-emphasised)
// frame 0 (centred on sample 0) sees the impulse at full height and frame 1 sees nothing.
TEST(Mel, FrameZeroIsCentredOnTheFirstSample) {
  std::vector<float> w(512, 0.0f);
  w[256] = 1.0f;  // frame 0 then holds only the first sample: a flat spectrum of 1
  std::vector<float> f(128 * 257, 0.0f);
  f[0 * 257 + 0] = 1.0f;
  MelFrontend mel(w, f);
  std::vector<float> x(320, 0.0f);
  x[0] = 1.0f;
  // Frame 0 sees 1 (power 1, log 0 + tiny); frame 1 (centred on 160) sees 0.
  const auto feats = mel.compute(x.data(), 320);
  // Normalised over two frames: +dev/2 and -dev/2 give +-0.7071 (sample deviation).
  EXPECT_NEAR(feats[0], 0.70710677f, 1e-5);
  EXPECT_NEAR(feats[128], -0.70710677f, 1e-5);
}

}  // namespace
