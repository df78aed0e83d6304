#pragma once
// One table of backend operations over shapes and formats. Every compute backend is run through
// all of it and compared with the portable backend, operation by operation: a new backend
// gets the whole table by adding its factory to the conformance test.
//
// A case runs one operation on a fresh backend and returns what the operation wrote; it also
// says how far another backend's answer may lie from the portable one's, element by element:
// single-precision reordering everywhere, plus the int8 activation bound on a matrix product
// that the backend says it multiplies in 8-bit arithmetic.

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/backends/tests/matrices.hpp"
#include "engine/runtime/backend.hpp"

namespace vorn::test {

struct BackendCase {
  std::string name;
  std::function<std::vector<float>(runtime::Backend&)> run;
  std::vector<float> tolerance;  // per element of run's result; empty: the relative default
  // Matrix products only: the matrix, and the tolerance once the int8 activation bound is added.
  std::shared_ptr<const MatrixBytes> matrix = nullptr;
  std::vector<float> quantized_tolerance = {};
  // Dense matrices only: the tolerance once the weights are quantized to int8 in groups of 128.
  std::vector<float> int8_weight_tolerance = {};
  // 4-bit matrices with bf16 scales only: the same operation over the matrix laid out in lane
  // tiles, as a weight set may hold it (quant/int4_lanes.hpp); the same results are expected.
  std::function<std::vector<float>(runtime::Backend&)> run_in_lanes = {};
};

inline std::vector<float> normal_values(std::int64_t count, std::uint32_t seed, float size = 1.0F) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0F, size);
  std::vector<float> v(static_cast<std::size_t>(count));
  for (auto& x : v) x = normal(rng);
  return v;
}

inline runtime::Buffer filled(runtime::Backend& b, const std::vector<float>& values) {
  const runtime::Buffer buffer = b.alloc(static_cast<std::int64_t>(values.size()));
  b.write(runtime::at(buffer), values.data(), static_cast<std::int64_t>(values.size()));
  return buffer;
}

inline std::vector<float> contents(runtime::Backend& b, runtime::Buffer buffer,
                                   std::int64_t count) {
  std::vector<float> v(static_cast<std::size_t>(count));
  b.read(runtime::at(buffer), v.data(), count);
  return v;
}

// How far a linear output may move when its inputs are quantized in two int8 levels per block
// of 128 (each element off by at most peak / (2 · 254 · 127)), plus single-precision error.
inline std::vector<float> linear_tolerance(const runtime::StoredMatrix& m,
                                           const std::vector<float>& x, std::int64_t in_stride,
                                           std::int64_t out_stride, std::int32_t n, bool integer) {
  std::vector<float> tol(static_cast<std::size_t>((n - 1) * out_stride + m.rows), 0.0F);
  std::vector<float> row(static_cast<std::size_t>(m.cols));
  for (std::int64_t r = 0; r < m.rows; ++r) {
    if (m.cols > 0) runtime::decode_row(m, r, row.data());
    for (std::int32_t t = 0; t < n; ++t) {
      const float* xt = x.data() + t * in_stride;
      double quant = 0.0, magnitude = 0.0;
      for (std::int64_t j = 0; j * 128 < m.cols; ++j) {
        double peak = 0.0, weight = 0.0;
        for (std::int64_t c = 128 * j; c < std::min(m.cols, 128 * j + 128); ++c) {
          peak = std::max(peak, double{std::fabs(xt[c])});
          weight += std::fabs(row[static_cast<std::size_t>(c)]);
          magnitude += std::fabs(row[static_cast<std::size_t>(c)] * xt[c]);
        }
        quant += weight * peak / (2.0 * 254.0 * 127.0);
      }
      const double rounding = static_cast<double>(m.cols + 16) * 1.2e-7 * magnitude + 1e-30;
      tol[static_cast<std::size_t>(t * out_stride + r)] =
          static_cast<float>((integer ? 1.01 * quant : 0.0) + rounding);
    }
  }
  return tol;
}

// How far a linear output may move when each group of 128 weights of a row is quantized to
// int8 with the scale peak / 127 rounded to bfloat16: each weight moves by at most
// 1.002 · peak / 254, so an output by Σ groups 1.01 · peak / 254 · Σ |x|, plus rounding.
inline std::vector<float> int8_weight_tolerance(const runtime::StoredMatrix& m,
                                                const std::vector<float>& x,
                                                std::int64_t in_stride, std::int64_t out_stride,
                                                std::int32_t n) {
  std::vector<float> tol = linear_tolerance(m, x, in_stride, out_stride, n, false);
  std::vector<float> row(static_cast<std::size_t>(m.cols));
  for (std::int64_t r = 0; r < m.rows; ++r) {
    if (m.cols > 0) runtime::decode_row(m, r, row.data());
    for (std::int32_t t = 0; t < n; ++t) {
      const float* xt = x.data() + t * in_stride;
      double bound = 0.0;
      for (std::int64_t j = 0; j * 128 < m.cols; ++j) {
        double peak = 0.0, sum = 0.0;
        for (std::int64_t c = 128 * j; c < std::min(m.cols, 128 * j + 128); ++c) {
          peak = std::max(peak, double{std::fabs(row[static_cast<std::size_t>(c)])});
          sum += std::fabs(xt[c]);
        }
        bound += 1.01 * peak / 254.0 * sum;
      }
      tol[static_cast<std::size_t>(t * out_stride + r)] += static_cast<float>(bound);
    }
  }
  return tol;
}

inline BackendCase linear_case(const std::string& format, const std::string& scale_dtype,
                               std::int64_t rows, std::int64_t cols, std::int32_t n,
                               std::uint32_t seed, std::int64_t out_extra = 3) {
  auto m = std::make_shared<MatrixBytes>(random_matrix(format, scale_dtype, rows, cols, seed));
  const std::int64_t in_stride = cols + 4, out_stride = rows + out_extra;
  auto x = std::make_shared<std::vector<float>>(normal_values(n * in_stride, seed + 1));
  BackendCase c;
  c.name = "linear_" + format + (scale_dtype.empty() ? "" : "_" + scale_dtype) + "_" +
           std::to_string(rows) + "x" + std::to_string(cols) + "_n" + std::to_string(n) +
           (out_extra == 3 ? "" : "_stride" + std::to_string(out_extra));
  c.tolerance = linear_tolerance(m->stored, *x, in_stride, out_stride, n, false);
  if (runtime::dense_width(format) != 0)
    c.int8_weight_tolerance = int8_weight_tolerance(m->stored, *x, in_stride, out_stride, n);
  c.matrix = m;
  if (!scale_dtype.empty() && format[0] == 'I')
    c.quantized_tolerance = linear_tolerance(m->stored, *x, in_stride, out_stride, n, true);
  const auto run = [x, in_stride, out_stride, n](const std::shared_ptr<MatrixBytes>& m) {
    return [m, x, in_stride, out_stride, n](runtime::Backend& b) {
      const runtime::Matrix w = b.prepare(m->stored);
      const runtime::Buffer in = filled(b, *x);
      const std::int64_t size = (n - 1) * out_stride + m->stored.rows;
      const runtime::Buffer out =
          filled(b, std::vector<float>(static_cast<std::size_t>(size), 42.0F));
      b.linear(runtime::at(out), out_stride, w, runtime::at(in), in_stride, n);
      return contents(b, out, size);
    };
  };
  c.run = run(m);
  if (std::string(format) == "I4" && scale_dtype == "bf16" && cols % 128 == 0) {
    c.run_in_lanes = run(std::make_shared<MatrixBytes>(
        in_lanes(random_matrix(format, scale_dtype, rows, cols, seed))));
  }
  return c;
}

inline std::vector<BackendCase> backend_cases() {
  using runtime::at;
  std::vector<BackendCase> cases;

  // Matrix products over every format a weight set hands out.
  struct Shape {
    std::int64_t rows, cols;
    std::int32_t n;
  };
  const Shape shapes[] = {{13, 256, 3}, {64, 384, 1}, {5, 128, 8}};
  const std::pair<const char*, const char*> formats[] = {
      {"F32", ""},    {"BF16", ""},   {"F16", ""},    {"I4", "bf16"}, {"I6", "bf16"},
      {"I8", "bf16"}, {"I5", "bf16"}, {"I7", "bf16"}, {"I4", "fp16"}, {"I3", "bf16"},
      {"I2", "fp16"}, {"L4", "fp16"}, {"I8", "fp16"}};
  std::uint32_t seed = 100;
  for (const auto& [format, scale] : formats) {
    for (const Shape& s : shapes)
      cases.push_back(linear_case(format, scale, s.rows, s.cols, s.n, seed++));
  }
  cases.push_back(linear_case("I4", "bf16", 7, 200, 2, seed++));  // a short last block
  // Whole lane tiles and a last tile cut short, for one and two input rows and a prompt's.
  for (const std::int32_t n : {1, 2, 5})
    cases.push_back(linear_case("I4", "bf16", 41, 256, n, seed++));
  cases.push_back(linear_case("I6", "bf16", 6, 512, 9, seed++));
  cases.push_back(linear_case("I8", "bf16", 1, 128, 1, seed++));
  // Enough rows for every thread count to split them, columns with a partial last group of 16,
  // and input counts of a decoding step.
  cases.push_back(linear_case("BF16", "", 300, 1030, 3, seed++));
  cases.push_back(linear_case("BF16", "", 300, 1030, 7, seed++));
  cases.push_back(linear_case("F32", "", 200, 777, 13, seed++));
  // A prompt's product: more input rows than a decoding step has, cut into two groups (the last
  // a partial tile), over weight rows that fill two blocks and part of a third.
  cases.push_back(linear_case("BF16", "", 300, 1030, 99, seed++));
  // Shapes of whole 8-row tiles and 128-column groups, with output rows packed and spaced, and
  // input counts that fill, split and leave a partial last block of 8.
  for (const auto& [format, scale] : {std::pair{"BF16", ""}, std::pair{"I8", "bf16"}}) {
    for (const Shape& s : {Shape{16, 256, 11}, Shape{8, 128, 1}, Shape{64, 384, 8}}) {
      for (const std::int64_t extra : {0, 3}) {
        cases.push_back(linear_case(format, scale, s.rows, s.cols, s.n, seed++, extra));
      }
    }
  }
  // A prompt's product whose output tiles (five blocks, the last of four rows, by two groups)
  // do not fill the crew's last round at 3, 6 or 8 threads, so its last tiles are cut by rows,
  // some into parts without rows.
  cases.push_back(linear_case("BF16", "", 500, 1030, 99, seed++));

  // Three bfloat16 products over one input in one operation, with row counts that put matrix
  // boundaries inside the crew's pieces, for a decoding step and for a prompt (two groups of
  // inputs over blocks of three matrices).
  for (const std::int32_t n : {3, 9, 100}) {
    auto q = std::make_shared<MatrixBytes>(random_matrix("BF16", "", 300, 520, seed++));
    auto k = std::make_shared<MatrixBytes>(random_matrix("BF16", "", 45, 520, seed++));
    auto v = std::make_shared<MatrixBytes>(random_matrix("BF16", "", 77, 520, seed++));
    auto x = std::make_shared<std::vector<float>>(normal_values(n * 524, seed++));
    BackendCase c;
    c.name = "linears_BF16_n" + std::to_string(n);
    c.matrix = q;
    c.run = [q, k, v, x, n](runtime::Backend& b) {
      const runtime::Buffer in = filled(b, *x);
      const std::int64_t size = std::int64_t{n} * 450;
      const runtime::Buffer out =
          filled(b, std::vector<float>(static_cast<std::size_t>(size), 42.0F));
      // Outputs of one token side by side in one buffer: q, then k, then v.
      const runtime::Product products[] = {{at(out, 0), 450, b.prepare(q->stored)},
                                           {at(out, 301), 450, b.prepare(k->stored)},
                                           {at(out, 350), 450, b.prepare(v->stored)}};
      b.linears(products, at(in), 524, n);
      return contents(b, out, size);
    };
    std::vector<float> tol(static_cast<std::size_t>(n) * 450, 0.0F);
    const std::pair<const MatrixBytes*, std::int64_t> parts[] = {
        {q.get(), 0}, {k.get(), 301}, {v.get(), 350}};
    for (const auto& [m, offset] : parts) {
      const auto t = linear_tolerance(m->stored, *x, 524, 450, n, false);
      for (std::int64_t i = 0; i < n; ++i) {
        for (std::int64_t r = 0; r < m->stored.rows; ++r)
          tol[static_cast<std::size_t>(i * 450 + offset + r)] =
              t[static_cast<std::size_t>(i * 450 + r)];
      }
    }
    c.tolerance = tol;
    cases.push_back(c);
  }

  // Row gathers from an integer table of whole lane tiles and a last tile cut short, in rows and
  // in lane tiles.
  {
    const auto gather = [](std::shared_ptr<MatrixBytes> m) {
      return [m](runtime::Backend& b) {
        const runtime::Matrix t = b.prepare_rows(m->stored);
        const std::int32_t ids[] = {33, 0, 17, 40, 15};
        const runtime::Buffer out = b.alloc(5 * 256);
        b.gather(at(out), 256, t, ids, 5, 0, 256, 1.0F);
        return contents(b, out, 5 * 256);
      };
    };
    BackendCase c;
    c.name = "gather_I4_lane_tiles";
    c.run = gather(std::make_shared<MatrixBytes>(random_matrix("I4", "bf16", 41, 256, seed)));
    c.run_in_lanes =
        gather(std::make_shared<MatrixBytes>(in_lanes(random_matrix("I4", "bf16", 41, 256, seed))));
    ++seed;
    cases.push_back(std::move(c));
  }
  // Row gathers from a float and an integer table.
  for (const auto& [format, scale] : {std::pair{"BF16", ""}, std::pair{"I4", "bf16"}}) {
    auto m = std::make_shared<MatrixBytes>(random_matrix(format, scale, 9, 256, seed++));
    cases.push_back({std::string("gather_") + format,
                     [m](runtime::Backend& b) {
                       const runtime::Matrix t = b.prepare_rows(m->stored);
                       const std::int32_t ids[] = {3, 0, 8, 3};
                       const runtime::Buffer out = b.alloc(4 * 100);
                       b.gather(at(out), 100, t, ids, 4, 17, 90, 0.5F);
                       return contents(b, out, 400);
                     },
                     {}});
    cases.push_back({std::string("gather_at_") + format,
                     [m](runtime::Backend& b) {
                       const runtime::Matrix t = b.prepare_rows(m->stored);
                       const runtime::Buffer ids = filled(b, {2.9F, -0.5F, 7.0F});
                       const runtime::Buffer out = b.alloc(3 * 256);
                       b.gather_at(at(out), 256, t, at(ids), 3, 2.0F);
                       return contents(b, out, 3 * 256);
                     },
                     {}});
  }

  cases.push_back({"argmax",
                   [](runtime::Backend& b) {
                     const runtime::Buffer in = filled(b, {1, 3, 3, 2, -7});
                     const runtime::Buffer out = b.alloc(1);
                     b.argmax(at(out), at(in), 5);
                     return contents(b, out, 1);
                   },
                   {}});
  for (const bool weighted : {false, true}) {
    cases.push_back({weighted ? "rmsnorm_weighted" : "rmsnorm",
                     [weighted](runtime::Backend& b) {
                       const runtime::Buffer x = filled(b, normal_values(70 * 96, 7));
                       const runtime::Buffer g = filled(b, normal_values(96, 8));
                       const runtime::Buffer out = b.alloc(70 * 96);
                       b.rmsnorm(at(out), at(x), weighted ? std::optional{at(g)} : std::nullopt, 70,
                                 96, 1e-6F);
                       return contents(b, out, 70 * 96);
                     },
                     {}});
  }
  for (const std::int32_t frequency_dim : {0, 128}) {
    cases.push_back({"rope_freq" + std::to_string(frequency_dim),
                     [frequency_dim](runtime::Backend& b) {
                       spec::Rope rope;
                       rope.theta = 10000.0;
                       rope.dim = 64;
                       rope.frequency_dim = frequency_dim;
                       const runtime::Buffer x = filled(b, normal_values(5 * 3 * 128, 9));
                       const std::int32_t positions[] = {0, 1, 7, 100, 4095};
                       b.rope(at(x), 5, 3, 128, positions, rope);
                       return contents(b, x, 5 * 3 * 128);
                     },
                     {}});
  }
  for (const auto act : {spec::Activation::silu, spec::Activation::gelu_tanh}) {
    cases.push_back({act == spec::Activation::silu ? "gated_silu" : "gated_gelu",
                     [act](runtime::Backend& b) {
                       const runtime::Buffer gate = filled(b, normal_values(6 * 300, 10, 3.0F));
                       const runtime::Buffer up = filled(b, normal_values(6 * 300, 11));
                       const runtime::Buffer out = b.alloc(6 * 260);
                       b.gated(at(out), 260, at(gate), 300, at(up), 300, 6, 250, act);
                       return contents(b, out, 6 * 260);
                     },
                     {}});
  }
  for (const float factor : {1.0F, 0.5F}) {
    cases.push_back({factor == 1.0F ? "norm_add" : "norm_add_scaled",
                     [factor](runtime::Backend& b) {
                       const runtime::Buffer residual = filled(b, normal_values(4 * 128, 12));
                       const runtime::Buffer x = filled(b, normal_values(4 * 128, 13));
                       const runtime::Buffer g = filled(b, normal_values(128, 14));
                       b.norm_add(at(residual), at(x), at(g), 4, 128, 1e-5F, factor);
                       return contents(b, residual, 4 * 128);
                     },
                     {}});
  }
  cases.push_back({"add_scale_softcap",
                   [](runtime::Backend& b) {
                     const runtime::Buffer d = filled(b, normal_values(40000, 15, 20.0F));
                     const runtime::Buffer s = filled(b, normal_values(40000, 16, 20.0F));
                     b.add(at(d, 3), at(s, 5), 39990);
                     b.scale(at(d, 1), 39000, 0.75F);
                     b.softcap(at(d), 40000, 30.0F);
                     return contents(b, d, 40000);
                   },
                   {}});
  cases.push_back({"copy_store",
                   [](runtime::Backend& b) {
                     const runtime::Buffer src = filled(b, normal_values(8 * 50, 17));
                     const runtime::Buffer dst = b.alloc(8 * 60);
                     b.copy(at(dst), 60, at(src), 50, 8, 40);
                     b.copy(at(src, 2), 50, at(src), 50, 7, 48);  // overlapping rows
                     const runtime::Buffer cache = b.alloc(10 * 48);
                     const std::int32_t rows_at[] = {9, 0, 4};
                     b.store(at(cache), at(src), 50, 3, 48, rows_at);
                     auto out = contents(b, dst, 8 * 60);
                     const auto more = contents(b, cache, 10 * 48);
                     out.insert(out.end(), more.begin(), more.end());
                     return out;
                   },
                   {}});
  for (const std::int32_t window : {0, 4}) {
    cases.push_back({"attention_window" + std::to_string(window),
                     [window](runtime::Backend& b) {
                       runtime::AttentionShape shape{8, 2, 64, window, 16, 0.125F};
                       const std::int64_t row = 2 * 64;
                       const runtime::Buffer k = filled(b, normal_values(16 * row, 18));
                       const runtime::Buffer v = filled(b, normal_values(16 * row, 19));
                       const runtime::Buffer q = filled(b, normal_values(3 * 8 * 64, 20, 2.0F));
                       const runtime::Buffer out = b.alloc(3 * 8 * 64);
                       const std::int32_t positions[] = {0, 10, 20};  // 20 wraps the ring
                       if (window == 0) {
                         const std::int32_t near[] = {0, 10, 15};
                         b.attention(at(out), at(q), at(k), at(v), shape, near, 3);
                       } else {
                         b.attention(at(out), at(q), at(k), at(v), shape, positions, 3);
                       }
                       return contents(b, out, 3 * 8 * 64);
                     },
                     {}});
  }
  cases.push_back({"argmax_nan",
                   [](runtime::Backend& b) {
                     const float nan = std::numeric_limits<float>::quiet_NaN();
                     const runtime::Buffer in = filled(b, {1, nan, 3});
                     const runtime::Buffer first = filled(b, {nan, 5, 7});
                     const runtime::Buffer out = b.alloc(2);
                     b.argmax(at(out), at(in), 3);
                     b.argmax(at(out, 1), at(first), 3);
                     return contents(b, out, 2);
                   },
                   {}});

  // The per-head steps before attention for a decoding step's few tokens (queries and keys
  // normed and turned, values normed, rows stored into a ring that wraps) and for a prompt's.
  for (const std::int32_t count : {3, 20}) {
    cases.push_back({"attention_inputs_" + std::to_string(count),
                     [count](runtime::Backend& b) {
                       constexpr std::int32_t kHeads = 4, kKv = 2, kDim = 64, kRows = 24;
                       spec::Rope rope;
                       rope.theta = 1000000.0;
                       rope.dim = kDim;
                       std::vector<std::int32_t> positions, rows_at;
                       for (std::int32_t t = 0; t < count; ++t) {
                         positions.push_back(17 + t);
                         rows_at.push_back((17 + t) % kRows);
                       }
                       const std::int64_t kv = std::int64_t{count} * kKv * kDim;
                       const runtime::Buffer q =
                           filled(b, normal_values(std::int64_t{count} * kHeads * kDim, 50, 2.0F));
                       const runtime::Buffer k = filled(b, normal_values(kv, 51, 2.0F));
                       const runtime::Buffer v = filled(b, normal_values(kv, 52, 2.0F));
                       const runtime::Buffer qn = filled(b, normal_values(kDim, 53));
                       const runtime::Buffer kn = filled(b, normal_values(kDim, 54));
                       const runtime::Buffer keys = filled(b, normal_values(kRows * kKv * kDim, 55));
                       const runtime::Buffer values = filled(b, normal_values(kRows * kKv * kDim, 56));
                       runtime::HeadInputs in;
                       in.q = at(q);
                       in.heads = kHeads;
                       in.q_norm = at(qn);
                       in.keys = true;
                       in.k = at(k);
                       in.v = at(v);
                       in.kv_heads = kKv;
                       in.k_norm = at(kn);
                       in.value_norm = true;
                       in.key_cache = at(keys);
                       in.value_cache = at(values);
                       in.rows_at = rows_at.data();
                       in.head_dim = kDim;
                       in.eps = 1e-6F;
                       in.positions = positions.data();
                       in.rope = &rope;
                       b.attention_inputs(in, count);
                       auto all = contents(b, q, std::int64_t{count} * kHeads * kDim);
                       for (const runtime::Buffer cache : {keys, values}) {
                         const auto rows = contents(b, cache, kRows * kKv * kDim);
                         all.insert(all.end(), rows.begin(), rows.end());
                       }
                       return all;
                     },
                     {}});
  }

  // A decoding token's head steps and attention in one call, over spans on both sides of a
  // block of positions and a long one; the output and both caches.
  for (const std::int32_t position : {0, 30, 31, 32, 2050}) {
    cases.push_back({"inputs_attention_span" + std::to_string(position + 1),
                     [position](runtime::Backend& b) {
                       constexpr std::int32_t kHeads = 16, kKv = 8, kDim = 128;
                       constexpr std::int64_t kRow = std::int64_t{kKv} * kDim;
                       const std::int64_t rows = position + 7;
                       spec::Rope rope;
                       rope.theta = 1000000.0;
                       rope.dim = kDim;
                       const std::int32_t slot = position;
                       const runtime::Buffer q = filled(b, normal_values(kHeads * kDim, 60, 2.0F));
                       const runtime::Buffer k = filled(b, normal_values(kRow, 61, 2.0F));
                       const runtime::Buffer v = filled(b, normal_values(kRow, 62, 2.0F));
                       const runtime::Buffer qn = filled(b, normal_values(kDim, 63));
                       const runtime::Buffer kn = filled(b, normal_values(kDim, 64));
                       const runtime::Buffer keys = filled(b, normal_values(rows * kRow, 65));
                       const runtime::Buffer values = filled(b, normal_values(rows * kRow, 66));
                       const runtime::Buffer out = b.alloc(kHeads * kDim);
                       runtime::HeadInputs in;
                       in.q = at(q);
                       in.heads = kHeads;
                       in.q_norm = at(qn);
                       in.keys = true;
                       in.k = at(k);
                       in.v = at(v);
                       in.kv_heads = kKv;
                       in.k_norm = at(kn);
                       in.key_cache = at(keys);
                       in.value_cache = at(values);
                       in.rows_at = &slot;
                       in.head_dim = kDim;
                       in.eps = 1e-6F;
                       in.positions = &position;
                       in.rope = &rope;
                       const runtime::AttentionShape shape{kHeads, kKv, kDim, 0, rows, 0.088F};
                       b.inputs_attention(in, at(out), at(keys), at(values), shape, 1);
                       auto all = contents(b, out, kHeads * kDim);
                       for (const runtime::Buffer cache : {keys, values}) {
                         const auto kept = contents(b, cache, rows * kRow);
                         all.insert(all.end(), kept.begin(), kept.end());
                       }
                       return all;
                     },
                     {}});
  }

  // A block as the executor runs it: norm, two products, the gated activation, a product; the
  // gated rows are then partly rewritten from the host, so the last product must see the write.
  {
    auto wg = std::make_shared<MatrixBytes>(random_matrix("I8", "bf16", 384, 256, seed++));
    auto wu = std::make_shared<MatrixBytes>(random_matrix("I8", "bf16", 384, 256, seed++));
    auto wd = std::make_shared<MatrixBytes>(random_matrix("I8", "bf16", 256, 384, seed++));
    BackendCase c;
    c.name = "block_chain";
    c.matrix = wd;
    c.run = [wg, wu, wd](runtime::Backend& b) {
      const runtime::Matrix g = b.prepare(wg->stored);
      const runtime::Matrix u = b.prepare(wu->stored);
      const runtime::Matrix d = b.prepare(wd->stored);
      const runtime::Buffer x = filled(b, normal_values(5 * 256, 31));
      const runtime::Buffer w = filled(b, normal_values(256, 32));
      const runtime::Buffer h = b.alloc(5 * 256);
      const runtime::Buffer gate = b.alloc(5 * 384);
      const runtime::Buffer up = b.alloc(5 * 384);
      const runtime::Buffer act = b.alloc(5 * 384);
      const runtime::Buffer out = b.alloc(2 * 5 * 256);
      b.rmsnorm(at(h), at(x), at(w), 5, 256, 1e-6F);
      b.linear(at(gate), 384, g, at(h), 256, 5);
      b.linear(at(up), 384, u, at(h), 256, 5);
      b.gated(at(act), 384, at(gate), 384, at(up), 384, 5, 384, spec::Activation::silu);
      b.linear(at(out), 256, d, at(act), 384, 5);
      const auto row = normal_values(384, 33);
      b.write(at(act, 384), row.data(), 384);
      b.linear(at(out, 5 * 256), 256, d, at(act), 384, 5);
      return contents(b, out, 2 * 5 * 256);
    };
    c.tolerance.assign(2 * 5 * 256, 2e-4F);
    // Inputs quantized to int8 at each of the three products: a few hundredths at most here.
    c.quantized_tolerance.assign(2 * 5 * 256, 3e-2F);
    cases.push_back(c);
  }

  // The same block for a decoding step's one or two rows through the fused operations: each norm
  // and the activation go with the products that read them, the residual taken by `down`.
  for (const char* format : {"I4", "BF16"}) {
    for (const std::int32_t n : {1, 2}) {
      const std::string scale = format[0] == 'I' ? "bf16" : "";
      auto wg = std::make_shared<MatrixBytes>(random_matrix(format, scale, 384, 256, seed++));
      auto wu = std::make_shared<MatrixBytes>(random_matrix(format, scale, 384, 256, seed++));
      auto wd = std::make_shared<MatrixBytes>(random_matrix(format, scale, 256, 384, seed++));
      BackendCase c;
      c.name = std::string("block_fused_") + format + "_n" + std::to_string(n);
      c.matrix = wd;
      c.run = [wg, wu, wd, n](runtime::Backend& b) {
        const runtime::Matrix g = b.prepare(wg->stored);
        const runtime::Matrix u = b.prepare(wu->stored);
        const runtime::Matrix d = b.prepare(wd->stored);
        const runtime::Buffer x = filled(b, normal_values(n * 256, 34));
        const runtime::Buffer w = filled(b, normal_values(256, 35));
        const runtime::Buffer h = b.alloc(n * 256);
        const runtime::Buffer gate = b.alloc(n * 384);
        const runtime::Buffer up = b.alloc(n * 384);
        const runtime::Buffer residual = filled(b, normal_values(n * 256, 36));
        const runtime::Buffer out = b.alloc(n * 256);
        const runtime::Product gate_up[] = {{at(gate), 384, g}, {at(up), 384, u}};
        b.norm_linears(gate_up, at(h), at(x), at(w), 256, 1e-6F, n);
        const runtime::Gated act{at(gate), 384, at(gate), 384, at(up), 384, 384,
                                 spec::Activation::silu};
        b.gated_linear(act, at(residual), at(out), 256, d, n);
        auto all = contents(b, out, n * 256);
        const auto sums = contents(b, residual, n * 256);
        all.insert(all.end(), sums.begin(), sums.end());
        return all;
      };
      c.tolerance.assign(static_cast<std::size_t>(2 * n * 256), 2e-4F);
      if (format[0] == 'I') c.quantized_tolerance.assign(static_cast<std::size_t>(2 * n * 256), 3e-2F);
      c.int8_weight_tolerance.assign(static_cast<std::size_t>(2 * n * 256), 3e-2F);
      cases.push_back(c);
    }
  }

  // Attention shapes on both sides of every path choice a GPU backend makes: head widths that
  // are and are not multiples of 64, 8 and 9 tokens, 4 and 33 query heads per key head, a
  // window over a ring of its own length, and tokens whose positions are negative.
  struct Attention {
    const char* name;
    runtime::AttentionShape shape;
    std::vector<std::int32_t> positions;
  };
  const Attention attention_shapes[] = {
      {"attention_dim96", {4, 2, 96, 0, 12, 0.1F}, {0, 5, 11}},
      {"attention_9_tokens", {4, 1, 64, 0, 16, 0.125F}, {3, 4, 5, 6, 7, 8, 9, 10, 11}},
      {"attention_ratio33", {33, 1, 64, 0, 8, 0.125F}, {2, 7}},
      {"attention_8_tokens_ratio4", {8, 2, 128, 0, 24, 0.09F}, {10, 11, 12, 13, 14, 15, 16, 23}},
      {"attention_window8_at20", {4, 2, 64, 8, 8, 0.125F}, {20, 19}},
      {"attention_negative", {4, 2, 64, 0, 8, 0.125F}, {-1, 3, -5}},
      // One token over a long span, alone and as a window that wraps the ring.
      {"attention_long_span", {8, 2, 128, 0, 700, 0.09F}, {650}},
      {"attention_long_window_wrapped", {4, 2, 192, 280, 300, 0.07F}, {1000}},
      // A small model's rows (blocks of positions across 8 key/value heads) in a wrapped ring.
      {"attention_long_span_rows_wrapped", {16, 8, 128, 300, 300, 0.09F}, {555}},
  };
  for (const Attention& a : attention_shapes) {
    cases.push_back({a.name,
                     [a](runtime::Backend& b) {
                       const runtime::AttentionShape& s = a.shape;
                       const auto count = static_cast<std::int32_t>(a.positions.size());
                       const std::int64_t row = std::int64_t{s.kv_heads} * s.head_dim;
                       const std::int64_t width = std::int64_t{s.heads} * s.head_dim;
                       const runtime::Buffer k = filled(b, normal_values(s.capacity * row, 40));
                       const runtime::Buffer v = filled(b, normal_values(s.capacity * row, 41));
                       const runtime::Buffer q = filled(b, normal_values(count * width, 42, 2.0F));
                       const runtime::Buffer out =
                           filled(b, std::vector<float>(static_cast<std::size_t>(count * width), 9.0F));
                       b.attention(at(out), at(q), at(k), at(v), s, a.positions.data(), count);
                       return contents(b, out, count * width);
                     },
                     {}});
  }
  return cases;
}

}  // namespace vorn::test
