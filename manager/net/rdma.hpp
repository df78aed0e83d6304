#pragma once
// RDMA on this machine as sysfs shows it: the ports of each RDMA device (InfiniBand HCA or
// RoCE NIC) with the network interface over each, whether GPUDirect RDMA can work, and how
// each NVIDIA GPU sits on the PCIe tree relative to each RDMA card.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::ai::net {

struct RdmaPort {
  std::string device;      // the device folder name, "mlx5_0"
  std::uint32_t port = 0;  // the port number
  std::string link_layer;  // "InfiniBand" or "Ethernet"; empty when unreadable
  std::string state;       // the logical state word: "ACTIVE", "INIT", "ARMED", ...
  std::string phys_state;  // the physical state word: "LinkUp", "Disabled", ...
  std::string rate;        // the rate file as written: "100 Gb/sec (4X EDR)"
  double rate_gbps = 0;    // the first number of `rate`, 0 when there is none
  std::optional<std::string> netdev;  // the network interface that carries the port
  std::optional<std::string> pci;     // the device's PCI address
};

struct GpuDirect {
  std::string kernel;          // the kernel release
  bool open_driver = false;    // the open NVIDIA kernel module is loaded
  bool kernel_ok = false;      // the release is at least 5.12 (dma-buf for GPU memory)
  bool peermem = false;        // the nvidia_peermem module is loaded
  bool verbs_library = false;  // libibverbs.so.1 lies in one of the library folders
  bool verbs_devices = false;  // a verbs device file exists
};

struct GpuNicPair {
  std::string gpu;       // the GPU's PCI address
  std::string nic;       // the RDMA device name
  std::string relation;  // "PIX", "PXB", "PHB", "NODE" or "SYS"
};

// Where a PCI device sits: its root complex folder ("pci0000:00"), the folders below the root
// down to the device itself, and its NUMA node (-1 when not known).
struct PciPlace {
  std::string root;
  std::vector<std::string> chain;
  std::int64_t numa = -1;
};

// The names in a folder, sorted by bytes; names that are not valid UTF-8 have the bad bytes
// replaced. Nothing when the folder cannot be read.
std::vector<std::string> entry_names(const std::filesystem::path& folder);
// PCI addresses under SYS/bus/pci/devices whose vendor is exactly "0x10de" and whose class
// starts "0x0302" or "0x0300" (3D or VGA controllers).
std::vector<std::string> nvidia_gpu_functions(const std::filesystem::path& sys);
// The network interfaces under an RDMA device's folder (SYS/class/infiniband/DEV) with their
// port numbers: dev_port + 1, or 1 when dev_port cannot be read as a number.
std::vector<std::pair<std::string, unsigned>> ib_netdevs(const std::filesystem::path& device);

// The ports of SYS/class/infiniband, by device name and then port number.
std::vector<RdmaPort> rdma_ports(const std::filesystem::path& sys);
// "mlx5_0:1": how an interface's RDMA list names a port.
std::string port_entry(const RdmaPort& port);

// True when the release's numbers, as a sequence, are at least 5, 12.
bool kernel_at_least_5_12(std::string_view release);
// The GPUDirect facts; `libraries` are searched in order for the verbs library.
GpuDirect gpudirect_facts(const std::filesystem::path& sys, const std::filesystem::path& proc,
                          const std::vector<std::filesystem::path>& libraries, const std::string& kernel);

std::optional<PciPlace> pci_place(const std::filesystem::path& sys, const std::string& address);
// "PIX", "PXB", "PHB", "NODE" or "SYS" for a GPU and a NIC at these places.
std::string pci_relation(const PciPlace& gpu, const PciPlace& nic);
// One pair per GPU with a place and RDMA card with a place (the first port of each PCI
// address stands for its card).
std::vector<GpuNicPair> gpu_nic_pairs(const std::filesystem::path& sys, const std::vector<RdmaPort>& ports);

// The summary's lines for the RDMA ports, the GPUDirect facts and the pairs.
std::string port_line(const RdmaPort& port);
std::string gpudirect_line(const GpuDirect& facts);
std::string pair_line(const GpuNicPair& pair);

}  // namespace vorn::ai::net
