// RDMA in the network inventory, from a made-up sysfs tree with the PCI topology of a
// two-socket server: each port's line (InfiniBand and RoCE in every state the summary tells
// apart), the ports' interfaces, GPUDirect RDMA facts, the GPU/NIC pairs and the status
// body's "rdma" and "gpudirect". The expected lines follow from where the tree puts each
// device and what each port's files say.
#include "manager/net/inventory.hpp"
#include "manager/net/rdma.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "manager/net/tests/net_tree.hpp"

namespace vorn::ai::net {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSubnetHint =
    "link up, no subnet manager: run opensm on one server of this fabric (a direct cable needs it too)";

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
  // A port folder; an empty text leaves its file out.
  void port(const std::string& device, const std::string& n, const std::string& layer, const std::string& state,
            const std::string& phys = "", const std::string& rate = "") {
    const auto dir = fs::path("sys/class/infiniband") / device / "ports" / n;
    fs::create_directories(root_ / dir);
    if (!layer.empty()) file(dir / "link_layer", layer + "\n");
    if (!state.empty()) file(dir / "state", state + "\n");
    if (!phys.empty()) file(dir / "phys_state", phys + "\n");
    if (!rate.empty()) file(dir / "rate", rate + "\n");
  }

  // Socket 0: a GPU and the InfiniBand HCA mlx5_0 below one PCIe switch port. Socket 1: a
  // GPU on its own root and the RoCE NIC mlx5_1 on another. A software device rxe0 has no
  // PCI place.
  void server() {
    const std::string port0 = "pci0000:00/0000:00:01.0/0000:01:00.0/0000:02:00.0";
    pci(port0 + "/0000:03:00.0", "0x10de", "0x030200", "0");                  // GPU
    pci(port0 + "/0000:04:00.0", "0x15b3", "0x020700", "0");                  // mlx5_0
    pci("pci0000:00/0000:00:03.0/0000:07:00.1", "0x10de", "0x040300", "0");   // audio: no GPU
    pci("pci0000:00/0000:00:04.0/0000:08:00.0", "0x10DE", "0x030200", "0");   // not "0x10de"
    pci("pci0000:40/0000:40:01.0/0000:41:00.0", "0x10de", "0x030000", "1");   // GPU, socket 1
    pci("pci0000:80/0000:80:01.0/0000:81:00.0", "0x15b3", "0x020000", "1");   // mlx5_1
    rdma("mlx5_0", port0 + "/0000:04:00.0");
    port("mlx5_0", "1", "InfiniBand", "4: ACTIVE", "5: LinkUp", "100 Gb/sec (4X EDR)");
    port("mlx5_0", "2", "InfiniBand", "2: INIT", "5: LinkUp", "56 Gb/sec (4X FDR)");
    file("sys/devices/" + port0 + "/0000:04:00.0/net/ib0/dev_port", "0\n");
    rdma("mlx5_1", "pci0000:80/0000:80:01.0/0000:81:00.0");
    port("mlx5_1", "1", "Ethernet", "4: ACTIVE", "5: LinkUp", "56.25 Gb/sec");
    file("sys/class/infiniband/mlx5_1/ports/1/gid_attrs/ndevs/0", "enp129s0f0\n");
    port("mlx5_1", "2", "Ethernet", "2: INIT", "5: LinkUp", "100 Gb/sec (4X EDR)");
    port("mlx5_1", "10", "Ethernet", "3: ARMED", "5: LinkUp");
    port("mlx5_1", "lag", "Ethernet", "4: ACTIVE");  // not a port number: skipped
    const std::string net1 = "sys/devices/pci0000:80/0000:80:01.0/0000:81:00.0/net/";
    file(net1 + "aaa0/dev_port", "0\n");  // port 1, but its gid_attrs name wins
    file(net1 + "enp129s0f1/dev_port", "1\n");
    rdma("rxe0", "virtual/rxe0");
    port("rxe0", "1", "InfiniBand", "1: DOWN", "3: Disabled", "inf Gb/sec");
    port("rxe0", "2", "InfiniBand", "1: DOWN", "2: Polling", "2.5");
    port("rxe0", "3", "InfiniBand", "1: DOWN", "5: LinkUp", "fast");
    port("rxe0", "4", "", "4: ACTIVE");  // no link layer, no rate
    nic("enp129s0f0", "1", "up", {"device"}, "100000");
    nic("enp129s0f1", "1", "down", {"device"}, "100000");
    nic("ib0", "32", "up", {"device"}, "100000");
    file("lib/libibverbs.so.1", "");
    fs::create_directories(root_ / "sys/class/infiniband_verbs/uverbs0");
  }

  // The inventory of a Linux machine (one with SYS/class/net: without it there are no ports).
  Inventory take(const std::string& kernel = "6.8.0-45-generic") {
    fs::create_directories(root_ / "sys/class/net");
    return inventory_at(Roots{root_ / "sys", root_ / "proc", {root_ / "none", root_ / "lib"}}, {}, kernel);
  }
};

TEST_F(Rdma, SummaryOfPortsGpuDirectAndPairs) {
  server();
  const std::vector<std::string> want{
      "enp129s0f0  Ethernet · 100 Gb/s · RDMA mlx5_1:1 (RoCE)",
      "enp129s0f1  Ethernet · no link · RDMA mlx5_1:2 (RoCE)",
      "ib0         InfiniBand (IPoIB) · 100 Gb/s · RDMA mlx5_0:1 (InfiniBand)",
      "RDMA mlx5_0:1: InfiniBand 100 Gb/s (4X EDR) on ib0 · ready",
      std::string("RDMA mlx5_0:2: InfiniBand (no IPoIB interface) · ") + kSubnetHint,
      "RDMA mlx5_1:1: RoCE 56.2 Gb/s on enp129s0f0 · ready",
      "RDMA mlx5_1:2: RoCE on enp129s0f1 · no link (cable?)",
      "RDMA mlx5_1:10: RoCE · link up, waiting for the subnet manager",
      "RDMA rxe0:1: InfiniBand (no IPoIB interface) · port disabled",
      "RDMA rxe0:2: InfiniBand (no IPoIB interface) · no link (cable?)",
      std::string("RDMA rxe0:3: InfiniBand (no IPoIB interface) · ") + kSubnetHint,
      "RDMA rxe0:4: InfiniBand 0 Gb/s (no IPoIB interface) · ready",
      "RDMA: the verbs device files are missing (kernel module ib_uverbs not loaded)",
      "PCIe GPU 0000:03:00.0 ↔ mlx5_0: PIX (behind the same PCIe switch: best for GPUDirect)",
      "PCIe GPU 0000:03:00.0 ↔ mlx5_1: SYS (across CPU sockets: GPUDirect slow, host memory may be faster)",
      "PCIe GPU 0000:41:00.0 ↔ mlx5_0: SYS (across CPU sockets: GPUDirect slow, host memory may be faster)",
      "PCIe GPU 0000:41:00.0 ↔ mlx5_1: NODE (between host bridges of one CPU: GPUDirect slow)",
  };
  fs::remove_all(root_ / "sys/class/infiniband_verbs/uverbs0");
  file("sys/class/infiniband_verbs/abi_version", "6\n");
  EXPECT_EQ(summary_lines(take()), want);
}

// What other servers read: every port in inventory order with its link, state word, rate as
// a number (null when not finite) and interface; each interface's own RDMA entries.
TEST_F(Rdma, StatusBodyNetwork) {
  server();
  const auto network = network_json(take());
  std::vector<std::string> interfaces;
  for (const auto& i : network["interfaces"]) interfaces.push_back(i["name"].get<std::string>() + " " + i["rdma"].dump());
  EXPECT_EQ(interfaces, (std::vector<std::string>{R"(enp129s0f0 ["mlx5_1:1"])", R"(enp129s0f1 ["mlx5_1:2"])",
                                                  R"(ib0 ["mlx5_0:1"])"}));
  EXPECT_EQ(network["rdma"].dump(),
            R"([{"port":"mlx5_0:1","link":"infiniband","state":"ACTIVE","rate":100.0,"netdev":"ib0"},)"
            R"({"port":"mlx5_0:2","link":"infiniband","state":"INIT","rate":56.0,"netdev":null},)"
            R"({"port":"mlx5_1:1","link":"roce","state":"ACTIVE","rate":56.25,"netdev":"enp129s0f0"},)"
            R"({"port":"mlx5_1:2","link":"roce","state":"INIT","rate":100.0,"netdev":"enp129s0f1"},)"
            R"({"port":"mlx5_1:10","link":"roce","state":"ARMED","rate":0.0,"netdev":null},)"
            R"({"port":"rxe0:1","link":"infiniband","state":"DOWN","rate":null,"netdev":null},)"
            R"({"port":"rxe0:2","link":"infiniband","state":"DOWN","rate":2.5,"netdev":null},)"
            R"({"port":"rxe0:3","link":"infiniband","state":"DOWN","rate":0.0,"netdev":null},)"
            R"({"port":"rxe0:4","link":"infiniband","state":"ACTIVE","rate":0.0,"netdev":null}])");
  EXPECT_EQ(network["gpudirect"].dump(), R"({"dmabuf":false,"peermem":false})");
}

TEST_F(Rdma, GpuDirectLineAndBody) {
  struct Case {
    bool library;
    bool uverbs;
    bool open;
    bool peermem;
    const char* kernel;
    const char* line;
    const char* body;
  };
  const Case cases[] = {
      {false, true, true, true, "6.8.0", "RDMA needs rdma-core (libibverbs and the card's provider): apt-get "
       "install rdma-core ibverbs-providers, or dnf install rdma-core libibverbs", R"({"dmabuf":false,"peermem":true})"},
      {true, false, true, false, "6.1.0", "RDMA: the verbs device files are missing (kernel module ib_uverbs not "
       "loaded)", R"({"dmabuf":false,"peermem":false})"},
      {true, true, true, true, "6.8.0-45-generic", "GPUDirect RDMA: possible through dma-buf (open NVIDIA driver, "
       "kernel 6.8.0-45-generic) or nvidia-peermem (the engine's probe confirms it)", R"({"dmabuf":true,"peermem":true})"},
      {true, true, true, false, "5.12", "GPUDirect RDMA: possible through dma-buf (open NVIDIA driver, kernel 5.12) "
       "(the engine's probe confirms it)", R"({"dmabuf":true,"peermem":false})"},
      {true, true, false, true, "6.8.0", "GPUDirect RDMA: possible through nvidia-peermem (the engine's probe "
       "confirms it)", R"({"dmabuf":false,"peermem":true})"},
      {true, true, true, false, "5.11.9", "GPUDirect RDMA: not here (kernel 5.11.9 is older than 5.12; "
       "nvidia-peermem not loaded): RDMA goes through host memory", R"({"dmabuf":false,"peermem":false})"},
      {true, true, false, false, "5", "GPUDirect RDMA: not here (the NVIDIA driver is not the open one, kernel 5 "
       "is older than 5.12; nvidia-peermem not loaded): RDMA goes through host memory",
       R"({"dmabuf":false,"peermem":false})"},
      {true, true, true, false, "", "GPUDirect RDMA: not here (kernel  is older than 5.12; nvidia-peermem not "
       "loaded): RDMA goes through host memory", R"({"dmabuf":false,"peermem":false})"},
  };
  rdma("mlx5_0", "pci0000:00/0000:00:01.0/0000:01:00.0");
  port("mlx5_0", "1", "InfiniBand", "4: ACTIVE");
  for (const auto& c : cases) {
    fs::remove_all(root_ / "lib");
    fs::remove_all(root_ / "sys/class/infiniband_verbs");
    fs::remove_all(root_ / "sys/module");
    if (c.library) file("lib/libibverbs.so.1", "");
    file(c.uverbs ? "sys/class/infiniband_verbs/uverbs0/dev" : "sys/class/infiniband_verbs/abi_version", "1\n");
    file("proc/driver/nvidia/version", c.open ? "NVRM version: NVIDIA UNIX Open Kernel Module for x86_64  550.54.14\n"
                                              : "NVRM version: NVIDIA UNIX x86_64 Kernel Module  550.54.14\n");
    if (c.peermem) fs::create_directories(root_ / "sys/module/nvidia_peermem");
    const auto inventory = take(c.kernel);
    ASSERT_TRUE(inventory.gpudirect) << c.kernel;
    EXPECT_EQ(summary_lines(inventory).back(), c.line) << c.kernel;
    EXPECT_EQ(network_json(inventory)["gpudirect"].dump(), c.body) << c.kernel;
  }
  fs::remove_all(root_ / "proc/driver");  // unreadable: not the open driver
  EXPECT_FALSE(take().gpudirect->open_driver);
}

TEST_F(Rdma, KernelReleasesFrom5_12) {
  const std::pair<const char*, bool> cases[] = {
      {"5.12", true}, {"6.8.0-45-generic", true}, {"5.12.0-rc1", true}, {"10.0", true}, {"5", false},
      {"5.11.9", false}, {"4.19.300", false}, {"", false}, {"generic", false}};
  for (const auto& [release, ok] : cases) EXPECT_EQ(kernel_at_least_5_12(release), ok) << release;
}

// Relations by place: chains below one root, roots apart by NUMA node.
TEST_F(Rdma, PciPlacesAndRelations) {
  pci("pci0000:00/0000:00:01.0/0000:01:00.0/0000:02:00.0/0000:03:00.0", "0x10de", "0x030200", "0");
  pci("pci0000:00/0000:00:01.0/0000:01:00.0/0000:02:08.0/0000:05:00.0", "0x15b3", "0x020700", "0");
  pci("pci0000:00/0000:00:01.0/0000:01:00.0/0000:02:00.0/0000:03:00.1", "0x15b3", "0x020700", "0");
  pci("pci0000:00/0000:00:03.0/0000:07:00.0", "0x15b3", "0x020700", "0");
  pci("pci0000:00/0000:00:01.0", "0x8086", "0x060400", "0");
  pci("pci0000:40/0000:40:01.0/0000:41:00.0", "0x15b3", "0x020700", "0");
  pci("pci0000:80/0000:80:01.0/0000:81:00.0", "0x15b3", "0x020700", "1");
  pci("pci0000:c0/0000:c0:01.0/0000:c1:00.0", "0x10de", "0x030200", "-1");
  pci("pci0000:e0/0000:e0:01.0/0000:e1:00.0", "0x15b3", "0x020700", "x");
  pci("platform/fake/0000:f1:00.0", "0x15b3", "0x020700", "0");  // no pci root folder
  const auto gpu = pci_place(root_ / "sys", "0000:03:00.0");
  ASSERT_TRUE(gpu);
  EXPECT_EQ(gpu->root, "pci0000:00");
  EXPECT_EQ(gpu->chain, (std::vector<std::string>{"0000:00:01.0", "0000:01:00.0", "0000:02:00.0", "0000:03:00.0"}));
  EXPECT_EQ(gpu->numa, 0);
  EXPECT_EQ(pci_place(root_ / "sys", "0000:e1:00.0")->numa, -1);
  EXPECT_FALSE(pci_place(root_ / "sys", "0000:f1:00.0"));
  EXPECT_FALSE(pci_place(root_ / "sys", "0000:99:00.0"));
  struct Case {
    const char* gpu;
    const char* nic;
    const char* relation;
  };
  const Case cases[] = {
      {"0000:03:00.0", "0000:03:00.1", "PIX"},  // one bridge apart each
      {"0000:03:00.0", "0000:05:00.0", "PXB"},  // the switch shared, two below it
      {"0000:03:00.0", "0000:00:01.0", "PXB"},  // the NIC is the GPU's root port: three below it
      {"0000:03:00.0", "0000:07:00.0", "PHB"},  // other root ports of one root
      {"0000:03:00.0", "0000:41:00.0", "NODE"}, {"0000:03:00.0", "0000:81:00.0", "SYS"},
      {"0000:c1:00.0", "0000:e1:00.0", "NODE"},  // both unknown
      {"0000:c1:00.0", "0000:41:00.0", "SYS"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pci_relation(*pci_place(root_ / "sys", c.gpu), *pci_place(root_ / "sys", c.nic)), c.relation)
        << c.gpu << " " << c.nic;
  }
}

// Two devices of 12 ports each: the body lists the first 16 in inventory order.
TEST_F(Rdma, BodyListsTheFirstSixteenPorts) {
  std::vector<std::string> want;
  for (const char* device : {"mlx5_0", "mlx5_1"}) {
    rdma(device, std::string("pci0000:00/0000:00:0") + (device[5] == '0' ? "1" : "2") + ".0");
    for (int n = 1; n <= 12; ++n) {
      port(device, std::to_string(n), "InfiniBand", "4: ACTIVE");
      if (want.size() < 16) want.push_back(std::string(device) + ":" + std::to_string(n));
    }
  }
  const auto inventory = take();
  EXPECT_EQ(inventory.ports.size(), 24u);
  std::vector<std::string> got;
  const auto network = network_json(inventory);
  for (const auto& p : network["rdma"]) got.push_back(p["port"].get<std::string>());
  EXPECT_EQ(got, want);
}

// One interface that carries more ports than the body lists keeps only as many entries.
TEST_F(Rdma, BodyListsSixteenEntriesOfOneInterface) {
  Inventory inventory;
  Interface eth;
  eth.name = "eth0";
  eth.up = true;
  eth.reaches_others = true;
  std::vector<std::string> want;
  for (int n = 1; n <= 20; ++n) {
    eth.rdma.push_back("mlx5_0:" + std::to_string(n));
    if (n <= 16) want.push_back(eth.rdma.back());
  }
  inventory.interfaces.push_back(eth);
  EXPECT_EQ(network_json(inventory)["interfaces"][0]["rdma"].get<std::vector<std::string>>(), want);
}

// Without RDMA ports: no GPUDirect facts, no pairs, even with GPUs.
TEST_F(Rdma, NoPortsNoGpuDirectNoPairs) {
  pci("pci0000:00/0000:00:02.0/0000:02:00.0", "0x10de", "0x030200", "0");
  fs::create_directories(root_ / "sys/class/infiniband/mlx5_0/ports");
  const auto inventory = take();
  EXPECT_FALSE(inventory.gpudirect);
  EXPECT_TRUE(inventory.pairs.empty());
  EXPECT_EQ(summary_lines(inventory), std::vector<std::string>{"no interface reaches other machines"});
  EXPECT_EQ(network_json(inventory).dump(), R"({"interfaces":[],"rdma":[],"gpudirect":null})");
}

// An interface's RDMA entry that names no known port is called plain RDMA.
TEST_F(Rdma, EntryWithoutItsPort) {
  Inventory inventory;
  Interface eth;
  eth.name = "eth0";
  eth.kind = InterfaceKind::Ethernet;
  eth.up = true;
  eth.reaches_others = true;
  eth.rdma = {"mlx5_9:1"};
  inventory.interfaces.push_back(eth);
  EXPECT_EQ(summary_lines(inventory), std::vector<std::string>{"eth0  Ethernet · RDMA mlx5_9:1 (RDMA)"});
}

// Files that are not files: a FIFO or /dev/zero where a port's files belong read as nothing.
TEST_F(Rdma, FifoAndDeviceFilesReadAsNothing) {
  rdma("mlx5_0", "pci0000:00/0000:00:01.0/0000:01:00.0");
  port("mlx5_0", "1", "InfiniBand", "");
  const fs::path dir = root_ / "sys/class/infiniband/mlx5_0/ports/1";
  ASSERT_EQ(::mkfifo((dir / "state").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "rate");
  fs::create_directories(root_ / "proc/driver/nvidia");
  ASSERT_EQ(::mkfifo((root_ / "proc/driver/nvidia/version").c_str(), 0600), 0);
  const auto inventory = take();
  ASSERT_EQ(inventory.ports.size(), 1u);
  EXPECT_EQ(inventory.ports[0].state, "");
  EXPECT_EQ(inventory.ports[0].rate, "");
  EXPECT_EQ(summary_lines(inventory)[1], "RDMA mlx5_0:1: InfiniBand (no IPoIB interface) · no link (cable?)");
}

// Texts with bytes that are not UTF-8 reach the body with those bytes replaced, so that it
// can still be written as JSON.
TEST_F(Rdma, BadUtf8InPortFiles) {
  rdma("mlx5_0", "pci0000:00/0000:00:01.0/0000:01:00.0");
  port("mlx5_0", "1", "Ether\xffnet", "4: ACT\xc3IVE");
  port("mlx5_0", "2", "InfiniBand", "4: ACTIVE", "", "10 Gb/sec (\xfe)");
  const auto inventory = take();
  EXPECT_EQ(network_json(inventory)["rdma"].dump(),
            "[{\"port\":\"mlx5_0:1\",\"link\":\"infiniband\",\"state\":\"ACT\xEF\xBF\xBDIVE\",\"rate\":0.0,"
            "\"netdev\":null},{\"port\":\"mlx5_0:2\",\"link\":\"infiniband\",\"state\":\"ACTIVE\",\"rate\":10.0,"
            "\"netdev\":null}]");
  const auto lines = summary_lines(inventory);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], "RDMA mlx5_0:1: InfiniBand (no IPoIB interface) · no link (cable?)");
  EXPECT_EQ(lines[2], "RDMA mlx5_0:2: InfiniBand 10 Gb/s (\xEF\xBF\xBD) (no IPoIB interface) · ready");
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

}  // namespace
}  // namespace vorn::ai::net
