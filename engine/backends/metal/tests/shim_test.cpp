// The Metal shim's threadgroups, run directly on kernels of tests/shim_probe.metal compiled the
// way the device's kernels are: SIMD-group functions against sums, shuffles and maxima worked
// out here, threadgroup memory behind a barrier, early returns, unreachable barriers, and the
// SIMD-group matrix product against a plain triple loop.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/backends/metal/shim/lanes.hpp"

// The generated unit names its table after the source (cmake/metal_kernels.cmake).
// NOLINTNEXTLINE(readability-identifier-naming)
extern const vorn::metal::shim::Module vorn_metal_module_shim_probe;

namespace {

using vorn::metal::shim::Argument;
using vorn::metal::shim::Dim3;
using vorn::metal::shim::Launch;
using vorn::metal::shim::Source;

const vorn::metal::shim::Kernel& kernel(const std::string& name) {
  const auto& m = vorn_metal_module_shim_probe;
  for (std::size_t i = 0; i < m.count; ++i) {
    if (name == m.kernels[i].name) return m.kernels[i];
  }
  throw std::runtime_error("no kernel " + name);
}

// Runs `groups` threadgroups of `threads` threads; buffers bound at 0, 1, ... in order.
void run(const std::string& name, const std::vector<Argument>& arguments,
         std::vector<std::vector<float>*> buffers, std::uint32_t threads,
         std::uint32_t groups = 1) {
  Launch launch;
  launch.kernel = kernel(name).name;
  launch.arguments = arguments.data();
  launch.count = arguments.size();
  for (std::size_t i = 0; i < buffers.size(); ++i) {
    launch.buffers[i] = {reinterpret_cast<std::uint8_t*>(buffers[i]->data()),
                         buffers[i]->size() * sizeof(float)};
  }
  launch.groups = Dim3{groups, 1, 1};
  launch.threads = Dim3{threads, 1, 1};
  for (std::uint32_t g = 0; g < groups; ++g) {
    vorn::metal::shim::run_threadgroup(launch, kernel(name).invoke, Dim3{g, 0, 0});
  }
}

TEST(MetalShim, SimdGroupFunctionsSeeTheirOwnGroupOnly) {
  const std::uint32_t threads = 96;  // three SIMD groups
  std::vector<float> in(threads);
  std::mt19937 rng(3);
  for (auto& v : in) v = static_cast<float>(rng() % 1000);
  std::vector<float> out(threads * 4);
  run("simd_probe",
      {{Source::Buffer, 0}, {Source::Buffer, 1}, {Source::ThreadIndexInThreadgroup, 0}},
      {&out, &in}, threads);
  for (std::uint32_t t = 0; t < threads; ++t) {
    const std::uint32_t first = t / 32 * 32;
    float sum = 0, top = in[first], before = 0;
    for (std::uint32_t l = first; l < first + 32; ++l) {
      sum += in[l];
      top = std::max(top, in[l]);
      if (l < t) before += in[l];
    }
    EXPECT_EQ(out[t * 4 + 0], sum) << t;  // whole numbers: exact in any order
    EXPECT_EQ(out[t * 4 + 1], in[first + ((t - first) ^ 5)]) << t;
    EXPECT_EQ(out[t * 4 + 2], top) << t;
    EXPECT_EQ(out[t * 4 + 3], before) << t;
  }
}

TEST(MetalShim, ABarrierOrdersThreadgroupMemory) {
  for (const std::uint32_t threads : {1U, 33U, 256U}) {
    std::vector<float> in(threads * 3);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i);
    std::vector<float> out(in.size(), -1);
    run("reverse_group",
        {{Source::Buffer, 0},
         {Source::Buffer, 1},
         {Source::ThreadIndexInThreadgroup, 0},
         {Source::ThreadsPerThreadgroup, 0},
         {Source::ThreadgroupPositionInGrid, 0}},
        {&out, &in}, threads, 3);
    for (std::uint32_t g = 0; g < 3; ++g) {
      for (std::uint32_t t = 0; t < threads; ++t) {
        ASSERT_EQ(out[g * threads + t], in[g * threads + threads - 1 - t]) << threads << " " << t;
      }
    }
  }
}

TEST(MetalShim, ThreadsThatReturnEarlyDoNotHoldTheBarrier) {
  std::vector<float> out(64, -1);
  run("early_exit", {{Source::Buffer, 0}, {Source::ThreadIndexInThreadgroup, 0}}, {&out}, 64);
  for (std::size_t t = 0; t < out.size(); ++t) EXPECT_EQ(out[t], t % 2 == 0 ? 42.0F : -1.0F) << t;
}

TEST(MetalShim, BarriersThatCannotAllBeReachedFail) {
  std::vector<float> out(64, 0);
  try {
    run("split_barrier", {{Source::Buffer, 0}, {Source::ThreadIndexInThreadgroup, 0}}, {&out}, 64);
    ADD_FAILURE() << "the threadgroup finished";
  } catch (const vorn::metal::shim::Fault& e) {
    EXPECT_EQ(std::string(e.what()),
              "split_barrier: threads wait at barriers that not all of them can reach");
  }
  // The system thread's threadgroups work on afterwards.
  std::vector<float> again(64, -1);
  run("early_exit", {{Source::Buffer, 0}, {Source::ThreadIndexInThreadgroup, 0}}, {&again}, 64);
  EXPECT_EQ(again[0], 42.0F);
}

TEST(MetalShim, AnAccessOutsideABufferFailsTheThreadgroup) {
  std::vector<float> out(10);  // 32 threads write 4 values each
  std::vector<float> in(32);
  try {
    run("simd_probe",
        {{Source::Buffer, 0}, {Source::Buffer, 1}, {Source::ThreadIndexInThreadgroup, 0}},
        {&out, &in}, 32);
    ADD_FAILURE() << "an access outside the buffer succeeded";
  } catch (const vorn::metal::shim::OutOfBounds& e) {
    EXPECT_NE(std::string(e.what()).find("simd_probe buffer(0) element "), std::string::npos)
        << e.what();
  }
}

TEST(MetalShim, SimdGroupMatrixProductMatchesATripleLoop) {
  std::vector<float> a(64), b(64), c(64), out(64);
  std::mt19937 rng(7);
  std::normal_distribution<float> normal;
  for (auto* m : {&a, &b, &c}) {
    for (auto& v : *m) v = normal(rng);
  }
  run("matrix_product",
      {{Source::Buffer, 0}, {Source::Buffer, 1}, {Source::Buffer, 2}, {Source::Buffer, 3}},
      {&out, &a, &b, &c}, 32);
  for (int r = 0; r < 8; ++r) {
    for (int col = 0; col < 8; ++col) {
      double want = c[r * 8 + col];
      for (int k = 0; k < 8; ++k) want += static_cast<double>(a[r * 8 + k]) * b[k * 8 + col];
      EXPECT_NEAR(out[r * 8 + col], want, 1e-5) << r << " " << col;
    }
  }
}

}  // namespace
