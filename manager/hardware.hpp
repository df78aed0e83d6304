#pragma once
// What the machine is: the Machine record with its NVIDIA GPUs, filled by probes of the
// operating system, and the small services the rest of vorn-ai uses for the same kind of
// work (programs with a time limit, PATH lookups, free space, version order, the host name).
// Probes never fail: a fact that cannot be learned is left empty, 0 or false.
//
// Every file the Linux probes read lies under one System root ("/" for vorn-ai), and every
// probe program is found on the System's PATH, so a test can stand a whole machine in a
// folder.

#include <sys/utsname.h>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::ai::hardware {

// One NVIDIA GPU as nvidia-smi lists it.
struct Gpu {
  uint32_t index = 0;
  std::string name;
  std::string uuid;           // "GPU-" and hexadecimal groups; may be empty
  uint64_t memory_total = 0;  // bytes
  uint64_t memory_used = 0;   // bytes
  uint32_t cc = 0;            // compute capability as major * 10 + minor

  bool operator==(const Gpu&) const = default;
};

struct Machine {
  std::string os;  // "linux" or "darwin": the platform this program was built for
  std::string arch;
  std::string name;
  std::string cpu;
  std::string glibc;
  std::vector<Gpu> gpus;
  std::string driver;
  std::string cuda;
  std::string distro;
  std::string distro_version;
  std::string kernel;
  std::set<std::string> cpu_flags;
  uint64_t memory = 0;
  uint64_t disk_free = 0;
  bool nvidia_on_pci = false;
  bool apt_get = false;
  bool dnf = false;
  bool container = false;
};

// The kernel's names as uname(2) gives them.
struct KernelNames {
  std::string machine;
  std::string release;
};

// Where the probes look. The live system is "/", this process's PATH and environment,
// and uname(2).
struct System {
  std::filesystem::path root = "/";
  std::optional<std::string> path;  // the PATH value probe programs are found on
  std::function<std::optional<std::string>(const char*)> env;
  std::function<std::optional<KernelNames>()> uname;
  uint64_t libc_seconds = 10;  // limit of each C-library probe (getconf, ldd)
  uint64_t smi_seconds = 30;   // limit of each nvidia-smi run

  static System live();
  // The file `absolute` ("/proc/cpuinfo") under the root.
  std::filesystem::path file(std::string_view absolute) const;
  // The whole file under the root (capped), or nothing when it cannot be read.
  std::optional<std::string> read(std::string_view absolute) const;
  bool exists(std::string_view absolute) const;
};

// The system this process's probes read: the live one, unless a test program named another
// before any probe ran.
const System& current_system();
void use_system(System system);

// The architecture name of this build, as uname spells it.
const char* build_arch();
// The operating system of this build.
const char* build_os();

Machine detect(const std::filesystem::path& models_dir);
Machine detect(const std::filesystem::path& models_dir, const System& system);

// Sets gpus, driver and cuda from nvidia-smi; the other fields stay.
void query_gpus(Machine& machine);
void query_gpus(Machine& machine, const System& system);

bool in_container();
bool in_container(const System& system);

// The GPUs of an nvidia-smi query (index, name, memory.total, memory.used, compute_cap,
// driver_version, uuid; csv without header or units) and the driver of its first full line.
struct GpuTable {
  std::vector<Gpu> gpus;
  std::optional<std::string> driver;
};
GpuTable parse_gpu_table(std::string_view csv);
// The CUDA version of nvidia-smi's plain table ("CUDA Version: 12.2 |"), or "".
std::string parse_cuda_version(std::string_view table);
// A field of MiB ("46068", "[N/A]") as bytes: truncated MiB times 2^20, 0 when not a number.
uint64_t mib_field(std::string_view field);

// The values of an os-release file, later keys replacing earlier ones.
std::vector<std::pair<std::string, std::string>> parse_os_release(std::string_view text);
// glibc from getconf's answer, else from ldd's first line; "" when neither names one.
std::string glibc_from(std::string_view getconf_out, std::string_view ldd_out);

std::string run_with_timeout(const std::string& program, const std::vector<std::string>& args,
                             uint64_t seconds);
std::optional<std::string> find_in_path(std::string_view name);

// Unchanged when it begins with "/", else joined onto the current folder ("/" when that
// cannot be read). No normalisation.
std::filesystem::path absolute_path(std::string_view path);
// The path made absolute, or its nearest existing parent; "/" at worst.
std::filesystem::path existing_ancestor(std::string_view path);
// Free bytes for this user on the file system of the path's nearest existing folder; 0 when
// that cannot be measured.
uint64_t free_space(std::string_view path);

// Up to three numbers: every run of ASCII digits is one (saturating), the rest separates.
std::vector<uint64_t> parse_version(std::string_view text);
// Version order: element by element over the common length; a prefix is the smaller.
bool version_less(std::string_view a, std::string_view b);
bool version_at_least(std::string_view version, std::string_view minimum);

// gethostname with control characters dropped, at most 120 characters; "vorn-ai" when
// nothing is left.
std::string host_name();
// The same rule applied to a name as gethostname gave it.
std::string clean_host_name(std::string_view raw);

// The lines that describe the machine, without line ends.
std::vector<std::string> describe(const Machine& machine);
// The generation name of a compute capability ("Hopper (H100, H200)").
std::string generation_name(uint32_t cc);
// Joined generation names of the capabilities (sorted, repeats dropped); "none" when empty.
std::string generations_text(std::vector<uint32_t> ccs);
// "This engine needs glibc X or newer: Ubuntu 22.04, ... or later." and the like.
std::string glibc_hint(std::string_view required);
// A compute capability to one decimal: 80 is "8.0".
std::string cc_text(uint32_t cc);

// What the requirement checks read of one catalog engine, in catalog order.
struct EngineNeeds {
  std::string name;  // its key in the catalog's engines
  bool dedicated = false;
  std::optional<std::string> os;                // the match's system, when it names one
  std::vector<std::string> arch;                // empty: any
  std::optional<std::vector<uint32_t>> cc;      // absent: any machine
  std::optional<std::string> min_driver;
  std::optional<std::string> glibc;
  std::vector<std::string> cpu_flags;
};

// True when every part of the engine's match that is present fits the machine.
bool engine_matches(const Machine& machine, const EngineNeeds& engine);
// The first engine without `dedicated` whose match fits, or nothing.
const EngineNeeds* engine_for(const Machine& machine, const std::vector<EngineNeeds>& engines);

// One row of the requirement checklist.
struct Requirement {
  std::string need;
  std::string found;
  std::string hint;
  bool ok = false;
  bool driver_row = false;  // the NVIDIA driver row: a driver install mends it

  bool operator==(const Requirement&) const = default;
};

// The rows for this machine and the catalog's engines; `compat_cuda` is the CUDA version of
// a forward-compatibility package recorded as working, if any.
std::vector<Requirement> requirements(const Machine& machine,
                                      const std::vector<EngineNeeds>& engines,
                                      const std::optional<std::string>& compat_cuda);
// The engine for this machine's min_driver, else "580".
std::string min_driver_for(const Machine& machine, const std::vector<EngineNeeds>& engines);
// The generations of every non-dedicated engine's compute capabilities.
std::string gpu_generations(const std::vector<EngineNeeds>& engines);

struct Place {
  std::filesystem::path folder;
  uint64_t free = 0;
};
// The places for model files with more free bytes than `min_free`, roomiest first, one per
// file system: /workspace, /data, /srv, /mnt, /scratch, /opt, then HOME.
std::vector<Place> roomy_places(uint64_t min_free);
// The same rule over a given list of candidate folders, in order.
std::vector<Place> roomy_places_among(const std::vector<std::string>& candidates,
                                      uint64_t min_free);

}  // namespace vorn::ai::hardware
