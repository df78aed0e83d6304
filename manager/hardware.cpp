#include "manager/hardware.hpp"

#include "manager/console.hpp"
#include "manager/system_tools.hpp"
#include "manager/text.hpp"

#include "common/files/read.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>

namespace vorn::ai::hardware {
namespace {

constexpr uint64_t kProbeFileCap = 16 * 1024 * 1024;
constexpr uint64_t kMib = 1024 * 1024;

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::vector<std::string_view> words_of(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) ++i;
    const size_t start = i;
    while (i < s.size() && !is_space(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::vector<std::string_view> lines_of(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t end = s.find('\n', start);
    if (end == std::string_view::npos) end = s.size();
    auto line = s.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    start = end + 1;
  }
  return out;
}

std::vector<std::string> split_fields(std::string_view line) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t end = line.find(',', start);
    out.push_back(text::trim(line.substr(start, end == std::string_view::npos ? line.npos
                                                                                : end - start)));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

std::string strip_both(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return std::string(s);
}

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) {
    return std::numeric_limits<uint64_t>::max();
  }
  return a * b;
}

std::string first_line(std::string_view s) {
  const auto nl = s.find('\n');
  auto line = s.substr(0, nl);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line);
}

std::optional<std::string> glibc_from_getconf(std::string_view out) {
  const auto t = text::trim(out);
  if (t.rfind("glibc ", 0) != 0) return std::nullopt;
  return text::trim(std::string_view(t).substr(6));
}

std::string glibc_from_ldd(std::string_view out) {
  const auto line = first_line(out);
  if (text::ascii_lower(line).find("glibc") == std::string::npos &&
      line.find("GNU libc") == std::string::npos) {
    return "";
  }
  const auto words = words_of(line);
  if (words.empty() || parse_version(words.back()).empty()) return "";
  return std::string(words.back());
}

void read_os_release(Machine& m, const System& s) {
  const auto content = s.read("/etc/os-release");
  if (!content) return;
  for (const auto& [key, value] : parse_os_release(*content)) {
    if (key == "PRETTY_NAME") m.name = value;
    if (key == "ID") m.distro = text::ascii_lower(value);
    if (key == "VERSION_ID") m.distro_version = value;
  }
}

void read_cpuinfo(Machine& m, const System& s) {
  const auto content = s.read("/proc/cpuinfo");
  if (!content) return;
  for (auto line : lines_of(*content)) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const auto key = text::trim(line.substr(0, colon));
    const auto value = line.substr(colon + 1);
    if (key == "flags" && m.cpu_flags.empty()) {
      for (auto w : words_of(value)) m.cpu_flags.emplace(w);
    } else if (key == "model name" && m.cpu.empty()) {
      m.cpu = text::trim(value);
    }
  }
}

void read_meminfo(Machine& m, const System& s) {
  const auto content = s.read("/proc/meminfo");
  if (!content) return;
  for (auto line : lines_of(*content)) {
    if (line.rfind("MemTotal:", 0) != 0) continue;
    const auto words = words_of(line);
    if (words.size() < 2) return;
    if (auto kib = text::parse_unsigned(words[1])) m.memory = saturating_mul(*kib, 1024);
    return;
  }
}

bool nvidia_on_pci(const System& s) {
  const auto folder = s.file("/sys/bus/pci/devices");
  if (DIR* dir = ::opendir(folder.c_str())) {
    bool found = false;
    while (const dirent* e = ::readdir(dir)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      const std::string base = "/sys/bus/pci/devices/" + name;
      const auto vendor = s.read(base + "/vendor");
      if (!vendor || text::trim(*vendor) != "0x10de") continue;
      const auto cls = s.read(base + "/class");
      if (!cls) continue;
      const auto c = text::trim(*cls);
      if (c.size() > 3 && c.rfind("0x03", 0) == 0) {
        found = true;
        break;
      }
    }
    ::closedir(dir);
    if (found) return true;
  }
  return s.exists("/proc/driver/nvidia");
}

std::string run_on(const System& s, const std::string& program,
                   const std::vector<std::string>& args, uint64_t seconds) {
  system_tools::RunOptions options;
  options.path = s.path;
  return system_tools::run_with_timeout(program, args, seconds, options);
}

}  // namespace

const char* build_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
  return "unknown";
#endif
}

const char* build_os() {
#if defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

System System::live() {
  System s;
  s.root = "/";
  if (const char* p = std::getenv("PATH")) s.path = std::string(p);
  s.env = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  };
  s.uname = []() -> std::optional<KernelNames> {
    struct utsname u {};
    if (::uname(&u) != 0) return std::nullopt;
    return KernelNames{text::lossy_utf8(u.machine), text::lossy_utf8(u.release)};
  };
  return s;
}

namespace {
System& process_system() {
  static System system = System::live();
  return system;
}
}  // namespace

const System& current_system() {
  return process_system();
}

void use_system(System system) {
  process_system() = std::move(system);
}

std::filesystem::path System::file(std::string_view absolute) const {
  std::string r = root.string();
  while (!r.empty() && r.back() == '/') r.pop_back();
  return r + std::string(absolute);
}

std::optional<std::string> System::read(std::string_view absolute) const {
  try {
    return files::read_regular(file(absolute), kProbeFileCap);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool System::exists(std::string_view absolute) const {
  struct stat st {};
  return ::stat(file(absolute).c_str(), &st) == 0;
}

std::vector<std::pair<std::string, std::string>> parse_os_release(std::string_view text_in) {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto raw : lines_of(text_in)) {
    const auto line = text::trim(raw);
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    auto key = line.substr(0, eq);
    auto value = strip_both(strip_both(std::string_view(line).substr(eq + 1), '"'), '\'');
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& kv) { return kv.first == key; });
    if (it != out.end()) {
      it->second = std::move(value);
    } else {
      out.emplace_back(std::move(key), std::move(value));
    }
  }
  return out;
}

std::string glibc_from(std::string_view getconf_out, std::string_view ldd_out) {
  if (auto g = glibc_from_getconf(getconf_out)) return *g;
  return glibc_from_ldd(ldd_out);
}

uint64_t mib_field(std::string_view field) {
  const std::string f(field);
  if (f.empty()) return 0;
  // Decimal forms only: no hexadecimal floats, no white space, no "nan(...)".
  if (f.find_first_of("xXpP( \t") != std::string::npos) return 0;
  char* end = nullptr;
  const double v = std::strtod(f.c_str(), &end);
  if (end != f.c_str() + f.size() || std::isnan(v) || v <= 0) return 0;
  const double mib = std::trunc(v);
  if (mib >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return saturating_mul(static_cast<uint64_t>(mib), kMib);
}

GpuTable parse_gpu_table(std::string_view csv) {
  GpuTable table;
  for (auto line : lines_of(csv)) {
    auto fields = split_fields(line);
    if (fields.size() < 7) continue;
    if (!table.driver) table.driver = fields[5];
    const auto index = text::parse_unsigned(fields[0], std::numeric_limits<uint32_t>::max());
    if (!index) continue;
    Gpu g;
    g.index = static_cast<uint32_t>(*index);
    g.name = fields[1];
    g.memory_total = mib_field(fields[2]);
    g.memory_used = mib_field(fields[3]);
    const std::string_view cc = fields[4];
    const auto dot = cc.find('.');
    const auto major = text::parse_count(cc.substr(0, dot)).value_or(0);
    const auto minor =
        dot == std::string_view::npos ? 0 : text::parse_count(cc.substr(dot + 1)).value_or(0);
    const uint64_t combined = static_cast<uint64_t>(major) * 10 + minor;
    g.cc = combined > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                            : static_cast<uint32_t>(combined);
    g.uuid = fields[6];
    table.gpus.push_back(std::move(g));
  }
  if (table.gpus.empty()) table.driver.reset();
  return table;
}

std::string parse_cuda_version(std::string_view table) {
  const std::string_view marker = "CUDA Version:";
  const auto at = table.find(marker);
  if (at == std::string_view::npos) return "";
  const auto words = words_of(table.substr(at + marker.size()));
  if (words.empty()) return "";
  auto w = words.front();
  while (!w.empty() && w.back() == '|') w.remove_suffix(1);
  return std::string(w);
}

Machine detect(const std::filesystem::path& models_dir) {
  return detect(models_dir, current_system());
}

Machine detect(const std::filesystem::path& models_dir, const System& s) {
  Machine m;
  if (auto names = s.uname ? s.uname() : std::nullopt) {
    m.arch = names->machine;
    m.kernel = names->release;
  } else {
    m.arch = build_arch();
  }
  m.os = build_os();
  m.disk_free = free_space(models_dir.string());
  m.name = "Linux";
  read_os_release(m, s);
  m.apt_get = system_tools::find_in_path("apt-get", s.path).has_value();
  m.dnf = system_tools::find_in_path("dnf", s.path).has_value();
  // The C library's probe runs while the rest is read and the GPUs are asked: the probes
  // are programs, and each start costs more than all the file reads together.
  std::string glibc;
  {
    std::jthread libc([&glibc, &s] {
      if (auto g = glibc_from_getconf(run_on(s, "getconf", {"GNU_LIBC_VERSION"}, s.libc_seconds))) {
        glibc = *g;
      } else {
        glibc = glibc_from_ldd(run_on(s, "ldd", {"--version"}, s.libc_seconds));
      }
    });
    read_cpuinfo(m, s);
    read_meminfo(m, s);
    m.nvidia_on_pci = nvidia_on_pci(s);
    m.container = in_container(s);
    query_gpus(m, s);
  }
  m.glibc = std::move(glibc);
  return m;
}

void query_gpus(Machine& machine) {
  query_gpus(machine, current_system());
}

void query_gpus(Machine& m, const System& s) {
  if (!system_tools::find_in_path("nvidia-smi", s.path)) return;
  auto table = parse_gpu_table(run_on(
      s, "nvidia-smi",
      {"--query-gpu=index,name,memory.total,memory.used,compute_cap,driver_version,uuid",
       "--format=csv,noheader,nounits"},
      s.smi_seconds));
  m.gpus = std::move(table.gpus);
  if (table.driver) m.driver = *table.driver;
  m.cuda = parse_cuda_version(run_on(s, "nvidia-smi", {}, s.smi_seconds));
}

bool in_container() {
  return in_container(current_system());
}

bool in_container(const System& s) {
  if (s.exists("/.dockerenv") || s.exists("/run/.containerenv")) return true;
  if (s.env && s.env("KUBERNETES_SERVICE_HOST")) return true;
  if (auto cgroup = s.read("/proc/1/cgroup")) {
    for (const char* word : {"docker", "containerd", "kubepods", "libpod"}) {
      if (cgroup->find(word) != std::string::npos) return true;
    }
  }
  if (auto environ_bytes = s.read("/proc/1/environ")) {
    size_t start = 0;
    while (start < environ_bytes->size()) {
      size_t end = environ_bytes->find('\0', start);
      if (end == std::string::npos) end = environ_bytes->size();
      if (environ_bytes->compare(start, 14, "RUNPOD_POD_ID=") == 0 && end - start >= 14) {
        return true;
      }
      start = end + 1;
    }
  }
  return false;
}

std::string run_with_timeout(const std::string& program, const std::vector<std::string>& args,
                             uint64_t seconds) {
  return system_tools::run_with_timeout(program, args, seconds);
}

std::optional<std::string> find_in_path(std::string_view name) {
  return system_tools::find_in_path(name);
}

std::filesystem::path absolute_path(std::string_view path) {
  if (!path.empty() && path.front() == '/') return std::filesystem::path(path);
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) cwd = "/";
  return cwd / std::filesystem::path(path);
}

std::filesystem::path existing_ancestor(std::string_view path) {
  auto p = absolute_path(path);
  for (;;) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) return p;
    if (!p.has_relative_path()) return "/";
    auto parent = p.parent_path();
    if (parent == p) return "/";
    p = parent;
  }
}

uint64_t free_space(std::string_view path) {
  const auto folder = existing_ancestor(path);
  struct statvfs vfs {};
  if (::statvfs(folder.c_str(), &vfs) != 0) return 0;
  const unsigned __int128 bytes =
      static_cast<unsigned __int128>(vfs.f_bavail) * static_cast<unsigned __int128>(vfs.f_frsize);
  return bytes > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max()
                                                      : static_cast<uint64_t>(bytes);
}

std::vector<uint64_t> parse_version(std::string_view text_in) {
  std::vector<uint64_t> out;
  size_t i = 0;
  while (i < text_in.size() && out.size() < 3) {
    if (text_in[i] < '0' || text_in[i] > '9') {
      ++i;
      continue;
    }
    uint64_t n = 0;
    while (i < text_in.size() && text_in[i] >= '0' && text_in[i] <= '9') {
      const auto digit = static_cast<uint64_t>(text_in[i] - '0');
      n = saturating_mul(n, 10);
      n = n > std::numeric_limits<uint64_t>::max() - digit ? std::numeric_limits<uint64_t>::max()
                                                           : n + digit;
      ++i;
    }
    out.push_back(n);
  }
  return out;
}

bool version_less(std::string_view a, std::string_view b) {
  const auto x = parse_version(a);
  const auto y = parse_version(b);
  return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end());
}

bool version_at_least(std::string_view version, std::string_view minimum) {
  return !version_less(version, minimum);
}

std::string clean_host_name(std::string_view raw) {
  const auto decoded = text::lossy_utf8(raw);
  std::string kept;
  size_t count = 0;
  for (size_t i = 0; i < decoded.size() && count < 120;) {
    const auto lead = static_cast<unsigned char>(decoded[i]);
    const size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    uint32_t code = lead;
    if (len == 2) {
      code = ((lead & 0x1Fu) << 6) | (static_cast<unsigned char>(decoded[i + 1]) & 0x3Fu);
    }
    const bool control = code < 32 || (code >= 127 && code <= 159);
    if (!control) {
      kept.append(decoded, i, len);
      ++count;
    }
    i += len;
  }
  if (text::trim(kept).empty()) return "vorn-ai";
  return kept;
}

std::string host_name() {
  char buf[256] = {};
  if (::gethostname(buf, 255) != 0) return "vorn-ai";
  const void* nul = std::memchr(buf, '\0', sizeof buf);
  if (nul == nullptr) return "vorn-ai";
  return clean_host_name(std::string_view(buf, static_cast<const char*>(nul) - buf));
}

std::string cc_text(uint32_t cc) {
  return std::to_string(cc / 10) + "." + std::to_string(cc % 10);
}

std::vector<std::string> describe(const Machine& m) {
  std::vector<std::string> lines;
  const bool mac = m.os == "darwin";
  lines.push_back(m.name + " · " + m.arch);
  lines.push_back((m.cpu.empty() ? std::string("CPU") : m.cpu) + " · " +
                  cli::size_text(m.memory) + (mac ? " unified memory" : " RAM"));
  for (const auto& g : m.gpus) {
    std::string line = "GPU " + std::to_string(g.index) + ": " + g.name + " · " +
                       cli::size_text(g.memory_total) + " · compute capability " + cc_text(g.cc);
    if (g.memory_used > 1073741824ULL) line += " (" + cli::size_text(g.memory_used) + " in use)";
    lines.push_back(std::move(line));
  }
  if (m.gpus.empty() && m.nvidia_on_pci) {
    lines.emplace_back("NVIDIA GPU on the PCI bus, but no working driver");
  }
  if (!m.driver.empty()) {
    lines.push_back("NVIDIA driver " + m.driver + (m.cuda.empty() ? "" : " · CUDA " + m.cuda));
  }
  if (m.container) lines.emplace_back("In a container (the NVIDIA driver is the host's)");
  return lines;
}

std::string generation_name(uint32_t cc) {
  switch (cc) {
    case 80:
      return "Ampere (A100)";
    case 86:
      return "Ampere (RTX 30xx)";
    case 89:
      return "Ada (L40S, RTX 40xx)";
    case 90:
      return "Hopper (H100, H200)";
    case 100:
      return "Blackwell B200";
    case 103:
      return "Blackwell B300";
    case 120:
      return "Blackwell RTX PRO 6000";
    default:
      return "compute capability " + cc_text(cc);
  }
}

std::string generations_text(std::vector<uint32_t> ccs) {
  std::sort(ccs.begin(), ccs.end());
  ccs.erase(std::unique(ccs.begin(), ccs.end()), ccs.end());
  std::vector<std::string> names;
  for (auto cc : ccs) {
    auto n = generation_name(cc);
    if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(std::move(n));
  }
  return names.empty() ? "none" : text::join(names, ", ");
}

std::string glibc_hint(std::string_view required) {
  struct Release {
    const char* distribution;
    const char* release;
    const char* glibc;
  };
  static constexpr Release kReleases[] = {
      {"Ubuntu", "22.04", "2.35"}, {"Ubuntu", "24.04", "2.39"}, {"Debian", "12", "2.36"},
      {"Debian", "13", "2.41"},    {"RHEL", "9", "2.34"},       {"RHEL", "10", "2.39"},
  };
  std::vector<std::string> items;
  std::vector<std::string> seen;
  for (const auto& r : kReleases) {
    if (std::find(seen.begin(), seen.end(), r.distribution) != seen.end()) continue;
    if (version_at_least(r.glibc, required)) {
      seen.emplace_back(r.distribution);
      items.push_back(std::string(r.distribution) + " " + r.release);
    }
  }
  std::string out = "This engine needs glibc " + std::string(required) + " or newer";
  if (items.empty()) return out + ".";
  return out + ": " + text::join(items, ", ") + " or later.";
}

bool engine_matches(const Machine& m, const EngineNeeds& e) {
  if (e.os && *e.os != m.os) return false;
  if (!e.arch.empty() && std::find(e.arch.begin(), e.arch.end(), m.arch) == e.arch.end()) {
    return false;
  }
  if (e.cc) {
    for (const auto& g : m.gpus) {
      if (std::find(e.cc->begin(), e.cc->end(), g.cc) != e.cc->end()) return true;
    }
    return false;
  }
  return true;
}

const EngineNeeds* engine_for(const Machine& m, const std::vector<EngineNeeds>& engines) {
  for (const auto& e : engines) {
    if (!e.dedicated && engine_matches(m, e)) return &e;
  }
  return nullptr;
}

std::string min_driver_for(const Machine& m, const std::vector<EngineNeeds>& engines) {
  const auto* e = engine_for(m, engines);
  if (e != nullptr && e->min_driver && !e->min_driver->empty()) return *e->min_driver;
  return "580";
}

std::string gpu_generations(const std::vector<EngineNeeds>& engines) {
  std::vector<uint32_t> ccs;
  for (const auto& e : engines) {
    if (!e.dedicated && e.cc) ccs.insert(ccs.end(), e.cc->begin(), e.cc->end());
  }
  return generations_text(std::move(ccs));
}

namespace {

std::string glibc_found(const Machine& m) {
  return m.glibc.empty() ? "none (not a glibc system)" : m.glibc;
}

// Empty is older than any version.
bool glibc_older(const std::string& have, const std::string& need) {
  return have.empty() || version_less(have, need);
}

Requirement row(std::string need, std::string found, bool ok, std::string hint = "") {
  Requirement r;
  r.need = std::move(need);
  r.found = std::move(found);
  r.ok = ok;
  r.hint = ok ? "" : std::move(hint);
  return r;
}

std::vector<Requirement> mac_rows(const Machine& m, const std::vector<EngineNeeds>& engines) {
  std::vector<Requirement> rows;
  const bool silicon = m.arch == "arm64";
  rows.push_back(row("Apple Silicon", m.cpu.empty() ? m.arch : m.cpu, silicon,
                     "vorn-ai runs on Macs with Apple Silicon (M1 or newer)."));
  const auto numbers = parse_version(m.name);
  const bool recent = !numbers.empty() && numbers.front() >= 13;
  rows.push_back(row("macOS 13 or newer", m.name, recent,
                     "Update macOS in System Settings, then run vorn-ai again."));
  if (silicon && recent) {
    const auto* e = engine_for(m, engines);
    rows.push_back(row("Engine for this Mac", e ? e->name : "none", e != nullptr,
                       "This site has no engine for Macs yet."));
  }
  return rows;
}

}  // namespace

std::vector<Requirement> requirements(const Machine& m, const std::vector<EngineNeeds>& engines,
                                      const std::optional<std::string>& compat_cuda) {
  if (m.os == "darwin") return mac_rows(m, engines);
  if (m.os != "linux" || (m.arch != "amd64" && m.arch != "x86_64")) {
    return {row("Linux on x86-64 or a Mac", m.name + " " + m.arch, false,
                "vorn-ai runs on Linux x86-64 with an NVIDIA GPU, or on a Mac with Apple "
                "Silicon.")};
  }
  if (m.gpus.empty() && !m.nvidia_on_pci) {
    return {row("NVIDIA GPU", "none found", false,
                "vorn-ai needs an NVIDIA GPU: " + gpu_generations(engines) + ".")};
  }
  const auto* e = engine_for(m, engines);
  const auto minimum = min_driver_for(m, engines);
  std::vector<Requirement> rows;
  if (m.driver.empty()) {
    const std::string* lowest = nullptr;
    for (const auto& c : engines) {
      if (c.os && *c.os != m.os) continue;
      if (!c.arch.empty() && std::find(c.arch.begin(), c.arch.end(), m.arch) == c.arch.end()) {
        continue;
      }
      if (!c.glibc || c.glibc->empty()) continue;
      if (lowest == nullptr || version_less(*c.glibc, *lowest)) lowest = &*c.glibc;
    }
    if (lowest != nullptr && glibc_older(m.glibc, *lowest)) {
      rows.push_back(row("glibc " + *lowest + " or newer", glibc_found(m), false,
                         glibc_hint(*lowest)));
    }
    auto driver = row("NVIDIA driver", "not installed (needs " + minimum + " or newer)", false);
    driver.driver_row = true;
    rows.push_back(std::move(driver));
    return rows;
  }

  Requirement driver;
  driver.need = "NVIDIA driver";
  driver.driver_row = true;
  if (version_at_least(m.driver, minimum)) {
    driver.found = m.driver;
    driver.ok = true;
  } else if (compat_cuda) {
    driver.found = m.driver + " with CUDA " + *compat_cuda + " forward compatibility";
    driver.ok = true;
  } else {
    driver.found = m.driver + " (needs " + minimum + " or newer)";
  }
  rows.push_back(std::move(driver));

  std::vector<std::string> names;
  for (const auto& g : m.gpus) names.push_back(g.name + " (cc " + cc_text(g.cc) + ")");
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  rows.push_back(row("Supported GPU", text::join(names, ", "), e != nullptr,
                     "No engine for this GPU yet; this site has engines for " +
                         gpu_generations(engines) + "."));

  if (e != nullptr && e->glibc && !e->glibc->empty()) {
    rows.push_back(row("glibc " + *e->glibc + " or newer", glibc_found(m),
                       !glibc_older(m.glibc, *e->glibc), glibc_hint(*e->glibc)));
  }
  if (e != nullptr && !e->cpu_flags.empty()) {
    std::vector<std::string> upper;
    bool all = true;
    for (const auto& f : e->cpu_flags) {
      std::string u = f;
      for (char& c : u) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      }
      upper.push_back(std::move(u));
      if (m.cpu_flags.count(f) == 0) all = false;
    }
    rows.push_back(row("CPU with " + text::join(upper, ", "), m.cpu, all,
                       "This engine runs part of the model on the CPU and needs these "
                       "instructions."));
  }
  return rows;
}

std::vector<Place> roomy_places(uint64_t min_free) {
  std::vector<std::string> candidates = {"/workspace", "/data",    "/srv",
                                         "/mnt",       "/scratch", "/opt"};
  if (const char* home = std::getenv("HOME")) candidates.emplace_back(home);
  return roomy_places_among(candidates, min_free);
}

std::vector<Place> roomy_places_among(const std::vector<std::string>& candidates,
                                      uint64_t min_free) {
  std::vector<Place> places;
  std::vector<dev_t> devices;
  for (const auto& c : candidates) {
    struct stat st {};
    if (c.empty() || ::stat(c.c_str(), &st) != 0) continue;
    if (::access(c.c_str(), W_OK | X_OK) != 0) continue;
    const uint64_t free = free_space(c);
    struct stat anc {};
    const dev_t device =
        ::stat(existing_ancestor(c).c_str(), &anc) == 0 ? anc.st_dev : static_cast<dev_t>(0);
    if (std::find(devices.begin(), devices.end(), device) != devices.end()) continue;
    devices.push_back(device);
    if (free <= min_free) continue;
    places.push_back({c, free});
  }
  std::stable_sort(places.begin(), places.end(),
                   [](const Place& a, const Place& b) { return a.free > b.free; });
  return places;
}

}  // namespace vorn::ai::hardware
