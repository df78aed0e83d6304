// cluster.json read leniently and written in its one layout. Keys, ids and file texts are
// written out by hand here (ids from Python's hashlib), not produced by the code under test.
#include "manager/cluster/file.hpp"

#include "manager/cluster.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace vorn::ai::cluster {
namespace {

namespace fs = std::filesystem;

constexpr const char* kKey1 = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE";  // 32 × 0x01
constexpr const char* kKey2 = "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI";  // 32 × 0x02
constexpr const char* kKey3 = "AwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwM";  // 32 × 0x03
constexpr const char* kKey31 = "CQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQ";  // 31 bytes

class ClusterFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vorn-cfile-XXXXXX";
    home_ = ::mkdtemp(pattern);
    ::unsetenv("VORN_AI_CLUSTER");
  }
  void TearDown() override { fs::remove_all(home_); }
  void write(const std::string& text) { std::ofstream(home_ / "cluster.json", std::ios::binary) << text; }
  std::string read() {
    std::ifstream in(home_ / "cluster.json", std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }
  fs::path home_;
};

std::string member(const char* key, const char* address, const std::string& extra = "") {
  return std::string(R"({"id":"x","name":"n","key":")") + key + R"(","address":")" + address + "\"" + extra + "}";
}

TEST_F(ClusterFileTest, ReadsLeniently) {
  struct Case {
    const char* what;
    std::string text;
    std::string mode;
    std::vector<std::string> node_ids;
    std::optional<std::string> main_id;
  };
  const std::vector<Case> cases = {
      {"missing", "", "auto", {}, std::nullopt},
      {"not JSON", "{\"role\":", "auto", {}, std::nullopt},
      {"three nodes, second key of 31 bytes",
       R"({"role":"main","mode":"tp","nodes":[)" + member(kKey1, "10.0.0.1:47391") + "," +
           member(kKey31, "10.0.0.2:47391") + "," + member(kKey3, "10.0.0.3:47391") + "]}",
       "tp", {"72cd-6e84-22c4", "648a-a5c5-79fb"}, std::nullopt},
      {"host name dropped, IPv6 kept",
       R"({"nodes":[)" + member(kKey1, "box.lan:47391") + "," + member(kKey2, "[fd00::2]:47391") + "]}",
       "auto", {"7587-7bb4-1d39"}, std::nullopt},
      {"node with a bad main reads its nodes",
       R"({"role":"node","main":)" + member(kKey31, "10.0.0.9:47391") + R"(,"nodes":[)" +
           member(kKey3, "10.0.0.3:1") + "]}",
       "auto", {"648a-a5c5-79fb"}, std::nullopt},
      {"node", R"({"role":"node","main":)" + member(kKey2, "10.0.0.9:47391") + "}", "auto", {}, "7587-7bb4-1d39"},
      {"upper-case mode", R"({"mode":"TP","nodes":[]})", "auto", {}, std::nullopt},
      {"nodes not an array", R"({"mode":"dp","nodes":{"a":1}})", "dp", {}, std::nullopt},
      {"role main ignores main", R"({"role":"main","main":)" + member(kKey2, "10.0.0.9:47391") + "}", "auto", {},
       std::nullopt},
  };
  for (const Case& c : cases) {
    fs::remove(home_ / "cluster.json");
    if (!c.text.empty()) write(c.text);
    const ClusterFile file = load(home_);
    EXPECT_EQ(file.mode, c.mode) << c.what;
    std::vector<std::string> ids;
    for (const Member& m : file.nodes) ids.push_back(m.id);
    EXPECT_EQ(ids, c.node_ids) << c.what;
    EXPECT_EQ(file.main ? std::optional(file.main->id) : std::nullopt, c.main_id) << c.what;
  }
}

TEST_F(ClusterFileTest, MemberFields) {
  // A 130-character name with a tab: the tab goes, then the first 120 characters stay.
  std::string name = "\t";
  for (int i = 0; i < 130; ++i) name += static_cast<char>('a' + i % 26);
  write(R"({"nodes":[{"id":"ffff-ffff-ffff","name":")" + std::string("\\t") + name.substr(1) + R"(","key":")" + kKey1 +
        R"(","address":"192.168.1.4:47391","joined":-5},)" + member(kKey2, "10.1.1.1:9", R"(,"joined":1700000000)") +
        "]}");
  const ClusterFile file = load(home_);
  ASSERT_EQ(file.nodes.size(), 2U);
  EXPECT_EQ(file.nodes[0].id, "72cd-6e84-22c4");
  EXPECT_EQ(file.nodes[0].name, name.substr(1, 120));
  EXPECT_EQ(file.nodes[0].joined, 0U);
  EXPECT_EQ(file.nodes[1].joined, 1700000000U);
  EXPECT_EQ(file.nodes[1].key, kKey2);
  EXPECT_EQ(file.nodes[1].address, "10.1.1.1:9");
}

TEST_F(ClusterFileTest, WritesTheLayout) {
  ClusterFile main_file;
  main_file.mode = "tp";
  ASSERT_TRUE(save(home_, main_file));
  EXPECT_EQ(read(), "{\n  \"role\": \"main\",\n  \"mode\": \"tp\",\n  \"nodes\": []\n}");
  struct stat st{};
  ASSERT_EQ(::stat((home_ / "cluster.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644U);

  ClusterFile node_file;
  node_file.mode = "dp";  // a node keeps no mode
  node_file.main = Member{"7587-7bb4-1d39", "main \"one\"", kKey2, "[fd00::1]:47391", 12};
  ASSERT_TRUE(save(home_, node_file));
  EXPECT_EQ(read(), std::string("{\n  \"role\": \"node\",\n  \"main\": {\n    \"id\": \"7587-7bb4-1d39\",\n"
                                "    \"name\": \"main \\\"one\\\"\",\n    \"key\": \"") +
                        kKey2 + "\",\n    \"address\": \"[fd00::1]:47391\",\n    \"joined\": 12\n  }\n}");
  const ClusterFile back = load(home_);
  ASSERT_TRUE(back.main);
  EXPECT_EQ(*back.main, *node_file.main);
  EXPECT_EQ(back.mode, "auto");
  EXPECT_TRUE(enabled(home_));

  // No nodes and mode auto: the file goes.
  ASSERT_TRUE(save(home_, ClusterFile::empty()));
  EXPECT_FALSE(fs::exists(home_ / "cluster.json"));
  EXPECT_TRUE(save(home_, ClusterFile::empty()));
  EXPECT_FALSE(enabled(home_));
}

TEST_F(ClusterFileTest, EnabledByVariable) {
  const std::vector<std::pair<const char*, bool>> cases = {{" 1\t", true}, {"1", true}, {"true", false},
                                                           {"11", false}, {"", false}, {"\xff", false}};
  for (const auto& [value, expected] : cases) {
    ::setenv("VORN_AI_CLUSTER", value, 1);
    EXPECT_EQ(enabled(home_), expected) << value;
  }
  ::unsetenv("VORN_AI_CLUSTER");
}

TEST(ClusterAddresses, Table) {
  struct Case {
    const char* text;
    const char* ip;
    const char* shown;
  };
  const std::vector<Case> cases = {
      {"[fd00::1]:47391", "fd00::1", "fd00::1"}, {"[fd00::1]:47392", "fd00::1", "[fd00::1]:47392"},
      {"10.0.0.1:47391", "10.0.0.1", "10.0.0.1"}, {"10.0.0.1:8080", "10.0.0.1", "10.0.0.1:8080"},
      {"box.lan:47391", "box.lan:47391", "box.lan:47391"}, {"10.0.0.1", "10.0.0.1", "10.0.0.1"},
      {"10.0.0.1:047391", "10.0.0.1", "10.0.0.1:047391"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(address_ip(c.text), c.ip) << c.text;
    EXPECT_EQ(display_address(c.text), c.shown) << c.text;
  }
  EXPECT_EQ(clean_text(json::Ordered(5), 10), "");
  EXPECT_EQ(clean_text(json::Ordered("a\x7f" "b\xc2\x85" "c\x01" "d"), 3), "abc");
}

}  // namespace
}  // namespace vorn::ai::cluster
