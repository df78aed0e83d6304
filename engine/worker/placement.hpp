// Process placement on NUMA hosts: the policy (VORN_NUMA: off, auto or strict), the node of
// each visible GPU from the host's topology files, a CPU binding to those nodes, and the
// resulting settings published into the environment. Runs once, before any thread starts,
// so every later thread inherits the binding.
//
// Failures: an invalid policy word throws std::invalid_argument "VORN_NUMA: off, auto or
// strict"; under "strict" every placement failure throws std::runtime_error "NUMA: " and the
// reasons (this host lists no GPUs, so "strict" fails with "NUMA: no visible GPUs"); under
// "auto" failures only shape the report.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/json/json.hpp"

namespace vorn::numa {

enum class Mode { Off = 0, Auto = 1, Strict = 2 };

// VORN_NUMA from the environment ("off" when unset).
Mode mode();
// "0-3,8" → 0,1,2,3,8: ascending, distinct. Throws std::invalid_argument "NUMA: trailing
// comma", "NUMA: invalid list", "NUMA: inverted range" or "NUMA: list exceeds OS mask bound".
std::vector<int> parse_list(const std::string& text);
// The CPUs this process may run on.
std::vector<int> current_cpus();

// Binds the calling thread (and every thread it starts later) to the CPUs for as long as the
// object lives. A binding that cannot be made fails under a policy other than off.
class Affinity {
 public:
  explicit Affinity(std::vector<int> cpus);
  const std::vector<int>& cpus() const { return cpus_; }

 private:
  std::vector<int> cpus_;
};

}  // namespace vorn::numa

namespace vorn::engine::startup {

using Settings = std::map<std::string, std::string>;

struct Gpu {
  std::string index;
  std::string uuid;
  std::string bdf;  // PCI address
};

// The host's topology, by paths relative to the root folder ("status" is the process's own
// status file).
struct TopologyFiles {
  std::function<std::string(const std::string&)> read_text;
  std::function<std::vector<std::string>(const std::string&)> list_names;
};

// The real files under "/" (and /proc/self/status).
TopologyFiles topology_files();
// The same files under another root folder (fixtures).
TopologyFiles topology_files(const std::string& root);

std::vector<Gpu> native_gpus();

using GpuList = std::function<std::vector<Gpu>()>;
using Binding = std::function<std::vector<int>(const std::vector<int>&)>;

// Resolves the policy and places the devices; changes `settings` (VORN_NUMA, VORN_NUMA_NODES)
// and returns the placement report.
Json configure_numa(Settings& settings, const GpuList& gpus, const Binding& affinity,
                    const TopologyFiles& files, bool detect);

class Process {
 public:
  // An empty binding uses the built-in one (sched_setaffinity).
  Process(Settings settings, GpuList gpus, TopologyFiles files = topology_files(),
          Binding affinity = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  const Json& report() const { return report_; }
  const Settings& settings() const { return settings_; }

 private:
  Settings settings_;
  std::unique_ptr<numa::Affinity> affinity_;
  Json report_;
};

// From VORN_NUMA, VORN_NUMA_NODES and INFERENCE_RECLAIM of the environment and native_gpus.
std::unique_ptr<Process> native_process();

}  // namespace vorn::engine::startup
