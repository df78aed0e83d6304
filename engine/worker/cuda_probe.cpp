#include "engine/worker/cuda_probe.hpp"

#include <dlfcn.h>
#include <link.h>

#include <string>

namespace vorn::engine::startup {
namespace {

using CuInit = int (*)(unsigned int);
using CuDriverGetVersion = int (*)(int*);

class Library {
 public:
  explicit Library(const char* name) : handle_(dlopen(name, RTLD_NOW | RTLD_LOCAL)) {}
  ~Library() {
    if (handle_ != nullptr) dlclose(handle_);
  }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  void* get() const { return handle_; }

 private:
  void* handle_;
};

std::string loaded_path(void* handle) {
  link_map* map = nullptr;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr || map->l_name == nullptr) {
    return "libcuda.so.1";
  }
  return map->l_name;
}

}  // namespace

Json cuda_probe() {
  Library library("libcuda.so.1");
  if (library.get() == nullptr) {
    const char* why = dlerror();
    return Json{{"error", std::string("libcuda: ") + (why != nullptr ? why : "cannot load")}};
  }
  auto init = reinterpret_cast<CuInit>(dlsym(library.get(), "cuInit"));
  auto version = reinterpret_cast<CuDriverGetVersion>(dlsym(library.get(), "cuDriverGetVersion"));
  if (init == nullptr || version == nullptr) {
    return Json{{"error", "libcuda: no cuInit / cuDriverGetVersion"}};
  }
  const int rc = init(0);
  int driver = 0;
  version(&driver);
  return Json{{"rc", rc}, {"version", driver}, {"library", loaded_path(library.get())}};
}

}  // namespace vorn::engine::startup
