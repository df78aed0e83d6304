#pragma once
// What the host offers a machine: the emulator on PATH and its firmware, whether KVM can
// be used, the CPU and memory limits, and the texts of the check report. Read from PATH,
// /dev/kvm, sysconf, /etc/os-release and uname; nothing here fails, a missing fact is an
// empty value.

#include <cstdint>
#include <optional>
#include <string>

namespace vorn::vm::platform {

struct Firmware {
  std::string code;  // read-only code image
  std::string vars;  // the template of a new, empty variable store
};

// "x86_64" or "aarch64": the host's machine name as uname reports it.
std::string host_machine();
// "x86_64" or "arm64", as the check report names the architecture.
std::string report_arch();
// The emulator for the host's architecture found on PATH ("qemu-system-x86_64").
std::optional<std::string> find_qemu();
// The EFI firmware that goes with it (OVMF on x86_64, AAVMF on aarch64).
std::optional<Firmware> find_firmware();
// True when /dev/kvm opens read-write.
bool kvm_usable();

std::int64_t min_cpus();
std::int64_t max_cpus();  // online processors
std::uint64_t min_memory_bytes();
std::uint64_t total_memory_bytes();  // physical memory
// What a machine may take: the host keeps 1 GiB for itself, or a tenth of its memory when
// that is less, so that a machine never starves the host it runs on.
std::uint64_t max_memory_bytes(std::uint64_t total);
// "PRETTY_NAME (kernel release)", e.g. "Debian GNU/Linux 12 (bookworm) (6.1.0-18-amd64)".
std::string os_text();

}  // namespace vorn::vm::platform
