// The status body's members, their order, and what the state and cluster files put in it.
#include "manager/node/status_body.hpp"

#include "manager/hardware.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace vorn::ai::node {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> keys(const json::Ordered& object) {
  std::vector<std::string> out;
  for (const auto& item : object.items()) out.push_back(item.key());
  return out;
}

TEST(StatusBody, MembersInOrderAndWhatTheFilesSay) {
  char pattern[] = "/tmp/vorn-body-XXXXXX";
  const fs::path home = ::mkdtemp(pattern);
  const std::string host = hardware::host_name();
  const std::string own_pid = std::to_string(::getpid());
  struct Case {
    const char* name;
    std::string state;    // state.json, none when empty
    std::string cluster;  // cluster.json, none when empty
    json::Ordered model;
    json::Ordered cluster_name;
  };
  const std::vector<Case> cases = {
      {"no files", "", "", nullptr, nullptr},
      {"a service whose pid is no engine", R"({"service":{"pid":)" + own_pid + R"(,"model":"m"}})", "", nullptr,
       nullptr},
      {"a node of a main server", "",
       R"({"role":"node","main":{"name":"boss\u001b[2J","key":"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE",)"
       R"("address":"10.0.0.1:47391"},"nodes":[]})",
       nullptr, "boss[2J"},
      {"a main server with a node", "",
       R"({"nodes":[{"name":"n","key":"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE","address":"10.0.0.2:47391"}]})",
       nullptr, host},
      {"a node whose only entry has a bad key", "", R"({"nodes":[{"name":"n","key":"x","address":"10.0.0.2:1"}]})",
       nullptr, nullptr},
      {"a main server without nodes", "", R"({"nodes":[]})", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    fs::remove(home / "state.json");
    fs::remove(home / "cluster.json");
    if (!c.state.empty()) std::ofstream(home / "state.json") << c.state;
    if (!c.cluster.empty()) std::ofstream(home / "cluster.json") << c.cluster;
    const auto body = status_body(home);
    EXPECT_EQ(keys(body), (std::vector<std::string>{"host", "version", "os", "gpus", "model", "cluster", "network"}))
        << c.name;
    EXPECT_EQ(keys(body["network"]), (std::vector<std::string>{"interfaces", "rdma", "gpudirect"})) << c.name;
    EXPECT_EQ(body["host"], host) << c.name;
    EXPECT_EQ(body["version"], "0.5.14") << c.name;
    EXPECT_TRUE(body["gpus"].is_array()) << c.name;
    EXPECT_EQ(body["model"], c.model) << c.name;
    EXPECT_EQ(body["cluster"], c.cluster_name) << c.name;
  }
  fs::remove_all(home);
}

TEST(SharedStatus, CopiesAreTheirOwn) {
  SharedStatus shared(json::Ordered{{"model", "a"}});
  auto copy = shared.copy();
  shared.replace(json::Ordered{{"model", "b"}});
  EXPECT_EQ(copy["model"], "a");
  EXPECT_EQ(shared.copy()["model"], "b");
}

}  // namespace
}  // namespace vorn::ai::node
