// The network block of `check`, from a made-up sysfs and proc tree: which interfaces reach
// other machines, their kind, link, speed and addresses, and the summary lines.
#include "manager/net/inventory.hpp"

#include <gtest/gtest.h>

#include "manager/net/tests/net_tree.hpp"

#include <fstream>

namespace vorn::ai::net {
namespace {

namespace fs = std::filesystem;

class Inventories : public test::NetTree {
 protected:
  std::vector<std::string> lines(const std::vector<LocalAddress>& locals = {}) {
    return summary_lines(inventory_at(Roots{root_ / "sys", root_ / "proc", {}}, locals, "6.1.0"));
  }
};

TEST_F(Inventories, OnlyLoopbackReachesNothing) {
  nic("lo", "772", "unknown");
  EXPECT_EQ(lines({local("lo", "127.0.0.1", 8)}),
            std::vector<std::string>{"no interface reaches other machines"});
}

TEST_F(Inventories, KindsLinksSpeedsAndAddresses) {
  nic("lo", "772", "unknown");
  nic("eth0", "1", "up", {"device"}, "999");
  nic("eth1", "1", "up", {"device"}, "1000");
  nic("eth2", "1", "up", {"device"}, "2500");
  nic("eth3", "1", "down", {"device"}, "10000");   // down: "no link", no speed
  nic("enp9", "1", "unknown", {"device"}, "-1");   // unknown with carrier: up; -1: no speed
  file("sys/class/net/enp9/carrier", "1\n");
  nic("br0", "1", "up", {"bridge", "lower_eth3"});  // over a physical NIC: reaches others
  nic("ib0", "32", "up", {"device"}, "100000");
  nic("wlan0", "1", "dormant", {"wireless"});
  nic("docker0", "1", "up", {"bridge"});             // a container bridge
  nic("loopy", "1", "up", {"lower_loopy2"});         // lower_ links that go round
  nic("loopy2", "1", "up", {"lower_loopy"});
  nic("veth7", "1", "up");
  nic("veth8", "1", "up");                           // carries the default route
  file("proc/net/route",
       "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
       "veth8\t00000000\t0100000A\t0003\t0\t0\t0\t00000000\t0\t0\t0\n");
  const auto got = lines({local("eth0", "10.0.0.5", 24), local("eth0", "fe80::1", 64),
                          local("docker0", "172.17.0.1", 16), local("lo", "127.0.0.1", 8)});
  const std::vector<std::string> want{
      "br0    bridge",
      "enp9   Ethernet",
      "eth0   Ethernet · 999 Mb/s · 10.0.0.5/24 fe80::1/64",
      "eth1   Ethernet · 1 Gb/s",
      "eth2   Ethernet · 2.5 Gb/s",
      "eth3   Ethernet · no link",
      "ib0    InfiniBand (IPoIB) · 100 Gb/s",
      "veth8  other",
      "wlan0  Wi-Fi · no link",
      "(+4 interfaces of containers or VMs on this machine, not for a cluster)",
  };
  EXPECT_EQ(got, want);
}

TEST_F(Inventories, OneContainerInterfaceIsSaidInTheSingular) {
  nic("docker0", "1", "up", {"bridge"});
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "(+1 interface of containers or VMs on this machine, not for a cluster)",
                         "no interface reaches other machines"}));
}

TEST_F(Inventories, WithoutSysfsTheAddressListGivesTheInterfaces) {
  auto down = local("en1", "192.168.1.9", 24);
  down.running = false;
  const auto got = lines({local("lo0", "127.0.0.1", 8), local("lo0", "::1", 128),
                          local("en0", "10.1.2.3", 16), down, local("en0", "fe80::2", 64)});
  EXPECT_EQ(got, (std::vector<std::string>{"en0  other · 10.1.2.3/16 fe80::2/64",
                                           "en1  other · no link · 192.168.1.9/24"}));
}

}  // namespace
}  // namespace vorn::ai::net
