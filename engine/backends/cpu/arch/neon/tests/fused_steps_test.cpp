// The fused input steps (`norm_linears`, `gated_linear`, `norm_gated_linear`) on the CPU backends
// give the bits of the separate operations they stand for, on every kernel set and integer form
// this processor has and any crew size: the reference is the separate operations on one thread of
// the plain kernels, the Arm build's arithmetic. Matrices in the formats that take the fused paths
// (bf16 on the portable backend, packed integers on the NEON one) and in those that do not, for one
// and two input rows (a decoding step, a draft check) and on two of them for three.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/backends/cpu/arch/kernels.hpp"
#include "engine/backends/cpu/arch/neon/kernels.hpp"
#include "engine/backends/cpu/arch/neon/neon_backend.hpp"
#include "engine/backends/cpu/portable_backend.hpp"
#include "engine/backends/tests/backend_cases.hpp"
#include "engine/backends/tests/matrices.hpp"

namespace {

namespace arch = vorn::backends::cpu::arch;
namespace neon = vorn::backends::cpu::neon;
using vorn::runtime::at;
using vorn::runtime::Backend;
using vorn::runtime::Buffer;
using vorn::test::contents;
using vorn::test::filled;
using vorn::test::MatrixBytes;
using vorn::test::normal_values;

constexpr std::int32_t kWidth = 256;  // the norm's rows: two blocks of 128
constexpr std::int32_t kInner = 384;  // the activation's rows
constexpr std::int64_t kPad = 3;      // output rows lie this many floats apart beyond their width

// A backend that takes the default of every fused operation: the separate operations.
template <typename Base>
class Separate : public Base {
 public:
  explicit Separate(std::int32_t threads) : Base(threads) {}
  void norm_linears(std::span<const vorn::runtime::Product> products, vorn::runtime::View normed,
                    vorn::runtime::View in, vorn::runtime::View weight, std::int32_t width,
                    float eps, std::int32_t count) override {
    Backend::norm_linears(products, normed, in, weight, width, eps, count);
  }
  void gated_linear(const vorn::runtime::Gated& act, std::optional<vorn::runtime::View> residual,
                    vorn::runtime::View out, std::int64_t out_stride, vorn::runtime::Matrix w,
                    std::int32_t count) override {
    Backend::gated_linear(act, residual, out, out_stride, w, count);
  }
  void norm_gated_linear(std::span<const vorn::runtime::Product> gate_up,
                         vorn::runtime::View normed, vorn::runtime::View in,
                         vorn::runtime::View weight, std::int32_t width, float eps,
                         const vorn::runtime::Gated& act,
                         std::optional<vorn::runtime::View> residual, vorn::runtime::View out,
                         std::int64_t out_stride, vorn::runtime::Matrix w,
                         std::int32_t count) override {
    Backend::norm_gated_linear(gate_up, normed, in, weight, width, eps, act, residual, out,
                               out_stride, w, count);
  }
};

// NeonSequenced: the NEON backend with the MLP's two passes handed to its crew as one sequence;
// NeonCountsShared: with the MLP's counts of made rows per block sixteen to a cache line;
// NeonLanes: with the int4 matrices laid out in lane tiles in place, as a weight set holds them.
// NeonRanged: with each packed product's pieces sized as the ranks take them.
// NeonSharedInputs: with a decoding step's input made once by the first rank and read by the
// ranks that start after it.
enum class Kind {
  Portable,
  Neon,
  NeonSequenced,
  NeonCountsShared,
  NeonLanes,
  NeonRanged,
  NeonSharedInputs
};

std::unique_ptr<Backend> make(Kind kind, bool fused, std::int32_t threads) {
  using vorn::backends::cpu::NeonBackend;
  using vorn::backends::cpu::PortableBackend;
  if (kind == Kind::Portable) {
    if (fused) return std::make_unique<PortableBackend>(threads);
    return std::make_unique<Separate<PortableBackend>>(threads);
  }
  if (fused) {
    auto neon_backend = std::make_unique<NeonBackend>(threads);
    neon_backend->set_gated_inside(true);
    neon_backend->set_gated_sequence(kind == Kind::NeonSequenced);
    neon_backend->set_counts_apart(kind != Kind::NeonCountsShared);
    neon_backend->set_ranged(kind == Kind::NeonRanged);
    neon_backend->set_shared_inputs(kind == Kind::NeonSharedInputs);
    return neon_backend;
  }
  return std::make_unique<Separate<NeonBackend>>(threads);
}

struct Case {
  std::string name;
  Kind kind;
  // The formats of the normed input's three products (queries, keys, values) and of the product
  // after the activation.
  std::vector<std::string> formats;
  std::string down;
  vorn::spec::Activation act = vorn::spec::Activation::silu;
  // Also three input rows, past the fused paths (the separate operations by default).
  bool three_rows = false;
};

std::ostream& operator<<(std::ostream& os, const Case& c) {
  return os << c.name;
}

// The products' outputs, as the executor's attention inputs and MLP make them: a norm feeding
// three products, and a norm feeding two whose gated activation feeds a third, once with a
// residual (in place over the gate) and once without (into its own buffer). With `lanes`, the
// int4 matrices are laid out in lane tiles.
std::vector<float> run(Backend& b, const Case& c, std::int32_t count, bool lanes = false) {
  const vorn::spec::Activation act_kind = c.act;
  std::uint32_t seed = 7;
  const std::int64_t rows[] = {520, 264, 264};
  std::vector<std::shared_ptr<MatrixBytes>> kept;
  const auto matrix = [&](const std::string& format, std::int64_t r, std::int64_t cols) {
    const std::string scale = format[0] == 'I' ? "bf16" : "";
    MatrixBytes m = vorn::test::random_matrix(format, scale, r, cols, seed++);
    if (lanes && format == "I4") m = vorn::test::in_lanes(std::move(m));
    kept.push_back(std::make_shared<MatrixBytes>(std::move(m)));
    return b.prepare(kept.back()->stored);
  };
  const Buffer x = filled(b, normal_values(std::int64_t{count} * kWidth, 1, 3.0F));
  const Buffer g = filled(b, normal_values(kWidth, 2));
  const Buffer normed = b.alloc(std::int64_t{count} * kWidth);
  std::vector<Buffer> outs;
  std::vector<std::int64_t> sizes;
  std::vector<vorn::runtime::Product> products;
  for (std::size_t i = 0; i < c.formats.size(); ++i) {
    const std::int64_t stride = rows[i] + kPad;
    sizes.push_back((count - 1) * stride + rows[i]);
    outs.push_back(filled(b, std::vector<float>(static_cast<std::size_t>(sizes.back()), 5.0F)));
    products.push_back({at(outs.back()), stride, matrix(c.formats[i], rows[i], kWidth)});
  }
  b.norm_linears(products, at(normed), at(x), at(g), kWidth, 1e-6F, count);

  const vorn::runtime::Matrix gate_w = matrix(c.formats.front(), kInner, kWidth);
  const vorn::runtime::Matrix up_w = matrix(c.formats.front(), kInner, kWidth);
  const vorn::runtime::Matrix down_w = matrix(c.down, kWidth, kInner);
  const Buffer gate = b.alloc(std::int64_t{count} * kInner);
  const Buffer up = b.alloc(std::int64_t{count} * kInner);
  const vorn::runtime::Product gate_up[] = {{at(gate), kInner, gate_w}, {at(up), kInner, up_w}};
  b.norm_linears(gate_up, at(normed), at(x), at(g), kWidth, 1e-6F, count);
  const std::int64_t out_stride = kWidth + kPad;
  const std::int64_t out_size = (count - 1) * out_stride + kWidth;
  const Buffer residual = filled(b, normal_values(out_size, 3));
  const Buffer down_out = b.alloc(out_size);
  const Buffer apart = b.alloc(std::int64_t{count} * (kInner + 1));
  const Buffer second_out = b.alloc(out_size);
  // The second activation reads the first's output as its up rows: in place, the first one
  // rewrote the gate, so both must see the activation made.
  const vorn::runtime::Gated in_place{at(gate), kInner, at(gate), kInner, at(up), kInner, kInner,
                                      act_kind};
  b.gated_linear(in_place, at(residual), at(down_out), out_stride, down_w, count);
  const vorn::runtime::Gated elsewhere{at(apart), kInner + 1, at(up), kInner, at(gate), kInner,
                                       kInner, act_kind};
  b.gated_linear(elsewhere, std::nullopt, at(second_out), out_stride, down_w, count);

  std::vector<float> all;
  // The norm, gate and up, then the activation over the gate into down, as one operation: with a
  // residual and without, and once with the activation into a buffer of its own.
  const std::int64_t inner_stride = kInner + kPad;
  const std::int64_t inner_size = (count - 1) * inner_stride + kInner;
  std::vector<Buffer> mlp_outs;
  for (int variant = 0; variant < 3; ++variant) {
    const Buffer gate_rows = b.alloc(inner_size);
    const Buffer up_rows = b.alloc(inner_size);
    const Buffer own = b.alloc(inner_size);
    const vorn::runtime::Product rows_of[] = {{at(gate_rows), inner_stride, gate_w},
                                              {at(up_rows), inner_stride, up_w}};
    const vorn::runtime::Gated over_gate{variant == 2 ? at(own) : at(gate_rows),
                                         inner_stride,
                                         at(gate_rows),
                                         inner_stride,
                                         at(up_rows),
                                         inner_stride,
                                         kInner,
                                         act_kind};
    const Buffer sum = filled(b, normal_values(out_size, 4 + variant));
    const Buffer made = b.alloc(out_size);
    std::optional<vorn::runtime::View> onto;
    if (variant != 1) onto = at(sum);
    b.norm_gated_linear(rows_of, at(normed), at(x), at(g), kWidth, 1e-6F, over_gate, onto, at(made),
                        out_stride, down_w, count);
    for (const Buffer buffer : {variant == 2 ? own : gate_rows, up_rows}) {
      const auto v = contents(b, buffer, inner_size);
      all.insert(all.end(), v.begin(), v.end());
    }
    mlp_outs.push_back(sum);
    mlp_outs.push_back(made);
  }

  for (std::size_t i = 0; i < outs.size(); ++i) {
    const auto v = contents(b, outs[i], sizes[i]);
    all.insert(all.end(), v.begin(), v.end());
  }
  for (const Buffer buffer : {residual, down_out, second_out}) {
    const auto v = contents(b, buffer, out_size);
    all.insert(all.end(), v.begin(), v.end());
  }
  for (const Buffer buffer : mlp_outs) {
    const auto v = contents(b, buffer, out_size);
    all.insert(all.end(), v.begin(), v.end());
  }
  return all;
}

class FusedSteps : public ::testing::TestWithParam<Case> {};

TEST_P(FusedSteps, GiveTheSeparateOperationsBits) {
  const Case& c = GetParam();
  const arch::KernelSet before = arch::kernels().set;
  const neon::IntegerForm form_before = neon::active_form();
  const std::pair<arch::KernelSet, neon::IntegerForm> pairs[] = {
      {arch::KernelSet::Generic, neon::IntegerForm::Neon},
      {arch::KernelSet::Avx2, neon::IntegerForm::Avx2},
      {arch::KernelSet::Avx512, neon::IntegerForm::Vnni}};
  for (const std::int32_t count : {1, 2, 3}) {
    if (count == 3 && !c.three_rows) continue;
    arch::force(arch::KernelSet::Generic);
    neon::force_form(neon::IntegerForm::Neon);
    const auto want = run(*make(c.kind, false, 1), c, count);
    for (const auto& [set, form] : pairs) {
      if (!arch::available(set) || !neon::form_available(form)) continue;
      arch::force(set);
      neon::force_form(form);
      for (const std::int32_t threads : {1, 2, 3, 8}) {
        const auto got = run(*make(c.kind, true, threads), c, count, c.kind == Kind::NeonLanes);
        ASSERT_EQ(got.size(), want.size());
        EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(float)), 0)
            << c.name << " with " << arch::set_name(set) << ", " << threads << " threads, " << count
            << " rows";
      }
    }
  }
  arch::force(before);
  neon::force_form(form_before);
}

// One backend that takes one, two, three and one input rows in turn (a decoding step, a draft
// check, a short prompt) keeps the bits of the separate operations: what a call leaves behind for
// the next (the MLP's counts of made rows, the zeros past its quantized rows) fits any row count.
TEST(FusedStepsInTurn, KeepTheirBitsAsTheRowCountChanges) {
  const Case c{"neon_i4_in_turn", Kind::Neon, {"I4", "I4", "I4"}, "I4"};
  const neon::IntegerForm form_before = neon::active_form();
  neon::force_form(neon::IntegerForm::Neon);
  std::vector<std::vector<float>> want;
  for (const std::int32_t count : {1, 2, 3}) want.push_back(run(*make(c.kind, false, 1), c, count));
  neon::force_form(form_before);
  for (const std::int32_t threads : {1, 3}) {
    const auto backend = make(c.kind, true, threads);
    for (const std::int32_t count : {1, 2, 1, 3, 1}) {
      const auto got = run(*backend, c, count);
      const auto& expected = want[static_cast<std::size_t>(count - 1)];
      ASSERT_EQ(got.size(), expected.size());
      EXPECT_EQ(std::memcmp(got.data(), expected.data(), expected.size() * sizeof(float)), 0)
          << threads << " threads, " << count << " rows";
    }
  }
}

// A view past its buffer is refused before any rank starts: the outputs stay as they were and
// the crew takes the next operation.
TEST(FusedStepsRefuse, ViewsPastTheirBuffersBeforeAnyWork) {
  for (const Kind kind : {Kind::Portable, Kind::Neon, Kind::NeonSequenced}) {
    for (const char* format : {"BF16", "I4"}) {
      auto backend = make(kind, true, 3);
      Backend& b = *backend;
      const std::string scale = format[0] == 'I' ? "bf16" : "";
      const MatrixBytes m = vorn::test::random_matrix(format, scale, 520, kWidth, 5);
      const MatrixBytes down = vorn::test::random_matrix(format, scale, kWidth, kInner, 6);
      const vorn::runtime::Matrix w = b.prepare(m.stored);
      const vorn::runtime::Matrix d = b.prepare(down.stored);
      const Buffer x = filled(b, normal_values(kWidth, 1));
      const Buffer g = filled(b, normal_values(kWidth, 2));
      const Buffer small = b.alloc(kWidth - 1);
      const Buffer normed = b.alloc(kWidth);
      const Buffer out = filled(b, std::vector<float>(520, 5.0F));
      const vorn::runtime::Product product{at(out), 520, w};
      EXPECT_THROW(b.norm_linears({&product, 1}, at(small), at(x), at(g), kWidth, 1e-6F, 1),
                   std::out_of_range);
      EXPECT_THROW(b.norm_linears({&product, 1}, at(normed), at(x, 1), at(g), kWidth, 1e-6F, 1),
                   std::out_of_range);
      EXPECT_EQ(contents(b, out, 520), std::vector<float>(520, 5.0F)) << format;
      const Buffer gate = filled(b, normal_values(kInner, 3));
      const Buffer short_up = filled(b, normal_values(kInner - 1, 4));
      const Buffer down_out = filled(b, std::vector<float>(kWidth, 5.0F));
      const vorn::runtime::Gated bad{at(gate),     kInner, at(gate), kInner,
                                     at(short_up), kInner, kInner,   vorn::spec::Activation::silu};
      EXPECT_THROW(b.gated_linear(bad, std::nullopt, at(down_out), kWidth, d, 1), std::out_of_range);
      EXPECT_EQ(contents(b, down_out, kWidth), std::vector<float>(kWidth, 5.0F)) << format;
      // A residual too short (the separate operations may have made the product by then).
      const vorn::runtime::Gated good{at(gate), kInner, at(gate), kInner,
                                      at(gate), kInner, kInner,   vorn::spec::Activation::silu};
      EXPECT_THROW(b.gated_linear(good, at(small), at(down_out), kWidth, d, 1), std::out_of_range);
      // The crew is free: the next fused operation runs through.
      b.norm_linears({&product, 1}, at(normed), at(x), at(g), kWidth, 1e-6F, 1);
      EXPECT_NE(contents(b, out, 520), std::vector<float>(520, 5.0F)) << format;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, FusedSteps,
    ::testing::Values(Case{"portable_bf16", Kind::Portable, {"BF16", "BF16", "BF16"}, "BF16",
                           vorn::spec::Activation::silu, true},
                      Case{"portable_f32", Kind::Portable, {"F32", "F32", "F32"}, "F32"},
                      Case{"neon_i4", Kind::Neon, {"I4", "I4", "I4"}, "I4",
                           vorn::spec::Activation::silu, true},
                      Case{"neon_i4_gelu", Kind::Neon, {"I4", "I4", "I4"}, "I4",
                           vorn::spec::Activation::gelu_tanh},
                      Case{"neon_i8", Kind::Neon, {"I8", "I8", "I8"}, "I8"},
                      Case{"neon_i4_sequenced", Kind::NeonSequenced, {"I4", "I4", "I4"}, "I4",
                           vorn::spec::Activation::silu, true},
                      Case{"neon_i8_sequenced", Kind::NeonSequenced, {"I8", "I8", "I8"}, "I8"},
                      Case{"neon_i4_counts_shared", Kind::NeonCountsShared, {"I4", "I4", "I4"},
                           "I4"},
                      Case{"neon_i4_lanes", Kind::NeonLanes, {"I4", "I4", "I4"}, "I4",
                           vorn::spec::Activation::silu, true},
                      Case{"neon_i4_ranged", Kind::NeonRanged, {"I4", "I4", "I4"}, "I4",
                           vorn::spec::Activation::silu, true},
                      Case{"neon_i4_shared_inputs", Kind::NeonSharedInputs, {"I4", "I4", "I4"},
                           "I4", vorn::spec::Activation::silu, true},
                      Case{"neon_i8_shared_inputs", Kind::NeonSharedInputs, {"I8", "I8", "I8"},
                           "I8"},
                      Case{"neon_i6_queries_alone", Kind::Neon, {"I6"}, "I6"},
                      Case{"neon_bf16", Kind::Neon, {"BF16", "BF16", "BF16"}, "BF16"},
                      Case{"neon_mixed", Kind::Neon, {"I4", "BF16", "I8"}, "BF16"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
