// The interfaces other servers are told about, from a made-up sysfs and proc tree.
#include "manager/net/interfaces.hpp"
#include "manager/net/inventory.hpp"

#include <gtest/gtest.h>

#include "manager/net/tests/net_tree.hpp"

#include <fstream>

namespace vorn::ai::net {
namespace {

namespace fs = std::filesystem;

using Interfaces = test::NetTree;

TEST_F(Interfaces, ThoseThatReachOtherMachinesWithTheirPrivateAddresses) {
  nic("lo", "772", "unknown");
  nic("eth0", "1", "up", {"device"});
  file("sys/class/net/eth0/speed", "1000\n");
  nic("eth1", "1", "down", {"device"});
  file("sys/class/net/eth1/speed", "10000\n");   // no speed while the link is down
  nic("br0", "1", "up", {"bridge", "lower_eth1"});
  nic("docker0", "1", "up", {"bridge"});          // a container bridge: left out
  nic("veth9", "1", "unknown");                   // carries the default route
  file("sys/class/net/veth9/carrier", "1\n");
  file("sys/class/net/veth9/speed", "-1\n");
  nic("wlan0", "1", "dormant", {"wireless"});
  nic("ib0", "32", "up", {"device"});
  file("sys/class/net/ib0/speed", "+100000\n");   // a sign is allowed
  nic("loopy", "1", "up", {"lower_loopy2"});      // lower_ links that go round: left out
  nic("loopy2", "1", "up", {"lower_loopy"});
  file("proc/net/route",
       "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
       "veth9\t00000000\t0100000A\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
       "eth0\t0000000A\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n");
  file("proc/net/ipv6_route", "");
  const std::vector<LocalAddress> locals = {
      local("lo", "127.0.0.1", 8),          local("eth0", "10.0.0.5", 24),
      local("eth0", "203.0.113.5", 24),     local("eth0", "fe80::1", 64),
      local("docker0", "172.17.0.1", 16),   local("veth9", "192.168.9.2", 24),
  };
  const auto got = network_json(inventory_at(Roots{root_ / "sys", root_ / "proc", {}}, locals, ""))["interfaces"];
  EXPECT_EQ(got.dump(),
            R"([{"name":"br0","kind":"bridge","speed":null,"mtu":1500,"up":true,"addresses":[],"rdma":[]},)"
            R"({"name":"eth0","kind":"ethernet","speed":1000,"mtu":1500,"up":true,)"
            R"("addresses":["10.0.0.5/24","fe80::1/64"],"rdma":[]},)"
            R"({"name":"eth1","kind":"ethernet","speed":null,"mtu":1500,"up":false,"addresses":[],"rdma":[]},)"
            R"({"name":"ib0","kind":"infiniband","speed":100000,"mtu":1500,"up":true,"addresses":[],"rdma":[]},)"
            R"({"name":"veth9","kind":"other","speed":null,"mtu":1500,"up":true,)"
            R"("addresses":["192.168.9.2/24"],"rdma":[]},)"
            R"({"name":"wlan0","kind":"wifi","speed":null,"mtu":1500,"up":false,"addresses":[],"rdma":[]}])");
}

// Without sysfs the address list alone names the interfaces; loopback-only names are left out.
TEST_F(Interfaces, NoSysfsGivesTheAddressListsInterfaces) {
  const auto network = network_json(inventory_at(Roots{root_ / "sys", root_ / "proc", {}},
                                                 {local("lo", "127.0.0.1", 8), local("eth0", "10.0.0.5", 24)}, ""));
  EXPECT_EQ(network.dump(),
            R"({"interfaces":[{"name":"eth0","kind":"other","speed":null,"mtu":0,"up":true,)"
            R"("addresses":["10.0.0.5/24"],"rdma":[]}],"rdma":[],"gpudirect":null})");
}

TEST_F(Interfaces, NumbersAsTheKernelWritesThem) {
  struct Case {
    const char* text;
    std::optional<uint64_t> value;
  };
  const std::vector<Case> cases = {{"1500\n", 1500},      {"+7", 7},         {" 42 ", 42},
                                   {"", std::nullopt},    {"-1", std::nullopt}, {"1e3", std::nullopt},
                                   {"18446744073709551615", UINT64_MAX},
                                   {"18446744073709551616", std::nullopt}};
  for (const auto& c : cases) {
    file("n", c.text);
    EXPECT_EQ(read_number(root_ / "n"), c.value) << c.text;
  }
  EXPECT_EQ(read_number(root_ / "missing"), std::nullopt);
}

}  // namespace
}  // namespace vorn::ai::net
