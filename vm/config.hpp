#pragma once
// The machine's configuration: the host and file checks before anything is built, then
// the QEMU command line with the descriptors this program opened itself (EFI variable
// store, disks, console file) and the bridge's pipes. Every failure ends the program
// through `fail` with its message and exit status.

#include <string>
#include <vector>

#include "vm/bridge.hpp"
#include "vm/options.hpp"
#include "vm/platform/host.hpp"
#include "vm/platform/qemu.hpp"

namespace vorn::vm {

// What the checks need from the host.
struct HostFacts {
  std::optional<std::string> qemu;
  std::optional<platform::Firmware> firmware;
  bool kvm = false;
  std::int64_t min_cpus = 1;
  std::int64_t max_cpus = 1;
  std::uint64_t min_memory = 0;
  std::uint64_t max_memory = 0;    // what a machine may take
  std::uint64_t total_memory = 0;  // the host's physical memory
  std::string machine;  // "x86_64" or "aarch64"

  static HostFacts probe();
  bool supported() const { return qemu && firmware; }
};

// Host, files, CPU and memory range (the checks before the bridge exists).
void check_host_and_files(const RunOptions& options, const HostFacts& host);

// Descriptors opened for the machine; closed when QEMU holds its copies.
struct MachineFiles {
  std::vector<int> fds;
  ~MachineFiles();
};

// Opens the files and builds the QEMU launch. `files` keeps the opened descriptors.
platform::QemuLaunch make_configuration(const RunOptions& options, const HostFacts& host,
                                        const AgentBridge& bridge, MachineFiles& files);

}  // namespace vorn::vm
