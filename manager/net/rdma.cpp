#include "manager/net/rdma.hpp"

#include "manager/net/interfaces.hpp"
#include "manager/text.hpp"

#include <algorithm>
#include <limits>

namespace vorn::ai::net {
namespace fs = std::filesystem;

namespace {

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The folders from the PCI root down to the device: "pci0000:00", "0000:00:01.0", ...,
// the device itself; empty when SYS/bus/pci/devices/ADDRESS does not lead into SYS/devices.
std::vector<std::string> pci_path(const fs::path& sys, const std::string& address) {
  std::error_code error;
  const auto real = fs::canonical(sys / "bus" / "pci" / "devices" / address, error);
  if (error) return {};
  const auto devices = fs::canonical(sys / "devices", error);
  if (error) return {};
  const auto relative = real.lexically_relative(devices);
  std::vector<std::string> out;
  for (const auto& part : relative) {
    if (part == "..") return {};
    out.push_back(part.string());
  }
  return out;
}

long numa_node(const fs::path& sys, const std::string& address) {
  const auto text = read_trimmed(sys / "bus" / "pci" / "devices" / address / "numa_node");
  if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos) {
    return -1;
  }
  return std::stol(text);
}

PciDistance distance(const fs::path& sys, const std::string& gpu, const std::string& nic) {
  const auto a = pci_path(sys, gpu);
  const auto b = pci_path(sys, nic);
  size_t shared = 0;
  while (shared + 1 < a.size() && shared + 1 < b.size() && a[shared] == b[shared]) ++shared;
  // Past the root ("pci0000:00") and its port, a shared folder is a switch or bridge.
  if (shared >= 2) return PciDistance::SameSwitch;
  if (shared == 1) return PciDistance::SameRoot;
  const long na = numa_node(sys, gpu);
  if (na >= 0 && na == numa_node(sys, nic)) return PciDistance::SameNuma;
  return PciDistance::AcrossSockets;
}

}  // namespace

std::vector<std::string> entry_names(const fs::path& folder) {
  std::error_code error;
  std::vector<std::string> names;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const auto name = it->path().filename().string();
    names.push_back(text::valid_utf8(name) ? name : text::printable(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> nvidia_gpu_functions(const fs::path& sys) {
  std::vector<std::string> out;
  const fs::path devices = sys / "bus" / "pci" / "devices";
  for (const auto& name : entry_names(devices)) {
    if (read_trimmed(devices / name / "vendor") != "0x10de") continue;
    const auto cls = read_trimmed(devices / name / "class");
    if (starts_with(cls, "0x0302") || starts_with(cls, "0x0300")) out.push_back(name);
  }
  return out;
}

std::vector<std::pair<std::string, unsigned>> ib_netdevs(const fs::path& device) {
  std::vector<std::pair<std::string, unsigned>> out;
  const fs::path net = device / "device" / "net";
  for (const auto& name : entry_names(net)) {
    const auto dev_port = read_number(net / name / "dev_port");
    unsigned port = 1;
    if (dev_port && *dev_port < std::numeric_limits<unsigned>::max()) {
      port = static_cast<unsigned>(*dev_port) + 1;
    }
    out.emplace_back(name, port);
  }
  return out;
}

RdmaFacts rdma_facts(const fs::path& sys) {
  RdmaFacts facts;
  const fs::path class_ib = sys / "class" / "infiniband";
  for (const auto& name : entry_names(class_ib)) {
    RdmaDevice device;
    device.name = name;
    std::error_code error;
    const auto real = fs::canonical(class_ib / name / "device", error);
    if (!error && fs::exists(real / "vendor", error)) device.pci = real.filename().string();
    const auto netdevs = ib_netdevs(class_ib / name);
    const fs::path ports = class_ib / name / "ports";
    for (const auto& number : entry_names(ports)) {
      if (number.empty() || number.size() > 4 || number.find_first_not_of("0123456789") != std::string::npos) {
        continue;
      }
      RdmaPort port;
      port.number = static_cast<unsigned>(std::stoul(number));
      port.ethernet = read_trimmed(ports / number / "link_layer") == "Ethernet";
      // "4: ACTIVE"; the other states are DOWN, INIT, ARMED and ACTIVE_DEFER.
      const auto state = read_trimmed(ports / number / "state");
      const auto colon = state.find(": ");
      port.active = colon != std::string::npos && state.substr(colon + 2) == "ACTIVE";
      for (const auto& [netdev, on] : netdevs) {
        if (on == port.number) {
          port.netdev = netdev;
          break;
        }
      }
      device.ports.push_back(std::move(port));
    }
    std::sort(device.ports.begin(), device.ports.end(),
              [](const RdmaPort& a, const RdmaPort& b) { return a.number < b.number; });
    facts.devices.push_back(std::move(device));
  }
  facts.gpus = nvidia_gpu_functions(sys);
  std::error_code error;
  facts.peermem = fs::exists(sys / "module" / "nvidia_peermem", error) ||
                  fs::exists(sys / "module" / "nv_peer_mem", error);
  for (const auto& gpu : facts.gpus) {
    const RdmaDevice* best = nullptr;
    PciDistance best_distance = PciDistance::AcrossSockets;
    for (const auto& device : facts.devices) {
      if (device.pci.empty()) continue;
      const auto d = distance(sys, gpu, device.pci);
      if (!best || d < best_distance) {
        best = &device;
        best_distance = d;
      }
    }
    if (best) facts.pairs.push_back({gpu, best->name, best_distance});
  }
  return facts;
}

std::string port_text(const RdmaDevice& device, const RdmaPort& port) {
  return device.name + ":" + std::to_string(port.number);
}

std::string port_words(const RdmaDevice& device, const RdmaPort& port) {
  return "RDMA " + port_text(device, port) + " (" + (port.ethernet ? "RoCE" : "InfiniBand") +
         (port.active ? "" : ", not active") + ")";
}

std::string distance_text(PciDistance d) {
  switch (d) {
    case PciDistance::SameSwitch: return "same PCIe switch";
    case PciDistance::SameRoot: return "same PCIe root";
    case PciDistance::SameNuma: return "same NUMA node";
    case PciDistance::AcrossSockets: break;
  }
  return "across CPU sockets";
}

std::vector<std::string> rdma_lines(const RdmaFacts& facts) {
  std::vector<std::string> lines;
  if (facts.devices.empty()) return lines;
  for (const auto& device : facts.devices) {
    for (const auto& port : device.ports) {
      if (port.netdev.empty()) lines.push_back(port_words(device, port) + " · no network interface");
    }
  }
  if (!facts.gpus.empty()) {
    lines.emplace_back(facts.peermem
                           ? "GPUDirect RDMA: ready (nvidia-peermem loaded)"
                           : "GPUDirect RDMA: off: the nvidia-peermem module is not loaded "
                             "(sudo modprobe nvidia-peermem)");
  }
  for (const auto& pair : facts.pairs) {
    lines.push_back("GPU " + pair.gpu + " ↔ " + pair.device + " · " + distance_text(pair.distance));
  }
  return lines;
}

}  // namespace vorn::ai::net
