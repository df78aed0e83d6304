#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "transcriber/pelko/kernels/linear.hpp"
#include "transcriber/pelko/kernels/matmul.hpp"
#include "transcriber/pelko/kernels/tensor.hpp"

namespace {

using namespace vorn::kernels;
using tensor::Dtype;
using tensor::Table;
using tensor::Tensor;

// A tensor of the given codes followed by the given scales.
Tensor tensor_of(Dtype d, std::vector<std::uint64_t> shape, const std::vector<std::uint8_t>& codes,
                 const std::vector<float>& scales) {
  Tensor t;
  t.shape = std::move(shape);
  t.dtype = d;
  t.bytes = codes.size() + 4 * scales.size();
  t.data.assign(t.bytes / 8 + (t.bytes % 8 != 0), 0);
  auto* bytes = reinterpret_cast<std::uint8_t*>(t.data.data());
  std::memcpy(bytes, codes.data(), codes.size());
  std::memcpy(bytes + codes.size(), scales.data(), 4 * scales.size());
  return t;
}

Table table_of(Tensor t) {
  auto made = Table::make(std::move(t));
  EXPECT_TRUE(std::holds_alternative<Table>(made)) << std::get<std::string>(made);
  return std::move(std::get<Table>(made));
}

std::vector<float> repeat(std::initializer_list<std::pair<int, float>> runs) {
  std::vector<float> v;
  for (auto [n, x] : runs) v.insert(v.end(), n, x);
  return v;
}

TEST(Formats, DecodeGroups) {
  struct Case {
    const char* name;
    Dtype dtype;
    std::vector<std::uint64_t> shape;
    std::vector<std::uint8_t> codes;
    std::vector<float> scales;
    std::vector<float> expected;
  } cases[] = {
      {"q7b32 offset", Dtype::Q7b32, {1, 32}, std::vector<std::uint8_t>(32, 64), {0.5f},
       std::vector<float>(32, 0.0f)},
      {"q7b32 ends", Dtype::Q7b32, {1, 32}, [] {
         std::vector<std::uint8_t> c(32, 0);
         c[31] = 127;
         return c;
       }(), {0.5f}, repeat({{31, -32.0f}, {1, 31.5f}})},
      {"q4b32 nibbles", Dtype::Q4b32, {1, 32}, std::vector<std::uint8_t>(16, 0x9F), {2.0f},
       repeat({{16, 14.0f}, {16, 2.0f}})},
      // Groups 0 to 3 share scale 0, groups 4 to 7 scale 1.
      {"t2b128 fields", Dtype::T2b128, {1, 256}, std::vector<std::uint8_t>(64, 0xE4), {1.0f, 3.0f},
       [] {
         std::vector<float> v;
         for (float s : {1.0f, 3.0f}) {
           for (int g = 0; g < 4; ++g) {
             auto grp = repeat({{8, -s}, {8, 0.0f}, {8, s}, {8, 2 * s}});
             v.insert(v.end(), grp.begin(), grp.end());
           }
         }
         return v;
       }()},
  };
  for (const auto& c : cases) {
    const Table t = table_of(tensor_of(c.dtype, c.shape, c.codes, c.scales));
    EXPECT_EQ(t.dequantize(), c.expected) << c.name;
  }
}

TEST(Formats, RowViews) {
  // A T2b128 table of two rows: row 1 starts at code byte 32 and at scale 1; 72 bytes.
  std::vector<std::uint8_t> codes(64, 0x55);  // every code 1: decodes to 0
  std::fill(codes.begin() + 32, codes.end(), 0xAA);  // row 1: every code 2
  const Table t = table_of(tensor_of(Dtype::T2b128, {2, 128}, codes, {5.0f, 0.25f}));
  const tensor::Matrix m = t.matrix();
  EXPECT_EQ(m.codes.size(), 64u);
  EXPECT_EQ(m.scales.size(), 2u);
  std::vector<float> row(128, -1.0f);
  m.dequantize_row(1, row);
  EXPECT_EQ(row, std::vector<float>(128, 0.25f));

  // Q7b32 [3, 32]: an out of 64 values takes row 1 and row 2's group; one of 31 takes none.
  std::vector<std::uint8_t> q(96);
  for (int i = 0; i < 96; ++i) q[i] = static_cast<std::uint8_t>(64 + i / 32);
  const Table t7 = table_of(tensor_of(Dtype::Q7b32, {3, 32}, q, {1.0f, 2.0f, 3.0f}));
  std::vector<float> two(64, -7.0f), short_out(31, -7.0f);
  t7.matrix().dequantize_row(1, two);
  EXPECT_EQ(two, repeat({{32, 2.0f}, {32, 6.0f}}));
  t7.matrix().dequantize_row(2, two);  // only row 2's group is left
  EXPECT_EQ(two, repeat({{32, 6.0f}, {32, 6.0f}}));
  t7.matrix().dequantize_row(0, short_out);
  EXPECT_EQ(short_out, std::vector<float>(31, -7.0f));
}

TEST(Formats, TablesAcceptMatricesOfWholeGroups) {
  struct Case {
    Dtype dtype;
    std::vector<std::uint64_t> shape;
    const char* refusal;  // empty: accepted
  } cases[] = {
      {Dtype::F32, {7, 3}, ""},
      {Dtype::F32, {4, 5, 6}, "a tensor of shape [4, 5, 6]: a matrix expected"},
      {Dtype::F32, {}, "a tensor of shape []: a matrix expected"},
      {Dtype::T2b128, {1, 96},
       "a T2b128 tensor of shape [1, 96]: a matrix of whole groups of 128 expected"},
      {Dtype::Q4b32, {1024, 100},
       "a Q4b32 tensor of shape [1024, 100]: a matrix of whole groups of 32 expected"},
      {Dtype::Q7b32, {32}, "a Q7b32 tensor of shape [32]: a matrix of whole groups of 32 expected"},
      {Dtype::Q7b32, {1, 1, 32},
       "a Q7b32 tensor of shape [1, 1, 32]: a matrix of whole groups of 32 expected"},
  };
  for (const auto& c : cases) {
    Tensor t;
    t.shape = c.shape;
    t.dtype = c.dtype;
    auto made = Table::make(std::move(t));
    if (*c.refusal == 0) {
      EXPECT_TRUE(std::holds_alternative<Table>(made));
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(made));
      EXPECT_EQ(std::get<std::string>(made), c.refusal);
    }
  }
  std::ostringstream os;
  os << Dtype::F32 << ' ' << Dtype::T2b128 << ' ' << quant::QuantFormat::Q4b32;
  EXPECT_EQ(os.str(), "F32 T2b128 Q4b32");
}

TEST(ProductDeathTest, MismatchedInputsStop) {
  const Table q7 = table_of(tensor_of(Dtype::Q7b32, {1, 32}, std::vector<std::uint8_t>(32, 64), {1.0f}));
  const Table q4 = table_of(tensor_of(Dtype::Q4b32, {1, 32}, std::vector<std::uint8_t>(16, 8), {1.0f}));
  const std::vector<float> x(32, 1.0f);
  matmul::QuantizedRows scratch;
  const auto noop = [](std::uint64_t, std::uint64_t, float) {};
  EXPECT_DEATH(
      {
        const matmul::Input in = scratch.input(q4.matrix(), x);
        matmul::product(q7.matrix(), in, 1, 0, 1, noop);
      },
      "the input is prepared for the weights' format: Q4b32 != Q7b32");
  EXPECT_DEATH(scratch.input(q7.matrix(), std::vector<float>(33, 1.0f)),
               "the input is whole rows of the weights' width");
  EXPECT_DEATH(
      {
        const matmul::Input in = scratch.input(q7.matrix(), x);
        matmul::product(q7.matrix(), in, 1, 0, 2, noop);
      },
      "weights cover the columns");
  EXPECT_DEATH(
      {
        const matmul::Input in = scratch.input(q7.matrix(), x);
        matmul::product(q7.matrix(), in, 2, 0, 1, noop);
      },
      "activations cover the rows");
}

}  // namespace

namespace {

TEST(Linear, TeamColumnsSplitTilesOf16) {
  using vorn::kernels::linear::team_columns;
  struct Case {
    std::uint64_t outputs, members;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  } cases[] = {
      {1024, 3, {{0, 336}, {336, 672}, {672, 1024}}},
      {16, 4, {{0, 0}, {0, 0}, {0, 0}, {0, 16}}},
      // Past the last whole tile: the last member takes columns 32 to 39 as well.
      {40, 2, {{0, 16}, {16, 40}}},
      {8198, 1, {{0, 8198}}},
  };
  for (const auto& c : cases) {
    for (std::uint64_t m = 0; m < c.members; ++m) {
      const auto cols = team_columns(c.outputs, m, c.members);
      EXPECT_EQ(cols.first, c.ranges[m].first) << c.outputs << " member " << m;
      EXPECT_EQ(cols.end, c.ranges[m].second) << c.outputs << " member " << m;
    }
  }
}

}  // namespace
