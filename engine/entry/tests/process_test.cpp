#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "engine/worker/process.hpp"

namespace vorn::engine {
namespace {

TEST(WorkerExecutable, IsThisProgramCanonically) {
  const auto path = worker_executable();
  EXPECT_TRUE(path.is_absolute());
  EXPECT_EQ(path, std::filesystem::canonical(path));
  EXPECT_EQ(path.filename(), "engine_entry_test");
}

TEST(WorkerEnvironment, OnlyTheEngineFamilies) {
  setenv("INFERENCE_TEST_X", "a=b", 1);
  setenv("VORN_TEST_Y", "", 1);
  setenv("RO41_TEST_Z", "z", 1);
  setenv("CUDA_VISIBLE_DEVICES", "0,1", 1);
  setenv("VORNISH", "no", 1);
  setenv("CUDA_TEST", "no", 1);
  const auto env = worker_environment();
  EXPECT_EQ(env.at("INFERENCE_TEST_X"), "a=b");
  EXPECT_EQ(env.at("VORN_TEST_Y"), "");
  EXPECT_EQ(env.at("RO41_TEST_Z"), "z");
  EXPECT_EQ(env.at("CUDA_VISIBLE_DEVICES"), "0,1");
  EXPECT_FALSE(env.contains("VORNISH"));
  EXPECT_FALSE(env.contains("CUDA_TEST"));
  EXPECT_FALSE(env.contains("PATH"));
  for (const char* name : {"INFERENCE_TEST_X", "VORN_TEST_Y", "RO41_TEST_Z", "CUDA_VISIBLE_DEVICES",
                           "VORNISH", "CUDA_TEST"}) {
    unsetenv(name);
  }
}

}  // namespace
}  // namespace vorn::engine
