#pragma once
// A made-up sysfs and proc tree for the network tests: files, interface folders and local
// addresses, in a temporary folder of the test's own.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "manager/net/interfaces.hpp"

namespace vorn::ai::net::test {

class NetTree : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vorn-net-XXXXXX";
    root_ = ::mkdtemp(pattern);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  void file(const std::filesystem::path& relative, const std::string& text) {
    std::filesystem::create_directories((root_ / relative).parent_path());
    std::ofstream(root_ / relative) << text;
  }
  // An interface folder with its type, state, MTU and (when given) link speed; `parts` are
  // extra folders inside it.
  void nic(const std::string& name, const std::string& type, const std::string& state,
           const std::vector<std::string>& parts = {}, const std::string& speed = "") {
    const std::filesystem::path dir = std::filesystem::path("sys/class/net") / name;
    file(dir / "type", type + "\n");
    file(dir / "operstate", state + "\n");
    file(dir / "mtu", "1500\n");
    if (!speed.empty()) file(dir / "speed", speed + "\n");
    for (const auto& part : parts) std::filesystem::create_directories(root_ / dir / part);
  }
  static LocalAddress local(const std::string& name, const char* ip, unsigned prefix) {
    return {name, *IpAddress::parse(ip), prefix, true, true, false};
  }

  std::filesystem::path root_;
};

}  // namespace vorn::ai::net::test
