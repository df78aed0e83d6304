// Opening containers of the size mixture-of-experts models have. The time of opening grows
// with the manifest; these runs catch a reader that grows faster (its ctest time limit is the
// guard), and check that every tensor of the manifest is there.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "engine/quant/container.hpp"
#include "engine/quant/tests/manifest_generator.hpp"
#include "engine/quant/tests/temp_folder.hpp"

namespace vorn::quant {
namespace {

using testing::GeneratedContainer;
using testing::TempFolder;

void open_and_check(std::size_t tensors, std::size_t shards) {
  TempFolder folder;
  testing::write_generated_container(folder.path(), GeneratedContainer{tensors, shards});
  const Container container(folder.path());
  ASSERT_EQ(container.tensors().size(), tensors);
  for (const std::size_t i : {std::size_t{0}, tensors / 2, tensors - 1}) {
    const TensorEntry* entry = container.find(testing::generated_name(i));
    ASSERT_NE(entry, nullptr) << i;
    const std::size_t per_shard = (tensors + shards - 1) / shards;
    EXPECT_EQ(entry->sections.at("codes").shard, static_cast<std::int32_t>(i / per_shard));
    EXPECT_EQ(entry->sections.at("codes").offset, i % per_shard * 2 * testing::kGeneratedSlot);
    EXPECT_EQ(entry->sections.at("scales").bytes, testing::kGeneratedScales);
  }
  EXPECT_EQ(container.find("layers.0.experts.0.side"), nullptr);
}

TEST(ContainerScale, OpensAHundredThousandTensors) { open_and_check(100000, 16); }

// A million tensors: run on its own (label "slow"), where VORN_MILLION is set.
TEST(ContainerScale, OpensAMillionTensors) {
  if (std::getenv("VORN_MILLION") == nullptr) GTEST_SKIP() << "set VORN_MILLION to run";
  open_and_check(1000000, 64);
}

}  // namespace
}  // namespace vorn::quant
