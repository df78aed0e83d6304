#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "transcriber/pelko/blocks/conformer.hpp"
#include "transcriber/pelko/blocks/subsampling.hpp"

namespace {

using namespace vorn::blocks::conformer;

TEST(Subsampling, FrameCountsOfTheRecognisersGeometry) {
  const subsampling::Config c;  // 128 bins, kernel 3, stride 2, 3 stages
  struct Case {
    std::uint64_t frames, total, valid;
  };
  for (const Case k : {Case{3000, 376, 375}, Case{100, 13, 13}, Case{96, 13, 12}, Case{1, 1, 1},
                       Case{12000, 1501, 1500}, Case{12, 2, 2}, Case{7, 1, 1}, Case{8, 2, 1}}) {
    const auto f = subsampling::Frames::of(c, k.frames);
    EXPECT_EQ(f.total, k.total) << k.frames;
    EXPECT_EQ(f.valid, k.valid) << k.frames;
  }
  std::vector<std::uint64_t> sizes{128};
  for (int j = 0; j < 3; ++j) sizes.push_back(subsampling::out_length(c, sizes.back()));
  EXPECT_EQ(sizes, (std::vector<std::uint64_t>{128, 64, 32, 16}));
  EXPECT_EQ(subsampling::out_length(c, 33), 17u);  // an odd size n gives (n + 1) / 2
}

TEST(Subsampling, StopsWithoutStages) {
  subsampling::Config c;
  c.stages = 0;
  EXPECT_DEATH(subsampling::Frames::of(c, 10), "a subsampler has stages");
}

TEST(Encoder, RelativePositionEncodings) {
  Config c;
  c.width = 8;
  const Buffers b(c, 3, 1);
  ASSERT_EQ(b.encodings.size(), 5u * 8u);
  // Row 2 is relative position 0: sin 0 and cos 0 at every frequency.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(b.encodings[2 * 8 + 2 * i], 0.0f);
    EXPECT_EQ(b.encodings[2 * 8 + 2 * i + 1], 1.0f);
  }
  // Row 0 is position 2, row 4 position -2; the first frequency is 1.
  EXPECT_NEAR(b.encodings[0], std::sin(2.0), 1e-6);
  EXPECT_NEAR(b.encodings[4 * 8], std::sin(-2.0), 1e-6);
  // The frequency of pair i is 1 / 10000^(2i / width).
  EXPECT_NEAR(b.encodings[6], std::sin(2.0 / std::pow(10000.0, 6.0 / 8.0)), 1e-6);
}

}  // namespace
