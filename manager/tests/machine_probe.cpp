// Prints the Machine that detection finds on this system as JSON, for the oracle test that
// compares it with Python's own reading of the same files and programs.

#include "manager/hardware.hpp"

#include <nlohmann/json.hpp>
#include <cstdio>

int main() {
  const auto m = vorn::ai::hardware::detect("/");
  nlohmann::json j;
  j["os"] = m.os;
  j["arch"] = m.arch;
  j["kernel"] = m.kernel;
  j["name"] = m.name;
  j["cpu"] = m.cpu;
  j["glibc"] = m.glibc;
  j["cpu_flags"] = m.cpu_flags;
  j["memory"] = m.memory;
  j["distro"] = m.distro;
  j["distro_version"] = m.distro_version;
  j["nvidia_on_pci"] = m.nvidia_on_pci;
  j["container"] = m.container;
  j["apt_get"] = m.apt_get;
  j["gpus"] = m.gpus.size();
  j["host_name"] = vorn::ai::hardware::host_name();
  const auto text = j.dump() + "\n";
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() ? 0 : 1;
}
