// The team projections give, for teams of any size, exactly the values of the layer applied
// on one thread (which the NumPy table checks), with every column written once.

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "transcriber/pelko/kernels/linear.hpp"
#include "transcriber/pelko/kernels/ops.hpp"

namespace {

using namespace vorn::kernels;
using vorn::team::Ctx;
using vorn::team::PerMember;
using vorn::team::Pool;
using vorn::team::SharedBuf;
using vorn::team::Team;

linear::Linear layer_of(tensor::Dtype d, std::uint64_t n, std::uint64_t k, std::mt19937& rng) {
  tensor::Tensor t;
  t.shape = {n, k};
  t.dtype = d;
  const std::uint64_t values = n * k;
  std::uint64_t codes = 0, scales = 0;
  switch (d) {
    case tensor::Dtype::F32:
      codes = 4 * values;
      break;
    case tensor::Dtype::Q7b32:
      codes = values, scales = values / 32;
      break;
    case tensor::Dtype::Q4b32:
      codes = values / 2, scales = values / 32;
      break;
    case tensor::Dtype::T2b128:
      codes = values / 4, scales = values / 128;
      break;
  }
  t.bytes = codes + 4 * scales;
  t.data.assign(t.bytes / 8 + 1, 0);
  auto* bytes = reinterpret_cast<std::uint8_t*>(t.data.data());
  std::normal_distribution<float> normal(0.0f, 0.5f);
  if (d == tensor::Dtype::F32) {
    for (std::uint64_t i = 0; i < values; ++i) {
      const float v = normal(rng);
      std::memcpy(bytes + 4 * i, &v, 4);
    }
  } else {
    for (std::uint64_t i = 0; i < codes; ++i) bytes[i] = static_cast<std::uint8_t>(rng() & 0x7f);
    for (std::uint64_t i = 0; i < scales; ++i) {
      const float s = 0.01f + 0.001f * static_cast<float>(i % 7);
      std::memcpy(bytes + codes + 4 * i, &s, 4);
    }
  }
  auto table = std::get<tensor::Table>(tensor::Table::make(std::move(t)));
  tensor::Vector bias;
  for (std::uint64_t i = 0; i < n; ++i) bias.values.push_back(normal(rng));
  return std::get<linear::Linear>(linear::Linear::make(std::move(table), std::move(bias)));
}

std::vector<float> values_of(const SharedBuf& b) {
  return {b.data(), b.data() + b.size()};
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), 4 * a.size()) == 0;
}

TEST(Projection, TeamsOfAnySizeMatchTheLayerOnOneThread) {
  std::mt19937 rng(7);
  constexpr std::uint64_t kRows = 7, kInputs = 128, kOutputs = 40;  // 8 columns past the tiles
  for (auto d : {tensor::Dtype::F32, tensor::Dtype::Q7b32, tensor::Dtype::Q4b32,
                 tensor::Dtype::T2b128}) {
    const linear::Linear layer = layer_of(d, kOutputs, kInputs, rng);
    SharedBuf x(kRows * kInputs + 5);  // longer than the rows used
    std::normal_distribution<float> normal(0.0f, 1.0f);
    for (std::uint64_t i = 0; i < x.size(); ++i) x.set(i, normal(rng));
    std::vector<float> residual(kRows * kOutputs);
    for (float& r : residual) r = normal(rng);

    std::vector<float> expected(kRows * kOutputs);
    matmul::QuantizedRows one;
    layer.apply(std::span<const float>(x.data(), kRows * kInputs), one, expected);
    std::vector<float> silu = expected, added = expected;
    for (float& v : silu) v = ops::silu(v);
    for (std::size_t i = 0; i < added.size(); ++i) added[i] = expected[i] + residual[i];

    for (std::size_t threads : {1, 2, 3, 8}) {
      Pool pool(threads);
      Team team(pool);
      PerMember<matmul::QuantizedRows> scratch(threads);
      SharedBuf plain(kRows * kOutputs), activated(kRows * kOutputs), stream(kRows * kOutputs);
      for (std::uint64_t i = 0; i < stream.size(); ++i) stream.set(i, residual[i]);
      team.run([&](const Ctx& ctx) {
        auto& mine = scratch.get(ctx.rank);
        linear::project(ctx, layer, x, kRows, plain, mine);
        linear::project_silu(ctx, layer, x, kRows, activated, mine);
        linear::project_residual(ctx, layer, x, kRows, stream, mine);
      });
      const std::string what = std::string(tensor::dtype_name(d)) + " on " +
                               std::to_string(threads) + " threads";
      EXPECT_TRUE(same_bits(values_of(plain), expected)) << what;
      EXPECT_TRUE(same_bits(values_of(activated), silu)) << what;
      EXPECT_TRUE(same_bits(values_of(stream), added)) << what;
    }
  }
}

}  // namespace
