// Which model and format names a start request may give.
#include "manager/cluster/names.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace vorn::ai::cluster {
namespace {

TEST(PlainName, Table) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"qwen3-8b", true},  {"Q4_K_M", true},  {"v1.2", true},       {"...", true},    {".hidden", true},
      {".", false},        {"..", false},     {"", false},          {"a/b", false},   {"/", false},
      {"caf\xc3\xa9", false}, {"a b", false}, {std::string("a\0b", 3), false}, {"a\\b", false},
  };
  for (const auto& [name, plain] : cases) EXPECT_EQ(is_plain_name(name), plain) << name;
}

}  // namespace
}  // namespace vorn::ai::cluster
