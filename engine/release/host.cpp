#include "engine/release/host.hpp"

#include <dlfcn.h>
#include <sys/utsname.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <vector>

#if defined(__GLIBC__)
#include <gnu/libc-version.h>
#endif

namespace vorn::engine::release {
namespace {

#if defined(__APPLE__)
constexpr const char* kOs = "darwin";
#elif defined(__linux__)
constexpr const char* kOs = "linux";
#else
#error "the host probe knows macOS and Linux"
#endif

std::vector<std::string> cpu_features(const std::filesystem::path& cpuinfo) {
  std::ifstream in(cpuinfo);
  if (!in) return {};
  std::optional<std::set<std::string>> common;
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() < 6 || !line.starts_with("flags\t")) continue;
    const auto colon = line.find(':');
    std::istringstream words(colon == std::string::npos ? line : line.substr(colon + 1));
    std::set<std::string> flags;
    for (std::string word; words >> word;) flags.insert(word);
    if (!common) {
      common = std::move(flags);
      continue;
    }
    std::set<std::string> both;
    for (const auto& flag : *common) {
      if (flags.contains(flag)) both.insert(flag);
    }
    common = std::move(both);
  }
  if (!common) return {};
  return {common->begin(), common->end()};
}

// The management library's entry points; every call succeeds only when it returns 0.
struct Nvml {
  int (*init)();
  int (*shutdown)();
  int (*count)(unsigned*);
  int (*driver)(char*, unsigned);
  int (*handle)(unsigned, void**);
  int (*capability)(void*, int*, int*);
  int (*uuid)(void*, char*, unsigned);
};

class Library {
 public:
  explicit Library(const std::string& name)
      : handle_(dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL)) {}
  ~Library() {
    if (handle_ != nullptr) dlclose(handle_);
  }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  template <typename F>
  bool bind(F& target, const char* symbol) const {
    target = reinterpret_cast<F>(dlsym(handle_, symbol));
    return target != nullptr;
  }
  bool loaded() const { return handle_ != nullptr; }

 private:
  void* handle_;
};

std::optional<Nvml> bind(const Library& lib) {
  Nvml f{};
  const bool all = lib.bind(f.init, "nvmlInit_v2") && lib.bind(f.shutdown, "nvmlShutdown") &&
                   lib.bind(f.count, "nvmlDeviceGetCount_v2") &&
                   lib.bind(f.driver, "nvmlSystemGetDriverVersion") &&
                   lib.bind(f.handle, "nvmlDeviceGetHandleByIndex_v2") &&
                   lib.bind(f.capability, "nvmlDeviceGetCudaComputeCapability") &&
                   lib.bind(f.uuid, "nvmlDeviceGetUUID");
  if (!all) return std::nullopt;
  return f;
}

// Stops the library on every way out once it has started.
struct Session {
  const Nvml& f;
  ~Session() { f.shutdown(); }
};

std::optional<Json> physical_devices(const Nvml& f, unsigned count) {
  Json devices = Json::array();
  for (unsigned i = 0; i < count; ++i) {
    void* device = nullptr;
    int major = 0;
    int minor = 0;
    char uuid[128] = {};
    if (f.handle(i, &device) != 0 || f.capability(device, &major, &minor) != 0 ||
        f.uuid(device, uuid, sizeof uuid) != 0) {
      return std::nullopt;
    }
    devices.push_back(
        Json{{"uuid", std::string(uuid, strnlen(uuid, sizeof uuid))},
             {"compute_capability", std::to_string(major) + "." + std::to_string(minor)}});
  }
  return devices;
}

bool selects(std::string_view piece, std::size_t index, const Json& device) {
  if (piece == std::to_string(index)) return true;
  return piece.size() >= 4 && piece.starts_with("GPU-") &&
         device.at("uuid").get_ref<const std::string&>().starts_with(piece);
}

// The devices CUDA_VISIBLE_DEVICES makes visible, in its order; nothing when a piece does
// not name exactly one device or names one twice.
std::optional<Json> visible_devices(const Json& physical) {
  const char* variable = std::getenv("CUDA_VISIBLE_DEVICES");
  if (variable == nullptr) return physical;
  Json visible = Json::array();
  std::set<std::size_t> chosen;
  std::string_view rest(variable);
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const auto piece = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    std::optional<std::size_t> match;
    for (std::size_t j = 0; j < physical.size(); ++j) {
      if (!selects(piece, j, physical[j])) continue;
      if (match) return std::nullopt;
      match = j;
    }
    if (!match || !chosen.insert(*match).second) return std::nullopt;
    visible.push_back(physical[*match]);
  }
  return visible;
}

std::optional<Json> nvidia(const std::string& library) {
  const Library lib(library);
  if (!lib.loaded()) return std::nullopt;
  const auto f = bind(lib);
  if (!f || f->init() != 0) return std::nullopt;
  const Session session{*f};
  unsigned count = 0;
  char driver[128] = {};
  if (f->count(&count) != 0 || f->driver(driver, sizeof driver) != 0) return std::nullopt;
  auto physical = physical_devices(*f, count);
  if (!physical) return std::nullopt;
  auto visible = visible_devices(*physical);
  if (!visible) return std::nullopt;
  return Json{{"status", "observed"},
              {"driver", std::string(driver, strnlen(driver, sizeof driver))},
              {"devices", std::move(*visible)},
              {"physical_devices", std::move(*physical)}};
}

}  // namespace

Json host(bool gpus) {
  return host(gpus, HostSources{});
}

Json host(bool gpus, const HostSources& sources) {
  Json doc{{"os", "linux"},
           {"arch", "x86_64"},
           {"cpu_features", Json::array()},
           {"gpu", Json{{"status", "unavailable"}, {"devices", Json::array()}}}};
  struct utsname identity {};
  if (uname(&identity) != 0) throw std::runtime_error("cannot observe host architecture");
  doc["arch"] = std::string(identity.machine);
  doc["os"] = kOs;
  doc["cpu_features"] = cpu_features(sources.cpuinfo);
  if (gpus) {
    if (auto gpu = nvidia(sources.nvml)) doc["gpu"] = std::move(*gpu);
  }
#if defined(__GLIBC__)
  // The C library the process runs with, not the one it was built against: the signed ELF
  // floor is about what the loader gave us.
  doc["glibc"] = std::string(gnu_get_libc_version());
#endif
  return doc;
}

}  // namespace vorn::engine::release
