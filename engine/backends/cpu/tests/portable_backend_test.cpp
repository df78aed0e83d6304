// Edge cases of the portable backend and the weight set that the NumPy table cannot carry
// (NaN, numbering, crew sizes, formats without a row decoder, file discovery).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/backends/cpu/arch/kernels.hpp"
#include "engine/backends/cpu/portable_backend.hpp"
#include "engine/dense/tests/fixture_model.hpp"
#include "engine/runtime/tests/narrowed_crew.hpp"
#include "engine/runtime/weight_set.hpp"

namespace {

using vorn::backends::cpu::PortableBackend;
using vorn::runtime::StoredMatrix;
using vorn::runtime::View;

// The sanitizer builds look for races and memory faults, at many times the cost per step: the
// largest tables run a share of their cases there, turning so that each kind is still met.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

template <typename Fn>
std::string message_of(Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no exception";
}

// Queries of `tokens` tokens and a key/value ring of shape `s`, drawn in that order from
// `normal`: the attention tests' random inputs.
struct AttentionInputs {
  std::vector<float> q, k, v;
};
AttentionInputs random_attention(const vorn::runtime::AttentionShape& s, std::int64_t tokens,
                                 std::mt19937& gen, std::normal_distribution<float>& normal) {
  const std::int64_t token = std::int64_t{s.heads} * s.head_dim;
  const std::int64_t ring = s.capacity * s.kv_heads * s.head_dim;
  AttentionInputs in{std::vector<float>(static_cast<std::size_t>(tokens * token)),
                     std::vector<float>(static_cast<std::size_t>(ring)),
                     std::vector<float>(static_cast<std::size_t>(ring))};
  for (auto* values : {&in.q, &in.k, &in.v}) {
    for (float& f : *values) f = normal(gen);
  }
  return in;
}

StoredMatrix f32_matrix(const std::vector<float>& values, std::int64_t rows, std::int64_t cols) {
  StoredMatrix m;
  m.name = "m";
  m.format = "F32";
  m.rows = rows;
  m.cols = cols;
  m.codes = reinterpret_cast<const std::uint8_t*>(values.data());
  m.code_bytes = static_cast<std::int64_t>(values.size() * 4);
  return m;
}

TEST(PortableBackend, NumbersAreDenseAndCrewSizeIsKept) {
  PortableBackend backend(3);
  EXPECT_EQ(backend.name(), "cpu-portable");
  EXPECT_EQ(backend.ranks(), 3);
  EXPECT_EQ(backend.alloc(0).id, 0);
  EXPECT_EQ(backend.alloc(5).id, 1);
  EXPECT_NO_THROW(backend.ptr(View{{0}, 0}));
  EXPECT_THROW(backend.ptr(View{{7}, 0}), std::out_of_range);
  EXPECT_THROW(backend.alloc(-1), std::length_error);
  const std::vector<float> w = {1, 2, 3, 4};
  EXPECT_EQ(backend.prepare(f32_matrix(w, 2, 2)).id, 0);
  EXPECT_EQ(backend.prepare(f32_matrix(w, 1, 4)).id, 1);
  EXPECT_GE(PortableBackend(0).ranks(), 1);
}

// Buffers of a huge page or more (key/value caches) start on a 2 MiB boundary, so that their
// rows can lie in huge pages; any size is zeroed and holds what is written to its last float.
TEST(PortableBackend, LargeBuffersAreZeroedAlignedAndUsable) {
  constexpr std::int64_t kHugeFloats = (std::int64_t{2} << 20) / 4;
  PortableBackend backend(2);
  for (const std::int64_t count :
       {std::int64_t{1}, kHugeFloats - 1, kHugeFloats, kHugeFloats + 1, 3 * kHugeFloats + 1027}) {
    const auto b = backend.alloc(count);
    std::vector<float> got(static_cast<std::size_t>(count), 1.0F);
    backend.read(View{b, 0}, got.data(), count);
    EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](float f) { return f == 0.0F; }))
        << count << " floats";
    const auto at = reinterpret_cast<std::uintptr_t>(backend.ptr(View{b, 0}));
    if (count >= kHugeFloats) {
      EXPECT_EQ(at % (std::uintptr_t{2} << 20), 0U) << count << " floats";
    }
    const float ends[] = {-2.5F, 7.25F};
    backend.write(View{b, 0}, ends, 1);
    backend.write(View{b, count - 1}, ends + 1, 1);
    float back[2] = {};
    backend.read(View{b, 0}, back, 1);
    backend.read(View{b, count - 1}, back + 1, 1);
    EXPECT_EQ(back[0], ends[count == 1 ? 1 : 0]);
    EXPECT_EQ(back[1], 7.25F);
    EXPECT_THROW(backend.ptr(View{b, count + 1}), std::out_of_range);
  }
}

TEST(PortableBackend, ArgmaxKeepsTheFirstAndNeverTakesNaN) {
  PortableBackend backend(1);
  const auto in = backend.alloc(4);
  const auto out = backend.alloc(1);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<std::vector<float>> cases = {{1, 3, 3, 2}, {nan, 5}, {2, nan, 7}, {}};
  const float want[] = {1, 0, 2, 0};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const float start = 9;
    backend.write(View{out, 0}, &start, 1);
    backend.write(View{in, 0}, cases[i].data(), static_cast<std::int64_t>(cases[i].size()));
    backend.argmax(View{out, 0}, View{in, 0}, static_cast<std::int64_t>(cases[i].size()));
    float got = 0;
    backend.read(View{out, 0}, &got, 1);
    EXPECT_EQ(got, want[i]) << i;
  }
}

TEST(PortableBackend, MatricesThatCannotBeDecodedAreRefusedWhenPrepared) {
  PortableBackend backend(1);
  const std::vector<float> w(8, 1.0F);
  auto short_bytes = f32_matrix(w, 3, 4);
  EXPECT_EQ(message_of([&] { backend.prepare(short_bytes); }),
            "cpu-portable: matrix m does not fill its 32 bytes");
  std::vector<std::uint8_t> codes(64 * 64, 0), scales(64 * 4, 0);
  StoredMatrix fp4;
  fp4.name = "experts";
  fp4.format = "MXFP4";
  fp4.scale_dtype = "ue8m0";
  fp4.rows = 64;
  fp4.cols = 128;
  fp4.codes = codes.data();
  fp4.code_bytes = static_cast<std::int64_t>(codes.size());
  fp4.scales = scales.data();
  fp4.scale_bytes = static_cast<std::int64_t>(scales.size());
  EXPECT_EQ(message_of([&] { backend.prepare(fp4); }),
            "cpu-portable: matrix experts: format MXFP4 cannot be decoded by row");
  StoredMatrix i4 = fp4;
  i4.format = "I4";
  i4.scale_dtype = "fp16";
  i4.code_bytes = 64 * 63;  // one byte short of 128 four-bit codes per row
  EXPECT_EQ(message_of([&] { backend.prepare(i4); }),
            "cpu-portable: matrix experts: sections are too small for its shape");
  i4.code_bytes = 64 * 64;
  EXPECT_NO_THROW(backend.prepare(i4));
}

TEST(PortableBackend, LinearEdgesAndGatherRows) {
  PortableBackend backend(2);
  const std::vector<float> values = {1, 2, 3, 4, 5, 6};
  const auto w = backend.prepare(f32_matrix(values, 3, 2));
  const auto out = backend.alloc(3);
  const auto in = backend.alloc(2);
  const float sentinel[3] = {7, 7, 7};
  backend.write(View{out, 0}, sentinel, 3);
  backend.linear(View{out, 0}, 3, w, View{in, 0}, 2, 0);
  float got[3];
  backend.read(View{out, 0}, got, 3);
  EXPECT_EQ(got[0], 7);
  const std::vector<float> none;
  StoredMatrix empty = f32_matrix(none, 3, 0);
  const auto zero_cols = backend.prepare(empty);
  backend.linear(View{out, 0}, 3, zero_cols, View{in, 0}, 0, 1);
  backend.read(View{out, 0}, got, 3);
  EXPECT_EQ(got[0], 0);
  EXPECT_EQ(got[2], 0);
  const std::int32_t ids[] = {3};
  EXPECT_EQ(message_of([&] {
              backend.gather(View{out, 0}, 2, w, ids, 1, 0, 2, 1.0F);
            }),
            "m: row out of range");
  EXPECT_EQ(message_of([&] {
              backend.gather(View{out, 0}, 2, w, ids, 1, 0, 3, 1.0F);
            }),
            "cpu-portable: gather columns outside the matrix");
}

// A prompt's product is cut into blocks of weight rows and groups of input rows; every output
// must still get the bits of a product of its input row alone, whatever the cut, for bfloat16
// weights read in place and for weights widened first.
TEST(PortableBackend, ProductOfManyRowsIsTheProductOfEachAlone) {
  struct Case {
    const char* format;
    std::int64_t rows, cols;
    std::int32_t count;
  };
  const Case cases[] = {
      {"BF16", 600, 1030, 99},   // blocks of rows and a partial one, two input groups
      {"BF16", 1100, 520, 150},  // two or three input groups, partial tiles
      {"BF16", 3, 2000, 17},     // one short block, one group
      {"F32", 300, 530, 40},     // widened in blocks
  };
  std::mt19937 gen(11);
  std::normal_distribution<float> normal(0.0F, 1.0F);
  for (const Case& c : cases) {
    for (std::int32_t threads : {1, 5}) {
      PortableBackend backend(threads);
      const int width = std::string(c.format) == "BF16" ? 2 : 4;
      std::vector<std::uint8_t> bytes(static_cast<std::size_t>(c.rows * c.cols * width));
      for (std::size_t i = 0; i < bytes.size(); i += static_cast<std::size_t>(width)) {
        const float f = normal(gen);
        std::uint32_t bits;
        std::memcpy(&bits, &f, 4);
        if (width == 2) {
          const auto top = static_cast<std::uint16_t>(bits >> 16);
          std::memcpy(bytes.data() + i, &top, 2);
        } else {
          std::memcpy(bytes.data() + i, &bits, 4);
        }
      }
      StoredMatrix m;
      m.name = "m";
      m.format = c.format;
      m.rows = c.rows;
      m.cols = c.cols;
      m.codes = bytes.data();
      m.code_bytes = static_cast<std::int64_t>(bytes.size());
      const auto w = backend.prepare(m);
      // Input rows spaced wider than the matrix, outputs spaced wider than its rows.
      const std::int64_t in_stride = c.cols + 3, out_stride = c.rows + 5;
      std::vector<float> x(static_cast<std::size_t>(c.count * in_stride));
      for (float& f : x) f = normal(gen);
      const auto in = backend.alloc(c.count * in_stride);
      const auto all = backend.alloc(c.count * out_stride);
      const auto one = backend.alloc(c.count * out_stride);
      backend.write(View{in, 0}, x.data(), c.count * in_stride);
      backend.linear(View{all, 0}, out_stride, w, View{in, 0}, in_stride, c.count);
      for (std::int32_t t = 0; t < c.count; ++t) {
        backend.linear(View{one, t * out_stride}, out_stride, w, View{in, t * in_stride}, in_stride,
                       1);
      }
      std::vector<float> got(static_cast<std::size_t>(c.count * out_stride)), want(got.size());
      backend.read(View{all, 0}, got.data(), c.count * out_stride);
      backend.read(View{one, 0}, want.data(), c.count * out_stride);
      for (std::int32_t t = 0; t < c.count; ++t) {
        ASSERT_EQ(std::memcmp(got.data() + t * out_stride, want.data() + t * out_stride,
                              static_cast<std::size_t>(c.rows) * sizeof(float)),
                  0)
            << c.format << " " << c.rows << "x" << c.cols << " by " << c.count << " rows on "
            << threads << " threads: input row " << t;
      }
    }
  }
}

// The residual sum folded into a product's pieces gives the bits of the product followed by
// `add`, for the streamed bfloat16 path and the other formats, packed and spaced rows.
TEST(PortableBackend, LinearAddIsTheProductThenTheSum) {
  struct Case {
    const char* format;
    std::int64_t rows, cols;
    std::int32_t count;
  };
  const Case cases[] = {
      {"BF16", 1024, 520, 1},  // a decoding step, many pieces
      {"BF16", 300, 1030, 3},  // a few input rows
      {"BF16", 40, 256, 30},   // a prompt's product: not streamed
      {"F32", 200, 130, 2},
  };
  std::mt19937 gen(17);
  std::normal_distribution<float> normal(0.0F, 1.0F);
  for (const Case& c : cases) {
    const int width = std::string(c.format) == "BF16" ? 2 : 4;
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(c.rows * c.cols * width));
    for (std::size_t i = 0; i < bytes.size(); i += static_cast<std::size_t>(width)) {
      const float f = normal(gen);
      std::uint32_t bits;
      std::memcpy(&bits, &f, 4);
      if (width == 2) bits >>= 16;
      std::memcpy(bytes.data() + i, &bits, static_cast<std::size_t>(width));
    }
    StoredMatrix m;
    m.name = "m";
    m.format = c.format;
    m.rows = c.rows;
    m.cols = c.cols;
    m.codes = bytes.data();
    m.code_bytes = static_cast<std::int64_t>(bytes.size());
    const std::int64_t in_stride = c.cols + 2;
    for (const std::int64_t out_stride : {c.rows, c.rows + 3}) {
      const std::int64_t size = c.count * out_stride;
      std::vector<float> x(static_cast<std::size_t>(c.count * in_stride));
      std::vector<float> residual(static_cast<std::size_t>(size));
      for (float& f : x) f = normal(gen);
      for (float& f : residual) f = normal(gen);
      for (std::int32_t threads : {1, 4}) {
        PortableBackend backend(threads);
        const auto w = backend.prepare(m);
        const auto in = backend.alloc(in_stride * c.count);
        backend.write(View{in, 0}, x.data(), in_stride * c.count);
        const auto fused = backend.alloc(size), fused_out = backend.alloc(size);
        const auto plain = backend.alloc(size), plain_out = backend.alloc(size);
        backend.write(View{fused, 0}, residual.data(), size);
        backend.write(View{plain, 0}, residual.data(), size);
        backend.linear_add(View{fused, 0}, View{fused_out, 0}, out_stride, w, View{in, 0},
                           in_stride, c.count);
        backend.linear(View{plain_out, 0}, out_stride, w, View{in, 0}, in_stride, c.count);
        for (std::int32_t t = 0; t < c.count; ++t) {
          backend.add(View{plain, t * out_stride}, View{plain_out, t * out_stride}, c.rows);
        }
        std::vector<float> got(static_cast<std::size_t>(size)), want(got.size());
        backend.read(View{fused, 0}, got.data(), size);
        backend.read(View{plain, 0}, want.data(), size);
        EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0)
            << c.format << " " << c.rows << "x" << c.cols << " by " << c.count << ", stride "
            << out_stride << ", " << threads << " threads";
        backend.read(View{fused_out, 0}, got.data(), size);
        backend.read(View{plain_out, 0}, want.data(), size);
        for (std::int32_t t = 0; t < c.count; ++t) {
          EXPECT_EQ(std::memcmp(got.data() + t * out_stride, want.data() + t * out_stride,
                                static_cast<std::size_t>(c.rows) * sizeof(float)),
                    0);
        }
      }
    }
  }
}

// The documented order of every product, written out: 16 lanes of fused multiply-adds over
// ascending columns, then the lanes added l + (l + 8), + 4, + 2, + 1.
float lane_order_dot(const std::uint16_t* w, const float* x, std::int64_t n) {
  float lane[16] = {};
  for (std::int64_t k = 0; k < (n + 15) / 16 * 16; ++k) {
    float a = 0.0F;
    if (k < n) {
      const std::uint32_t bits = static_cast<std::uint32_t>(w[k]) << 16;
      std::memcpy(&a, &bits, 4);
    }
    lane[k % 16] = std::fma(a, k < n ? x[k] : 0.0F, lane[k % 16]);
  }
  for (int width = 8; width >= 1; width /= 2) {
    for (int l = 0; l < width; ++l) lane[l] = lane[l] + lane[l + width];
  }
  return lane[0];
}

// A decoding step's products stream each rank's share as a run of pieces that shrink toward its
// end, and the matrices of one `linears` call are numbered as one: every output keeps the
// documented bits at every crew size and kernel set, wherever the pieces and the matrices' ends
// fall (runs that cross from one matrix into the next, shares that do not divide evenly).
// The cut of streamed products, reached from a test.
class CutBackend : public PortableBackend {
 public:
  using PortableBackend::kBf16Cut;
  using PortableBackend::PortableBackend;
  using PortableBackend::stream_layout;
  using PortableBackend::StreamCut;
  using PortableBackend::StreamLayout;
};

// A streamed product's pieces cover its rows once and in order, in whole groups, within the crew's
// count of pieces; each rank starts on one stretch of them; no piece is larger than the most bytes
// (or twice the least), and a run of several pieces ends in one of twice the least at most, so that
// the ranks done first take short pieces from the ends of the others' runs. The same holds for a
// crew that calls only some of its ranks: their runs are cut over them alone, the others have none.
TEST(PortableBackend, StreamedProductsAreCutIntoRunsEndingInShortPieces) {
  struct Case {
    std::int32_t ranks;
    std::int64_t rows, row_bytes;
    CutBackend::StreamCut cut;
    std::int32_t width = 0;  // the ranks the crew calls; 0: all
  };
  const CutBackend::StreamCut bf16{16, std::int64_t{1} << 20, std::int64_t{1} << 15};
  const CutBackend::StreamCut groups_of_four{1, std::int64_t{1} << 18, std::int64_t{1} << 14};
  CutBackend::StreamCut shrinking = bf16, fours_shrinking = groups_of_four;
  shrinking.shrink = 4;
  fours_shrinking.shrink = 3;
  const Case cases[] = {{8, 4096, 2048, bf16},       // a decoding step's q, k and v
                        {8, 4096, 2048, shrinking},  // pieces a quarter of what is left
                        {8, 151936, 2048, shrinking},
                        {3, 3077, 6144, shrinking},
                        {8, 600000, 64, fours_shrinking},
                        {8, 256, 6336, fours_shrinking},
                        {8, 151936, 2048, bf16},          // its head
                        {3, 3077, 6144, bf16},            // rows not in whole groups
                        {8, 1024, 2112, groups_of_four},  // int4 q, k and v in groups of four rows
                        {8, 256, 6336, groups_of_four},   // int4 down
                        {3, 1026, 2112, groups_of_four},  // ranks that do not divide the groups
                        {8, 40, 2112, groups_of_four},    // too small to end in shorter pieces
                        {1, 1000, 2112, groups_of_four},  // one rank
                        {8, 600000, 64, groups_of_four},  // more groups than a crew run counts
                        {8, 4096, 2048, bf16, 6},         // six of eight ranks called
                        {8, 3072, 2048, bf16, 5},
                        {8, 151936, 2048, shrinking, 6},
                        {8, 1024, 2112, groups_of_four, 6},
                        {8, 256, 6336, groups_of_four, 7},
                        {4, 1026, 2112, groups_of_four, 3}};
  for (const Case& c : cases) {
    CutBackend b(c.ranks);
    const std::int32_t width = c.width > 0 ? c.width : c.ranks;
    if (c.width > 0) vorn::runtime::testing::narrow(b.team(), c.width);
    ASSERT_EQ(b.team().width(), width);
    const auto& layout = b.stream_layout(-1, c.rows, c.row_bytes, c.cut);
    const std::string where = std::to_string(c.ranks) + " ranks (" + std::to_string(width) +
                              " called), " + std::to_string(c.rows) + " rows of " +
                              std::to_string(c.row_bytes) + " bytes";
    const auto& starts = layout.starts;
    const auto pieces = static_cast<std::int64_t>(starts.size()) - 1;
    ASSERT_GE(pieces, 1) << where;
    ASSERT_LE(pieces, vorn::runtime::kMostPieces) << where;
    EXPECT_EQ(starts.front(), 0) << where;
    EXPECT_EQ(starts.back(), c.rows) << where;
    const std::int64_t group_bytes = c.row_bytes * c.cut.row_group;
    const std::int64_t least = (c.cut.least_bytes + group_bytes - 1) / group_bytes * group_bytes;
    const std::int64_t most = std::max(c.cut.most_bytes, 2 * least);
    const bool huge = c.rows / c.cut.row_group > 2 * vorn::runtime::kMostPieces;
    for (std::int64_t k = 0; k < pieces; ++k) {
      const auto at = static_cast<std::size_t>(k);
      ASSERT_LT(starts[at], starts[at + 1]) << where << " piece " << k;
      EXPECT_EQ(starts[at] % c.cut.row_group, 0) << where << " piece " << k;
      if (!huge) {
        EXPECT_LE((starts[at + 1] - starts[at]) * c.row_bytes, most) << where;
      }
    }
    ASSERT_EQ(std::ssize(layout.runs), c.ranks) << where;
    EXPECT_EQ(layout.runs.front().first, 0) << where;
    EXPECT_EQ(layout.runs.back().second, c.rows) << where;
    for (std::int32_t r = 0; r < c.ranks; ++r) {
      const auto [first, end] = layout.runs[static_cast<std::size_t>(r)];
      if (r > 0) {
        EXPECT_EQ(first, layout.runs[static_cast<std::size_t>(r - 1)].second) << where;
      }
      if (pieces == 1) continue;
      // The run's pieces as the crew hands them out (⌈pieces × rank / width⌉, none past the
      // width), and the length of its last one.
      const auto own = [&](std::int32_t rank) {
        return starts[static_cast<std::size_t>(
            rank >= width ? pieces : (pieces * rank + width - 1) / width)];
      };
      EXPECT_EQ(first, own(r)) << where << " rank " << r;
      EXPECT_EQ(end, own(r + 1)) << where << " rank " << r;
      // The run the crew hands out ends in a short piece.
      const auto last = std::find(starts.begin(), starts.end(), own(r + 1));
      ASSERT_NE(last, starts.end()) << where << " rank " << r;
      const std::int64_t count = last - std::find(starts.begin(), starts.end(), own(r));
      if (count > 1 && !huge) {
        EXPECT_LE((*last - *(last - 1)) * c.row_bytes, 2 * least) << where << " rank " << r;
      }
      // Shrinking runs: every piece but the last is at most its share of what is left of the
      // run (or the least).
      if (c.cut.shrink >= 2 && count > 1 && !huge) {
        const std::int64_t least_rows = least / c.row_bytes;
        for (auto k = std::find(starts.begin(), starts.end(), first); k + 1 < last; ++k) {
          const std::int64_t left = end - *k, size = *(k + 1) - *k;
          EXPECT_LE(size, std::max(least_rows, left / c.cut.shrink + c.cut.row_group))
              << where << " rank " << r << " piece at row " << *k;
        }
      }
    }
  }
}

// The products of a decoding step come in the same order every step, so each hands the crew the
// start of the one that followed it last time to fetch ahead, within the read-ahead's bytes; a
// next one that reads fewer bytes than that leaves the rest, when asked, to the start of the one
// after it. A product of a single piece is the caller's alone: its start is rank 0's.
TEST(PortableBackend, ReadAheadReachesPastAShortNextOperation) {
  constexpr std::int64_t kCols = 64;
  struct Shape {
    std::int64_t rows;
  };
  const Shape shapes[] = {{32}, {16}, {48}};  // one piece each
  std::vector<std::vector<std::uint16_t>> codes;
  for (const Shape& s : shapes) codes.emplace_back(static_cast<std::size_t>(s.rows * kCols), 0);
  struct Case {
    bool across;
    std::int64_t budget;
    // Rank 0's ranges: (matrix, bytes) in order.
    std::vector<std::pair<int, std::int64_t>> expected;
  };
  const std::int64_t next_bytes = 16 * kCols * 2;  // the second matrix, whole
  const Case cases[] = {
      {false, 1 << 20, {{1, next_bytes}}},
      {true, 1 << 20, {{1, next_bytes}, {2, 48 * kCols * 2}}},
      {true, next_bytes + 1000, {{1, next_bytes}, {2, 1000}}},  // what the budget leaves
      {true, next_bytes, {{1, next_bytes}}},                    // nothing left
      {true, 100, {{1, 100}}},
      {true, 0, {}},
  };
  for (const Case& c : cases) {
    PortableBackend b(3);
    b.set_read_ahead(c.budget);
    b.set_read_ahead_across(c.across);
    const auto in = b.alloc(kCols), out = b.alloc(64);
    std::vector<vorn::runtime::Matrix> w;
    for (std::size_t i = 0; i < codes.size(); ++i) {
      StoredMatrix m;
      m.name = "m" + std::to_string(i);
      m.format = "BF16";
      m.rows = shapes[i].rows;
      m.cols = kCols;
      m.codes = reinterpret_cast<const std::uint8_t*>(codes[i].data());
      m.code_bytes = m.rows * kCols * 2;
      w.push_back(b.prepare(m));
    }
    // Two rounds: the first teaches the order, the second's first product plans by it.
    for (int round = 0; round < 2; ++round) {
      for (const auto& m : w) b.linear(View{out, 0}, m.rows, m, View{in, 0}, kCols, 1);
    }
    b.linear(View{out, 0}, w[0].rows, w[0], View{in, 0}, kCols, 1);
    const std::string where =
        std::string(c.across ? "across" : "next only") + ", budget " + std::to_string(c.budget);
    const auto planned = b.planned_ahead();
    ASSERT_EQ(planned.size(), 3U) << where;
    const auto& ranges = planned[0];
    ASSERT_EQ(ranges.size(), c.expected.size()) << where;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      EXPECT_EQ(ranges[i].begin, codes[static_cast<std::size_t>(c.expected[i].first)].data())
          << where << ", range " << i;
      EXPECT_EQ(ranges[i].bytes, c.expected[i].second) << where << ", range " << i;
    }
    // The other ranks take no piece of a product of one piece: nothing of theirs to fetch.
    for (std::size_t r = 1; r < 3; ++r) {
      for (const auto& range : planned[r]) EXPECT_EQ(range.bytes, 0) << where;
    }
  }
}

// What a product hands the crew to fetch ahead is worked out once and handed out again while
// nothing it is made of changes: on one backend, a new budget, reaching past a short next
// operation, a new order of operations, no read-ahead at all and fetching by loads each show at
// once; planned as the run is published (here no run: products of one piece), the same.
TEST(PortableBackend, ReadAheadFollowsEveryChangeOnOneBackend) {
  constexpr std::int64_t kCols = 64;
  const std::int64_t rows[] = {32, 16, 48, 24};  // one piece each
  std::vector<std::vector<std::uint16_t>> codes;
  for (const std::int64_t r : rows) codes.emplace_back(static_cast<std::size_t>(r * kCols), 0);
  const auto whole = [&](int m) { return rows[m] * kCols * 2; };
  PortableBackend b(3);
  const auto in = b.alloc(kCols), out = b.alloc(64);
  std::vector<vorn::runtime::Matrix> w;
  for (std::size_t i = 0; i < codes.size(); ++i) {
    StoredMatrix m;
    m.name = "m" + std::to_string(i);
    m.format = "BF16";
    m.rows = rows[i];
    m.cols = kCols;
    m.codes = reinterpret_cast<const std::uint8_t*>(codes[i].data());
    m.code_bytes = m.rows * kCols * 2;
    w.push_back(b.prepare(m));
  }
  struct Case {
    const char* what;
    std::int64_t budget;
    bool across;
    std::vector<int> order;  // of the matrices in a step
    // Rank 0's ranges when the step's first matrix comes again: (matrix, bytes) in order.
    std::vector<std::pair<int, std::int64_t>> expected;
    bool loads = false;  // the weights fetched by loads
    bool late = false;   // planned as the run is published
  };
  // Each case changes one thing from the case before it.
  const Case cases[] = {
      {"the next one", 1 << 20, false, {0, 1, 2}, {{1, whole(1)}}},
      {"a smaller budget", 100, false, {0, 1, 2}, {{1, 100}}},
      {"a budget past the next one", whole(1) + 64, false, {0, 1, 2}, {{1, whole(1)}}},
      {"past the next one", whole(1) + 64, true, {0, 1, 2}, {{1, whole(1)}, {2, 64}}},
      {"a larger budget", 1 << 20, true, {0, 1, 2}, {{1, whole(1)}, {2, whole(2)}}},
      {"a new order", 1 << 20, true, {0, 3, 2}, {{3, whole(3)}, {2, whole(2)}}},
      {"the next one alone again", 1 << 20, false, {0, 3, 2}, {{3, whole(3)}}},
      {"the old order again", 1 << 20, false, {0, 1, 2}, {{1, whole(1)}}},
      {"no read-ahead", 0, false, {0, 1, 2}, {}},
      {"read-ahead back", 1 << 20, false, {0, 1, 2}, {{1, whole(1)}}},
      {"by loads", 1 << 20, true, {0, 1, 2}, {{1, whole(1)}, {2, whole(2)}}, true},
      {"by loads, a new order", 1 << 20, true, {0, 3, 2}, {{3, whole(3)}, {2, whole(2)}}, true},
      {"by prefetches again", 1 << 20, true, {0, 3, 2}, {{3, whole(3)}, {2, whole(2)}}},
      {"planned as published",
       1 << 20,
       true,
       {0, 3, 2},
       {{3, whole(3)}, {2, whole(2)}},
       false,
       true},
      {"planned as published, the old order",
       1 << 20,
       false,
       {0, 1, 2},
       {{1, whole(1)}},
       false,
       true},
  };
  std::int64_t budget = -1;
  bool across = true, loads = false;
  for (const Case& c : cases) {
    if (c.budget != budget) b.set_read_ahead(budget = c.budget);
    if (c.across != across) b.set_read_ahead_across(across = c.across);
    if (c.loads != loads) b.set_read_ahead_by_loads(loads = c.loads);
    b.set_plan_when_published(c.late);
    // One step teaches the order; the next step's first product plans by it.
    for (const int m : c.order) b.linear(View{out, 0}, w[m].rows, w[m], View{in, 0}, kCols, 1);
    const int first = c.order.front();
    b.linear(View{out, 0}, w[first].rows, w[first], View{in, 0}, kCols, 1);
    const auto planned = b.planned_ahead();
    ASSERT_EQ(planned.size(), 3U) << c.what;
    ASSERT_EQ(planned[0].size(), c.expected.size()) << c.what;
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_EQ(planned[0][i].begin, codes[static_cast<std::size_t>(c.expected[i].first)].data())
          << c.what << ", range " << i;
      EXPECT_EQ(planned[0][i].bytes, c.expected[i].second) << c.what << ", range " << i;
      EXPECT_EQ(planned[0][i].by_loads, c.loads) << c.what << ", range " << i;
    }
    // Finish the step, so that the next case's order follows this one's last product.
    for (std::size_t i = 1; i < c.order.size(); ++i) {
      const int m = c.order[i];
      b.linear(View{out, 0}, w[m].rows, w[m], View{in, 0}, kCols, 1);
    }
  }
}

// A crew that calls only some of its ranks fetches ahead the starts of the runs those ranks take
// next, cut over them alone; the ranks past its width fetch nothing. The plans of each width are
// kept, so that a crew called back to all its ranks, or narrowed again, fetches the right starts
// at once; a product that works them out once its run is published hands them out with that run.
TEST(PortableBackend, ReadAheadFollowsTheRanksTheCrewCalls) {
  constexpr std::int64_t kCols = 1024;
  const std::int64_t rows[] = {2048, 1536};  // several pieces each
  std::vector<std::vector<std::uint16_t>> codes;
  for (const std::int64_t r : rows) codes.emplace_back(static_cast<std::size_t>(r * kCols), 0);
  CutBackend b(4);
  const auto in = b.alloc(kCols), out = b.alloc(2048);
  std::vector<vorn::runtime::Matrix> w;
  for (std::size_t i = 0; i < codes.size(); ++i) {
    StoredMatrix m;
    m.name = "m" + std::to_string(i);
    m.format = "BF16";
    m.rows = rows[i];
    m.cols = kCols;
    m.codes = reinterpret_cast<const std::uint8_t*>(codes[i].data());
    m.code_bytes = m.rows * kCols * 2;
    w.push_back(b.prepare(m));
  }
  const auto product = [&](int m) { b.linear(View{out, 0}, rows[m], w[m], View{in, 0}, kCols, 1); };
  const std::int64_t budget = std::int64_t{512} << 10;  // the backend's own
  // Rank r's range after the first matrix: the second's pieces from ⌈pieces × r / width⌉ on.
  const auto check = [&](std::int32_t width, const std::string& when) {
    ASSERT_EQ(b.team().width(), width) << when;
    const auto& starts = b.stream_layout(-1, rows[1], 2 * kCols, CutBackend::kBf16Cut).starts;
    const auto pieces = static_cast<std::int64_t>(starts.size()) - 1;
    ASSERT_GE(pieces, 4) << when;
    const auto planned = b.planned_ahead();
    ASSERT_EQ(planned.size(), 4U) << when;
    for (std::int32_t r = 0; r < 4; ++r) {
      const auto& ranges = planned[static_cast<std::size_t>(r)];
      if (r >= width) {
        for (const auto& range : ranges) EXPECT_EQ(range.bytes, 0) << when << ", rank " << r;
        continue;
      }
      const std::int64_t first = starts[static_cast<std::size_t>((pieces * r + width - 1) / width)];
      const std::int64_t end =
          starts[static_cast<std::size_t>((pieces * (r + 1) + width - 1) / width)];
      ASSERT_EQ(ranges.size(), 1U) << when << ", rank " << r;
      EXPECT_EQ(ranges[0].begin, codes[1].data() + first * kCols) << when << ", rank " << r;
      EXPECT_EQ(ranges[0].bytes, std::min((end - first) * kCols * 2, budget))
          << when << ", rank " << r;
      // Handed out with the run just made, however late it was worked out.
      const auto handed = b.team().handed_ahead(r);
      ASSERT_EQ(handed.size(), 1U) << when << ", rank " << r;
      EXPECT_EQ(handed[0].begin, ranges[0].begin) << when << ", rank " << r;
      EXPECT_EQ(handed[0].bytes, ranges[0].bytes) << when << ", rank " << r;
    }
  };
  // Each width's order taught by one step, the next step's first product plans by it.
  for (const int m : {0, 1, 0}) product(m);
  check(4, "all ranks");
  vorn::runtime::testing::narrow(b.team(), 3);
  for (const int m : {1, 0, 1, 0}) product(m);
  check(3, "three ranks");
  b.team().follow_free_cpus(false);
  product(1);
  product(0);
  check(4, "all ranks again");
  vorn::runtime::testing::narrow(b.team(), 3);
  product(1);
  product(0);
  check(3, "three ranks again");
  b.set_plan_when_published(true);
  product(1);
  product(0);
  check(3, "three ranks, planned as the run is published");
  b.team().follow_free_cpus(false);
  product(1);
  product(0);
  check(4, "all ranks, planned as the run is published");
}

TEST(PortableBackend, StreamedProductsKeepTheDocumentedBitsAtEveryCrewSize) {
  const std::int64_t cols = 1030, in_stride = cols + 2;
  const std::vector<std::int64_t> shapes{520, 131, 277, 2000};  // rows of four matrices
  std::mt19937 gen(29);
  std::normal_distribution<float> normal(0.0F, 1.0F);
  std::vector<std::vector<std::uint16_t>> codes;
  for (const std::int64_t rows : shapes) {
    codes.emplace_back(static_cast<std::size_t>(rows * cols));
    for (std::uint16_t& c : codes.back()) {
      const float f = normal(gen);
      std::uint32_t bits;
      std::memcpy(&bits, &f, 4);
      c = static_cast<std::uint16_t>(bits >> 16);
    }
  }
  const vorn::backends::cpu::arch::KernelSet chosen = vorn::backends::cpu::arch::kernels().set;
  // Also a prompt's many inputs; and every count with the weights interleaved in tiles.
  const std::pair<std::int32_t, bool> inputs[] = {{1, false}, {2, false}, {5, false}, {1, true},
                                                  {2, true},  {5, true},  {23, true}};
  // Pieces cut as the backend cuts them, shrinking with what is left of each run, and sized as
  // the ranks take them (their fronts shared or not), in groups of the backend's rows or others;
  // and by crews that call only some of their ranks.
  struct Cut {
    std::int32_t threads;
    std::int64_t shrink;
    bool ranged;
    std::int64_t group = 0;
    bool shared = false;
    std::int32_t width = 0;  // 0: every rank called
  };
  const Cut crews[] = {{1, 0, false},
                       {2, 0, false},
                       {3, 0, false},
                       {8, 0, false},
                       {3, 3, false},
                       {8, 4, false},
                       {3, 0, true},
                       {8, 0, true},
                       {8, 0, false, 8},
                       {3, 0, true, 8, true},
                       {8, 0, true, 5, true},
                       {8, 0, false, 0, false, 6},
                       {8, 4, false, 0, false, 5},
                       {8, 0, true, 0, false, 6},
                       {8, 0, true, 0, true, 6}};
  std::size_t set_at = 0;
  for (const vorn::backends::cpu::arch::KernelSet set :
       {vorn::backends::cpu::arch::KernelSet::Generic, vorn::backends::cpu::arch::KernelSet::Avx2,
        vorn::backends::cpu::arch::KernelSet::Avx512}) {
    if (!vorn::backends::cpu::arch::available(set)) continue;
    vorn::backends::cpu::arch::force(set);
    ++set_at;
    for (std::size_t input_at = 0; input_at < std::size(inputs); ++input_at) {
      const auto [count, interleave] = inputs[input_at];
      std::vector<float> x(static_cast<std::size_t>(count * in_stride));
      for (float& f : x) f = normal(gen);
      // The reference products once per input: every crew size and call below must equal them
      // (worked out again for each, they took minutes under the thread sanitizer).
      std::vector<std::vector<float>> wants(shapes.size());
      for (std::size_t i = 0; i < shapes.size(); ++i) {
        wants[i].resize(static_cast<std::size_t>(count * shapes[i]));
        for (std::int32_t t = 0; t < count; ++t) {
          for (std::int64_t r = 0; r < shapes[i]; ++r) {
            wants[i][static_cast<std::size_t>(t * shapes[i] + r)] =
                lane_order_dot(codes[i].data() + r * cols, x.data() + t * in_stride, cols);
          }
        }
      }
      for (std::size_t crew_at = 0; crew_at < std::size(crews); ++crew_at) {
        // A third of the pairs under the sanitizers: each set still meets every input count
        // and every crew.
        if (kSanitized && (set_at + input_at + crew_at) % 3 != 0) continue;
        const auto [threads, shrink, ranged, group, shared, width] = crews[crew_at];
        PortableBackend backend(threads);
        if (width > 0) vorn::runtime::testing::narrow(backend.team(), width);
        backend.set_bf16_shrink(shrink);
        backend.set_bf16_ranged(ranged);
        backend.set_bf16_row_group(group);
        backend.team().share_fronts(shared);
        backend.set_interleave_bf16(interleave);
        const auto in = backend.alloc(count * in_stride);
        backend.write(View{in, 0}, x.data(), count * in_stride);
        std::vector<vorn::runtime::Product> products;
        std::vector<vorn::runtime::Buffer> outs;
        for (std::size_t i = 0; i < shapes.size(); ++i) {
          StoredMatrix m;
          m.name = "m" + std::to_string(i);
          m.format = "BF16";
          m.rows = shapes[i];
          m.cols = cols;
          m.codes = reinterpret_cast<const std::uint8_t*>(codes[i].data());
          m.code_bytes = shapes[i] * cols * 2;
          const std::int64_t out_stride = shapes[i] + 3;
          outs.push_back(backend.alloc(count * out_stride));
          products.push_back({View{outs.back(), 0}, out_stride, backend.prepare(m)});
        }
        // The first three over one input in one call, the last alone, plus a residual sum.
        backend.linears({products.data(), 3}, View{in, 0}, in_stride, count);
        const std::int64_t last_stride = products[3].out_stride;
        const auto residual = backend.alloc(count * last_stride);
        std::vector<float> start(static_cast<std::size_t>(count * last_stride));
        for (float& f : start) f = normal(gen);
        backend.write(View{residual, 0}, start.data(), count * last_stride);
        backend.linear_add(View{residual, 0}, products[3].out, last_stride, products[3].w,
                           View{in, 0}, in_stride, count);
        const auto check = [&](std::size_t i, const char* call) {
          const std::int64_t os = products[i].out_stride;
          std::vector<float> got(static_cast<std::size_t>(count * os));
          backend.read(View{outs[i], 0}, got.data(), count * os);
          std::vector<float> sums;
          if (i == 3) {
            sums.resize(got.size());
            backend.read(View{residual, 0}, sums.data(), count * os);
          }
          for (std::int32_t t = 0; t < count; ++t) {
            for (std::int64_t r = 0; r < shapes[i]; ++r) {
              const float want = wants[i][static_cast<std::size_t>(t * shapes[i] + r)];
              const std::size_t at = static_cast<std::size_t>(t * os + r);
              ASSERT_EQ(std::memcmp(&got[at], &want, 4), 0)
                  << vorn::backends::cpu::arch::set_name(set) << ", " << call << ", matrix " << i
                  << " row " << r << ", input " << t << " of " << count << ", " << threads
                  << " threads (" << width << " called), interleaved " << interleave << ", ranged "
                  << ranged << ", groups of " << group << " rows, fronts shared " << shared;
              if (i == 3) {
                const float sum = want + start[at];
                ASSERT_EQ(std::memcmp(&sums[at], &sum, 4), 0)
                    << "residual row " << r << ", input " << t << ", " << threads << " threads";
              }
            }
          }
        };
        for (std::size_t i = 0; i < shapes.size(); ++i) check(i, "first calls");
        // The first matrix again at the head of fewer matrices, then of all three: each call is
        // cut up for its own rows, whatever the previous call with that first matrix took.
        for (const std::size_t n : {2, 1, 3}) {
          for (std::size_t i = 0; i < n; ++i) {
            const std::vector<float> nan(static_cast<std::size_t>(count * products[i].out_stride),
                                         std::numeric_limits<float>::quiet_NaN());
            backend.write(View{outs[i], 0}, nan.data(), count * products[i].out_stride);
          }
          backend.linears({products.data(), n}, View{in, 0}, in_stride, count);
          for (std::size_t i = 0; i < n; ++i) check(i, "later calls");
        }
      }
    }
  }
  vorn::backends::cpu::arch::force(chosen);
}

// Tokens of one call share passes over the keys; each must still get the bits it gets when it
// is the only token of the call.
TEST(PortableBackend, AttentionOfManyTokensIsTheAttentionOfEachAlone) {
  struct Case {
    std::int32_t heads, kv_heads, dim, window;
    std::int64_t capacity;
    std::vector<std::int32_t> positions;
  };
  std::vector<std::int32_t> run;
  for (std::int32_t p = 100; p < 121; ++p) run.push_back(p);
  const Case cases[] = {
      {16, 8, 128, 0, 160, run},                                        // three blocks, causal
      {4, 1, 48, 7, 20, {30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40}},  // windows, wrapped ring
      {4, 2, 16, 5, 8, {30, 31, 32, 33, 34, 35}},  // spans too far apart for one ring pass
      {6, 3, 20, 0, 300, {5, 100, 3, 250, -1, 0, 299, 7, 42}},  // any order, one empty span
      {8, 4, 16, 7, 10, {30, 30, 30, 30, 12, 13, 14, 15}},      // a shared span wrapping the ring
  };
  std::mt19937 gen(5);
  std::normal_distribution<float> normal(0.0F, 1.5F);
  for (const Case& c : cases) {
    PortableBackend backend(3);
    const auto n = static_cast<std::int32_t>(c.positions.size());
    const std::int64_t token = std::int64_t{c.heads} * c.dim;
    const std::int64_t ring = c.capacity * c.kv_heads * c.dim;
    std::vector<float> q(static_cast<std::size_t>(n * token)), kv(static_cast<std::size_t>(ring));
    for (float& f : q) f = normal(gen);
    for (float& f : kv) f = normal(gen);
    const auto qb = backend.alloc(n * token), kb = backend.alloc(ring), vb = backend.alloc(ring);
    const auto all = backend.alloc(n * token), one = backend.alloc(n * token);
    backend.write(View{qb, 0}, q.data(), n * token);
    backend.write(View{kb, 0}, kv.data(), ring);
    std::reverse(kv.begin(), kv.end());
    backend.write(View{vb, 0}, kv.data(), ring);
    const vorn::runtime::AttentionShape shape{c.heads,  c.kv_heads, c.dim,
                                              c.window, c.capacity, 0.3F};
    backend.attention(View{all, 0}, View{qb, 0}, View{kb, 0}, View{vb, 0}, shape,
                      c.positions.data(), n);
    for (std::int32_t t = 0; t < n; ++t) {
      backend.attention(View{one, t * token}, View{qb, t * token}, View{kb, 0}, View{vb, 0}, shape,
                        c.positions.data() + t, 1);
    }
    std::vector<float> got(static_cast<std::size_t>(n * token)), want(got.size());
    backend.read(View{all, 0}, got.data(), n * token);
    backend.read(View{one, 0}, want.data(), n * token);
    EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0)
        << c.heads << " heads, window " << c.window << ", capacity " << c.capacity;
  }
}

// Puts back, at the end of a test, the kernel set that was active at its start.
struct RestoreKernels {
  vorn::backends::cpu::arch::KernelSet chosen = vorn::backends::cpu::arch::kernels().set;
  ~RestoreKernels() { vorn::backends::cpu::arch::force(chosen); }
};

// Positions of the blocks a token's span is taken in, from its first position.
constexpr std::int64_t kSpanBlock = 32;

// One decoding token's attention written out in the arithmetic the backend documents, one
// output at a time: each score a dot product in 16 lanes of ascending fused multiply-adds joined
// in a fixed tree; per block of 32 positions from the span's first, the maximum, the
// exponentials summed in 16 lanes joined by the same tree and each output column one chain of
// fused multiply-adds over the block's positions in order; the blocks joined by the factors
// exp(block maximum − greatest maximum), as chains of fused multiply-adds in block order.
std::vector<float> attention_in_order(const vorn::runtime::AttentionShape& s,
                                      const std::vector<float>& q, const std::vector<float>& k,
                                      const std::vector<float>& v, std::int32_t position) {
  const auto& kernels = vorn::backends::cpu::arch::kernels();
  const std::int64_t row = std::int64_t{s.kv_heads} * s.head_dim;
  const std::int64_t first =
      s.window > 0 ? std::max<std::int64_t>(position - s.window + 1, 0) : std::int64_t{0};
  const std::int64_t span = position - first + 1;
  const std::int64_t blocks = (span + kSpanBlock - 1) / kSpanBlock;
  const std::int32_t group = s.heads / s.kv_heads;
  std::vector<float> out(static_cast<std::size_t>(s.heads * s.head_dim), 0.0F);
  std::vector<float> w(static_cast<std::size_t>(span));
  std::vector<float> maxima(static_cast<std::size_t>(blocks)), sums(maxima.size());
  std::vector<float> factors(maxima.size());
  std::vector<float> block_values(static_cast<std::size_t>(blocks * s.head_dim));
  for (std::int32_t h = 0; h < s.heads; ++h) {
    const float* qh = q.data() + std::int64_t{h} * s.head_dim;
    const std::int64_t column0 = std::int64_t{h / group} * s.head_dim;
    auto at = [&](const std::vector<float>& cache, std::int64_t p) {
      return cache.data() + ((first + p) % s.capacity) * row + column0;
    };
    for (std::int64_t p = 0; p < span; ++p) {
      float lane[16] = {};
      for (std::int64_t c = 0; c < s.head_dim; ++c) {
        lane[c % 16] = std::fma(at(k, p)[c], qh[c], lane[c % 16]);
      }
      for (int half = 8; half >= 1; half /= 2) {
        for (int l = 0; l < half; ++l) lane[l] = lane[l] + lane[l + half];
      }
      w[static_cast<std::size_t>(p)] = s.scale * lane[0];
    }
    std::fill(block_values.begin(), block_values.end(), 0.0F);
    for (std::int64_t b = 0; b < blocks; ++b) {
      const std::int64_t p0 = b * kSpanBlock, p1 = std::min(span, p0 + kSpanBlock);
      float* x = w.data() + p0;
      const float top = *std::max_element(x, x + (p1 - p0));
      for (std::int64_t i = 0; i < p1 - p0; ++i) x[i] = x[i] - top;
      kernels.exps(x, p1 - p0);
      float lane[16] = {};
      for (std::int64_t i = 0; i < p1 - p0; ++i) lane[i % 16] += x[i];
      for (int half = 8; half >= 1; half /= 2) {
        for (int l = 0; l < half; ++l) lane[l] = lane[l] + lane[l + half];
      }
      const float sum = lane[0];
      maxima[static_cast<std::size_t>(b)] = top;
      sums[static_cast<std::size_t>(b)] = sum;
      float* a = block_values.data() + b * s.head_dim;
      for (std::int64_t p = p0; p < p1; ++p) {
        for (std::int64_t c = 0; c < s.head_dim; ++c) {
          a[c] = std::fma(w[static_cast<std::size_t>(p)], at(v, p)[c], a[c]);
        }
      }
    }
    const float top = *std::max_element(maxima.begin(), maxima.end());
    for (std::size_t b = 0; b < maxima.size(); ++b) factors[b] = maxima[b] - top;
    kernels.exps(factors.data(), blocks);
    float total = 0.0F;
    for (std::size_t b = 0; b < factors.size(); ++b) total = std::fma(factors[b], sums[b], total);
    float* o = out.data() + std::int64_t{h} * s.head_dim;
    for (std::int64_t b = 0; b < blocks; ++b) {
      for (std::int64_t c = 0; c < s.head_dim; ++c) {
        o[c] =
            std::fma(factors[static_cast<std::size_t>(b)], block_values[b * s.head_dim + c], o[c]);
      }
    }
    for (std::int64_t c = 0; c < s.head_dim; ++c) o[c] = o[c] / total;
  }
  return out;
}

// attention_in_order at each of `positions`, the table cases' expected outputs.
std::vector<std::vector<float>> attention_in_order_at(const vorn::runtime::AttentionShape& s,
                                                      const AttentionInputs& in,
                                                      const std::vector<std::int32_t>& positions) {
  std::vector<std::vector<float>> wanted;
  for (const std::int32_t position : positions) {
    wanted.push_back(attention_in_order(s, in.q, in.k, in.v, position));
  }
  return wanted;
}

// Runs one decoding token's attention at each of `positions` under each of `tunings` on
// `backend`; returns where its bits first differ from `wanted` (one output per position), as
// "tuning T, position P", or an empty text.
std::string first_difference(PortableBackend& backend, const vorn::runtime::AttentionShape& s,
                             const std::vector<float>& q, const std::vector<float>& k,
                             const std::vector<float>& v, const std::vector<std::int32_t>& positions,
                             const std::vector<std::vector<float>>& wanted,
                             std::span<const PortableBackend::AttentionTuning> tunings) {
  const std::int64_t token = std::int64_t{s.heads} * s.head_dim;
  const std::int64_t ring = s.capacity * s.kv_heads * s.head_dim;
  const auto qb = backend.alloc(token), kb = backend.alloc(ring), vb = backend.alloc(ring);
  const auto ob = backend.alloc(token);
  backend.write(View{qb, 0}, q.data(), token);
  backend.write(View{kb, 0}, k.data(), ring);
  backend.write(View{vb, 0}, v.data(), ring);
  std::vector<float> got(static_cast<std::size_t>(token));
  for (std::size_t t = 0; t < tunings.size(); ++t) {
    backend.set_attention_tuning(tunings[t]);
    for (std::size_t i = 0; i < positions.size(); ++i) {
      const std::int32_t position = positions[i];
      backend.attention(View{ob, 0}, View{qb, 0}, View{kb, 0}, View{vb, 0}, s, &position, 1);
      backend.read(View{ob, 0}, got.data(), token);
      if (std::memcmp(got.data(), wanted[i].data(), got.size() * sizeof(float)) != 0) {
        return "tuning " + std::to_string(t) + ", position " + std::to_string(position);
      }
    }
  }
  return {};
}

// A decoding token is cut into pieces of span blocks and key/value heads, sized by the crew and
// by the bytes of a block; a block's last rows may wrap the ring. At the spans where blocks begin
// and end, where the pieces change shape and where the ring wraps, every crew size, every kernel
// set and every setting of how the pieces are cut and walked must give the bits of the arithmetic
// written out in order.
TEST(PortableBackend, DecodingAttentionKeepsOneOrderAtEverySpanAndCrewSize) {
  namespace arch = vorn::backends::cpu::arch;
  const RestoreKernels restore;
  struct Case {
    vorn::runtime::AttentionShape shape;
    std::vector<std::int32_t> positions;
  };
  const Case cases[] = {
      // Rows of 4 KB (a small model's): one block, a block and one row, whole blocks, many.
      {{16, 8, 128, 0, 1100, 0.09F}, {0, 1, 7, 30, 31, 32, 63, 64, 100, 255, 511, 1099}},
      // A window as long as a wrapped ring: blocks straddle its end.
      {{16, 8, 128, 300, 300, 0.09F}, {303, 555, 599, 1000}},
      // Narrow rows and a window over a wrapped ring.
      {{4, 1, 64, 0, 700, 0.125F}, {31, 32, 255, 256, 383, 511, 512, 513, 699}},
      {{6, 2, 80, 290, 297, 0.1F}, {289, 290, 1000, 1003}},
      // Few key/value heads for the crew.
      {{8, 2, 128, 0, 400, 0.08F}, {31, 32, 33, 255, 256, 399}},
      // A ring shorter than a block, wrapped.
      {{4, 2, 16, 7, 10, 0.3F}, {3, 6, 30, 31}},
  };
  // Pieces per rank, positions scored together, the least bytes of a piece and the cache level
  // fetched into: the defaults, four rows at a time, one row at a time in pieces as large as the
  // bytes allow, rows that leave a block's last ones over, a whole block at once, pieces of at
  // least 64 KiB, every call one piece with nothing fetched ahead, and a short last block scored
  // by the pieces of the block before it (any short one, or one of a single row, in larger
  // pieces); then one row at a time with keys fetched further ahead than the block, and the
  // block maxima and sums kept head by head (with more pieces than blocks, too); then the values
  // summed a few rows of every head in turn (runs that leave a block's last rows over, fetched
  // into the second level or not at all while scoring; runs longer than a block, one row scored
  // at a time); and each head scored, weighed and summed in turn (also with three rows scored
  // together, the maxima kept head by head and the next keys fetched between value sums); last,
  // pieces of whole rows that ask for the next block's rows as they read a block's, and pieces
  // of fewer heads where they shorten the longest rank's run.
  using Tuning = PortableBackend::AttentionTuning;
  Tuning fetching_far{1, 1}, by_head, by_head_small, by_turns, by_turns_unfetched, by_long_turns;
  fetching_far.key_fetch_rows = 40;
  by_head.maxima_by_block = false;
  by_head_small = Tuning{4, 3, 0, 2};
  by_head_small.maxima_by_block = false;
  by_turns.value_rows = 3;
  by_turns.value_level = 2;
  by_turns_unfetched = Tuning{4, 32};
  by_turns_unfetched.value_rows = 5;
  by_turns_unfetched.value_level = 0;
  by_long_turns = Tuning{1, 1};
  by_long_turns.value_rows = 40;
  Tuning in_turn, in_turn_by_head{4, 3};
  in_turn.heads_in_turn = true;
  in_turn_by_head.heads_in_turn = true;
  in_turn_by_head.maxima_by_block = false;
  in_turn_by_head.value_fetch_rows = 7;
  // Pieces of whole rows asking for the next block's rows as they read a block's, also in
  // smaller pieces with the maxima kept head by head.
  Tuning alongside, alongside_small{4, 3};
  alongside.fetch_alongside = true;
  alongside_small.fetch_alongside = true;
  alongside_small.maxima_by_block = false;
  // Pieces of fewer heads where they shorten the longest run: reckoned as the bench weighs them,
  // and with next to nothing a piece, which takes the fewest heads that shorten it.
  Tuning balanced, balanced_finely;
  balanced.balance_piece_bytes = std::int64_t{16} << 10;
  balanced_finely.balance_piece_bytes = 1;
  const Tuning tunings[] = {Tuning{},
                            Tuning{2, 4},
                            Tuning{1, 1},
                            Tuning{4, 3},
                            Tuning{2, 32},
                            Tuning{1, 3, std::int64_t{64} << 10, 2},
                            Tuning{2, 32, std::int64_t{1} << 30, 0},
                            Tuning{2, 4, 0, 3, false, 0, 32},
                            Tuning{1, 3, std::int64_t{64} << 10, 2, false, 0, 2},
                            fetching_far,
                            by_head,
                            by_head_small,
                            by_turns,
                            by_turns_unfetched,
                            by_long_turns,
                            in_turn,
                            in_turn_by_head,
                            alongside,
                            alongside_small,
                            balanced,
                            balanced_finely};
  std::mt19937 gen(11);
  std::normal_distribution<float> normal(0.0F, 1.5F);
  for (const Case& c : cases) {
    const vorn::runtime::AttentionShape& s = c.shape;
    const AttentionInputs inputs = random_attention(s, 1, gen, normal);
    const auto& [q, k, v] = inputs;
    const std::vector<std::vector<float>> wanted = attention_in_order_at(s, inputs, c.positions);
    for (const auto& [set, threads] :
         {std::pair{arch::KernelSet::Generic, 1}, std::pair{arch::KernelSet::Generic, 3},
          std::pair{arch::KernelSet::Avx2, 2}, std::pair{arch::KernelSet::Avx2, 8},
          std::pair{arch::KernelSet::Avx512, 1}, std::pair{arch::KernelSet::Avx512, 2},
          std::pair{arch::KernelSet::Avx512, 3}, std::pair{arch::KernelSet::Avx512, 8}}) {
      if (!arch::available(set)) continue;
      arch::force(set);
      PortableBackend backend(threads);
      EXPECT_EQ(first_difference(backend, s, q, k, v, c.positions, wanted, tunings), "")
          << s.heads << "/" << s.kv_heads << " heads of " << s.head_dim << ", capacity "
          << s.capacity << ", window " << s.window << ", " << threads << " threads, kernels "
          << arch::set_name(set);
    }
    // A crew that calls 5 of its 8 ranks cuts its pieces for the 5.
    PortableBackend narrowed(8);
    vorn::runtime::testing::narrow(narrowed.team(), 5);
    EXPECT_EQ(first_difference(narrowed, s, q, k, v, c.positions, wanted, tunings), "")
        << s.heads << "/" << s.kv_heads << " heads of " << s.head_dim << ", capacity " << s.capacity
        << ", window " << s.window << ", 5 of 8 ranks called";
  }
}

// The backend with its crew in reach, to count a call's pieces.
struct TracedBackend : PortableBackend {
  using PortableBackend::PortableBackend;
  using PortableBackend::team;
};

// Runs are cut whole, so a span of 17 blocks in pieces of a block holds the call for 3 pieces on
// 8 ranks (256 KiB each of keys and values) where the bytes would take 2.1. Reckoning 16 KiB a
// piece, worked by hand: pieces of 8 heads leave a longest run of 3 × 272 KiB = 816 KiB; of 4
// heads 34 pieces, runs of 5 and 4, 5 × 144 = 720; of 2 heads 68 pieces, 9 × 80 = 720, no
// shorter, so 4 heads. At 16 blocks, 2 × 272 = 544 against 4 × 144 = 576: pieces of a block.
TEST(PortableBackend, DecodingPiecesOfFewerHeadsWhereTheyShortenTheLongestRun) {
  const vorn::runtime::AttentionShape s{16, 8, 128, 0, 600, 0.09F};
  std::mt19937 gen(5);
  std::normal_distribution<float> normal(0.0F, 1.0F);
  const AttentionInputs inputs = random_attention(s, 1, gen, normal);
  const auto& [q, k, v] = inputs;
  TracedBackend backend(8);
  const std::int64_t token = std::int64_t{s.heads} * s.head_dim;
  const std::int64_t ring = s.capacity * s.kv_heads * s.head_dim;
  const auto qb = backend.alloc(token), kb = backend.alloc(ring), vb = backend.alloc(ring);
  const auto ob = backend.alloc(token);
  backend.write(View{qb, 0}, q.data(), token);
  backend.write(View{kb, 0}, k.data(), ring);
  backend.write(View{vb, 0}, v.data(), ring);
  const auto pieces = [&](std::int32_t position, std::int64_t piece_bytes) {
    PortableBackend::AttentionTuning tuning;
    tuning.balance_piece_bytes = piece_bytes;
    backend.set_attention_tuning(tuning);
    backend.team().trace_streams(true);
    backend.attention(View{ob, 0}, View{qb, 0}, View{kb, 0}, View{vb, 0}, s, &position, 1);
    std::int64_t count = 0;
    for (const auto& span : backend.team().streams_trace()) count += span.pieces;
    backend.team().trace_streams(false);
    return count;
  };
  EXPECT_EQ(pieces(529, 0), 17);
  EXPECT_EQ(pieces(529, std::int64_t{16} << 10), 34);
  EXPECT_EQ(pieces(511, std::int64_t{16} << 10), 16);
  // Next to nothing a piece: 136 pieces of one head, 17 × 32 KiB = 544 KiB against 9 × 64 = 576
  // for 2 heads (the last block's 18 rows are in the last run).
  EXPECT_EQ(pieces(529, 1), 136);
}

// Attention in double precision straight from its definition: softmax(scale × q · k) · v over
// the positions each token attends to.
std::vector<double> attention_exact(const vorn::runtime::AttentionShape& s,
                                    const std::vector<float>& q, const std::vector<float>& k,
                                    const std::vector<float>& v, std::int32_t position,
                                    std::vector<double>& magnitude) {
  const std::int64_t row = std::int64_t{s.kv_heads} * s.head_dim;
  const std::int64_t first =
      s.window > 0 ? std::max<std::int64_t>(position - s.window + 1, 0) : std::int64_t{0};
  const std::int32_t group = s.heads / s.kv_heads;
  std::vector<double> out(static_cast<std::size_t>(s.heads * s.head_dim), 0.0);
  magnitude.assign(out.size(), 0.0);
  for (std::int32_t h = 0; h < s.heads; ++h) {
    std::vector<double> w;
    for (std::int64_t p = first; p <= position; ++p) {
      const float* key = k.data() + (p % s.capacity) * row + std::int64_t{h / group} * s.head_dim;
      double dot = 0.0;
      for (std::int64_t c = 0; c < s.head_dim; ++c) dot += double{key[c]} * q[h * s.head_dim + c];
      w.push_back(double{s.scale} * dot);
    }
    const double top = *std::max_element(w.begin(), w.end());
    double sum = 0.0;
    for (double& x : w) sum += (x = std::exp(x - top));
    for (std::int64_t p = first; p <= position; ++p) {
      const float* value = v.data() + (p % s.capacity) * row + std::int64_t{h / group} * s.head_dim;
      for (std::int64_t c = 0; c < s.head_dim; ++c) {
        const double weight = w[static_cast<std::size_t>(p - first)] / sum;
        out[h * s.head_dim + c] += weight * value[c];
        magnitude[h * s.head_dim + c] += weight * std::fabs(value[c]);
      }
    }
  }
  return out;
}

// A decoding token of a few span blocks is cut by its key/value heads alone: the fewest heads
// that give each rank a piece, the next divisor up where the head count has none at the crew's
// size, and one head a piece (ranks left idle) on crews larger than the heads. For query groups
// of 1, 2, 3, 4, 5, 8 and 16 heads, head counts of 3 and 7, spans on both sides of every block
// edge up to five blocks and windows over a wrapped ring, on crews of 1 to 9 and 16 ranks (more
// than most machines' CPUs) and every kernel set: the bits of the arithmetic written out in
// order, cut by heads or by blocks, with the next keys fetched between the value sums or not,
// with the block maxima and sums kept head by head, with the values summed a few rows of every
// head in turn, and with each head scored, weighed and summed in turn.
TEST(PortableBackend, ShortDecodingSpansCutByHeadsKeepOneOrderForEveryGroupAndCrew) {
  namespace arch = vorn::backends::cpu::arch;
  const RestoreKernels restore;
  struct Case {
    vorn::runtime::AttentionShape shape;
    std::vector<std::int32_t> positions;
  };
  // Spans 1, 2, then a block less one, a block and one more at every edge up to 129.
  const std::vector<std::int32_t> edges = {0, 1, 30, 31, 32, 62, 63, 64, 94, 95, 96, 126, 127, 128};
  const Case cases[] = {
      {{8, 8, 128, 0, 130, 0.09F}, edges},   // a group of one
      {{16, 8, 128, 0, 130, 0.09F}, edges},  // two
      {{12, 4, 128, 0, 130, 0.09F}, edges},  // three
      {{12, 3, 128, 0, 130, 0.09F}, edges},  // four, over three key/value heads
      {{40, 8, 128, 0, 130, 0.09F}, edges},  // five
      {{64, 8, 64, 0, 130, 0.125F}, edges},  // eight
      {{64, 4, 64, 0, 130, 0.125F}, edges},  // sixteen
      {{14, 7, 128, 0, 130, 0.09F}, edges},  // seven key/value heads: no divisor but 1 and 7
      {{16, 8, 128, 100, 100, 0.09F}, {99, 100, 131, 160, 250}},  // four blocks, wrapped
      {{12, 6, 64, 65, 70, 0.125F}, {64, 69, 70, 100, 139}},      // a block's row past two
  };
  using Tuning = PortableBackend::AttentionTuning;
  Tuning by_blocks, fetching, every_span, kept_by_head;
  by_blocks.short_span_blocks = 0;
  fetching.value_fetch_rows = 5;
  every_span.short_span_blocks = std::int64_t{1} << 40;
  every_span.value_fetch_rows = 1;
  kept_by_head.short_span_blocks = 0;
  kept_by_head.maxima_by_block = false;
  kept_by_head.key_fetch_rows = 9;
  // Values summed a few rows of every head in turn, in pieces of whole heads and of blocks.
  Tuning by_turns, blocks_by_turns;
  by_turns.value_rows = 5;
  blocks_by_turns.short_span_blocks = 0;
  blocks_by_turns.value_rows = 1;
  blocks_by_turns.value_level = 0;
  // Each head scored, weighed and summed in turn, in pieces of whole heads and of blocks.
  Tuning in_turn, blocks_in_turn;
  in_turn.heads_in_turn = true;
  blocks_in_turn.heads_in_turn = true;
  blocks_in_turn.short_span_blocks = 0;
  const Tuning tunings[] = {Tuning{}, by_blocks,       fetching, every_span,    kept_by_head,
                            by_turns, blocks_by_turns, in_turn,  blocks_in_turn};
  std::mt19937 gen(37);
  std::normal_distribution<float> normal(0.0F, 1.5F);
  const std::int32_t crews[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 16};
  for (std::size_t case_at = 0; case_at < std::size(cases); ++case_at) {
    const Case& c = cases[case_at];
    const vorn::runtime::AttentionShape& s = c.shape;
    const AttentionInputs inputs = random_attention(s, 1, gen, normal);
    const auto& [q, k, v] = inputs;
    const std::vector<std::vector<float>> wanted = attention_in_order_at(s, inputs, c.positions);
    std::size_t set_at = 0;
    for (const auto set :
         {arch::KernelSet::Generic, arch::KernelSet::Avx2, arch::KernelSet::Avx512}) {
      if (!arch::available(set)) continue;
      arch::force(set);
      ++set_at;
      for (std::size_t crew_at = 0; crew_at < std::size(crews); ++crew_at) {
        // A third of the crews under the sanitizers, turning with the shape and the set.
        if (kSanitized && (case_at + set_at + crew_at) % 3 != 0) continue;
        const std::int32_t threads = crews[crew_at];
        PortableBackend backend(threads);
        ASSERT_EQ(first_difference(backend, s, q, k, v, c.positions, wanted, tunings), "")
            << s.heads << "/" << s.kv_heads << " heads of " << s.head_dim << ", capacity "
            << s.capacity << ", window " << s.window << ", " << threads << " threads, kernels "
            << arch::set_name(set);
      }
    }
  }
}

// Spans of one row, of a block less one, a block, a block and one, two blocks and more, with and
// without a window over a wrapped ring, against the definition in double precision: decoding
// tokens one by one and a prompt's tokens in one call, on every kernel set and crew size, all
// with one set of bits.
TEST(PortableBackend, AttentionAcrossSpanBlocksAgreesWithDoublePrecision) {
  namespace arch = vorn::backends::cpu::arch;
  const RestoreKernels restore;
  struct Case {
    vorn::runtime::AttentionShape shape;
    std::vector<std::int32_t> positions;  // ascending: one prompt call takes them all
  };
  const Case cases[] = {
      {{16, 8, 128, 0, 200, 0.09F}, {0, 30, 31, 32, 63, 64, 65, 130, 199}},
      {{8, 2, 64, 40, 70, 0.125F}, {20, 69, 70, 100, 139, 140}},  // the window wraps the ring
      {{4, 4, 32, 0, 33, 0.2F}, {0, 31, 32}},                     // a ring of a block and one
  };
  std::mt19937 gen(19);
  std::normal_distribution<float> normal(0.0F, 1.5F);
  for (const Case& c : cases) {
    const vorn::runtime::AttentionShape& s = c.shape;
    const auto n = static_cast<std::int32_t>(c.positions.size());
    const std::int64_t token = std::int64_t{s.heads} * s.head_dim;
    const std::int64_t ring = s.capacity * s.kv_heads * s.head_dim;
    auto [q, k, v] = random_attention(s, n, gen, normal);
    std::vector<double> magnitude;
    std::vector<std::vector<double>> exact;
    for (std::int32_t t = 0; t < n; ++t) {
      const std::vector<float> qt(q.begin() + t * token, q.begin() + (t + 1) * token);
      exact.push_back(attention_exact(s, qt, k, v, c.positions[t], magnitude));
      std::vector<double>& e = exact.back();
      e.insert(e.end(), magnitude.begin(), magnitude.end());  // then each output's bound
    }
    std::vector<float> first_bits;
    for (const auto set :
         {arch::KernelSet::Generic, arch::KernelSet::Avx2, arch::KernelSet::Avx512}) {
      if (!arch::available(set)) continue;
      arch::force(set);
      for (const std::int32_t threads : {1, 2, 3, 8}) {
        PortableBackend backend(threads);
        const auto qb = backend.alloc(n * token), kb = backend.alloc(ring),
                   vb = backend.alloc(ring);
        const auto ob = backend.alloc(2 * n * token);
        backend.write(View{qb, 0}, q.data(), n * token);
        backend.write(View{kb, 0}, k.data(), ring);
        backend.write(View{vb, 0}, v.data(), ring);
        backend.attention(View{ob, 0}, View{qb, 0}, View{kb, 0}, View{vb, 0}, s, c.positions.data(),
                          n);
        for (std::int32_t t = 0; t < n; ++t) {
          backend.attention(View{ob, (n + t) * token}, View{qb, t * token}, View{kb, 0},
                            View{vb, 0}, s, c.positions.data() + t, 1);
        }
        std::vector<float> got(static_cast<std::size_t>(2 * n * token));
        backend.read(View{ob, 0}, got.data(), 2 * n * token);
        const std::string where = std::to_string(s.heads) + "/" + std::to_string(s.kv_heads) +
                                  " heads, capacity " + std::to_string(s.capacity) + ", " +
                                  arch::set_name(set) + ", " + std::to_string(threads) + " threads";
        if (first_bits.empty()) first_bits = got;
        EXPECT_EQ(std::memcmp(got.data(), first_bits.data(), got.size() * sizeof(float)), 0)
            << where;
        for (std::int64_t i = 0; i < 2 * n * token; ++i) {
          const std::int64_t t = (i / token) % n;
          const std::vector<double>& e = exact[static_cast<std::size_t>(t)];
          const double want = e[static_cast<std::size_t>(i % token)];
          const double bound = e[static_cast<std::size_t>(token + i % token)];
          ASSERT_NEAR(got[static_cast<std::size_t>(i)], want, 1e-5 * bound + 1e-6)
              << where << ", position " << c.positions[t] << ", output " << i % token
              << (i < n * token ? " in one call" : " alone");
        }
      }
    }
  }
}

// One backend serves layers of several shapes and may be called from more than one thread: a
// decoding token after a shape of more blocks but narrower heads, and on a thread that never
// called before, still gets the attention of its definition.
TEST(PortableBackend, DecodingAttentionAfterAnotherShapeAndOnAnotherThread) {
  struct Call {
    vorn::runtime::AttentionShape shape;
    std::int32_t position;
    bool other_thread;
  };
  const Call calls[] = {
      {{8, 8, 16, 0, 1024, 0.25F}, 700, false},   // 8 heads × 32 blocks of 16 floats
      {{4, 4, 64, 0, 2048, 0.125F}, 100, false},  // fewer blocks of heads four times as wide
      {{4, 4, 64, 0, 2048, 0.125F}, 1500, true},
      {{8, 8, 16, 0, 1024, 0.25F}, 40, true},
  };
  for (const std::int32_t threads : {1, 3}) {
    PortableBackend backend(threads);
    std::mt19937 gen(23);
    std::normal_distribution<float> normal(0.0F, 1.0F);
    for (const Call& c : calls) {
      const vorn::runtime::AttentionShape& s = c.shape;
      const std::int64_t token = std::int64_t{s.heads} * s.head_dim;
      const std::int64_t ring = s.capacity * s.kv_heads * s.head_dim;
      auto [q, k, v] = random_attention(s, 1, gen, normal);
      const auto qb = backend.alloc(token), kb = backend.alloc(ring), vb = backend.alloc(ring);
      const auto ob = backend.alloc(token);
      backend.write(View{qb, 0}, q.data(), token);
      backend.write(View{kb, 0}, k.data(), ring);
      backend.write(View{vb, 0}, v.data(), ring);
      const auto call = [&] {
        backend.attention(View{ob, 0}, View{qb, 0}, View{kb, 0}, View{vb, 0}, s, &c.position, 1);
      };
      if (c.other_thread) {
        std::thread caller(call);
        caller.join();
      } else {
        call();
      }
      std::vector<float> got(static_cast<std::size_t>(token));
      backend.read(View{ob, 0}, got.data(), token);
      std::vector<double> magnitude;
      const std::vector<double> want = attention_exact(s, q, k, v, c.position, magnitude);
      for (std::int64_t i = 0; i < token; ++i) {
        ASSERT_NEAR(got[static_cast<std::size_t>(i)], want[static_cast<std::size_t>(i)],
                    1e-5 * magnitude[static_cast<std::size_t>(i)] + 1e-6)
            << s.heads << " heads of " << s.head_dim << ", position " << c.position << ", "
            << threads << " threads, output " << i;
      }
    }
  }
}

// A decoding step goes through the caches of many layers in turn, step after step, as the
// ranks fetch each layer's first rows ahead of it: every layer's attention keeps the bits of the
// documented order on every crew, the ring wrapped under a window or not.
TEST(PortableBackend, DecodingAttentionOverTheCachesOfManyLayersKeepsItsBits) {
  const vorn::runtime::AttentionShape shapes[] = {
      {16, 8, 128, 0, 600, 0.09F},    // blocks of whole rows on every rank
      {16, 8, 128, 333, 333, 0.09F},  // a window over a wrapped ring, blocks across its end
      {4, 2, 64, 0, 96, 0.125F},      // fewer blocks than ranks: pieces of single heads
  };
  constexpr int kLayers = 7;
  std::mt19937 gen(31);
  std::normal_distribution<float> normal(0.0F, 1.5F);
  for (const vorn::runtime::AttentionShape& s : shapes) {
    const std::int64_t token = std::int64_t{s.heads} * s.head_dim;
    const std::int64_t ring = s.capacity * s.kv_heads * s.head_dim;
    std::vector<float> q(static_cast<std::size_t>(token));
    std::vector<std::vector<float>> k(kLayers), v(kLayers);
    for (float& f : q) f = normal(gen);
    for (int l = 0; l < kLayers; ++l) {
      for (auto* values : {&k[l], &v[l]}) {
        values->resize(static_cast<std::size_t>(ring));
        for (float& f : *values) f = normal(gen);
      }
    }
    // Positions short of, at and past a block edge, and past the ring's end.
    const std::vector<std::int32_t> positions = s.window > 0
                                                    ? std::vector<std::int32_t>{31, 332, 333, 700}
                                                    : std::vector<std::int32_t>{31, 32, 95, 599};
    for (const std::int32_t threads : {1, 2, 3, 8}) {
      PortableBackend backend(threads);
      const auto qb = backend.alloc(token), ob = backend.alloc(token);
      backend.write(View{qb, 0}, q.data(), token);
      std::vector<vorn::runtime::Buffer> kb, vb;
      for (int l = 0; l < kLayers; ++l) {
        kb.push_back(backend.alloc(ring));
        vb.push_back(backend.alloc(ring));
        backend.write(View{kb.back(), 0}, k[l].data(), ring);
        backend.write(View{vb.back(), 0}, v[l].data(), ring);
      }
      for (const std::int32_t position : positions) {
        if (position >= s.capacity && s.window == 0) continue;
        for (int l = 0; l < kLayers; ++l) {
          backend.attention(View{ob, 0}, View{qb, 0}, View{kb[l], 0}, View{vb[l], 0}, s, &position,
                            1);
          std::vector<float> got(static_cast<std::size_t>(token));
          backend.read(View{ob, 0}, got.data(), token);
          const std::vector<float> want = attention_in_order(s, q, k[l], v[l], position);
          ASSERT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0)
              << s.heads << "/" << s.kv_heads << " heads, capacity " << s.capacity << ", position "
              << position << ", layer " << l << ", " << threads << " threads";
        }
      }
    }
  }
}

// Keys whose scores are −∞ (an infinite key component) take no weight, as in the definition:
// a whole block of them beside finite blocks leaves the attention of the finite positions, in a
// decoding token and in a prompt's tokens alike.
TEST(PortableBackend, AttentionGivesNoWeightToABlockOfMinusInfiniteScores) {
  const vorn::runtime::AttentionShape s{2, 1, 16, 0, 128, 0.25F};
  const std::int64_t token = std::int64_t{s.heads} * s.head_dim;
  const std::int64_t ring = s.capacity * s.kv_heads * s.head_dim;
  std::mt19937 gen(29);
  std::normal_distribution<float> normal(0.0F, 1.0F);
  const std::vector<std::int32_t> positions = {40, 70, 100};
  const auto n = static_cast<std::int32_t>(positions.size());
  auto [q, k, v] = random_attention(s, n, gen, normal);
  // Every query's first component is positive; keys at positions 0 .. 31 (the first block) and
  // 64 .. 95 are −∞ there and 0 elsewhere, so their scores are exactly −∞.
  for (std::int64_t i = 0; i < n * s.heads; ++i) {
    q[static_cast<std::size_t>(i * s.head_dim)] =
        std::fabs(q[static_cast<std::size_t>(i * s.head_dim)]) + 0.5F;
  }
  for (std::int64_t p = 0; p < s.capacity; ++p) {
    if (p / 32 != 0 && p / 32 != 2) continue;
    float* key = k.data() + p * s.head_dim;
    std::fill_n(key, s.head_dim, 0.0F);
    key[0] = -std::numeric_limits<float>::infinity();
  }
  // The definition over the finite positions alone: the same keys and values with the −∞ rows
  // left out, in double precision.
  std::vector<std::vector<double>> want, bound;
  for (std::int32_t t = 0; t < n; ++t) {
    std::vector<double> out(static_cast<std::size_t>(token), 0.0), size(out.size(), 0.0);
    for (std::int32_t h = 0; h < s.heads; ++h) {
      const float* qh = q.data() + t * token + h * s.head_dim;
      std::vector<std::pair<std::int64_t, double>> w;
      for (std::int64_t p = 0; p <= positions[static_cast<std::size_t>(t)]; ++p) {
        if (p / 32 == 0 || p / 32 == 2) continue;
        double dot = 0.0;
        for (std::int64_t c = 0; c < s.head_dim; ++c) dot += double{k[p * s.head_dim + c]} * qh[c];
        w.emplace_back(p, double{s.scale} * dot);
      }
      double top = -1e300, sum = 0.0;
      for (const auto& [p, x] : w) top = std::max(top, x);
      for (auto& [p, x] : w) sum += (x = std::exp(x - top));
      for (const auto& [p, x] : w) {
        for (std::int64_t c = 0; c < s.head_dim; ++c) {
          out[h * s.head_dim + c] += x / sum * v[p * s.head_dim + c];
          size[h * s.head_dim + c] += x / sum * std::fabs(v[p * s.head_dim + c]);
        }
      }
    }
    want.push_back(out);
    bound.push_back(size);
  }
  for (const std::int32_t threads : {1, 3}) {
    PortableBackend backend(threads);
    const auto qb = backend.alloc(n * token), kb = backend.alloc(ring), vb = backend.alloc(ring);
    const auto ob = backend.alloc(2 * n * token);
    backend.write(View{qb, 0}, q.data(), n * token);
    backend.write(View{kb, 0}, k.data(), ring);
    backend.write(View{vb, 0}, v.data(), ring);
    backend.attention(View{ob, 0}, View{qb, 0}, View{kb, 0}, View{vb, 0}, s, positions.data(), n);
    for (std::int32_t t = 0; t < n; ++t) {
      backend.attention(View{ob, (n + t) * token}, View{qb, t * token}, View{kb, 0}, View{vb, 0}, s,
                        positions.data() + t, 1);
    }
    std::vector<float> got(static_cast<std::size_t>(2 * n * token));
    backend.read(View{ob, 0}, got.data(), 2 * n * token);
    for (std::int64_t i = 0; i < 2 * n * token; ++i) {
      const auto t = static_cast<std::size_t>((i / token) % n);
      const auto j = static_cast<std::size_t>(i % token);
      ASSERT_NEAR(got[static_cast<std::size_t>(i)], want[t][j], 1e-5 * bound[t][j] + 1e-6)
          << "position " << positions[t] << ", output " << j << ", " << threads << " threads"
          << (i < n * token ? ", in one call" : ", alone");
    }
  }
}

// Weight set ---------------------------------------------------------------------------------

class WeightFolder : public ::testing::Test {
 protected:
  std::filesystem::path folder = vorn::test::scratch_folder(
      std::string("w-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
  void SetUp() override {
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
  }
  void TearDown() override { std::filesystem::remove_all(folder.parent_path()); }

  void file(const std::string& name,
            const std::map<std::string, std::vector<std::int64_t>>& tensors, float value) {
    vorn::test::write_safetensors(
        folder / name, tensors,
        [value](const std::string&, std::int64_t i) { return value + static_cast<float>(i); });
  }
};

TEST_F(WeightFolder, DiscoveryAndLastFileWins) {
  file("a.safetensors", {{"x", {2, 2}}, {"only_a", {3}}}, 0.0F);
  file("b.safetensors", {{"x", {2, 2}}}, 100.0F);
  file("c.SAFETENSORS", {{"x", {2, 2}}}, 200.0F);
  file("d.safetensors.part", {{"x", {2, 2}}}, 300.0F);
  const vorn::runtime::WeightSet weights({folder});
  EXPECT_TRUE(weights.has("x"));
  EXPECT_FALSE(weights.has("y"));
  EXPECT_EQ(weights.values("x"), (std::vector<float>{100, 101, 102, 103}));
  EXPECT_EQ(weights.values("only_a"), (std::vector<float>{0, 1, 2}));
  EXPECT_EQ(message_of([&] { weights.matrix("only_a"); }), "only_a: not a matrix");
  EXPECT_EQ(message_of([&] { weights.matrix("y"); }), "weights: no tensor y");
  EXPECT_EQ(message_of([&] { weights.values("y"); }), "weights: no dense tensor y");
  const auto m = weights.matrix("x");
  EXPECT_EQ(m.format, "F32");
  float row[2];
  vorn::runtime::decode_row(m, 1, row);
  EXPECT_EQ(row[0], 102);
  EXPECT_EQ(message_of([&] { vorn::runtime::decode_row(m, 2, row); }), "x: row out of range");
  EXPECT_EQ(message_of([&] { vorn::runtime::decode_row(m, -1, row); }), "x: row out of range");
}

TEST_F(WeightFolder, EmptyFolderAndDtypes) {
  EXPECT_EQ(message_of([&] { vorn::runtime::WeightSet({folder}).matrix("x"); }),
            "weights: no tensor x");
  // BF16 0x3F80 and F16 0x3C00 both widen to 1.0; F64 is not dense.
  const std::uint16_t one_bf16 = 0x3F80, one_f16 = 0x3C00;
  nlohmann::json header = {{"b", {{"dtype", "BF16"}, {"shape", {1, 1}}, {"data_offsets", {0, 2}}}},
                           {"h", {{"dtype", "F16"}, {"shape", {1, 1}}, {"data_offsets", {2, 4}}}},
                           {"d", {{"dtype", "F64"}, {"shape", {1, 1}}, {"data_offsets", {8, 16}}}}};
  const std::string text = header.dump();
  const std::uint64_t n = text.size();
  std::ofstream out(folder / "m.safetensors", std::ios::binary);
  out.write(reinterpret_cast<const char*>(&n), 8);
  out.write(text.data(), static_cast<std::streamsize>(n));
  out.write(reinterpret_cast<const char*>(&one_bf16), 2);
  out.write(reinterpret_cast<const char*>(&one_f16), 2);
  const double one = 1.0;
  out.write("\0\0\0\0", 4);
  out.write(reinterpret_cast<const char*>(&one), 8);
  out.close();
  const vorn::runtime::WeightSet weights({folder});
  EXPECT_EQ(weights.values("b"), std::vector<float>{1.0F});
  EXPECT_EQ(weights.values("h"), std::vector<float>{1.0F});
  float v = 0;
  vorn::runtime::decode_row(weights.matrix("b"), 0, &v);
  EXPECT_EQ(v, 1.0F);
  vorn::runtime::decode_row(weights.matrix("h"), 0, &v);
  EXPECT_EQ(v, 1.0F);
  EXPECT_EQ(message_of([&] { weights.matrix("d"); }), "d: dtype F64 is not F32, BF16 or F16");
  EXPECT_EQ(message_of([&] { weights.values("d"); }), "d: dtype F64 is not F32, BF16 or F16");
}

}  // namespace
