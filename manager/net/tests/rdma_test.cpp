// RDMA in the network block of `check`, from a made-up sysfs tree with the PCI topology of a
// two-socket server: the ports over each interface (InfiniBand and RoCE, active or not), a
// port without an interface, GPUDirect RDMA by the nvidia-peermem module, and the NIC
// nearest each NVIDIA GPU (the expected pairs follow from where the tree puts each device).
#include "manager/net/inventory.hpp"
#include "manager/net/rdma.hpp"

#include <gtest/gtest.h>

#include "manager/net/tests/net_tree.hpp"

namespace vorn::ai::net {
namespace {

namespace fs = std::filesystem;

class Rdma : public test::NetTree {
 protected:
  // A PCI function at `path` below sys/devices, listed under sys/bus/pci/devices.
  void pci(const std::string& path, const std::string& vendor, const std::string& cls,
           const std::string& numa) {
    const fs::path dir = fs::path("sys/devices") / path;
    file(dir / "vendor", vendor + "\n");
    file(dir / "class", cls + "\n");
    file(dir / "numa_node", numa + "\n");
    const auto address = dir.filename().string();
    fs::create_directories(root_ / "sys/bus/pci/devices");
    fs::create_directory_symlink(fs::path("../../../devices") / path,
                                 root_ / "sys/bus/pci/devices" / address);
  }
  // An RDMA device over the device folder `path` (below sys/devices).
  void rdma(const std::string& name, const std::string& path) {
    fs::create_directories(root_ / "sys/devices" / path);
    fs::create_directories(root_ / "sys/class/infiniband" / name);
    fs::create_directory_symlink(fs::path("../../../devices") / path,
                                 root_ / "sys/class/infiniband" / name / "device");
  }
  void port(const std::string& device, int n, const std::string& layer, const std::string& state) {
    const auto dir = fs::path("sys/class/infiniband") / device / "ports" / std::to_string(n);
    file(dir / "link_layer", layer + "\n");
    file(dir / "state", state + "\n");
  }

  // The server: two switches' worth of devices on socket 0, one on socket 1, one GPU whose
  // NUMA node is unknown.
  void server() {
    const std::string sw = "pci0000:00/0000:00:01.0/0000:01:00.0";
    pci(sw + "/0000:02:00.0/0000:03:00.0", "0x10de", "0x030200", "0");  // GPU under the switch
    pci(sw + "/0000:02:01.0/0000:04:00.0", "0x15b3", "0x020700", "0");  // mlx5_0, same switch
    pci("pci0000:00/0000:00:03.0/0000:05:00.0", "0x10de", "0x030000", "0");  // same root only
    pci("pci0000:00/0000:00:03.0/0000:05:00.1", "0x10de", "0x040300", "0");  // its audio: no GPU
    pci("pci0000:00/0000:00:04.0/0000:06:00.0", "0x10DE", "0x030200", "0");  // not "0x10de"
    pci("pci0000:80/0000:80:01.0/0000:81:00.0", "0x15b3", "0x020000", "1");  // mlx5_1, socket 1
    pci("pci0000:40/0000:40:01.0/0000:41:00.0", "0x10de", "0x030200", "1");  // socket 1 GPU
    pci("pci0000:c0/0000:c0:01.0/0000:c1:00.0", "0x10de", "0x030200", "-1");  // node unknown
    rdma("mlx5_0", sw + "/0000:02:01.0/0000:04:00.0");
    port("mlx5_0", 1, "InfiniBand", "4: ACTIVE");
    file("sys/devices/" + sw + "/0000:02:01.0/0000:04:00.0/net/ib0/dev_port", "0\n");
    rdma("mlx5_1", "pci0000:80/0000:80:01.0/0000:81:00.0");
    port("mlx5_1", 1, "Ethernet", "1: DOWN");
    port("mlx5_1", 2, "Ethernet", "4: ACTIVE");
    fs::create_directories(root_ / "sys/devices/pci0000:80/0000:80:01.0/0000:81:00.0/net/enp129s0f0");
    file("sys/devices/pci0000:80/0000:80:01.0/0000:81:00.0/net/enp129s0f1/dev_port", "1\n");
    rdma("rxe0", "virtual/rxe0");  // a software device: no PCI address, no interface
    port("rxe0", 1, "InfiniBand", "2: INIT");
    nic("ib0", "32", "up", {"device"}, "200000");
    nic("enp129s0f0", "1", "down", {"device"}, "100000");
    nic("enp129s0f1", "1", "up", {"device"}, "100000");
  }

  std::vector<std::string> lines() { return summary_lines(inventory_at(Roots{root_ / "sys", root_ / "proc"}, {})); }
};

TEST_F(Rdma, PortsGpuDirectAndTheNicNearestEachGpu) {
  struct Case {
    const char* module;  // under sys/module, or ""
    const char* gpudirect;
  };
  const Case cases[] = {
      {"nvidia_peermem", "GPUDirect RDMA: ready (nvidia-peermem loaded)"},
      {"nv_peer_mem", "GPUDirect RDMA: ready (nvidia-peermem loaded)"},
      {"nvidia", "GPUDirect RDMA: off: the nvidia-peermem module is not loaded "
                 "(sudo modprobe nvidia-peermem)"},
  };
  server();
  for (const auto& c : cases) {
    fs::remove_all(root_ / "sys/module");
    fs::create_directories(root_ / "sys/module" / c.module);
    const std::vector<std::string> want{
        "enp129s0f0  Ethernet · no link · RDMA mlx5_1:1 (RoCE, not active)",
        "enp129s0f1  Ethernet · 100 Gb/s · RDMA mlx5_1:2 (RoCE)",
        "ib0         InfiniBand (IPoIB) · 200 Gb/s · RDMA mlx5_0:1 (InfiniBand)",
        "RDMA rxe0:1 (InfiniBand, not active) · no network interface",
        c.gpudirect,
        "GPU 0000:03:00.0 ↔ mlx5_0 · same PCIe switch",
        "GPU 0000:05:00.0 ↔ mlx5_0 · same PCIe root",
        "GPU 0000:41:00.0 ↔ mlx5_1 · same NUMA node",
        "GPU 0000:c1:00.0 ↔ mlx5_0 · across CPU sockets",
    };
    EXPECT_EQ(lines(), want) << c.module;
  }
}

// Other servers read the same ports from the status body's interface objects.
TEST_F(Rdma, TheStatusBodyListsEachInterfacesPorts) {
  server();
  const auto list = interfaces_json(root_ / "sys", root_ / "proc", {});
  std::vector<std::string> got;
  for (const auto& i : list) got.push_back(i["name"].get<std::string>() + " " + i["rdma"].dump());
  EXPECT_EQ(got, (std::vector<std::string>{R"(enp129s0f0 ["mlx5_1:1"])", R"(enp129s0f1 ["mlx5_1:2"])",
                                           R"(ib0 ["mlx5_0:1"])"}));
}

// Port numbers from dev_port: missing or not a number gives 1, else the number plus 1.
TEST_F(Rdma, InterfacePortsFromDevPort) {
  fs::create_directories(root_ / "dev/device/net/a");
  file("dev/device/net/b/dev_port", "1\n");
  file("dev/device/net/c/dev_port", "x\n");
  file("dev/device/net/d/dev_port", "4294967295\n");
  const auto got = ib_netdevs(root_ / "dev");
  const std::vector<std::pair<std::string, unsigned>> want{{"a", 1}, {"b", 2}, {"c", 1}, {"d", 1}};
  EXPECT_EQ(got, want);
}

// Without GPUs there is nothing to pair and no GPUDirect line; without RDMA devices, no line.
TEST_F(Rdma, NoGpusOrNoDevices) {
  rdma("mlx5_0", "pci0000:00/0000:00:01.0/0000:01:00.0");
  port("mlx5_0", 1, "InfiniBand", "4: ACTIVE");
  EXPECT_EQ(lines(), (std::vector<std::string>{"no interface reaches other machines",
                                               "RDMA mlx5_0:1 (InfiniBand) · no network interface"}));
  fs::remove_all(root_ / "sys/class/infiniband");
  pci("pci0000:00/0000:00:02.0/0000:02:00.0", "0x10de", "0x030200", "0");
  EXPECT_EQ(lines(), (std::vector<std::string>{"no interface reaches other machines"}));
}

}  // namespace
}  // namespace vorn::ai::net
