#include "guest/sys.hpp"

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "common/files/read.hpp"
#include "common/jsonl/text.hpp"
#include "guest/files.hpp"
#include "guest/fd.hpp"
#include "guest/state.hpp"

extern char** environ;

namespace vorn::guest {
namespace {

constexpr const char* kArch =
#if defined(__aarch64__)
    "aarch64";
#elif defined(__x86_64__)
    "x86_64";
#else
    "unknown";
#endif

// Calls f on each line of lines_of(text) until it returns false.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  for (const auto line : lines_of(text)) {
    if (!f(line)) return;
  }
}

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    std::size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::optional<double> parse_float(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::string text(s);
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return std::nullopt;
  // strtod also takes hexadecimal forms and "nan(...)"; plain decimal numbers,
  // "inf" and "nan" are what the kernel's files hold.
  if (text.find_first_of("xX(") != std::string::npos) return std::nullopt;
  return v;
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  return jsonl::parse_int_opt<std::uint64_t>(s);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string join(const std::string& base, std::string_view rel) {
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  while (!rel.empty() && rel.back() == '/') rel.remove_suffix(1);
  if (rel.empty()) return base;
  return base + "/" + std::string(rel);
}

// Walks from `folder` up to `top` (both included), keeping the smallest quota found.
template <class Read>
std::optional<std::uint64_t> smallest_on_the_way(std::string folder, const std::string& top,
                                                 Read read) {
  std::optional<std::uint64_t> best;
  for (;;) {
    if (auto q = read(folder); q && (!best || *q < *best)) best = q;
    if (folder == top || folder.size() <= top.size()) break;
    folder = parent_of(folder);
  }
  return best;
}

std::optional<std::uint64_t> v2_level(const std::string& folder) {
  const std::string text = read_text_or_empty(folder + "/cpu.max");
  std::string_view first = text;
  if (auto nl = first.find('\n'); nl != std::string_view::npos) first = first.substr(0, nl);
  const auto f = fields(first);
  if (f.size() != 2) return std::nullopt;
  auto limit = parse_u64(f[0]);
  auto period = parse_u64(f[1]);
  if (!limit || !period || *period == 0) return std::nullopt;
  return *limit / *period;
}

std::optional<std::uint64_t> v1_level(const std::string& folder) {
  auto quota = jsonl::parse_int_opt<std::int64_t>(
      jsonl::trim_ascii(read_text_or_empty(folder + "/cpu.cfs_quota_us")));
  auto period = jsonl::parse_int_opt<std::int64_t>(
      jsonl::trim_ascii(read_text_or_empty(folder + "/cpu.cfs_period_us")));
  if (!quota || !period || *quota < 0 || *period <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(*quota / *period);
}

std::optional<std::string> v1_cpu_mount(const std::string& root) {
  std::optional<std::string> found;
  for_each_line(read_text_or_empty(root + "/proc/self/mountinfo"), [&](std::string_view line) {
    const auto sep = line.find(" - ");
    if (sep == std::string_view::npos) return true;
    const auto before = fields(line.substr(0, sep));
    const auto after = fields(line.substr(sep + 3));
    if (before.size() < 5 || after.size() < 3 || after[0] != "cgroup") return true;
    std::string_view opts = after[2];
    std::size_t i = 0;
    while (i <= opts.size()) {
      std::size_t c = opts.find(',', i);
      if (c == std::string_view::npos) c = opts.size();
      if (opts.substr(i, c - i) == "cpu") {
        found = root + std::string(before[4]);
        return false;
      }
      i = c + 1;
    }
    return true;
  });
  return found;
}

}  // namespace

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t nl = text.find('\n', i);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(i, nl - i);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    i = nl + 1;
  }
  return lines;
}

std::vector<std::string_view> split_fields(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  for (;;) {
    const std::size_t c = s.find(sep, i);
    out.push_back(s.substr(i, c == std::string_view::npos ? std::string_view::npos : c - i));
    if (c == std::string_view::npos) return out;
    i = c + 1;
  }
}

std::string read_text_or_empty(const std::string& path) {
  // Kernel and account files are small; a FIFO or a device in their place is not read.
  std::string text;
  try {
    text = files::read_regular(path, 16u << 20);
  } catch (const files::ReadError&) {
    return {};
  }
  if (!jsonl::is_utf8(text)) return {};
  return text;
}

std::optional<CpuSample> cpu_sample_of(std::string_view proc_stat) {
  std::optional<CpuSample> out;
  bool seen = false;
  for_each_line(proc_stat, [&](std::string_view line) {
    if (line.substr(0, 4) != "cpu ") return true;
    seen = true;
    auto f = fields(line);
    std::vector<std::uint64_t> numbers;
    for (std::size_t i = 1; i < f.size(); ++i)
      if (auto v = parse_u64(f[i])) numbers.push_back(*v);
    if (numbers.size() < 4) return false;
    const std::uint64_t idle = numbers[3];
    const std::uint64_t iowait = numbers.size() > 4 ? numbers[4] : 0;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < numbers.size() && i < 8; ++i) total += numbers[i];
    CpuSample s;
    s.total = total;
    s.busy = total >= idle + iowait ? total - idle - iowait : 0;
    out = s;
    return false;
  });
  (void)seen;
  return out;
}

double cpu_percent_between(const std::optional<CpuSample>& a, const std::optional<CpuSample>& b) {
  if (!a || !b || b->total <= a->total) return 0;
  // Counters only grow; a busy count that went back is read as no busy time.
  const double busy = b->busy >= a->busy ? static_cast<double>(b->busy - a->busy) : 0.0;
  const double share = 1000.0 * busy / static_cast<double>(b->total - a->total);
  return std::round(share) / 10.0;
}

std::optional<std::uint64_t> meminfo_bytes(std::string_view meminfo, std::string_view key) {
  std::optional<std::uint64_t> out;
  for_each_line(meminfo, [&](std::string_view line) {
    if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != ':')
      return true;
    const auto f = fields(line.substr(key.size() + 1));
    if (f.empty()) return true;
    if (auto v = parse_u64(f[0])) {
      out = *v * 1024;
      return false;
    }
    return true;
  });
  return out;
}

std::vector<double> load_of(std::string_view loadavg) {
  std::vector<double> out;
  const auto f = fields(loadavg);
  for (std::size_t i = 0; i < f.size() && i < 3; ++i)
    if (auto v = parse_float(f[i])) out.push_back(*v);
  return out;
}

double uptime_of(std::string_view uptime) {
  const auto f = fields(uptime);
  if (f.empty()) return 0;
  return parse_float(f[0]).value_or(0);
}

double round1(double v) {
  return std::round(v * 10) / 10;
}

std::optional<std::int32_t> NumberLines::next() {
  while (next_ < lines_.size()) {
    if (auto v = jsonl::parse_int_opt<std::int32_t>(jsonl::trim_unicode(lines_[next_++]))) return v;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> cpu_quota(const std::string& root) {
  std::optional<std::string> v2, v1;
  for_each_line(read_text_or_empty(root + "/proc/self/cgroup"), [&](std::string_view line) {
    const auto a = line.find(':');
    const auto b = a == std::string_view::npos ? a : line.find(':', a + 1);
    if (b == std::string_view::npos) return true;
    const std::string_view controllers = line.substr(a + 1, b - a - 1);
    const std::string path(line.substr(b + 1));
    if (controllers.empty()) {
      if (!v2) v2 = path;
      return true;
    }
    std::size_t i = 0;
    while (i <= controllers.size()) {
      std::size_t c = controllers.find(',', i);
      if (c == std::string_view::npos) c = controllers.size();
      if (controllers.substr(i, c - i) == "cpu" && !v1) v1 = path;
      i = c + 1;
    }
    return true;
  });
  if (v1) {
    std::vector<std::string> mounts = {root + "/sys/fs/cgroup/cpu",
                                       root + "/sys/fs/cgroup/cpu,cpuacct"};
    if (auto m = v1_cpu_mount(root)) mounts.push_back(*m);
    for (const auto& mount : mounts) {
      const std::string folder = join(mount, *v1);
      if (!exists(folder)) continue;
      return smallest_on_the_way(folder, mount, v1_level);
    }
    return std::nullopt;
  }
  if (v2) {
    const std::string top = root + "/sys/fs/cgroup";
    const std::string folder = join(top, *v2);
    if (!exists(folder + "/cgroup.controllers")) return std::nullopt;
    return smallest_on_the_way(folder, top, v2_level);
  }
  return std::nullopt;
}

std::uint32_t cpus_available(const std::string& root) {
  std::uint64_t quota = cpu_quota(root).value_or(std::numeric_limits<std::uint64_t>::max());
  if (quota < 1) quota = 1;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0)
      return static_cast<std::uint32_t>(
          std::min<std::uint64_t>(static_cast<std::uint64_t>(count), quota));
  }
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (online > 0)
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(static_cast<std::uint64_t>(online), quota));
  return 1;
}

RootFs root_fs(const std::string& root) {
  RootFs out;
  std::optional<std::string> device;
  for_each_line(read_text_or_empty(root + "/proc/self/mounts"), [&](std::string_view line) {
    const auto f = fields(line);
    if (f.size() < 4 || f[1] != "/") return true;
    device = std::string(f[0]);
    bool ro = false;
    std::string_view opts = f[3];
    std::size_t i = 0;
    while (i <= opts.size()) {
      std::size_t c = opts.find(',', i);
      if (c == std::string_view::npos) c = opts.size();
      if (opts.substr(i, c - i) == "ro") ro = true;
      i = c + 1;
    }
    out.read_only = ro;
    return true;
  });
  if (!device) return out;
  std::string_view dev = *device;
  while (!dev.empty() && dev.back() == '/') dev.remove_suffix(1);
  const auto slash = dev.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? dev : dev.substr(slash + 1);
  if (last.empty() || last == ".." || !jsonl::is_utf8(last)) return out;
  const std::string text =
      read_text_or_empty(root + "/sys/fs/ext4/" + std::string(last) + "/errors_count");
  out.errors = parse_u64(jsonl::trim_unicode(text)).value_or(0);
  return out;
}

Json hello_event(const AgentState& state, const std::optional<std::string>& id,
                 const std::string& root) {
  Json e;
  e["event"] = "hello";
  e["version"] = std::string(kVersion);
  e["arch"] = kArch;
  e["uptime"] = round1(uptime_of(read_text_or_empty(root + "/proc/uptime")));
  e["kernel"] =
      std::string(jsonl::trim_unicode(read_text_or_empty(root + "/proc/sys/kernel/osrelease")));
  e["cgroup"] = state.cgroups != nullptr;
  if (const auto* u = std::get_if<IdentityUser>(&state.identity)) {
    e["user"] = u->name;
  } else if (const auto* r = std::get_if<IdentityRefused>(&state.identity)) {
    e["user"] = nullptr;
    e["problem"] = r->text;
  } else {
    e["user"] = "uid " + std::to_string(::geteuid());
  }
  add_id(e, id);
  return e;
}

Json stats_event(const std::optional<std::string>& id, const std::string& root) {
  const auto first = cpu_sample_of(read_text_or_empty(root + "/proc/stat"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto second = cpu_sample_of(read_text_or_empty(root + "/proc/stat"));
  const double percent = cpu_percent_between(first, second);
  const auto load = load_of(read_text_or_empty(root + "/proc/loadavg"));
  const std::string meminfo = read_text_or_empty(root + "/proc/meminfo");
  struct statvfs vfs {};
  std::uint64_t disk_total = 0, disk_free = 0;
  if (::statvfs(root.empty() ? "/" : root.c_str(), &vfs) == 0) {
    disk_total = static_cast<std::uint64_t>(vfs.f_frsize) * vfs.f_blocks;
    disk_free = static_cast<std::uint64_t>(vfs.f_frsize) * vfs.f_bavail;
  }
  const std::uint32_t cpus = cpus_available(root);
  const RootFs fs = root_fs(root);
  Json e;
  e["event"] = "stats";
  e["cpus"] = cpus;
  e["cpu_percent"] = round1(percent);
  e["load"] = Json::array();
  for (double l : load) e["load"].push_back(l);
  e["mem_total"] = meminfo_bytes(meminfo, "MemTotal").value_or(0);
  e["mem_available"] = meminfo_bytes(meminfo, "MemAvailable").value_or(0);
  e["disk_total"] = disk_total;
  e["disk_free"] = disk_free;
  e["uptime"] = round1(uptime_of(read_text_or_empty(root + "/proc/uptime")));
  e["root_ro"] = fs.read_only;
  e["fs_errors"] = fs.errors;
  add_id(e, id);
  return e;
}

std::string systemctl_path(const std::vector<std::string>& candidates) {
  for (const auto& c : candidates) {
    struct stat st {};
    if (::stat(c.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111)) return c;
  }
  return {};
}

PowerControl system_power_control() {
  PowerControl c;
  c.sleep_ms = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
  c.sync = [] { ::sync(); };
  c.systemctl_poweroff = [] {
    const std::string path = systemctl_path();
    if (path.empty()) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd : {0, 1, 2})
      posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("poweroff"), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  c.reboot_power_off = [] { (void)::reboot(RB_POWER_OFF); };
  return c;
}

void power_off(const PowerControl& control) {
  control.sleep_ms(100);  // let the poweroff event leave first
  control.sync();
  if (control.systemctl_poweroff() == 0) control.sleep_ms(60000);
  control.sync();
  control.reboot_power_off();
}

}  // namespace vorn::guest
