#include "vm/platform/host.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string_view>

namespace vorn::vm::platform {
namespace {

bool is_regular(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_executable(const std::string& path) {
  return is_regular(path) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::string host_machine() {
  struct utsname u {};
  if (::uname(&u) != 0) return "x86_64";
  return u.machine;
}

std::string report_arch() {
  const std::string m = host_machine();
  return m == "aarch64" || m == "arm64" ? "arm64" : m;
}

std::optional<std::string> find_qemu() {
  const std::string name = "qemu-system-" + host_machine();
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const std::size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + name;
    if (is_executable(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::optional<Firmware> find_firmware() {
  static const Firmware kX86[] = {
      {"/usr/share/OVMF/OVMF_CODE_4M.fd", "/usr/share/OVMF/OVMF_VARS_4M.fd"},
      {"/usr/share/OVMF/OVMF_CODE.fd", "/usr/share/OVMF/OVMF_VARS.fd"},
  };
  static const Firmware kArm[] = {
      {"/usr/share/AAVMF/AAVMF_CODE.fd", "/usr/share/AAVMF/AAVMF_VARS.fd"},
  };
  const bool arm = report_arch() == "arm64";
  const Firmware* first = arm ? kArm : kX86;
  const std::size_t count = arm ? std::size(kArm) : std::size(kX86);
  for (std::size_t i = 0; i < count; ++i) {
    if (is_regular(first[i].code) && is_regular(first[i].vars)) return first[i];
  }
  return std::nullopt;
}

bool kvm_usable() {
  const int fd = ::open("/dev/kvm", O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

std::int64_t min_cpus() {
  return 1;
}

std::int64_t max_cpus() {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? n : 1;
}

std::uint64_t min_memory_bytes() {
  return 128ull << 20;
}

std::uint64_t total_memory_bytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long size = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || size <= 0) return min_memory_bytes();
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(size);
}

std::uint64_t max_memory_bytes(std::uint64_t total) {
  constexpr std::uint64_t kHostKeeps = 1ull << 30;
  const std::uint64_t keep = std::min(kHostKeeps, total / 10);
  return std::max(total - keep, min_memory_bytes());
}

std::string os_text() {
  std::string pretty = "Linux";
  std::ifstream in("/etc/os-release");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
    std::string v = line.substr(12);
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
      v = v.substr(1, v.size() - 2);
    }
    if (!v.empty()) pretty = v;
    break;
  }
  struct utsname u {};
  if (::uname(&u) == 0) pretty += std::string(" (") + u.release + ")";
  return pretty;
}

}  // namespace vorn::vm::platform
