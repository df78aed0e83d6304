#include "common/platform/cores.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <iterator>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/files/read.hpp"

namespace vorn::platform {
namespace {

namespace fs = std::filesystem;

// sysfs attributes are at most a page; anything larger is not one.
constexpr std::uint64_t kAttributeCap = 64 * 1024;

std::optional<std::string> read_text(const fs::path& path) {
  std::string text;
  try {
    text = files::read_regular(path, kAttributeCap);
  } catch (const files::ReadError&) {
    return std::nullopt;
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\t')) {
    text.pop_back();
  }
  return text;
}

std::optional<std::int64_t> parse_int(std::string_view text) {
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

std::optional<std::int64_t> read_int(const fs::path& path) {
  auto text = read_text(path);
  if (!text) return std::nullopt;
  return parse_int(*text);
}

// On Arm big.LITTLE systems the kernel rates each CPU's speed; the performance cores are the
// ones with the highest rating. When any CPU lacks the rating, every CPU counts.
std::set<std::int32_t> fastest_by_capacity(const fs::path& cpu_dir,
                                           const std::set<std::int32_t>& cpus) {
  std::map<std::int32_t, std::int64_t> capacity;
  std::int64_t best = 0;
  for (std::int32_t cpu : cpus) {
    auto value = read_int(cpu_dir / ("cpu" + std::to_string(cpu)) / "cpu_capacity");
    if (!value) return cpus;
    capacity[cpu] = *value;
    best = std::max(best, *value);
  }
  std::set<std::int32_t> fast;
  for (auto [cpu, value] : capacity) {
    if (value == best) fast.insert(cpu);
  }
  return fast;
}

}  // namespace

std::optional<std::set<std::int32_t>> parse_cpu_list(std::string_view text) {
  std::set<std::int32_t> cpus;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (item.empty()) return std::nullopt;
    const std::size_t dash = item.find('-');
    auto first = parse_int(item.substr(0, dash));
    auto last = dash == std::string_view::npos ? first : parse_int(item.substr(dash + 1));
    if (!first || !last || *first < 0 || *last < *first || *last > 1 << 20) return std::nullopt;
    for (std::int64_t c = *first; c <= *last; ++c) cpus.insert(static_cast<std::int32_t>(c));
  }
  return cpus;
}

namespace {

// The online CPUs of the fast kind (see performance_cores); empty when sysfs cannot say.
std::optional<std::set<std::int32_t>> fast_cpus(const fs::path& root) {
  const fs::path cpu_dir = root / "sys/devices/system/cpu";
  auto online_text = read_text(cpu_dir / "online");
  if (!online_text) return std::nullopt;
  auto online = parse_cpu_list(*online_text);
  if (!online || online->empty()) return std::nullopt;

  // Intel hybrid processors list their performance cores under the "cpu_core" PMU.
  if (auto core_text = read_text(root / "sys/devices/cpu_core/cpus")) {
    auto fast = parse_cpu_list(*core_text);
    if (fast) {
      std::set<std::int32_t> kept;
      for (std::int32_t c : *fast) {
        if (online->count(c)) kept.insert(c);
      }
      if (!kept.empty()) return kept;
    }
    return online;
  }
  return fastest_by_capacity(cpu_dir, *online);
}

// Distinct (package, core) pairs of `cpus`; empty when a CPU's topology cannot be read.
std::optional<std::int32_t> count_cores(const fs::path& root, const std::set<std::int32_t>& cpus) {
  const fs::path cpu_dir = root / "sys/devices/system/cpu";
  std::set<std::pair<std::int64_t, std::int64_t>> cores;
  for (std::int32_t cpu : cpus) {
    const fs::path topology = cpu_dir / ("cpu" + std::to_string(cpu)) / "topology";
    auto package = read_int(topology / "physical_package_id");
    auto core = read_int(topology / "core_id");
    if (!package || !core) return std::nullopt;
    cores.emplace(*package, *core);
  }
  return static_cast<std::int32_t>(cores.size());
}

}  // namespace

std::optional<std::int32_t> performance_cores(const fs::path& root) {
  const auto cpus = fast_cpus(root);
  if (!cpus) return std::nullopt;
  return count_cores(root, *cpus);
}

std::int32_t default_team_size(std::span<const std::int32_t> allowed, const fs::path& root) {
  std::int32_t n = 0;
  if (allowed.empty()) {
    n = performance_cores(root).value_or(0);
    if (n <= 0) {
      const unsigned hardware = std::thread::hardware_concurrency();
      n = hardware > 1 ? static_cast<std::int32_t>(std::min<unsigned>(hardware, 1 << 20)) : 1;
    }
  } else {
    const std::set<std::int32_t> mask(allowed.begin(), allowed.end());
    n = static_cast<std::int32_t>(mask.size());
    // Only the fast cores the mask reaches count; a mask of slow cores alone keeps all of them.
    if (const auto fast = fast_cpus(root)) {
      std::set<std::int32_t> reached;
      for (std::int32_t c : *fast) {
        if (mask.count(c)) reached.insert(c);
      }
      if (const auto cores = count_cores(root, reached); cores && *cores > 0) n = *cores;
    }
  }
  if (const auto quota = cgroup_cpu_limit(root); quota && *quota < n) n = *quota;
  return std::max<std::int32_t>(n, 1);
}

std::optional<std::int32_t> cpus_of_cpu_max(std::string_view text) {
  const std::size_t space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view quota_text = text.substr(0, space);
  if (quota_text == "max") return std::nullopt;
  const auto quota = parse_int(quota_text);
  const auto period = parse_int(text.substr(space + 1));
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  const std::int64_t cpus = (*quota + *period - 1) / *period;
  return static_cast<std::int32_t>(std::min<std::int64_t>(cpus, 1 << 20));
}

std::optional<std::int32_t> cgroup_cpu_limit(const fs::path& root) {
  auto membership = read_text(root / "proc/self/cgroup");
  if (!membership) return std::nullopt;
  // The cgroup v2 line is "0::/path".
  std::string_view rest = *membership;
  std::optional<std::string> path;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.starts_with("0::")) path = std::string(line.substr(3));
  }
  if (!path) return std::nullopt;
  const fs::path mount = root / "sys/fs/cgroup";
  fs::path dir = mount;
  std::vector<fs::path> chain{dir};
  for (const auto& part : fs::path(*path).relative_path()) {
    if (part == "..") return std::nullopt;
    dir /= part;
    chain.push_back(dir);
  }
  std::optional<std::int32_t> least;
  for (const auto& d : chain) {
    auto text = read_text(d / "cpu.max");
    if (!text) continue;
    if (auto cpus = cpus_of_cpu_max(*text); cpus && (!least || *cpus < *least)) least = cpus;
  }
  return least;
}

namespace {

// Affinity masks as large as the kernel's CPU numbers go on any machine we run on.
constexpr std::int32_t kMaskCpus = 4096;

// Room of its own rather than CPU_ALLOC's: reading or setting a mask takes no heap memory, so
// that a crew may do it inside a decoding step.
struct Mask {
  Mask() { CPU_ZERO_S(kBytes, set); }
  Mask(const Mask&) = delete;
  Mask& operator=(const Mask&) = delete;
  static constexpr std::size_t kBytes = CPU_ALLOC_SIZE(kMaskCpus);
  std::array<__cpu_mask, kBytes / sizeof(__cpu_mask)> room{};
  cpu_set_t* set = reinterpret_cast<cpu_set_t*>(room.data());
};

bool cpus_of(std::int32_t tid, std::vector<std::int32_t>& cpus) {
  cpus.clear();
  Mask mask;
  if (mask.set == nullptr || ::sched_getaffinity(tid, Mask::kBytes, mask.set) != 0) return false;
  for (std::int32_t c = 0; c < kMaskCpus; ++c) {
    if (CPU_ISSET_S(static_cast<std::size_t>(c), Mask::kBytes, mask.set)) cpus.push_back(c);
  }
  return true;
}

std::vector<std::int32_t> cpus_of(std::int32_t tid) {
  std::vector<std::int32_t> cpus;
  cpus_of(tid, cpus);
  return cpus;
}

}  // namespace

std::vector<std::int32_t> process_cpus() {
  return cpus_of(static_cast<std::int32_t>(::getpid()));
}

namespace {

// Each of `cpus` (once, ascending) with how many CPUs of its core come before it.
std::vector<std::pair<std::int32_t, std::int32_t>> ranked_by_core(
    const std::vector<std::int32_t>& cpus, const fs::path& root) {
  const fs::path cpu_dir = root / "sys/devices/system/cpu";
  std::map<std::pair<std::int64_t, std::int64_t>, std::int32_t> seen;
  std::vector<std::pair<std::int32_t, std::int32_t>> order;
  for (std::int32_t cpu : std::set<std::int32_t>(cpus.begin(), cpus.end())) {
    const fs::path topology = cpu_dir / ("cpu" + std::to_string(cpu)) / "topology";
    auto package = read_int(topology / "physical_package_id");
    auto core = read_int(topology / "core_id");
    std::int32_t before = 0;
    if (package && core) before = seen[{*package, *core}]++;
    order.emplace_back(before, cpu);
  }
  return order;
}

}  // namespace

std::vector<std::int32_t> spread_over_cores(const std::vector<std::int32_t>& cpus,
                                            const fs::path& root) {
  auto order = ranked_by_core(cpus, root);
  std::sort(order.begin(), order.end());
  std::vector<std::int32_t> spread;
  for (const auto& [before, cpu] : order) spread.push_back(cpu);
  return spread;
}

std::int32_t distinct_cores(const std::vector<std::int32_t>& cpus, const fs::path& root) {
  const auto order = ranked_by_core(cpus, root);
  return static_cast<std::int32_t>(
      std::count_if(order.begin(), order.end(), [](const auto& o) { return o.first == 0; }));
}

std::int32_t this_thread_id() {
  return static_cast<std::int32_t>(::syscall(SYS_gettid));
}

std::int32_t this_cpu() {
  const int cpu = sched_getcpu();
  return cpu >= 0 ? cpu : -1;
}

std::vector<std::int32_t> thread_cpus(std::int32_t tid) {
  return cpus_of(tid);
}

bool thread_cpus(std::int32_t tid, std::vector<std::int32_t>& into) {
  return cpus_of(tid, into);
}

bool bind_thread(std::int32_t tid, std::span<const std::int32_t> cpus) {
  Mask mask;
  if (mask.set == nullptr || cpus.empty()) return false;
  for (std::int32_t c : cpus) {
    if (c < 0 || c >= kMaskCpus) return false;
    CPU_SET_S(static_cast<std::size_t>(c), Mask::kBytes, mask.set);
  }
  return ::sched_setaffinity(tid, Mask::kBytes, mask.set) == 0;
}

namespace {

// The kernel's `struct sched_attr` as of its first size (48 bytes), which every kernel with the
// call accepts.
struct SchedAttr {
  std::uint32_t size;
  std::uint32_t sched_policy;
  std::uint64_t sched_flags;
  std::int32_t sched_nice;
  std::uint32_t sched_priority;
  std::uint64_t sched_runtime, sched_deadline, sched_period;
};
static_assert(sizeof(SchedAttr) == 48);

}  // namespace

bool set_thread_slice(std::int32_t tid, std::int64_t ns) {
#ifdef SYS_sched_setattr
  if (ns < 0) return false;
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  if (errno != 0) return false;
  const int policy = ::sched_getscheduler(tid);
  if (policy != SCHED_OTHER && policy != SCHED_BATCH) return false;
  SchedAttr attr{};
  attr.size = sizeof attr;
  attr.sched_policy = static_cast<std::uint32_t>(policy);
  attr.sched_nice = nice;
  attr.sched_runtime = static_cast<std::uint64_t>(ns);
  return ::syscall(SYS_sched_setattr, tid, &attr, 0U) == 0;
#else
  (void)tid;
  (void)ns;
  return false;
#endif
}

RunDelay::RunDelay(std::int32_t tid)
    : fd(::open(("/proc/self/task/" + std::to_string(tid) + "/schedstat").c_str(),
                O_RDONLY | O_CLOEXEC)) {}

RunDelay::~RunDelay() {
  if (fd >= 0) ::close(fd);
}

std::int64_t RunDelay::read() const {
  // "RUNNING_NS WAITING_NS TIMESLICES"
  char text[96];
  if (fd < 0) return -1;
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return -1;
  const std::string_view line(text, static_cast<std::size_t>(n));
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos) return -1;
  const std::string_view rest = line.substr(space + 1);
  const auto value = parse_int(rest.substr(0, rest.find_first_of(" \n")));
  return value && *value >= 0 ? *value : -1;
}

std::int64_t thread_processor_ns(std::int32_t tid) {
  if (tid <= 0) return -1;
  // The kernel's clock id of one thread's scheduler time (the one pthread_getcpuclockid gives):
  // the complement of the thread id above three bits, "per thread" (4) and "scheduler" (2).
  const auto clock = static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6U);
  timespec now{};
  if (::clock_gettime(clock, &now) != 0) return -1;
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

std::int32_t usable_cores() {
  std::int32_t n = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) n = CPU_COUNT(&set);
  if (n <= 0) {
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    n = online > 0 ? static_cast<std::int32_t>(std::min<long>(online, 1 << 20)) : 1;
  }
  if (const auto quota = cgroup_cpu_limit(); quota && *quota < n) n = *quota;
  return std::max<std::int32_t>(n, 1);
}

std::optional<std::int64_t> busy_ticks(std::string_view stat, std::span<const std::int32_t> cpus,
                                       bool niced) {
  // The busy fields by position after the name: user, nice, system, then idle and iowait
  // (skipped), irq, softirq, steal. Guest time is already inside user time.
  constexpr bool kBusy[] = {true, false, true, false, false, true, true, true};
  std::map<std::int32_t, std::int64_t> busy;
  for (std::int32_t cpu : cpus) busy[cpu] = -1;
  while (!stat.empty()) {
    const std::size_t eol = stat.find('\n');
    std::string_view line = stat.substr(0, eol);
    stat = eol == std::string_view::npos ? std::string_view{} : stat.substr(eol + 1);
    if (line.size() < 4 || line.substr(0, 3) != "cpu" || line[3] < '0' || line[3] > '9') continue;
    const std::size_t space = line.find(' ');
    const auto cpu = parse_int(line.substr(3, space - 3));
    // A number past the CPU ids would otherwise wrap onto a real CPU's.
    if (!cpu || *cpu > std::numeric_limits<std::int32_t>::max() ||
        space == std::string_view::npos) {
      continue;
    }
    const auto it = busy.find(static_cast<std::int32_t>(*cpu));
    if (it == busy.end()) continue;
    line = line.substr(space + 1);
    std::int64_t sum = 0;
    std::size_t field = 0;
    for (; field < std::size(kBusy) && !line.empty(); ++field) {
      const std::size_t gap = line.find(' ');
      const auto value = parse_int(line.substr(0, gap));
      if (!value || *value < 0) return std::nullopt;
      if ((kBusy[field] || (field == 1 && niced)) && __builtin_add_overflow(sum, *value, &sum)) {
        return std::nullopt;  // no machine counts that many ticks
      }
      line = gap == std::string_view::npos ? std::string_view{} : line.substr(gap + 1);
    }
    if (field < std::size(kBusy)) return std::nullopt;
    it->second = sum;
  }
  std::int64_t total = 0;
  for (const auto& [cpu, ticks] : busy) {
    if (ticks < 0 || __builtin_add_overflow(total, ticks, &total)) return std::nullopt;
  }
  return total;
}

namespace {

// The statistics file, or -1 when it is not a regular file: a FIFO in its place would block the
// open, and a device would be read as figures.
int open_regular(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat st {};
  if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

OthersTime::OthersTime(std::vector<std::int32_t> cpu_list, const fs::path& root)
    : fd(open_regular(root / "proc/stat")),
      cpus(std::move(cpu_list)),
      niced(::getpriority(PRIO_PROCESS, 0) > 0),
      tick_ns(0) {
  const long hz = ::sysconf(_SC_CLK_TCK);
  tick_ns = hz > 0 ? 1'000'000'000 / hz : 0;
  // Room for the summary line and a long line per CPU up to the highest one; the file's other
  // lines (interrupt counts, which may be long) come after them and are not needed.
  const std::int32_t highest = cpus.empty() ? 0 : *std::max_element(cpus.begin(), cpus.end());
  text.resize(256 * (static_cast<std::size_t>(std::max(highest, 0)) + 2));
}

OthersTime::~OthersTime() {
  if (fd >= 0) ::close(fd);
}

std::int64_t OthersTime::read() {
  if (fd < 0 || tick_ns <= 0 || cpus.empty()) return -1;
  timespec own{};
  if (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &own) != 0) return -1;
  const ssize_t n = ::pread(fd, text.data(), text.size(), 0);
  if (n <= 0) return -1;
  std::string_view stat(text.data(), static_cast<std::size_t>(n));
  // A line cut by the end of the buffer is dropped; only whole lines are read.
  if (static_cast<std::size_t>(n) == text.size()) stat = stat.substr(0, stat.rfind('\n') + 1);
  const auto ticks = busy_ticks(stat, cpus, niced);
  // Nanoseconds fill 63 bits after some 290 CPU-years of busy time, which a large server can
  // count: unknown then, rather than a wrapped figure.
  std::int64_t busy = 0;
  if (!ticks || __builtin_mul_overflow(*ticks, tick_ns, &busy)) return -1;
  return busy - (own.tv_sec * 1'000'000'000 + own.tv_nsec);
}

}  // namespace vorn::platform
