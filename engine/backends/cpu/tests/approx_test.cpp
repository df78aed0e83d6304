// Every float of whole binades through the exponential and tangent of every kernel set: [0.5, 1)
// (both branches of the tangent), and [64, 128), where the exponential overflows and falls into
// the subnormals.

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "engine/backends/cpu/tests/approx_reference.hpp"

namespace vorn::backends::cpu::arch::approx_test {
namespace {

TEST(Approx, EveryFloatOfTheBinadesAtTheBranchAndAtTheEdgesOfTheRange) {
  // [0.5, 1) and [64, 128), both signs.
  for (const auto& [lo, hi] : {std::pair{0x3f000000U, 0x3f800000U}, {0x42800000U, 0x43000000U}}) {
    for (std::uint32_t sign : {0U, 0x80000000U}) {
      std::vector<float> inputs;
      inputs.reserve(hi - lo);
      for (std::uint32_t b = lo; b < hi; ++b) inputs.push_back(bits_float(sign | b));
      check_every_set(inputs);
    }
  }
}

}  // namespace
}  // namespace vorn::backends::cpu::arch::approx_test
