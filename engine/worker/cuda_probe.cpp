#include "engine/worker/cuda_probe.hpp"

#include <dlfcn.h>

#include <fstream>
#include <string>

namespace vorn::engine::startup {
namespace {

using CuInit = int (*)(unsigned int);
using CuDriverGetVersion = int (*)(int*);

// The path column of the first mapping of a libcuda file: everything after the fifth field,
// so a path holding spaces is kept whole. A line without any space is all path.
std::string mapped_library(const std::string& maps) {
  std::ifstream in(maps);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("libcuda.so") == std::string::npos) continue;
    if (line.find(' ') == std::string::npos) return line;
    std::size_t at = 0;
    for (int field = 0; field < 5; ++field) {
      at = line.find_first_not_of(' ', at);
      if (at == std::string::npos) return {};
      at = line.find(' ', at);
      if (at == std::string::npos) return {};
    }
    at = line.find_first_not_of(' ', at);
    if (at == std::string::npos) return {};
    return line.substr(at);
  }
  return {};
}

}  // namespace

Json cuda_probe() { return cuda_probe("libcuda.so.1", "/proc/self/maps"); }

Json cuda_probe(const std::string& library, const std::string& maps) {
  // The library stays loaded for the life of the process: the driver's own threads outlive
  // cuInit, and unloading it under them would crash the process later.
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    return Json{{"error", std::string("libcuda: ") + (why != nullptr ? why : "cannot load")}};
  }
  auto init = reinterpret_cast<CuInit>(dlsym(handle, "cuInit"));
  auto version = reinterpret_cast<CuDriverGetVersion>(dlsym(handle, "cuDriverGetVersion"));
  if (init == nullptr || version == nullptr) {
    return Json{{"error", "libcuda: no cuInit / cuDriverGetVersion"}};
  }
  const int rc = init(0);
  int driver = 0;
  version(&driver);
  return Json{{"rc", rc}, {"version", driver}, {"library", mapped_library(maps)}};
}

}  // namespace vorn::engine::startup
