// Every operation of the NEON backend against the portable one over a table of shapes
// and formats; the portable kernels against values worked out independently.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "transcriber/asr/cpu/arch/neon/neon_asr.hpp"
#include "transcriber/asr/cpu/math.hpp"
#include "transcriber/asr/cpu/portable.hpp"

namespace {

using namespace vorn::asr;
using vorn::backends::cpu::NeonAsr;
using vorn::backends::cpu::PortableAsr;
using vorn::runtime::at;

std::vector<float> random_floats(std::size_t n, std::uint32_t seed, float scale = 1.0f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, scale);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

// A weight tensor with its own storage.
struct OwnedTensor {
  std::vector<std::uint8_t> bytes;
  Tensor tensor;
};

OwnedTensor f32_tensor(const std::string& name, std::int64_t rows, std::int64_t cols,
                       std::uint32_t seed) {
  OwnedTensor t;
  const auto v = random_floats(static_cast<std::size_t>(rows * cols), seed, 0.3f);
  t.bytes.resize(v.size() * 4);
  std::memcpy(t.bytes.data(), v.data(), t.bytes.size());
  t.tensor = Tensor{name, Dtype::F32, {rows, cols}, t.bytes.data()};
  return t;
}

OwnedTensor quant_tensor(Dtype d, std::int64_t rows, std::int64_t cols, std::uint32_t seed) {
  OwnedTensor t;
  std::mt19937 rng(seed);
  const std::int64_t n = rows * cols, group = group_length(d);
  std::uniform_int_distribution<int> code(0, d == Dtype::Q7b32 ? 127 : 3);
  if (d == Dtype::Q7b32) {
    for (std::int64_t i = 0; i < n; ++i) t.bytes.push_back(static_cast<std::uint8_t>(code(rng)));
  } else {
    for (std::int64_t b = 0; b < n / 32; ++b) {
      std::uint8_t packed[8] = {};
      for (int k = 0; k < 32; ++k)
        packed[k % 8] |= static_cast<std::uint8_t>(code(rng) << (2 * (k / 8)));
      t.bytes.insert(t.bytes.end(), packed, packed + 8);
    }
  }
  std::uniform_real_distribution<float> scale(0.001f, 0.02f);
  for (std::int64_t g = 0; g < n / group; ++g) {
    const float s = scale(rng);
    const auto* b = reinterpret_cast<const std::uint8_t*>(&s);
    t.bytes.insert(t.bytes.end(), b, b + 4);
  }
  t.tensor = Tensor{"w", d, {rows, cols}, nullptr};
  t.tensor.data = t.bytes.data();
  return t;
}

// Runs `op` on a fresh portable and NEON backend with the same buffers and returns every
// buffer's contents afterwards.
struct Pair {
  PortableAsr portable{3};
  NeonAsr neon{3};

  Buffer both_alloc(const std::vector<float>& values) {
    const Buffer a = portable.alloc(static_cast<std::int64_t>(values.size()));
    const Buffer b = neon.alloc(static_cast<std::int64_t>(values.size()));
    EXPECT_EQ(a, b);
    portable.write(at(a), values.data(), static_cast<std::int64_t>(values.size()));
    neon.write(at(b), values.data(), static_cast<std::int64_t>(values.size()));
    return a;
  }

  std::pair<std::vector<float>, std::vector<float>> result(Buffer b, std::int64_t n) {
    std::vector<float> x(static_cast<std::size_t>(n)), y(static_cast<std::size_t>(n));
    portable.read(at(b), x.data(), n);
    neon.read(at(b), y.data(), n);
    return {x, y};
  }
};

void expect_bits_equal(const std::vector<float>& a, const std::vector<float>& b,
                       const std::string& what) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    ASSERT_EQ(std::bit_cast<std::uint32_t>(a[i]), std::bit_cast<std::uint32_t>(b[i]))
        << what << " at " << i << ": " << a[i] << " vs " << b[i];
  }
}

TEST(NeonVsPortable, LinearF32IsBitIdentical) {
  struct Case {
    std::int64_t n, k;
    int rows, taps;
    Epilogue e;
    bool bias;
  } cases[] = {
      {7, 12, 1, 1, Epilogue::none, false},      {13, 12, 5, 1, Epilogue::add, true},
      {10, 10, 3, 1, Epilogue::silu, true},      {64, 64, 13, 1, Epilogue::relu, true},
      {33, 128, 9, 1, Epilogue::sigmoid, false}, {16, 48, 6, 3, Epilogue::none, true},
      {400, 32, 17, 1, Epilogue::silu, true},    {5, 36, 0, 1, Epilogue::none, true},
  };
  for (const auto& c : cases) {
    Pair p;
    auto w = f32_tensor("w", c.n, c.k, 11);
    auto bias = f32_tensor("w.bias", 1, c.n, 12);
    bias.tensor.shape = {c.n};
    const Weight pw = p.portable.prepare(w.tensor, c.bias ? &bias.tensor : nullptr);
    const Weight nw = p.neon.prepare(w.tensor, c.bias ? &bias.tensor : nullptr);
    const std::int64_t in_stride = c.k / c.taps + 3, out_stride = c.n + 2;
    const Buffer in =
        p.both_alloc(random_floats(static_cast<std::size_t>(std::max(c.rows, 1) * in_stride), 13));
    const Buffer out =
        p.both_alloc(random_floats(static_cast<std::size_t>(std::max(c.rows, 1) * out_stride), 14));
    p.portable.linear(at(out), out_stride, pw, at(in), in_stride, c.rows, c.e, c.taps);
    p.neon.linear(at(out), out_stride, nw, at(in), in_stride, c.rows, c.e, c.taps);
    const auto [a, b] = p.result(out, std::max(c.rows, 1) * out_stride);
    expect_bits_equal(a, b, "linear n " + std::to_string(c.n) + " k " + std::to_string(c.k));
  }
}

TEST(NeonVsPortable, LayerNormGluAttentionAreBitIdentical) {
  for (int cols : {6, 8, 64}) {
    for (int rows : {1, 7, 17}) {
      Pair p;
      const Buffer x = p.both_alloc(random_floats(static_cast<std::size_t>(rows * cols), 21, 3.0f));
      const Buffer g = p.both_alloc(random_floats(static_cast<std::size_t>(cols), 22));
      const Buffer b = p.both_alloc(random_floats(static_cast<std::size_t>(cols), 23));
      const Buffer o = p.both_alloc(std::vector<float>(static_cast<std::size_t>(rows * cols)));
      for (Backend* be : {static_cast<Backend*>(&p.portable), static_cast<Backend*>(&p.neon)}) {
        be->layer_norm(at(o), at(x), at(g), at(b), rows, cols, 1e-5f);
        be->layer_norm(at(x), at(x), at(g), at(b), rows, cols, 1e-5f);  // in place
      }
      const auto [a1, b1] = p.result(o, rows * cols);
      expect_bits_equal(a1, b1, "layer_norm");
      const auto [a2, b2] = p.result(x, rows * cols);
      expect_bits_equal(a2, b2, "layer_norm in place");
      expect_bits_equal(a1, a2, "in place equals out of place");
    }
  }
  for (int channels : {24, 32, 64}) {
    for (int frames : {1, 4, 23}) {
      Pair p;
      const Buffer in =
          p.both_alloc(random_floats(static_cast<std::size_t>(frames * 2 * channels), 31, 4.0f));
      const Buffer w = p.both_alloc(random_floats(static_cast<std::size_t>(9 * channels), 32));
      const Buffer b = p.both_alloc(random_floats(static_cast<std::size_t>(channels), 33));
      const Buffer o =
          p.both_alloc(std::vector<float>(static_cast<std::size_t>(frames * channels)));
      p.portable.glu_depthwise(at(o), at(in), at(w), at(b), frames, channels, 9);
      p.neon.glu_depthwise(at(o), at(in), at(w), at(b), frames, channels, 9);
      const auto [a, c] = p.result(o, frames * channels);
      expect_bits_equal(a, c, "glu_depthwise");
    }
  }
  // Normal scores; scores spread far beyond the exponential's clamp; and an infinite key
  // with a NaN query, so that NaN reaches the exponentials.
  enum class Data { Normal, Spread, Special };
  struct Att {
    int frames, heads, dh;
    Data data;
  } att[] = {{1, 2, 16, Data::Normal},   {5, 2, 8, Data::Normal},   {17, 2, 64, Data::Normal},
             {33, 3, 32, Data::Normal},  {16, 1, 16, Data::Normal}, {6, 2, 12, Data::Normal},
             {46, 1, 16, Data::Normal},  {31, 2, 16, Data::Normal}, {2, 1, 32, Data::Normal},
             {23, 2, 16, Data::Spread},  {7, 1, 8, Data::Spread},   {8, 1, 16, Data::Special},
             {21, 2, 32, Data::Special}, {5, 1, 12, Data::Special}};
  for (const auto& c : att) {
    Pair p;
    const int d = c.heads * c.dh;
    auto values = random_floats(static_cast<std::size_t>(c.frames * 3 * d), 41,
                                c.data == Data::Spread ? 12.0f : 1.0f);
    if (c.data == Data::Special) {
      values[static_cast<std::size_t>(1 * 3 * d + d)] = std::numeric_limits<float>::infinity();
      values[static_cast<std::size_t>((c.frames - 1) * 3 * d + 1)] =
          std::numeric_limits<float>::quiet_NaN();
    }
    const Buffer qkv = p.both_alloc(values);
    const Buffer pos =
        p.both_alloc(random_floats(static_cast<std::size_t>((2 * c.frames - 1) * d), 42));
    auto u = random_floats(static_cast<std::size_t>(d), 43);
    if (c.data == Data::Special) u[0] = 100.0f;
    const Buffer bu = p.both_alloc(u);
    const Buffer bv = p.both_alloc(random_floats(static_cast<std::size_t>(d), 44));
    // Five guard values after the output: nothing may be written past the last frame.
    const Buffer o =
        p.both_alloc(std::vector<float>(static_cast<std::size_t>(c.frames * d + 5), -9.0f));
    p.portable.rel_attention(at(o), at(qkv), at(pos), at(bu), at(bv), c.frames, c.heads, c.dh);
    p.neon.rel_attention(at(o), at(qkv), at(pos), at(bu), at(bv), c.frames, c.heads, c.dh);
    const auto [a, b] = p.result(o, c.frames * d + 5);
    expect_bits_equal(a, b, "rel_attention frames " + std::to_string(c.frames));
    for (int i = 0; i < 5; ++i) EXPECT_EQ(b[static_cast<std::size_t>(c.frames * d + i)], -9.0f);
    if (c.data == Data::Special) {
      EXPECT_TRUE(std::isnan(a[0])) << "the infinite key makes the scores NaN";
    }
  }
}

// The weight values of a quantized tensor (code - zero), unpacked by hand from the layout.
std::vector<int> weight_values(const OwnedTensor& w, Dtype d, std::int64_t n, std::int64_t k) {
  const int zero = d == Dtype::Q7b32 ? 64 : 1;
  std::vector<int> values(static_cast<std::size_t>(n * k));
  for (std::int64_t v = 0; v < n * k; ++v) {
    const std::uint8_t* blk = w.bytes.data() + (d == Dtype::Q7b32 ? v : (v / 32) * 8);
    const int raw = d == Dtype::Q7b32 ? blk[0] : (blk[(v % 32) % 8] >> (2 * ((v % 32) / 8))) & 3;
    values[static_cast<std::size_t>(v)] = raw - zero;
  }
  return values;
}

std::vector<double> quantized_reference(const Tensor& w, const std::vector<float>& x, int rows) {
  const std::int64_t n = w.rows(), k = w.cols(), group = group_length(w.dtype);
  const auto values = w.values();
  std::vector<double> out(static_cast<std::size_t>(rows * n));
  for (int i = 0; i < rows; ++i) {
    for (std::int64_t g = 0; g < k / group; ++g) {
      const float* xs = x.data() + i * k + g * group;
      float m = 0.0f;
      for (std::int64_t e = 0; e < group; ++e) m = std::max(m, std::fabs(xs[e]));
      const float s = m == 0.0f ? 1.0f : m / 127.0f;
      for (std::int64_t a = 0; a < n; ++a) {
        double sum = 0.0;
        for (std::int64_t e = 0; e < group; ++e) {
          sum += static_cast<double>(values[a * k + g * group + e]) *
                 std::clamp(std::nearbyint(xs[e] / s), -127.0f, 127.0f) * s;
        }
        out[static_cast<std::size_t>(i * n + a)] += sum;
      }
    }
  }
  return out;
}

TEST(NeonVsPortable, QuantizedLinearAgreesWithinRounding) {
  struct Case {
    Dtype d;
    std::int64_t n, k;
    int rows;
  } cases[] = {{Dtype::Q7b32, 13, 64, 1},    {Dtype::Q7b32, 16, 96, 13},
               {Dtype::Q7b32, 40, 256, 25},  {Dtype::T2b128, 13, 128, 1},
               {Dtype::T2b128, 24, 256, 12}, {Dtype::T2b128, 9, 384, 14}};
  for (const auto& c : cases) {
    Pair p;
    auto w = quant_tensor(c.d, c.n, c.k, 51);
    const Weight pw = p.portable.prepare(w.tensor, nullptr);
    const Weight nw = p.neon.prepare(w.tensor, nullptr);
    const auto x = random_floats(static_cast<std::size_t>(c.rows * c.k), 52);
    const Buffer in = p.both_alloc(x);
    const Buffer out =
        p.both_alloc(std::vector<float>(static_cast<std::size_t>(c.rows * c.n + 5), -9.0f));
    p.portable.linear(at(out), c.n, pw, at(in), c.k, c.rows, Epilogue::none, 1);
    p.neon.linear(at(out), c.n, nw, at(in), c.k, c.rows, Epilogue::none, 1);
    const auto [a, b] = p.result(out, c.rows * c.n + 5);
    const auto ref = quantized_reference(w.tensor, x, c.rows);
    for (std::size_t i = 0; i < ref.size(); ++i) {
      const double tol = 1e-5 * (1.0 + std::fabs(ref[i]));
      EXPECT_NEAR(a[i], ref[i], tol) << "portable " << i;
      EXPECT_NEAR(b[i], ref[i], tol) << "neon " << i;
    }
    for (int i = 0; i < 5; ++i) EXPECT_EQ(b[ref.size() + i], -9.0f) << "written past the outputs";
  }
}

// With power-of-two weight and activation scales every float step after the integer group
// sums is exact, so both backends must give exactly Σ over groups of the integer sum
// Σ (code − zero) × activation code, scaled: the integer sums themselves are compared.
TEST(NeonVsPortable, QuantizedIntegerGroupSumsAreExact) {
  struct Case {
    Dtype d;
    std::int64_t n, k;
    int rows;
  } cases[] = {{Dtype::Q7b32, 9, 32, 1},
               {Dtype::Q7b32, 17, 128, 13},
               {Dtype::Q7b32, 8, 64, 24},
               {Dtype::T2b128, 11, 128, 1},
               {Dtype::T2b128, 16, 256, 13}};
  for (const auto& c : cases) {
    const std::int64_t group = group_length(c.d), groups = c.k / group;
    auto w = quant_tensor(c.d, c.n, c.k, 71);
    // One power-of-two scale per weight row, written over the random ones.
    const std::int64_t code_bytes = c.d == Dtype::Q7b32 ? c.n * c.k : c.n * c.k / 4;
    std::vector<float> wscale(static_cast<std::size_t>(c.n));
    for (std::int64_t a = 0; a < c.n; ++a) {
      wscale[static_cast<std::size_t>(a)] = std::ldexp(1.0f, -static_cast<int>(a % 5));
      for (std::int64_t g = 0; g < groups; ++g)
        std::memcpy(w.bytes.data() + code_bytes + (a * groups + g) * 4,
                    &wscale[static_cast<std::size_t>(a)], 4);
    }
    // Activations k × 2^j with integer k in [−127, 127] and ±127 in every group, so each
    // group's scale is 2^j and its codes are the integers themselves.
    std::mt19937 rng(72);
    std::uniform_int_distribution<int> code(-127, 127);
    std::vector<int> acode(static_cast<std::size_t>(c.rows * c.k));
    std::vector<float> x(acode.size());
    for (int i = 0; i < c.rows; ++i) {
      for (std::int64_t e = 0; e < c.k; ++e)
        acode[static_cast<std::size_t>(i * c.k + e)] = code(rng);
      for (std::int64_t g = 0; g < groups; ++g)
        acode[static_cast<std::size_t>(i * c.k + g * group + (i + g) % group)] =
            (g % 2) ? -127 : 127;
      for (std::int64_t e = 0; e < c.k; ++e) {
        const auto at = static_cast<std::size_t>(i * c.k + e);
        x[at] = std::ldexp(static_cast<float>(acode[at]), i % 7 - 3);
      }
    }
    const std::vector<int> wcode = weight_values(w, c.d, c.n, c.k);
    Pair p;
    const Weight pw = p.portable.prepare(w.tensor, nullptr);
    const Weight nw = p.neon.prepare(w.tensor, nullptr);
    const Buffer in = p.both_alloc(x);
    const Buffer out = p.both_alloc(std::vector<float>(static_cast<std::size_t>(c.rows * c.n)));
    p.portable.linear(at(out), c.n, pw, at(in), c.k, c.rows, Epilogue::none, 1);
    p.neon.linear(at(out), c.n, nw, at(in), c.k, c.rows, Epilogue::none, 1);
    const auto [a, b] = p.result(out, c.rows * c.n);
    expect_bits_equal(a, b, "quantized integer sums");
    for (int i = 0; i < c.rows; ++i) {
      for (std::int64_t f = 0; f < c.n; ++f) {
        std::int64_t total = 0;
        for (std::int64_t e = 0; e < c.k; ++e)
          total += static_cast<std::int64_t>(wcode[static_cast<std::size_t>(f * c.k + e)]) *
                   acode[static_cast<std::size_t>(i * c.k + e)];
        const float want =
            std::ldexp(static_cast<float>(total), i % 7 - 3) * wscale[static_cast<std::size_t>(f)];
        ASSERT_EQ(a[static_cast<std::size_t>(i * c.n + f)], want)
            << "row " << i << " feature " << f;
      }
    }
  }
}

// With random scales the NEON product's float steps are checked exactly: per group
// sum = fma(wscale x ascale, float(S), sum), the scale product rounded first, then bias + sum.
TEST(Neon, QuantizedFloatStepsAreExact) {
  struct Case {
    Dtype d;
    std::int64_t n, k;
    int rows;
  } cases[] = {{Dtype::Q7b32, 13, 96, 1},
               {Dtype::Q7b32, 19, 128, 13},
               {Dtype::T2b128, 11, 256, 1},
               {Dtype::T2b128, 16, 384, 25}};
  for (const auto& c : cases) {
    const std::int64_t group = group_length(c.d), groups = c.k / group;
    auto w = quant_tensor(c.d, c.n, c.k, 81);
    const std::vector<int> wv = weight_values(w, c.d, c.n, c.k);
    const std::int64_t code_bytes = c.d == Dtype::Q7b32 ? c.n * c.k : c.n * c.k / 4;
    const auto x = random_floats(static_cast<std::size_t>(c.rows * c.k), 82, 3.0f);
    NeonAsr neon(3);
    const Weight nw = neon.prepare(w.tensor, nullptr);
    const Buffer in = neon.alloc(static_cast<std::int64_t>(x.size()));
    neon.write(at(in), x.data(), static_cast<std::int64_t>(x.size()));
    const Buffer out = neon.alloc(c.rows * c.n);
    neon.linear(at(out), c.n, nw, at(in), c.k, c.rows, Epilogue::none, 1);
    std::vector<float> got(static_cast<std::size_t>(c.rows * c.n));
    neon.read(at(out), got.data(), c.rows * c.n);
    for (int i = 0; i < c.rows; ++i) {
      for (std::int64_t f = 0; f < c.n; ++f) {
        float sum = 0.0f;
        for (std::int64_t g = 0; g < groups; ++g) {
          const float* xs = x.data() + i * c.k + g * group;
          float m = 0.0f;
          for (std::int64_t e = 0; e < group; ++e) m = std::max(m, std::fabs(xs[e]));
          const float as = m == 0.0f ? 1.0f : m / 127.0f;
          std::int64_t total = 0;
          for (std::int64_t e = 0; e < group; ++e) {
            const auto code =
                static_cast<int>(std::clamp(std::nearbyint(xs[e] / as), -127.0f, 127.0f));
            total += std::int64_t{wv[static_cast<std::size_t>(f * c.k + g * group + e)]} * code;
          }
          float ws;
          std::memcpy(&ws, w.bytes.data() + code_bytes + (f * groups + g) * 4, 4);
          const float scale = ws * as;
          sum = std::fma(scale, static_cast<float>(total), sum);
        }
        const float want = 0.0f + sum;
        ASSERT_EQ(std::bit_cast<std::uint32_t>(got[static_cast<std::size_t>(i * c.n + f)]),
                  std::bit_cast<std::uint32_t>(want))
            << "row " << i << " feature " << f << ": " << got[static_cast<std::size_t>(i * c.n + f)]
            << " vs " << want;
      }
    }
  }
}

TEST(Portable, QuantizedEdgeCases) {
  Pair p;
  auto w = quant_tensor(Dtype::Q7b32, 4, 32, 61);
  const Weight pw = p.portable.prepare(w.tensor, nullptr);
  const Weight nw = p.neon.prepare(w.tensor, nullptr);
  // A NaN in the input: the portable quantization passes over it (its code is 0), the NEON
  // one makes the group's scale NaN; under relu the portable result is then finite and the
  // NEON result NaN stays NaN.
  std::vector<float> x(32, 0.5f);
  x[3] = std::numeric_limits<float>::quiet_NaN();
  const Buffer in = p.both_alloc(x);
  const Buffer out = p.both_alloc(std::vector<float>(4));
  p.portable.linear(at(out), 4, pw, at(in), 32, 1, Epilogue::relu, 1);
  p.neon.linear(at(out), 4, nw, at(in), 32, 1, Epilogue::relu, 1);
  const auto [a, b] = p.result(out, 4);
  for (int i = 0; i < 4; ++i) {
    EXPECT_FALSE(std::isnan(a[i]));
    EXPECT_TRUE(std::isnan(b[i]));
  }
  for (Backend* be : {static_cast<Backend*>(&p.portable), static_cast<Backend*>(&p.neon)}) {
    try {
      be->linear(at(out), 4, pw, at(in), 32, 1, Epilogue::none, 3);
      ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "asr: a quantized convolution");
    }
  }
  // A group of zeros: scale 1, codes 0, sum 0.
  PortableAsr::Quantized q;
  std::vector<float> zeros(64, 0.0f);
  p.portable.quantize(zeros.data(), 64, 1, 64, 32, 64, q);
  EXPECT_EQ(q.scales, (std::vector<float>{1.0f, 1.0f}));
  EXPECT_EQ(q.sums, (std::vector<std::int32_t>{0, 0}));
  std::vector<float> ones = {127.0f, -0.5f, 0.5f, 1.5f};
  ones.resize(32, 0.0f);
  p.portable.quantize(ones.data(), 32, 1, 32, 32, 64, q);
  EXPECT_EQ(q.codes[0], 127);
  EXPECT_EQ(q.codes[1], 0);  // ties to even
  EXPECT_EQ(q.codes[2], 0);
  EXPECT_EQ(q.codes[3], 2);
  EXPECT_EQ(q.sums[0], -64 * 129);
}

TEST(Portable, ViewsAndBuffers) {
  PortableAsr be(1);
  const Buffer empty = be.alloc(0);
  EXPECT_NO_THROW(be.ptr(at(empty, 0)));
  EXPECT_THROW(be.ptr(at(empty, 1)), std::out_of_range);
  const Buffer b = be.alloc(8);
  be.release(b);
  be.release(b);
  EXPECT_NO_THROW(be.ptr(at(b, 0)));
  try {
    be.ptr(at(b, 1));
    ADD_FAILURE();
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "asr cpu: view outside its buffer");
  }
  EXPECT_THROW(be.ptr(at(7)), std::out_of_range);
  EXPECT_THROW(be.ptr(at(-1)), std::out_of_range);
  const Buffer c = be.alloc(4);
  const float src[4] = {1, 2, 3, 4};
  EXPECT_THROW(be.write(at(c, 1), src, 4), std::out_of_range);  // the window does not fit
  be.write(at(c), src, 4);
  be.copy(at(c, 1), at(c, 0), 3);  // overlapping ranges
  float dst[4];
  be.read(at(c), dst, 4);
  EXPECT_EQ(std::vector<float>(dst, dst + 4), (std::vector<float>{1, 1, 2, 3}));

  auto w = f32_tensor("w", 3, 4, 1);
  auto bias = f32_tensor("w.bias", 1, 2, 2);
  bias.tensor.shape = {2};
  try {
    be.prepare(w.tensor, &bias.tensor);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "asr: w.bias does not match its weight");
  }
  EXPECT_EQ(be.prepare(w.tensor, nullptr).id, 0);  // the failed prepare registered nothing
  EXPECT_THROW(be.linear(at(c), 3, Weight{5, 3, 4}, at(c), 4, 1, Epilogue::none, 1),
               std::out_of_range);
}

TEST(Portable, KernelsAgainstWorkedValues) {
  PortableAsr be(2);
  // linear with the add epilogue accumulates; taps 3 over one row uses the middle tap only.
  std::vector<std::uint8_t> wb(2 * 6 * 4);
  const float wv[12] = {1, 2, 10, 20, 100, 200, 3, 4, 30, 40, 300, 400};
  std::memcpy(wb.data(), wv, sizeof wv);
  Tensor w{"w", Dtype::F32, {2, 6}, wb.data()};
  const Weight tw = be.prepare(w, nullptr);
  const Buffer in = be.alloc(2), out = be.alloc(2);
  const float x[2] = {1, 0.5f};
  be.write(at(in), x, 2);
  be.linear(at(out), 2, tw, at(in), 2, 1, Epilogue::none, 3);
  float o[2];
  be.read(at(out), o, 2);
  EXPECT_EQ(o[0], 20.0f);  // 10 * 1 + 20 * 0.5
  EXPECT_EQ(o[1], 50.0f);
  be.linear(at(out), 2, tw, at(in), 2, 1, Epilogue::add, 3);
  be.read(at(out), o, 2);
  EXPECT_EQ(o[0], 40.0f);
  be.linear(at(out), 2, tw, at(in), 2, 0, Epilogue::none, 1);  // rows 0 writes nothing
  be.read(at(out), o, 2);
  EXPECT_EQ(o[1], 100.0f);

  // layer norm of a zero row gives beta; a gate of -100 / +100 in the LSTM.
  const Buffer z = be.alloc(4), g = be.alloc(4), bt = be.alloc(4), ln = be.alloc(4);
  const float ones[4] = {1, 1, 1, 1}, beta[4] = {0.5f, -1, 2, 3};
  be.write(at(g), ones, 4);
  be.write(at(bt), beta, 4);
  be.layer_norm(at(ln), at(z), at(g), at(bt), 1, 4, 1e-5f);
  float r[4];
  be.read(at(ln), r, 4);
  EXPECT_EQ(std::vector<float>(r, r + 4), std::vector<float>(beta, beta + 4));

  using vorn::backends::cpu::backend_exp;
  const Buffer gates = be.alloc(4), h = be.alloc(1), c = be.alloc(1);
  const float gv[4] = {-100, 100, 0.5f, 0};
  const float c0 = 2.0f;
  be.write(at(gates), gv, 4);
  be.write(at(c), &c0, 1);
  be.lstm(at(h), at(c), at(gates), 1);
  float hc[2];
  be.read(at(h), hc, 1);
  be.read(at(c), hc + 1, 1);
  const float si = 1.0f / (backend_exp(88.0f) + 1.0f), sf = 1.0f / (backend_exp(-87.0f) + 1.0f);
  const float so = 1.0f / (backend_exp(-0.0f) + 1.0f);
  const float cn = si * tanhf(0.5f) + 2.0f * sf;
  EXPECT_EQ(hc[1], cn);
  EXPECT_EQ(hc[0], so * tanhf(cn));

  // add_relu with a NaN gives 0 (maxNum).
  const Buffer p = be.alloc(2), q = be.alloc(2);
  const float pv[2] = {std::numeric_limits<float>::quiet_NaN(), -3}, qv[2] = {1, 1};
  be.write(at(p), pv, 2);
  be.write(at(q), qv, 2);
  be.add_relu(at(p), at(p), at(q), 2);
  be.read(at(p), r, 2);
  EXPECT_EQ(r[0], 0.0f);
  EXPECT_EQ(r[1], 0.0f);
}

TEST(Portable, ConvolutionEdges) {
  PortableAsr be(2);
  // Height 10, width 127, one channel of ones: out width 64, six rows with the sixth zero.
  const int height = 10, width = 127, oc = 2;
  const Buffer in = be.alloc(height * width), w = be.alloc(9 * oc), b = be.alloc(oc);
  std::vector<float> ones(height * width, 1.0f), wv(9 * oc);
  for (int t = 0; t < 9; ++t) wv[t * oc] = wv[t * oc + 1] = static_cast<float>(1 << t);
  be.write(at(in), ones.data(), height * width);
  be.write(at(w), wv.data(), 9 * oc);
  const Buffer out = be.alloc(6 * 64 * oc);
  std::vector<float> junk(6 * 64 * oc, 7.0f);
  be.write(at(out), junk.data(), 6 * 64 * oc);
  be.conv2d(at(out), at(in), height, width, 1, at(w), at(b), oc, 6, 5, true);
  std::vector<float> o(6 * 64 * oc);
  be.read(at(out), o.data(), 6 * 64 * oc);
  // Output (0, 0) skips kernel row 0 and column 0: taps 4, 5, 7, 8.
  EXPECT_EQ(o[0], static_cast<float>(16 + 32 + 128 + 256));
  EXPECT_EQ(o[2], static_cast<float>(8 + 16 + 32 + 64 + 128 + 256));  // column 1
  for (int i = 5 * 64 * oc; i < 6 * 64 * oc; ++i) ASSERT_EQ(o[i], 0.0f);

  // The subsampling uses depthwise 3x3 too; GLU depthwise with one frame uses only tap 4.
  const Buffer gin = be.alloc(2), gw = be.alloc(9), gb = be.alloc(1), gout = be.alloc(1);
  const float gi[2] = {2.0f, 100.0f};  // the gate is fully open
  std::vector<float> gwv(9, 1000.0f);
  gwv[4] = 0.5f;
  be.write(at(gin), gi, 2);
  be.write(at(gw), gwv.data(), 9);
  be.glu_depthwise(at(gout), at(gin), at(gw), at(gb), 1, 1, 9);
  float go;
  be.read(at(gout), &go, 1);
  const float glu = 2.0f / (vorn::backends::cpu::backend_exp(-87.0f) + 1.0f);
  const float u = 0.5f * glu;
  EXPECT_EQ(go, u / (vorn::backends::cpu::backend_exp(-u) + 1.0f));
}

TEST(Portable, AttentionOfOneFrameIsItsValue) {
  PortableAsr be(1);
  const int d = 2 * 5;  // two heads of width 5: the dot products use their tails
  std::vector<float> qkv = random_floats(3 * d, 3);
  const Buffer x = be.alloc(3 * d), pos = be.alloc(d), bu = be.alloc(d), bv = be.alloc(d),
               out = be.alloc(d);
  be.write(at(x), qkv.data(), 3 * d);
  be.rel_attention(at(out), at(x), at(pos), at(bu), at(bv), 1, 2, 5);
  std::vector<float> o(d);
  be.read(at(out), o.data(), d);
  for (int i = 0; i < d; ++i) EXPECT_EQ(o[i], qkv[2 * d + i]);
}

TEST(BackendExp, CloseToTheTrueExponential) {
  for (float y = -87.0f; y <= 88.0f; y += 0.37f) {
    const double want = std::exp(static_cast<double>(y));
    EXPECT_NEAR(vorn::backends::cpu::backend_exp(y) / want, 1.0, 3e-7) << y;
  }
  EXPECT_EQ(vorn::backends::cpu::backend_exp(0.0f), 1.0f);
}

}  // namespace
