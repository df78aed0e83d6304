#include "engine/worker/placement.hpp"

#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <stdexcept>

namespace vorn::numa {
namespace {

constexpr int kMaskBound = 1048576;

int number(const std::string& text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
    throw std::invalid_argument("NUMA: invalid list");
  }
  const int value = std::stoi(text);
  if (value > kMaskBound) throw std::invalid_argument("NUMA: list exceeds OS mask bound");
  return value;
}

// Under strict a failure ends start-up; otherwise it is only reported.
void failure(const std::string& message) {
  if (mode() == Mode::Strict) throw std::runtime_error("NUMA: " + message);
}

}  // namespace

Mode mode() {
  const char* value = std::getenv("VORN_NUMA");
  const std::string word = value == nullptr ? "off" : value;
  if (word == "off") return Mode::Off;
  if (word == "auto") return Mode::Auto;
  if (word == "strict") return Mode::Strict;
  throw std::invalid_argument("VORN_NUMA: off, auto or strict");
}

std::vector<int> parse_list(const std::string& text) {
  if (text.empty()) return {};
  if (text.back() == ',') throw std::invalid_argument("NUMA: trailing comma");
  std::set<int> out;
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t end = text.find(',', at);
    if (end == std::string::npos) end = text.size();
    const std::string item = text.substr(at, end - at);
    const auto dash = item.find('-');
    if (dash == std::string::npos) {
      out.insert(number(item));
    } else {
      const int a = number(item.substr(0, dash));
      const int b = number(item.substr(dash + 1));
      if (b < a) throw std::invalid_argument("NUMA: inverted range");
      for (int cpu = a; cpu <= b; ++cpu) out.insert(cpu);
    }
    at = end + 1;
  }
  return {out.begin(), out.end()};
}

std::vector<int> current_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return {};
  std::vector<int> out;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) out.push_back(cpu);
  }
  return out;
}

Affinity::Affinity(std::vector<int> cpus) : cpus_(std::move(cpus)) {
  if (cpus_.empty()) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  bool fits = true;
  for (const int cpu : cpus_) {
    if (cpu < 0 || cpu >= CPU_SETSIZE) {
      fits = false;
      break;
    }
    CPU_SET(cpu, &set);
  }
  if (!fits || ::sched_setaffinity(0, sizeof set, &set) != 0) {
    failure("thread affinity unavailable");
  }
}

}  // namespace vorn::numa

namespace vorn::engine::startup {
namespace {

namespace fs = std::filesystem;
using numa::parse_list;

std::string trim(const std::string& text) {
  constexpr const char* kBlank = " \t\n\r";
  const auto first = text.find_first_not_of(kBlank);
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(kBlank);
  return text.substr(first, last - first + 1);
}

std::string read_whole(const std::string& absolute) {
  std::ifstream in(absolute, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + absolute);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> names_in(const std::string& absolute) {
  std::vector<std::string> out;
  std::error_code error;
  for (fs::directory_iterator it(absolute, error), end; !error && it != end; it.increment(error)) {
    out.push_back(it->path().filename().string());
  }
  return out;
}

struct Allowed {
  std::vector<int> cpus;
  std::vector<int> nodes;
};

Allowed allowed(const TopologyFiles& files) {
  std::map<std::string, std::string> fields;
  std::istringstream lines(files.read_text("status"));
  std::string line;
  while (std::getline(lines, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    fields[line.substr(0, colon)] = line.substr(colon + 1);
  }
  return {parse_list(trim(fields.at("Cpus_allowed_list"))),
          parse_list(trim(fields.at("Mems_allowed_list")))};
}

bool contains(const std::vector<int>& sorted, int value) {
  return std::binary_search(sorted.begin(), sorted.end(), value);
}

std::vector<int> intersect(const std::vector<int>& a, const std::vector<int>& b) {
  std::vector<int> out;
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

std::vector<int> node_cpus(const TopologyFiles& files, int node) {
  return parse_list(
      trim(files.read_text("sys/devices/system/node/node" + std::to_string(node) + "/cpulist")));
}

// Nodes that hold allowed memory and allowed CPUs.
Json host_nodes(const TopologyFiles& files) {
  const Allowed mine = allowed(files);
  std::vector<int> kept;
  for (const std::string& name : files.list_names("sys/devices/system/node")) {
    if (name.size() <= 4 || name.rfind("node", 0) != 0 ||
        name.find_first_not_of("0123456789", 4) != std::string::npos) {
      continue;
    }
    const int node = std::stoi(name.substr(4));
    if (!contains(mine.nodes, node)) continue;
    if (!intersect(node_cpus(files, node), mine.cpus).empty()) kept.push_back(node);
  }
  std::sort(kept.begin(), kept.end());
  return Json(kept);
}

std::string pci_address(std::string bdf) {
  std::transform(bdf.begin(), bdf.end(), bdf.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const auto colon = bdf.find(':');
  if (colon == std::string::npos) throw std::invalid_argument("invalid GPU PCI address");
  const unsigned long domain = std::stoul(bdf.substr(0, colon), nullptr, 16);
  std::ostringstream out;
  out << std::hex;
  out.width(4);
  out.fill('0');
  out << domain;
  return out.str() + bdf.substr(colon);
}

std::vector<Gpu> visible(const Settings& settings, const std::vector<Gpu>& gpus) {
  const auto listed = settings.find("CUDA_VISIBLE_DEVICES");
  if (listed == settings.end() || listed->second.empty()) return gpus;
  std::vector<Gpu> out;
  std::set<std::size_t> taken;
  const std::string& text = listed->second;
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t end = text.find(',', at);
    if (end == std::string::npos) end = text.size();
    const std::string token = trim(text.substr(at, end - at));
    std::size_t match = gpus.size();
    int matches = 0;
    for (std::size_t i = 0; i < gpus.size(); ++i) {
      if (gpus[i].index == token || gpus[i].uuid == token) {
        match = i;
        ++matches;
      }
    }
    if (matches != 1 || taken.count(match) != 0) {
      throw std::invalid_argument("duplicate or unknown GPU: '" + token + "'");
    }
    taken.insert(match);
    out.push_back(gpus[match]);
    at = end + 1;
  }
  return out;
}

Json place_device(const TopologyFiles& files, const Allowed& mine, const Gpu& gpu,
                  const std::string& address) {
  Json device = {{"index", gpu.index}, {"uuid", gpu.uuid}, {"bdf", address},
                 {"node", nullptr},    {"cpus", Json::array()}, {"reason", nullptr}};
  try {
    const std::string text = trim(files.read_text("sys/bus/pci/devices/" + address + "/numa_node"));
    std::size_t used = 0;
    int node = 0;
    try {
      node = std::stoi(text, &used, 10);
    } catch (const std::exception&) {
      throw std::invalid_argument("invalid GPU NUMA node");
    }
    if (used != text.size()) throw std::invalid_argument("invalid GPU NUMA node");
    if (node < 0 || !contains(mine.nodes, node)) {
      throw std::invalid_argument("GPU NUMA node unknown or outside allowed memory nodes");
    }
    const std::vector<int> cpus = intersect(node_cpus(files, node), mine.cpus);
    if (cpus.empty()) throw std::invalid_argument("GPU node has no allowed CPUs");
    device["node"] = node;
    device["cpus"] = cpus;
  } catch (const std::exception& e) {
    device["reason"] = e.what();
  }
  return device;
}

void publish(const Settings& settings) {
  for (const auto& [name, value] : settings) {
    if (::setenv(name.c_str(), value.c_str(), 1) != 0) {
      throw std::runtime_error("cannot set startup environment: " + name);
    }
  }
}

}  // namespace

TopologyFiles topology_files() { return topology_files(""); }

TopologyFiles topology_files(const std::string& root) {
  TopologyFiles files;
  files.read_text = [root](const std::string& path) {
    if (root.empty() && path == "status") return read_whole("/proc/self/status");
    if (path == "status") return read_whole(root + "/proc/self/status");
    return read_whole(root + "/" + path);
  };
  files.list_names = [root](const std::string& path) { return names_in(root + "/" + path); };
  return files;
}

std::vector<Gpu> native_gpus() { return {}; }

Json configure_numa(Settings& settings, const GpuList& gpus, const Binding& affinity,
                    const TopologyFiles& files, bool detect) {
  const auto given = settings.find("VORN_NUMA");
  const bool implicit = detect && given == settings.end();
  std::string policy = given == settings.end() ? "off" : given->second;
  Json hosts = nullptr;
  if (implicit) {
    try {
      hosts = host_nodes(files);
      policy = hosts.size() >= 2 ? "auto" : "off";
    } catch (const std::exception&) {
      hosts = nullptr;
      policy = "off";
    }
  }
  if (policy != "off" && policy != "auto" && policy != "strict") {
    throw std::invalid_argument("VORN_NUMA: off, auto or strict");
  }
  if (implicit) settings["VORN_NUMA"] = policy;
  if (policy == "off") {
    if (implicit && !hosts.is_null()) {
      return Json{{"hostNodes", hosts}, {"implicit", true}, {"policy", policy}};
    }
    return Json{{"policy", policy}};
  }

  Json devices = Json::array();
  Json fallback = Json::array();
  try {
    const std::vector<Gpu> chosen = visible(settings, gpus());
    const Allowed mine = allowed(files);
    for (const Gpu& gpu : chosen) {
      const std::string address = pci_address(gpu.bdf);
      devices.push_back(place_device(files, mine, gpu, address));
    }
    for (const auto& device : devices) {
      if (!device["reason"].is_null()) fallback.push_back(device["reason"]);
    }
    if (devices.empty()) fallback.push_back("no visible GPUs");
  } catch (const std::exception& e) {
    devices = Json::array();
    fallback = Json::array({e.what()});
  }
  if (policy == "strict" && !fallback.empty()) {
    std::string joined;
    for (const auto& reason : fallback) {
      if (!joined.empty()) joined += "; ";
      joined += reason.get<std::string>();
    }
    throw std::runtime_error("NUMA: " + joined);
  }
  std::set<int> nodes;
  std::set<int> cpus;
  for (const auto& device : devices) {
    if (device["node"].is_null()) continue;
    nodes.insert(device["node"].get<int>());
    for (const auto& cpu : device["cpus"]) cpus.insert(cpu.get<int>());
  }
  Json process_cpus = nullptr;
  if (!cpus.empty()) {
    try {
      process_cpus = affinity(std::vector<int>(cpus.begin(), cpus.end()));
    } catch (const std::exception& e) {
      if (policy == "strict") throw std::runtime_error(std::string("NUMA CPU affinity: ") + e.what());
      fallback.push_back(std::string("CPU affinity unavailable: ") + e.what());
    }
  }
  std::string joined_nodes;
  for (const int node : nodes) {
    if (!joined_nodes.empty()) joined_nodes += ",";
    joined_nodes += std::to_string(node);
  }
  settings["VORN_NUMA_NODES"] = joined_nodes;
  return Json{{"devices", devices},
              {"fallback", fallback},
              {"hostNodes", hosts},
              {"implicit", implicit},
              {"nodes", Json(std::vector<int>(nodes.begin(), nodes.end()))},
              {"policy", policy},
              {"processCpus", process_cpus}};
}

Process::Process(Settings settings, GpuList gpus, TopologyFiles files, Binding affinity)
    : settings_(std::move(settings)) {
  Binding bind = affinity ? std::move(affinity) : Binding([this](const std::vector<int>& cpus) {
    publish(settings_);
    affinity_ = std::make_unique<numa::Affinity>(cpus);
    std::vector<int> now = numa::current_cpus();
    if (now.empty()) throw std::runtime_error("process CPU affinity unavailable");
    return now;
  });
  report_ = configure_numa(settings_, gpus, bind, files, true);
  publish(settings_);
}

Process::~Process() = default;

std::unique_ptr<Process> native_process() {
  Settings settings;
  for (const char* name : {"VORN_NUMA", "VORN_NUMA_NODES", "INFERENCE_RECLAIM"}) {
    if (const char* value = std::getenv(name)) settings[name] = value;
  }
  return std::make_unique<Process>(std::move(settings), [] { return native_gpus(); });
}

}  // namespace vorn::engine::startup
