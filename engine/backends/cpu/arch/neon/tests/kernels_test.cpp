// The NEON kernels against the element-by-element reference: quantized codes, scales, sums and
// products must agree bit for bit, whatever the range a call covers.

#include "engine/backends/cpu/arch/neon/kernels.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <random>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/backends/cpu/arch/neon/tests/reference_kernels.hpp"
#include "engine/quant/int4_lanes.hpp"

namespace neon = vorn::backends::cpu::neon;
namespace ref = vorn::test::neon_reference;

namespace {

struct Quantized {
  std::vector<std::int8_t> codes;
  std::vector<float> scales;
  std::vector<std::int32_t> sums;
  std::int64_t e = 0, f = 0;
  neon::Activations view() { return {codes.data(), scales.data(), sums.data(), f}; }
};

Quantized quantize_with(neon::IntegerForm form, const std::vector<float>& x, std::int64_t stride,
                        std::int64_t n, std::int64_t k, int levels, neon::BlockOrder order) {
  const neon::IntegerForm before = neon::active_form();
  neon::force_form(form);
  Quantized q;
  q.e = n * levels;
  q.f = (q.e + 3) / 4 * 4;
  q.codes.assign(static_cast<std::size_t>(q.e * k), 0x55);  // stale bytes must be overwritten
  q.scales.assign(static_cast<std::size_t>(k / 128 * q.f), 0.0F);
  q.sums.assign(static_cast<std::size_t>(k / 128 * q.f), 0);
  // One call per row, in reverse: the result may not depend on how rows are split.
  for (std::int64_t t = n; t-- > 0;)
    neon::quantize_activations(x.data(), stride, k, levels, order, q.view(), t, t + 1);
  neon::force_form(before);
  return q;
}

// The NEON form's quantization, after checking that every other form this processor has (the
// native x86 steps) gives the same codes, sums and scale bits.
Quantized quantize(const std::vector<float>& x, std::int64_t stride, std::int64_t n, std::int64_t k,
                   int levels, neon::BlockOrder order) {
  Quantized want = quantize_with(neon::IntegerForm::Neon, x, stride, n, k, levels, order);
  for (neon::IntegerForm form : {neon::IntegerForm::Avx2, neon::IntegerForm::Vnni}) {
    if (!neon::form_available(form)) continue;
    const Quantized got = quantize_with(form, x, stride, n, k, levels, order);
    EXPECT_EQ(got.codes, want.codes) << neon::form_name(form);
    EXPECT_EQ(got.sums, want.sums) << neon::form_name(form);
    EXPECT_EQ(
        std::memcmp(got.scales.data(), want.scales.data(), want.scales.size() * sizeof(float)), 0)
        << neon::form_name(form);
  }
  return want;
}

ref::Encoding ref_encoding(neon::Encoding e) {
  return e == neon::Encoding::Int4   ? ref::Encoding::Int4
         : e == neon::Encoding::Int6 ? ref::Encoding::Int6
                                     : ref::Encoding::Int8;
}
ref::Order ref_order(neon::BlockOrder o) {
  return o == neon::BlockOrder::EvenOdd   ? ref::Order::EvenOdd
         : o == neon::BlockOrder::FourWay ? ref::Order::FourWay
                                          : ref::Order::Plain;
}

bool same_bits(float a, float b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

struct Matrix {
  neon::Encoding encoding;
  std::int64_t rows, k, row_bytes;
  int lo;
  std::vector<std::uint8_t> codes;
  std::vector<std::uint8_t> scales;  // bf16, little-endian
  // Int4: the same matrix with its whole tiles of rows laid out in lane tiles in place, as a
  // weight set holds them (no row of those tiles is anywhere in row order).
  std::vector<std::uint8_t> laid_codes;
  std::vector<std::uint8_t> laid_scales;
  neon::Weights weights(bool lanes = false) const {
    if (lanes && encoding == neon::Encoding::Int4) {
      const auto* s = reinterpret_cast<const std::uint16_t*>(laid_scales.data());
      return {encoding, laid_codes.data(), row_bytes, s,
              lo,       laid_codes.data(), s,         vorn::quant::int4_lane_rows(rows)};
    }
    return {encoding, codes.data(), row_bytes,
            reinterpret_cast<const std::uint16_t*>(scales.data()), lo};
  }
};

Matrix random_matrix(neon::Encoding enc, std::int64_t rows, std::int64_t k, std::mt19937& rng) {
  Matrix m{enc, rows, k, 0, 0, {}, {}, {}, {}};
  m.row_bytes = enc == neon::Encoding::Int4 ? k / 2 : enc == neon::Encoding::Int6 ? k * 3 / 4 : k;
  m.lo = enc == neon::Encoding::Int4 ? -8 : enc == neon::Encoding::Int6 ? -32 : 0;
  std::uniform_int_distribution<int> byte(0, 255);
  m.codes.resize(static_cast<std::size_t>(rows * m.row_bytes));
  for (auto& b : m.codes) b = static_cast<std::uint8_t>(byte(rng));
  std::uniform_real_distribution<float> scale(0.001F, 0.05F);
  for (std::int64_t i = 0; i < rows * (k / 128); ++i) {
    float s = scale(rng);
    std::uint32_t bits = 0;
    std::memcpy(&bits, &s, 4);
    m.scales.push_back(static_cast<std::uint8_t>(bits >> 16));
    m.scales.push_back(static_cast<std::uint8_t>(bits >> 24));
  }
  if (enc == neon::Encoding::Int4) {
    m.laid_codes = m.codes;
    m.laid_scales = m.scales;
    vorn::quant::lay_int4_lanes(m.laid_codes.data(), m.laid_scales.data(), k, 0,
                                rows / neon::kLaneRows);
  }
  return m;
}

std::vector<float> random_inputs(std::int64_t count, std::mt19937& rng) {
  std::normal_distribution<float> normal(0.0F, 1.0F);
  std::vector<float> x(static_cast<std::size_t>(count));
  for (auto& v : x) v = normal(rng) * (normal(rng) > 1.5F ? 20.0F : 1.0F);
  return x;
}

struct Case {
  neon::Encoding encoding;
  std::int64_t rows, k, n;
  int levels;
};

class KernelTable : public ::testing::TestWithParam<Case> {};

TEST_P(KernelTable, MatchesTheReferenceBitForBit) {
  const Case c = GetParam();
  std::mt19937 rng(static_cast<unsigned>(c.rows * 131 + c.k + c.n * 7 + c.levels));
  const Matrix m = random_matrix(c.encoding, c.rows, c.k, rng);
  const std::int64_t stride = c.k + 3;
  const auto x = random_inputs(c.n * stride, rng);
  const neon::BlockOrder order = neon::order_for(c.encoding);

  Quantized q = quantize(x, stride, c.n, c.k, c.levels, order);
  const ref::Quantized r = ref::quantize(x.data(), stride, c.n, c.k, c.levels, ref_order(order));
  ASSERT_EQ(q.codes, r.codes);
  ASSERT_EQ(q.sums, r.sums);
  for (std::size_t i = 0; i < r.scales.size(); ++i)
    ASSERT_TRUE(same_bits(q.scales[i], r.scales[i])) << i;

  const std::int64_t out_stride = c.rows + 5;
  std::vector<float> want(static_cast<std::size_t>(c.n * out_stride), -7.0F);
  ref::multiply(ref_encoding(c.encoding), m.codes.data(), m.row_bytes, m.scales.data(), m.lo,
                c.rows, c.k, r, c.levels, want.data(), out_stride);

  // Every product form this processor has, the AVX-512 one with its usual and its lean decoding
  // tiles, fetching three runs of rows ahead, and each form reading the int4 matrix laid out in
  // lane tiles in place (the AVX-512 one also fetching no tile ahead and three, and taking the
  // tiles two at a time, in each form of their steps and fetching none, two and three halves of a
  // pair ahead); the whole range at
  // once, then cut into uneven ranges that start anywhere (inside a group of four rows and a lane
  // tile too), each fetching ahead either nothing past its rows or up to the matrix's end.
  const neon::IntegerForm before = neon::active_form();
  for (const auto& [form, lean, runs, lanes, pairs, steps, halves] :
       {std::tuple{neon::IntegerForm::Neon, true, 1, false, false, 0, 1},
        std::tuple{neon::IntegerForm::Neon, true, 1, true, false, 0, 1},
        std::tuple{neon::IntegerForm::Avx2, true, 1, false, false, 0, 1},
        std::tuple{neon::IntegerForm::Avx2, true, 1, true, false, 0, 1},
        std::tuple{neon::IntegerForm::Vnni, true, 1, false, false, 0, 1},
        std::tuple{neon::IntegerForm::Vnni, false, 1, false, false, 0, 1},
        std::tuple{neon::IntegerForm::Vnni, true, 3, false, false, 0, 1},
        std::tuple{neon::IntegerForm::Vnni, true, 1, true, false, 0, 1},
        std::tuple{neon::IntegerForm::Vnni, true, 0, true, false, 0, 1},
        std::tuple{neon::IntegerForm::Vnni, true, 3, true, false, 0, 1},
        std::tuple{neon::IntegerForm::Vnni, true, 1, true, true, 0, 1},
        std::tuple{neon::IntegerForm::Vnni, true, 1, true, true, 1, 1},
        std::tuple{neon::IntegerForm::Vnni, true, 1, true, true, 1, 3},
        std::tuple{neon::IntegerForm::Vnni, true, 1, true, true, 0, 2},
        std::tuple{neon::IntegerForm::Vnni, true, 1, true, true, 1, 0}}) {
    if (!neon::form_available(form)) continue;
    if (lanes && c.encoding != neon::Encoding::Int4) continue;
    neon::force_form(form);
    neon::set_lean_tiles(lean);
    // Read from lane tiles, `runs` is how many tiles ahead they fetch (0: none).
    neon::set_fetch_runs(lanes ? 1 : runs);
    neon::set_lane_fetch_tiles(lanes ? runs : 1);
    neon::set_lane_pairs(pairs);
    neon::set_lane_pair_steps(steps);
    neon::set_lane_pair_halves(halves);
    const neon::Weights weights = m.weights(lanes);
    EXPECT_EQ(neon::reads_lanes(weights), lanes && c.rows >= neon::kLaneRows);
    for (const auto& [cut, ahead] :
         {std::pair{c.rows, false}, std::pair{std::int64_t{17}, false},
          std::pair{std::int64_t{17}, true}, std::pair{std::int64_t{6}, true},
          std::pair{std::int64_t{3}, false}, std::pair{std::int64_t{1}, true}}) {
      std::vector<float> got(want.size(), 1e30F);
      for (std::int64_t r0 = 0; r0 < c.rows; r0 += cut) {
        neon::multiply_packed(weights, c.k / 128, q.view(), q.e, c.levels, got.data(), out_stride,
                              r0, std::min(r0 + cut, c.rows), ahead ? c.rows : 0);
      }
      for (std::int64_t t = 0; t < c.n; ++t) {
        for (std::int64_t w = 0; w < out_stride; ++w) {
          // Outputs between the rows of one input row and the next stay untouched.
          const auto i = static_cast<std::size_t>(t * out_stride + w);
          const float expected = w < c.rows ? want[i] : 1e30F;
          ASSERT_TRUE(same_bits(got[i], expected))
              << neon::form_name(form) << (lean ? "" : " usual tiles") << " runs ahead " << runs
              << (lanes ? " lanes" : "") << (pairs ? " in pairs" : "") << " pair steps " << steps
              << " pairs fetch " << halves << " halves ahead cut " << cut
              << (ahead ? " fetching ahead" : "") << " t " << t << " w " << w << ": " << got[i]
              << " vs " << expected;
        }
      }
    }
  }
  neon::set_lean_tiles(true);
  neon::set_fetch_runs(1);
  neon::set_lane_fetch_tiles(1);
  neon::set_lane_pairs(true);  // the default
  neon::set_lane_pair_steps(1);  // the default
  neon::set_lane_pair_halves(1);
  neon::force_form(before);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, KernelTable,
    ::testing::Values(
        Case{neon::Encoding::Int4, 8, 128, 1, 2}, Case{neon::Encoding::Int4, 13, 384, 3, 2},
        Case{neon::Encoding::Int4, 6, 256, 5, 1}, Case{neon::Encoding::Int4, 33, 512, 2, 2},
        Case{neon::Encoding::Int4, 7, 256, 3, 1}, Case{neon::Encoding::Int4, 12, 1024, 9, 2},
        Case{neon::Encoding::Int4, 20, 640, 1, 2},
        // Tiles of a decoding step: runs of sixteen rows and
        // a last tile cut short, one block, e = 1 to 5.
        Case{neon::Encoding::Int4, 37, 256, 1, 2}, Case{neon::Encoding::Int4, 35, 128, 1, 1},
        Case{neon::Encoding::Int4, 50, 384, 1, 2}, Case{neon::Encoding::Int4, 18, 128, 3, 1},
        Case{neon::Encoding::Int4, 21, 256, 2, 2}, Case{neon::Encoding::Int4, 17, 128, 5, 1},
        // Two input rows of one level each against lane
        // tiles, and tiles of several blocks.
        Case{neon::Encoding::Int4, 40, 256, 2, 1}, Case{neon::Encoding::Int4, 64, 1024, 1, 2},
        // More blocks than eight, not a multiple of eight.
        Case{neon::Encoding::Int4, 21, 2304, 1, 2}, Case{neon::Encoding::Int4, 19, 1280, 1, 1},
        // Lane tiles in pairs over ten blocks, a last tile left alone and one cut short.
        Case{neon::Encoding::Int4, 84, 1280, 1, 2}, Case{neon::Encoding::Int4, 100, 1280, 1, 1},
        // A prompt's rows against lane tiles: 3, 7 and 10 quantized rows over whole tiles and a
        // tile cut short.
        Case{neon::Encoding::Int4, 33, 384, 3, 1}, Case{neon::Encoding::Int4, 48, 128, 7, 1},
        Case{neon::Encoding::Int4, 40, 256, 5, 2}, Case{neon::Encoding::Int6, 8, 128, 1, 2},
        Case{neon::Encoding::Int6, 13, 384, 3, 2}, Case{neon::Encoding::Int6, 7, 256, 4, 1},
        Case{neon::Encoding::Int8, 8, 128, 1, 2}, Case{neon::Encoding::Int8, 13, 384, 3, 2},
        Case{neon::Encoding::Int8, 5, 256, 7, 1}, Case{neon::Encoding::Int8, 1, 128, 9, 2},
        Case{neon::Encoding::Int8, 12, 1024, 4, 2}, Case{neon::Encoding::Int8, 19, 256, 1, 1}));

// Small int4 matrices of a decoding step, every row count below two tiles, short and long rows:
// reads stay inside the matrix whatever the range (the sanitizer build checks that).
std::vector<Case> small_decoding_cases() {
  std::vector<Case> cases;
  for (std::int64_t rows = 1; rows <= 9; ++rows) {
    for (const std::int64_t k : {128, 640, 2304}) {
      for (const auto& [n, levels] : {std::pair{1, 1}, std::pair{1, 2}, std::pair{2, 1}}) {
        cases.push_back({neon::Encoding::Int4, rows, k, n, levels});
      }
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(SmallDecoding, KernelTable, ::testing::ValuesIn(small_decoding_cases()));

// Where the lane layout puts byte b of row r's codes and row r's scale of block j, written from
// its description: tile t = r / 16 of 16 rows, its block j at (t × blocks + j) × 1024, bytes
// 4q .. 4q + 3 of row 16t + i's block at 64q + 4i; scales of the tile's block j at
// (t × blocks + j) × 16 + i; rows past the last whole tile where row order has them.
std::int64_t laid_byte(std::int64_t rows, std::int64_t cols, std::int64_t r, std::int64_t b) {
  const std::int64_t blocks = cols / 128, row_bytes = cols / 2;
  if (r >= rows / 16 * 16) return r * row_bytes + b;
  const std::int64_t t = r / 16, i = r % 16, j = b / 64, q = (b % 64) / 4;
  return (t * blocks + j) * 1024 + 64 * q + 4 * i + b % 4;
}
std::int64_t laid_scale(std::int64_t rows, std::int64_t cols, std::int64_t r, std::int64_t j) {
  const std::int64_t blocks = cols / 128;
  if (r >= rows / 16 * 16) return r * blocks + j;
  return (r / 16 * blocks + j) * 16 + r % 16;
}

TEST(LaneLayout, PutsEveryByteAndScaleWhereItsDescriptionSays) {
  std::mt19937 rng(5);
  for (const auto& [rows, cols] :
       {std::pair<std::int64_t, std::int64_t>{37, 384}, {16, 128}, {15, 256}, {64, 1024}}) {
    const Matrix m = random_matrix(neon::Encoding::Int4, rows, cols, rng);
    const std::int64_t blocks = cols / 128, row_bytes = cols / 2;
    // Laid out in place in one call and tile by tile, and copied: the same bytes.
    std::vector<std::uint8_t> by_tile = m.codes, by_tile_scales = m.scales;
    for (std::int64_t t = rows / 16; t-- > 0;) {
      vorn::quant::lay_int4_lanes(by_tile.data(), by_tile_scales.data(), cols, t, t + 1);
    }
    std::vector<std::uint8_t> copied = m.codes, copied_scales = m.scales;
    vorn::quant::pack_int4_lanes(m.codes.data(), m.scales.data(), cols, copied.data(),
                                 copied_scales.data(), 0, rows / 16);
    EXPECT_EQ(by_tile, m.laid_codes);
    EXPECT_EQ(by_tile_scales, m.laid_scales);
    EXPECT_EQ(copied, m.laid_codes);
    EXPECT_EQ(copied_scales, m.laid_scales);
    std::vector<std::uint8_t> row(static_cast<std::size_t>(row_bytes));
    std::vector<std::uint8_t> row_scales(static_cast<std::size_t>(2 * blocks));
    for (std::int64_t r = 0; r < rows; ++r) {
      for (std::int64_t b = 0; b < row_bytes; ++b) {
        ASSERT_EQ(m.laid_codes[static_cast<std::size_t>(laid_byte(rows, cols, r, b))],
                  m.codes[static_cast<std::size_t>(r * row_bytes + b)])
            << rows << " x " << cols << " row " << r << " byte " << b;
      }
      for (std::int64_t j = 0; j < blocks; ++j) {
        for (int h = 0; h < 2; ++h) {
          ASSERT_EQ(m.laid_scales[static_cast<std::size_t>(2 * laid_scale(rows, cols, r, j) + h)],
                    m.scales[static_cast<std::size_t>(2 * (r * blocks + j) + h)]);
        }
      }
      // Each row read back in row order.
      vorn::quant::unpack_int4_lanes_row(m.laid_codes.data(), m.laid_scales.data(), rows, cols, r,
                                         row.data(), row_scales.data());
      EXPECT_TRUE(std::equal(row.begin(), row.end(), m.codes.begin() + r * row_bytes));
      EXPECT_TRUE(
          std::equal(row_scales.begin(), row_scales.end(), m.scales.begin() + 2 * r * blocks));
    }
  }
}

// Quantizes one row of 128 values with two levels.
Quantized quantize_row(const std::vector<float>& x,
                       neon::BlockOrder order = neon::BlockOrder::Plain) {
  return quantize(x, 128, 1, 128, 2, order);
}

TEST(Quantize, ZeroBlockHasZeroScaleCodesAndSums) {
  Quantized q = quantize_row(std::vector<float>(128, 0.0F));
  EXPECT_EQ(q.scales[0], 0.0F);
  EXPECT_EQ(q.scales[1], 0.0F);
  EXPECT_EQ(q.sums[0], 0);
  EXPECT_EQ(q.sums[1], 0);
  for (auto v : q.codes) EXPECT_EQ(v, 0);
}

TEST(Quantize, ScaleOneRoundsHalvesToEvenAndKeepsTheResidual) {
  std::vector<float> x(128, 0.0F);
  x[0] = 127.0F;
  x[1] = 2.5F;
  x[2] = 3.5F;
  x[3] = -0.5F;
  Quantized q = quantize_row(x);
  EXPECT_EQ(q.scales[0], 1.0F);
  EXPECT_EQ(q.codes[0], 127);
  EXPECT_EQ(q.codes[1], 2);
  EXPECT_EQ(q.codes[2], 4);
  EXPECT_EQ(q.codes[3], 0);
  EXPECT_EQ(q.sums[0], 133);
  // Residuals 0.5, -0.5, -0.5: the second level's scale is 0.5 / 127 and its codes are ±127.
  EXPECT_EQ(q.scales[1], 0.5F / 127.0F);
  EXPECT_EQ(q.codes[128 + 1], 127);
  EXPECT_EQ(q.codes[128 + 2], -127);
  EXPECT_EQ(q.codes[128 + 3], -127);
  EXPECT_EQ(q.sums[1], -127);
}

TEST(Quantize, WholeNumbersLeaveAnEmptySecondLevel) {
  std::vector<float> x(128);
  for (int i = 0; i < 128; ++i) x[i] = static_cast<float>((i * 37) % 255 - 127);
  Quantized q = quantize_row(x);
  EXPECT_EQ(q.scales[0], 1.0F);
  EXPECT_EQ(q.scales[1], 0.0F);
  EXPECT_EQ(q.sums[1], 0);
  for (int i = 128; i < 256; ++i) EXPECT_EQ(q.codes[i], 0);
}

TEST(Quantize, BlockOrdersPlaceEachElementWhereTheWeightsExpectIt) {
  std::vector<float> x(128);
  for (int i = 0; i < 128; ++i) x[i] = static_cast<float>(i - 64);  // peak 64: codes differ
  for (auto order :
       {neon::BlockOrder::Plain, neon::BlockOrder::EvenOdd, neon::BlockOrder::FourWay}) {
    Quantized q = quantize(x, 128, 1, 128, 1, order);
    const float inv = 1.0F / (64.0F / 127.0F);
    for (int k = 0; k < 128; ++k) {
      EXPECT_EQ(q.codes[neon::block_position(order, k)],
                static_cast<std::int8_t>(std::nearbyint(inv * x[k])))
          << k;
    }
  }
  EXPECT_EQ(neon::block_position(neon::BlockOrder::EvenOdd, 1), 16);
  EXPECT_EQ(neon::block_position(neon::BlockOrder::EvenOdd, 33), 48);
  EXPECT_EQ(neon::block_position(neon::BlockOrder::FourWay, 5), 17);
  EXPECT_EQ(neon::block_position(neon::BlockOrder::FourWay, 66), 96);
}

// The largest finite floats: the scale stays finite, the peak maps to ±127, and the residual of
// the fused step is finite, so the second level is usable too (every form, compared bit for bit
// inside quantize()).
TEST(Quantize, LargestFiniteValuesStayFiniteInBothLevels) {
  std::vector<float> x(128, 1.0F);
  x[0] = FLT_MAX;
  x[77] = -FLT_MAX;
  x[100] = FLT_MAX / 3.0F;
  Quantized q = quantize_row(x);
  EXPECT_EQ(q.scales[0], FLT_MAX / 127.0F);
  EXPECT_EQ(q.codes[0], 127);
  EXPECT_EQ(q.codes[77], -127);
  EXPECT_EQ(q.codes[100], 42);  // 127 / 3 = 42.33
  EXPECT_EQ(q.codes[1], 0);
  EXPECT_TRUE(std::isfinite(q.scales[1]));
  EXPECT_GT(q.scales[1], 0.0F);
  for (int i = 128; i < 256; ++i) EXPECT_LE(std::abs(int{q.codes[i]}), 127);
}

TEST(Quantize, TinyBlocksStayInRangeInsteadOfOverflowingTheInverse) {
  std::vector<float> x(128, 0.0F);
  x[0] = 1e-38F;
  x[5] = -4e-39F;  // subnormal
  Quantized q = quantize_row(x);
  EXPECT_TRUE(std::isfinite(q.scales[0]));
  for (int i = 0; i < 256; ++i) EXPECT_LE(std::abs(int{q.codes[i]}), 127);
  EXPECT_EQ(q.codes[1], 0);  // zeros stay zeros rather than becoming 0 * inf
}

TEST(Multiply, Int4CodesOfEightAreZeroWeights) {
  std::mt19937 rng(1);
  Matrix m = random_matrix(neon::Encoding::Int4, 4, 256, rng);
  std::fill(m.codes.begin(), m.codes.end(), std::uint8_t{0x88});
  Quantized q = quantize(random_inputs(256 * 3, rng), 256, 3, 256, 2, neon::BlockOrder::EvenOdd);
  std::vector<float> out(12, 5.0F);
  neon::multiply_packed(m.weights(), 2, q.view(), q.e, 2, out.data(), 4, 0, 4);
  for (float v : out) EXPECT_EQ(v, 0.0F);
}

// The widest int8 weights against the widest codes, in every form: the native forms that work
// on unsigned bytes must still give the exact signed totals.
TEST(Multiply, ExtremeInt8WeightsGiveExactTotals) {
  std::mt19937 rng(4);
  Matrix m = random_matrix(neon::Encoding::Int8, 8, 256, rng);
  for (std::size_t i = 0; i < m.codes.size(); ++i) {
    m.codes[i] = (i / 256) % 2 == 0 ? std::uint8_t{0x80} : std::uint8_t{0x7F};  // -128, 127
  }
  std::vector<float> x(256 * 2);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = i < 256 ? 3.0F : (i % 2 == 0 ? -5.0F : 5.0F);
  const Quantized q = quantize(x, 256, 2, 256, 2, neon::BlockOrder::Plain);
  const ref::Quantized r = ref::quantize(x.data(), 256, 2, 256, 2, ref::Order::Plain);
  std::vector<float> want(16, 0.0F);
  ref::multiply(ref::Encoding::Int8, m.codes.data(), 256, m.scales.data(), 0, 8, 256, r, 2,
                want.data(), 8);
  const neon::IntegerForm before = neon::active_form();
  for (neon::IntegerForm form :
       {neon::IntegerForm::Neon, neon::IntegerForm::Avx2, neon::IntegerForm::Vnni}) {
    if (!neon::form_available(form)) continue;
    neon::force_form(form);
    std::vector<float> got(16, 1e30F);
    Quantized copy = q;
    neon::multiply_packed(m.weights(), 2, copy.view(), copy.e, 2, got.data(), 8, 0, 8);
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_TRUE(same_bits(got[i], want[i])) << neon::form_name(form) << " " << i;
    }
  }
  neon::force_form(before);
  EXPECT_LT(want[0], 0.0F);  // -128 against codes of 127
  EXPECT_GT(want[1], 0.0F);
}

TEST(Multiply, NoBlocksWritesZerosAndNoRowsWritesNothing) {
  std::mt19937 rng(2);
  Matrix m = random_matrix(neon::Encoding::Int8, 5, 128, rng);
  Quantized q;
  q.e = 2;
  q.f = 4;
  std::vector<float> out(5, 9.0F);
  neon::multiply_packed(m.weights(), 0, q.view(), 2, 2, out.data(), 5, 0, 5);
  for (float v : out) EXPECT_EQ(v, 0.0F);
  std::vector<float> untouched(5, 9.0F);
  neon::multiply_packed(m.weights(), 0, q.view(), 0, 2, untouched.data(), 5, 0, 5);
  for (float v : untouched) EXPECT_EQ(v, 9.0F);
}

// A NaN or an infinity in an input row has no int8 form: that row's outputs are NaN, the
// other rows are unaffected.
TEST(Multiply, NonFiniteInputsMakeTheirRowNaN) {
  std::mt19937 rng(3);
  for (auto enc : {neon::Encoding::Int4, neon::Encoding::Int6, neon::Encoding::Int8}) {
    const Matrix m = random_matrix(enc, 6, 256, rng);
    auto x = random_inputs(256 * 3, rng);
    x[256 + 200] = std::numeric_limits<float>::quiet_NaN();
    x[512 + 3] = -std::numeric_limits<float>::infinity();
    Quantized q = quantize(x, 256, 3, 256, 2, neon::order_for(enc));
    std::vector<float> out(18, 0.0F);
    neon::multiply_packed(m.weights(), 2, q.view(), q.e, 2, out.data(), 6, 0, 6);
    for (int w = 0; w < 6; ++w) {
      EXPECT_TRUE(std::isfinite(out[w]));
      EXPECT_TRUE(std::isnan(out[6 + w]));
      EXPECT_TRUE(std::isnan(out[12 + w]));
    }
  }
}

// Non-finite blocks scattered over rows of ten blocks (first, middle and last of a run of eight
// and past it), in every order and form: those blocks get NaN scales and empty codes at both
// levels and every other block its usual codes, as the reference makes them.
TEST(Quantize, NonFiniteBlocksLeaveTheirNeighboursAsTheReferenceMakesThem) {
  std::mt19937 rng(11);
  const std::int64_t k = 1280, n = 2, stride = k + 5;
  auto x = random_inputs(n * stride, rng);
  const std::int64_t spoilt[] = {5, 3 * 128 + 64, 7 * 128 + 127, 8 * 128, stride + 9 * 128 + 1};
  for (const std::int64_t at : spoilt) {
    x[static_cast<std::size_t>(at)] = at % 2 == 0 ? std::numeric_limits<float>::quiet_NaN()
                                                  : std::numeric_limits<float>::infinity();
  }
  for (const auto order :
       {neon::BlockOrder::Plain, neon::BlockOrder::EvenOdd, neon::BlockOrder::FourWay}) {
    for (const int levels : {1, 2}) {
      const Quantized q = quantize(x, stride, n, k, levels, order);
      const ref::Quantized r = ref::quantize(x.data(), stride, n, k, levels, ref_order(order));
      EXPECT_EQ(q.codes, r.codes);
      EXPECT_EQ(q.sums, r.sums);
      ASSERT_EQ(q.scales.size(), r.scales.size());
      for (std::size_t i = 0; i < r.scales.size(); ++i) {
        EXPECT_TRUE(same_bits(q.scales[i], r.scales[i]) ||
                    (std::isnan(q.scales[i]) && std::isnan(r.scales[i])))
            << i;
      }
    }
  }
}

// A decoding step's one input row with a NaN: every output is NaN, in every form.
TEST(Multiply, NonFiniteInputMakesEveryOutputOfADecodingStepNaN) {
  std::mt19937 rng(4);
  const Matrix m = random_matrix(neon::Encoding::Int4, 21, 256, rng);
  auto x = random_inputs(256, rng);
  x[130] = std::numeric_limits<float>::quiet_NaN();
  Quantized q = quantize(x, 256, 1, 256, 2, neon::BlockOrder::EvenOdd);
  const neon::IntegerForm before = neon::active_form();
  for (neon::IntegerForm form :
       {neon::IntegerForm::Neon, neon::IntegerForm::Avx2, neon::IntegerForm::Vnni}) {
    if (!neon::form_available(form)) continue;
    neon::force_form(form);
    std::vector<float> out(21, 0.0F);
    neon::multiply_packed(m.weights(), 2, q.view(), q.e, 2, out.data(), 21, 0, 21);
    for (int w = 0; w < 21; ++w) EXPECT_TRUE(std::isnan(out[w])) << neon::form_name(form) << w;
  }
  neon::force_form(before);
}

// An empty range of rows, anywhere in the matrix up to its end, writes nothing in any form.
TEST(Multiply, EmptyRangeWritesNothing) {
  std::mt19937 rng(9);
  for (const neon::Encoding enc :
       {neon::Encoding::Int4, neon::Encoding::Int6, neon::Encoding::Int8}) {
    for (const std::int64_t rows : {1, 5, 6, 7, 9}) {
      const Matrix m = random_matrix(enc, rows, 256, rng);
      const auto x = random_inputs(2 * 256, rng);
      for (const auto& [n, levels] : {std::pair{1, 1}, std::pair{1, 2}, std::pair{2, 1}}) {
        Quantized q = quantize(x, 256, n, 256, levels, neon::order_for(enc));
        const neon::IntegerForm before = neon::active_form();
        for (neon::IntegerForm form :
             {neon::IntegerForm::Neon, neon::IntegerForm::Avx2, neon::IntegerForm::Vnni}) {
          if (!neon::form_available(form)) continue;
          neon::force_form(form);
          for (std::int64_t r = 0; r <= rows; ++r) {
            std::vector<float> out(static_cast<std::size_t>(2 * rows), 1e30F);
            neon::multiply_packed(m.weights(), 2, q.view(), q.e, levels, out.data(), rows, r, r);
            for (const float o : out) ASSERT_EQ(o, 1e30F) << neon::form_name(form) << " " << r;
          }
        }
        neon::force_form(before);
      }
    }
  }
}

}  // namespace
