#pragma once
// RDMA on this machine as sysfs shows it: the ports of each RDMA device (InfiniBand or RoCE),
// the network interface over each port, whether GPUs can reach the NICs directly
// (GPUDirect RDMA through the nvidia-peermem module), and which NIC sits closest to each
// NVIDIA GPU on the PCI tree.

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace vorn::ai::net {

struct RdmaPort {
  unsigned number = 1;
  std::string netdev;      // the network interface over the port; "" when none
  bool ethernet = false;   // link layer Ethernet: RoCE; else InfiniBand
  bool active = false;     // the port's state is ACTIVE
};

struct RdmaDevice {
  std::string name;        // "mlx5_0"
  std::string pci;         // its PCI address; "" when it is not a PCI device
  std::vector<RdmaPort> ports;
};

// How close a NIC is to a GPU, nearest first.
enum class PciDistance : std::uint8_t {
  SameSwitch = 0,     // a PCIe switch or bridge below the root port is shared
  SameRoot = 1,       // the same PCIe root complex, through the CPU
  SameNuma = 2,       // different roots on one NUMA node
  AcrossSockets = 3,  // different NUMA nodes, or unknown
};

struct GpuNicPair {
  std::string gpu;     // the GPU's PCI address
  std::string device;  // the nearest RDMA device
  PciDistance distance = PciDistance::AcrossSockets;
};

struct RdmaFacts {
  std::vector<RdmaDevice> devices;
  std::vector<std::string> gpus;  // PCI addresses of the NVIDIA GPUs
  bool peermem = false;           // nvidia-peermem (or the older nv_peer_mem) is loaded
  std::vector<GpuNicPair> pairs;  // one per GPU, when there is any RDMA device on PCI
};

// The names in a folder, sorted; names that are not valid UTF-8 have the bad bytes replaced.
// Nothing when the folder cannot be read.
std::vector<std::string> entry_names(const std::filesystem::path& folder);
// PCI addresses under SYS/bus/pci/devices whose vendor is exactly "0x10de" and whose class
// starts "0x0302" or "0x0300" (3D or VGA controllers).
std::vector<std::string> nvidia_gpu_functions(const std::filesystem::path& sys);
// The network interfaces under an RDMA device's folder (SYS/class/infiniband/DEV) with their
// port numbers: dev_port + 1, or 1 when dev_port cannot be read as a number.
std::vector<std::pair<std::string, unsigned>> ib_netdevs(const std::filesystem::path& device);

// Never fails: what cannot be read is absent.
RdmaFacts rdma_facts(const std::filesystem::path& sys);

// "mlx5_0:1": how an interface's RDMA list names a port.
std::string port_text(const RdmaDevice& device, const RdmaPort& port);
// The summary's words for a port: "RDMA mlx5_0:1 (InfiniBand)", "(RoCE)", ", not active".
std::string port_words(const RdmaDevice& device, const RdmaPort& port);
// "same PCIe switch", "same PCIe root", "same NUMA node", "across CPU sockets".
std::string distance_text(PciDistance distance);

// The lines after the interfaces: ports without an interface, GPUDirect RDMA and the
// GPU/NIC pairs. None on a machine without RDMA devices.
std::vector<std::string> rdma_lines(const RdmaFacts& facts);

}  // namespace vorn::ai::net
