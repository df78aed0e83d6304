#include "manager/net/rdma.hpp"

#include "manager/hardware.hpp"
#include "manager/net/interfaces.hpp"
#include "manager/text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace vorn::ai::net {
namespace fs = std::filesystem;

namespace {

bool path_exists(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error);
}

std::string decoded(const std::string& name) {
  return text::valid_utf8(name) ? name : text::lossy_utf8(name);
}

// "4: ACTIVE" gives "ACTIVE"; a text without a colon stays as it is.
std::string state_word(const fs::path& path) {
  const std::string text = read_trimmed(path);
  const auto colon = text.find(':');
  return decoded(colon == std::string::npos ? text : text::trim(std::string_view(text).substr(colon + 1)));
}

// The first white-space-separated token as a floating-point number; 0 when there is none.
double first_number(const std::string& rate) {
  const auto start = rate.find_first_not_of(" \t\n\r\f\v");
  if (start == std::string::npos) return 0;
  const auto end = std::min(rate.find_first_of(" \t\n\r\f\v", start), rate.size());
  double value = 0;
  const char* first = rate.data() + start;
  const char* last = rate.data() + end;
  const auto [stop, error] = std::from_chars(first, last, value);
  if (error != std::errc() || stop != last) return 0;
  return value;
}

// Gb/s as the summary writes them: a whole number when less than 0.05 away from one, else one
// digit after the point.
std::string gbps_text(double value) {
  char buffer[400];
  const double whole = std::round(value);
  if (std::fabs(value - whole) < 0.05) {
    std::snprintf(buffer, sizeof buffer, "%.0f", whole);
  } else {
    std::snprintf(buffer, sizeof buffer, "%.1f", value);
  }
  return buffer;
}

std::optional<std::int64_t> signed_text(const std::string& text) {
  return text::parse_signed(text);
}

}  // namespace

std::vector<std::string> entry_names(const fs::path& folder) {
  std::error_code error;
  std::vector<std::string> names;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    names.push_back(decoded(it->path().filename().string()));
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
    if (cls.starts_with("0x0302") || cls.starts_with("0x0300")) out.push_back(name);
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

std::vector<RdmaPort> rdma_ports(const fs::path& sys) {
  std::vector<RdmaPort> out;
  const fs::path class_ib = sys / "class" / "infiniband";
  for (const auto& name : entry_names(class_ib)) {
    const fs::path dir = class_ib / name;
    std::optional<std::string> pci;
    std::error_code error;
    const auto real = fs::canonical(dir / "device", error);
    const auto last = real.filename();
    if (!error && !last.empty() && last != "." && last != "..") pci = decoded(last.string());
    const auto netdevs = ib_netdevs(dir);
    std::vector<std::uint32_t> numbers;
    for (const auto& entry : entry_names(dir / "ports")) {
      const auto number = text::parse_unsigned(entry, std::numeric_limits<std::uint32_t>::max());
      if (number && !entry.empty() && entry.find_first_not_of("0123456789") == std::string::npos) {
        numbers.push_back(static_cast<std::uint32_t>(*number));
      }
    }
    std::sort(numbers.begin(), numbers.end());
    for (const std::uint32_t number : numbers) {
      const fs::path folder = dir / "ports" / std::to_string(number);
      RdmaPort port;
      port.device = name;
      port.port = number;
      port.rate = decoded(read_trimmed(folder / "rate"));
      port.rate_gbps = first_number(port.rate);
      if (auto ndev = read_trimmed(folder / "gid_attrs" / "ndevs" / "0"); !ndev.empty()) {
        port.netdev = decoded(ndev);
      } else {
        for (const auto& [netdev, on] : netdevs) {
          if (on == number) {
            port.netdev = netdev;
            break;
          }
        }
      }
      port.link_layer = decoded(read_trimmed(folder / "link_layer"));
      port.state = state_word(folder / "state");
      port.phys_state = state_word(folder / "phys_state");
      port.pci = pci;
      out.push_back(std::move(port));
    }
  }
  return out;
}

std::string port_entry(const RdmaPort& port) {
  return port.device + ":" + std::to_string(port.port);
}

bool kernel_at_least_5_12(std::string_view release) {
  const std::vector<uint64_t> numbers = hardware::parse_version(release);
  if (numbers.empty()) return false;
  const std::vector<uint64_t> minimum{5, 12};
  return !std::lexicographical_compare(numbers.begin(), numbers.end(), minimum.begin(), minimum.end());
}

GpuDirect gpudirect_facts(const fs::path& sys, const fs::path& proc, const std::vector<fs::path>& libraries,
                          const std::string& kernel) {
  GpuDirect facts;
  facts.kernel = kernel;
  facts.open_driver =
      read_trimmed(proc / "driver" / "nvidia" / "version").find("Open Kernel Module") != std::string::npos;
  facts.kernel_ok = kernel_at_least_5_12(kernel);
  facts.peermem = path_exists(sys / "module" / "nvidia_peermem");
  facts.verbs_library = std::any_of(libraries.begin(), libraries.end(),
                                    [](const fs::path& folder) { return path_exists(folder / "libibverbs.so.1"); });
  const auto verbs = entry_names(sys / "class" / "infiniband_verbs");
  facts.verbs_devices =
      std::any_of(verbs.begin(), verbs.end(), [](const std::string& name) { return name.starts_with("uverbs"); });
  return facts;
}

std::optional<PciPlace> pci_place(const fs::path& sys, const std::string& address) {
  const fs::path entry = sys / "bus" / "pci" / "devices" / address;
  std::error_code error;
  const fs::path real = fs::canonical(entry, error);
  if (error) return std::nullopt;
  std::vector<std::string> parts;
  for (const auto& part : real) {
    if (part != "/") parts.push_back(decoded(part.string()));
  }
  const auto devices = std::find(parts.rbegin(), parts.rend(), "devices");
  if (devices == parts.rend()) return std::nullopt;
  auto root = devices.base();  // the component after the last "devices"
  if (root == parts.end() || !root->starts_with("pci")) return std::nullopt;
  PciPlace place;
  place.root = *root;
  place.chain.assign(std::next(root), parts.end());
  place.numa = signed_text(read_trimmed(entry / "numa_node")).value_or(-1);
  return place;
}

std::string pci_relation(const PciPlace& gpu, const PciPlace& nic) {
  if (gpu.root != nic.root) return gpu.numa == nic.numa ? "NODE" : "SYS";
  const auto [gpu_end, nic_end] = std::mismatch(gpu.chain.begin(), gpu.chain.end(), nic.chain.begin(), nic.chain.end());
  const auto shared = static_cast<size_t>(gpu_end - gpu.chain.begin());
  if (shared == 0) return "PHB";
  if (gpu.chain.size() - shared <= 1 && nic.chain.size() - shared <= 1) return "PIX";
  return "PXB";
}

std::vector<GpuNicPair> gpu_nic_pairs(const fs::path& sys, const std::vector<RdmaPort>& ports) {
  std::vector<GpuNicPair> pairs;
  std::vector<std::pair<std::string, PciPlace>> nics;
  std::vector<std::string> seen;
  for (const auto& port : ports) {
    if (!port.pci || std::find(seen.begin(), seen.end(), *port.pci) != seen.end()) continue;
    seen.push_back(*port.pci);
    if (auto place = pci_place(sys, *port.pci)) nics.emplace_back(port.device, std::move(*place));
  }
  for (const auto& gpu : nvidia_gpu_functions(sys)) {
    const auto place = pci_place(sys, gpu);
    if (!place) continue;
    for (const auto& [device, nic] : nics) pairs.push_back({gpu, device, pci_relation(*place, nic)});
  }
  return pairs;
}

std::string port_line(const RdmaPort& port) {
  const bool ethernet = port.link_layer == "Ethernet";
  const std::string link = ethernet ? "RoCE" : "InfiniBand";
  std::string rate = link;
  if (port.state == "ACTIVE") {
    rate += " " + gbps_text(port.rate_gbps) + " Gb/s";
    if (const auto open = port.rate.find('('); open != std::string::npos) {
      rate += " (" + text::trim(std::string_view(port.rate).substr(open + 1));
    }
  }
  std::string netdev;
  if (port.netdev) {
    netdev = " on " + *port.netdev;
  } else if (!ethernet) {
    netdev = " (no IPoIB interface)";
  }
  std::string state;
  if (port.state == "ACTIVE") {
    state = "ready";
  } else if ((port.state == "INIT" || port.phys_state == "LinkUp") && !ethernet) {
    state = "link up, no subnet manager: run opensm on one server of this fabric (a direct cable needs it too)";
  } else if (port.state == "ARMED") {
    state = "link up, waiting for the subnet manager";
  } else if (port.phys_state == "Disabled") {
    state = "port disabled";
  } else {
    state = "no link (cable?)";
  }
  return "RDMA " + port_entry(port) + ": " + rate + netdev + " · " + state;
}

std::string gpudirect_line(const GpuDirect& facts) {
  if (!facts.verbs_library) {
    return "RDMA needs rdma-core (libibverbs and the card's provider): apt-get install rdma-core "
           "ibverbs-providers, or dnf install rdma-core libibverbs";
  }
  if (!facts.verbs_devices) return "RDMA: the verbs device files are missing (kernel module ib_uverbs not loaded)";
  std::vector<std::string> ways;
  if (facts.open_driver && facts.kernel_ok) ways.push_back("dma-buf (open NVIDIA driver, kernel " + facts.kernel + ")");
  if (facts.peermem) ways.emplace_back("nvidia-peermem");
  if (!ways.empty()) {
    return "GPUDirect RDMA: possible through " + text::join(ways, " or ") + " (the engine's probe confirms it)";
  }
  std::vector<std::string> reasons;
  if (!facts.open_driver) reasons.emplace_back("the NVIDIA driver is not the open one");
  if (!facts.kernel_ok) reasons.push_back("kernel " + facts.kernel + " is older than 5.12");
  return "GPUDirect RDMA: not here (" + text::join(reasons, ", ") +
         "; nvidia-peermem not loaded): RDMA goes through host memory";
}

std::string pair_line(const GpuNicPair& pair) {
  std::string description = "across CPU sockets: GPUDirect slow, host memory may be faster";
  if (pair.relation == "PIX") {
    description = "behind the same PCIe switch: best for GPUDirect";
  } else if (pair.relation == "PXB") {
    description = "behind PCIe switches of one root port: good for GPUDirect";
  } else if (pair.relation == "PHB") {
    description = "through the CPU's host bridge: GPUDirect works, slower";
  } else if (pair.relation == "NODE") {
    description = "between host bridges of one CPU: GPUDirect slow";
  }
  return "PCIe GPU " + pair.gpu + " ↔ " + pair.nic + ": " + pair.relation + " (" + description + ")";
}

}  // namespace vorn::ai::net
