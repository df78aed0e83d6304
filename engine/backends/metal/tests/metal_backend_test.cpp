#include <gtest/gtest.h>

#include "engine/backends/metal/metal_backend.hpp"

namespace {

TEST(MetalBackend, Builds) {
  vorn::backends::metal::MetalBackend b(VORN_METAL_EXECUTOR_DIR, VORN_METAL_MATVEC_DIR);
  EXPECT_EQ(b.name(), "metal");
}

}  // namespace
