// Every compute backend against the portable backend over the shared table of operations.
// A new backend joins by adding its factory to `backends()`, with how it multiplies a matrix.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <utility>

#include "engine/backends/tests/backend_cases.hpp"
#include "engine/backends/cpu/arch/kernels.hpp"
#include "engine/backends/cpu/arch/neon/kernels.hpp"
#include "engine/backends/cpu/arch/neon/neon_backend.hpp"
#include "engine/backends/cpu/portable_backend.hpp"
#include "engine/backends/metal/metal_backend.hpp"
#include "engine/backends/metal/test_access.hpp"

using vorn::backends::metal::MetalTestAccess;

namespace {

using vorn::test::BackendCase;

// How a backend multiplies a given matrix: exactly as the portable backend does, in single
// precision in another order, with its inputs quantized to int8, with its weights quantized to
// int8, or not at all (the product is refused with an error naming the matrix).
enum class Arithmetic { Portable, Reordered, Int8, Int8Weights, Refused };

struct Candidate {
  const char* name;
  std::function<std::unique_ptr<vorn::runtime::Backend>()> make;
  std::function<Arithmetic(const vorn::runtime::StoredMatrix&)> arithmetic;
};

// The NEON backend runs every matrix it leaves unpacked through the portable code itself.
Arithmetic neon_arithmetic(const vorn::runtime::StoredMatrix& m) {
  vorn::backends::cpu::NeonBackend probe(1);
  const auto id = probe.prepare(m).id;
  return probe.packed_entry(id).kind == vorn::backends::cpu::NeonBackend::Packed::Portable
             ? Arithmetic::Portable
             : Arithmetic::Int8;
}

// The Metal backend on the emulated device, under the given emulator modes (empty: plain) and
// with one of its switches set to `value` (none when `switch_name` is empty). Both are read at
// construction.
std::unique_ptr<vorn::runtime::Backend> make_metal(const char* modes, const char* switch_name = "",
                                                   const char* value = "1") {
  if (*modes != 0) {
    setenv("VORN_GPU_EMULATOR", modes, 1);
  } else {
    unsetenv("VORN_GPU_EMULATOR");
  }
  if (*switch_name != 0) setenv(switch_name, value, 1);
  auto b = std::make_unique<vorn::backends::metal::MetalBackend>(VORN_METAL_EXECUTOR_DIR,
                                                                 VORN_METAL_MATVEC_DIR);
  unsetenv("VORN_GPU_EMULATOR");
  if (*switch_name != 0) unsetenv(switch_name);
  return b;
}

// Dense matrices with a GPU layout are multiplied with int8 weights, integer ones exactly as
// stored; a matrix without a layout is refused.
Arithmetic metal_arithmetic(const vorn::runtime::StoredMatrix& m) {
  static auto probe = make_metal("");
  auto& metal = static_cast<vorn::backends::metal::MetalBackend&>(*probe);
  if (!MetalTestAccess(metal).has_layout(metal.prepare(m))) return Arithmetic::Refused;
  return vorn::runtime::dense_width(m.format) != 0 ? Arithmetic::Int8Weights
                                                  : Arithmetic::Reordered;
}

std::vector<Candidate> backends() {
  return {
      {"metal", [] { return make_metal(""); }, metal_arithmetic},
      {"metal_reordered", [] { return make_metal("reverse,poison,shuffle=11"); },
       metal_arithmetic},
      // The kernel sources as compiled without the asynchronous copy.
      {"metal_plain_copy", [] { return make_metal("", "VORN_METAL_ASYNC_COPY", "0"); },
       metal_arithmetic},
      {"neon3", [] { return std::make_unique<vorn::backends::cpu::NeonBackend>(3); },
       neon_arithmetic},
      {"neon1", [] { return std::make_unique<vorn::backends::cpu::NeonBackend>(1); },
       neon_arithmetic},
  };
}

const std::vector<BackendCase>& cases() {
  static const std::vector<BackendCase> kTable = vorn::test::backend_cases();
  return kTable;
}

class Conformance : public ::testing::TestWithParam<std::tuple<std::size_t, std::size_t>> {};

TEST_P(Conformance, AgreesWithThePortableBackend) {
  const Candidate candidate = backends()[std::get<0>(GetParam())];
  const BackendCase& c = cases()[std::get<1>(GetParam())];
  vorn::backends::cpu::PortableBackend portable(2);
  const auto want = c.run(portable);
  auto backend = candidate.make();
  const Arithmetic arithmetic =
      c.matrix ? candidate.arithmetic(c.matrix->stored) : Arithmetic::Reordered;
  if (arithmetic == Arithmetic::Refused) {
    try {
      c.run(*backend);
      FAIL() << c.name << ": a matrix without a GPU layout was multiplied";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(" has no GPU layout for linear()"), std::string::npos)
          << e.what();
    }
    return;
  }
  const auto got = c.run(*backend);
  ASSERT_EQ(got.size(), want.size());
  if (arithmetic == Arithmetic::Portable) {
    ASSERT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(float)), 0) << c.name;
    return;
  }
  ASSERT_TRUE(arithmetic != Arithmetic::Int8 || !c.quantized_tolerance.empty())
      << c.name << ": quantized, but not an integer format";
  ASSERT_TRUE(arithmetic != Arithmetic::Int8Weights || !c.int8_weight_tolerance.empty())
      << c.name << ": int8 weights, but not a dense format";
  const std::vector<float>& tolerance = arithmetic == Arithmetic::Int8        ? c.quantized_tolerance
                                        : arithmetic == Arithmetic::Int8Weights ? c.int8_weight_tolerance
                                                                                : c.tolerance;
  for (std::size_t i = 0; i < want.size(); ++i) {
    const float tol = tolerance.empty() ? 2e-6F * std::max(1.0F, std::fabs(want[i])) : tolerance[i];
    ASSERT_LE(std::fabs(got[i] - want[i]), tol)
        << c.name << " element " << i << ": " << got[i] << " vs " << want[i];
  }
}

INSTANTIATE_TEST_SUITE_P(Table, Conformance,
                         ::testing::Combine(::testing::Range<std::size_t>(0, backends().size()),
                                            ::testing::Range<std::size_t>(0, cases().size())),
                         [](const auto& info) {
                           return std::string(backends()[std::get<0>(info.param)].name) + "_" +
                                  cases()[std::get<1>(info.param)].name;
                         });

// The Metal backend's other forms compute bit for bit what its plain form does: dispatches
// between barriers run last first into outputs poisoned with NaN and threadgroups in shuffled
// order; serial encoders without barriers; one command buffer per dispatch while profiling. A
// refused product is refused in every form.
class MetalForms : public ::testing::TestWithParam<std::size_t> {};

TEST_P(MetalForms, EqualThePlainFormBitForBit) {
  const BackendCase& c = cases()[GetParam()];
  const bool refused =
      c.matrix && metal_arithmetic(c.matrix->stored) == Arithmetic::Refused;
  struct Form {
    const char* modes;
    const char* switch_name;
  };
  const Form forms[] = {{"", ""},
                        {"reverse,poison,shuffle=23", ""},
                        {"", "VORN_METAL_SERIAL"},
                        {"", "VORN_METAL_PROFILE"}};
  std::vector<float> plain;
  for (const Form& f : forms) {
    auto backend = make_metal(f.modes, f.switch_name);
    const std::string form = std::string(f.modes) + f.switch_name;
    if (refused) {
      EXPECT_THROW(c.run(*backend), std::invalid_argument) << c.name << " " << form;
      continue;
    }
    const auto got = c.run(*backend);
    if (plain.empty() && *f.modes == 0 && *f.switch_name == 0) {
      plain = got;
      continue;
    }
    ASSERT_EQ(got.size(), plain.size()) << c.name << " " << form;
    EXPECT_EQ(std::memcmp(got.data(), plain.data(), plain.size() * sizeof(float)), 0)
        << c.name << " in the form " << form;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, MetalForms, ::testing::Range<std::size_t>(0, cases().size()),
                         [](const auto& info) { return cases()[info.param].name; });

// Results do not depend on the thread count or on the instruction set the kernels use: every
// case on the portable backend at 1, 3, 6 and 8 threads with each kernel set this processor has,
// and on the NEON backend at 1 and 6 threads with each kernel set and the integer products that
// `VORN_CPU_KERNELS` pairs with it (plain code with the emulated NEON form, AVX2 with AVX2,
// AVX-512 with VNNI), bit for bit against one thread of the plain pair, the Arm build's
// arithmetic.
class SameBits : public ::testing::TestWithParam<std::size_t> {};

TEST_P(SameBits, ForEveryThreadCountAndKernelSet) {
  namespace arch = vorn::backends::cpu::arch;
  namespace neon = vorn::backends::cpu::neon;
  const BackendCase& c = cases()[GetParam()];
  const arch::KernelSet before = arch::kernels().set;
  const neon::IntegerForm form_before = neon::active_form();
  arch::force(arch::KernelSet::Generic);
  neon::force_form(neon::IntegerForm::Neon);
  vorn::backends::cpu::PortableBackend one(1);
  const auto want = c.run(one);
  vorn::backends::cpu::NeonBackend neon_one(1);
  const auto want_neon = c.run(neon_one);
  const std::pair<arch::KernelSet, neon::IntegerForm> pairs[] = {
      {arch::KernelSet::Generic, neon::IntegerForm::Neon},
      {arch::KernelSet::Avx2, neon::IntegerForm::Avx2},
      {arch::KernelSet::Avx512, neon::IntegerForm::Vnni}};
  for (const auto& [set, form] : pairs) {
    if (!arch::available(set)) continue;
    arch::force(set);
    for (std::int32_t threads : {1, 3, 6, 8}) {
      vorn::backends::cpu::PortableBackend portable(threads);
      const auto got = c.run(portable);
      ASSERT_EQ(got.size(), want.size());
      EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(float)), 0)
          << c.name << " with " << arch::set_name(set) << " on " << threads << " threads";
    }
    // The portable backend reads a matrix in lane tiles row by row.
    if (c.run_in_lanes) {
      vorn::backends::cpu::PortableBackend portable(3);
      const auto got = c.run_in_lanes(portable);
      ASSERT_EQ(got.size(), want.size());
      EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(float)), 0)
          << c.name << " in lane tiles with " << arch::set_name(set);
    }
    if (!neon::form_available(form)) continue;
    neon::force_form(form);
    // On 1 and 6 threads also with int4 matrices laid out in lane tiles.
    for (const auto& [threads, lanes] :
         {std::pair{1, false}, std::pair{6, false}, std::pair{1, true}, std::pair{6, true}}) {
      if (threads == 1 && !lanes && set == arch::KernelSet::Generic) continue;  // the reference
      if (lanes && !c.run_in_lanes) continue;
      vorn::backends::cpu::NeonBackend neon(threads);
      const auto got = lanes ? c.run_in_lanes(neon) : c.run(neon);
      ASSERT_EQ(got.size(), want_neon.size());
      EXPECT_EQ(std::memcmp(got.data(), want_neon.data(), want_neon.size() * sizeof(float)), 0)
          << c.name << " on the NEON backend with " << arch::set_name(set) << " and "
          << neon::form_name(form) << " products on " << threads << " threads"
          << (lanes ? " with the lane layout" : "");
    }
  }
  arch::force(before);
  neon::force_form(form_before);
}

INSTANTIATE_TEST_SUITE_P(Table, SameBits, ::testing::Range<std::size_t>(0, cases().size()),
                         [](const auto& info) { return cases()[info.param].name; });

}  // namespace
