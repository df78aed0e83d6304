#pragma once
// How many performance cores the machine has, and how many of them this process may use:
// the counters behind every program's default thread count. Read from the CPU topology in
// sysfs, the affinity mask and the cgroup's CPU quota; nothing here throws. Also the CPUs a
// thread may run on, read and set by kernel thread id (failures are answered, never thrown), and
// how much processor time other processes take on them.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <vector>

namespace vorn::platform {

// The number of performance cores, as the host reports it: physical cores, that is distinct
// (package, core) pairs of the online CPUs. On hybrid processors only the fast kind counts
// (Intel's "cpu_core" list; on Arm the CPUs of the highest cpu_capacity). Read from the CPU
// topology in sysfs under `root` (tests pass a fixture tree); empty when it cannot be read.
std::optional<std::int32_t> performance_cores(const std::filesystem::path& root = "/");

// The default size of a team of compute threads for a process that may run on `allowed` (its
// affinity mask, see process_cpus): the performance cores among those CPUs (all of them when
// none is one or the topology under `root` cannot be read), at most the cgroup quota (see
// cgroup_cpu_limit, under `root`). An empty `allowed` stands for a mask that could not be read:
// then the performance cores of the machine, else std::thread::hardware_concurrency(). At least
// 1. More threads than that would wait at every join for ones that have no processor.
std::int32_t default_team_size(std::span<const std::int32_t> allowed,
                               const std::filesystem::path& root = "/");

// The CPUs this process may use: those of its affinity mask, fewer when the CPU quota of
// its cgroup or of a parent (cgroup v2 `cpu.max`) grants less time than that, rounded up.
// At least 1.
std::int32_t usable_cores();

// The quota part alone: the smallest `cpu.max` on the way from the process's cgroup (from
// `proc/self/cgroup` under `root`) up to the mount (`sys/fs/cgroup` under `root`), in whole
// CPUs rounded up; empty when there is no limit or it cannot be read.
std::optional<std::int32_t> cgroup_cpu_limit(const std::filesystem::path& root = "/");

// One `cpu.max` text ("QUOTA PERIOD", or "max PERIOD" for no limit) in whole CPUs, rounded
// up; empty for no limit or malformed text.
std::optional<std::int32_t> cpus_of_cpu_max(std::string_view text);

// Parses a kernel CPU list such as "0-3,8,10-11"; empty on malformed text.
std::optional<std::set<std::int32_t>> parse_cpu_list(std::string_view text);

// The CPUs the process may run on (its main thread's affinity mask), ascending; empty when
// the mask cannot be read.
std::vector<std::int32_t> process_cpus();

// `cpus` reordered so that distinct cores come first: the first hardware thread of each core in
// ascending order, then the second ones, and so on (cores from the topology under `root`; a CPU
// whose topology cannot be read counts as a core of its own).
std::vector<std::int32_t> spread_over_cores(const std::vector<std::int32_t>& cpus,
                                            const std::filesystem::path& root = "/");

// How many distinct cores `cpus` lie on (the first threads `spread_over_cores` puts in front).
std::int32_t distinct_cores(const std::vector<std::int32_t>& cpus,
                            const std::filesystem::path& root = "/");

// The calling thread's kernel thread id.
std::int32_t this_thread_id();

// The processor time of thread `tid` of this process so far in nanoseconds, or -1 when it cannot be
// read (another process's thread, one that has ended). Up to date when read, also for a thread
// running on another CPU (the schedstat file's figure moves only at the scheduler's ticks), so a
// figure that stands still while the thread has work says it is off a processor.
std::int64_t thread_processor_ns(std::int32_t tid);

// The CPU the calling thread runs on now (it may move at any time), or -1 when unknown.
std::int32_t this_cpu();

// The CPUs thread `tid` may run on, ascending; empty when they cannot be read.
std::vector<std::int32_t> thread_cpus(std::int32_t tid);
// The same into `into`, which keeps its room: no heap memory once it has held as many CPUs (for
// callers on a decoding step's path). False, and `into` empty, when they cannot be read.
bool thread_cpus(std::int32_t tid, std::vector<std::int32_t>& into);

// Lets thread `tid` run only on `cpus` (not empty); false when the kernel refuses.
bool bind_thread(std::int32_t tid, std::span<const std::int32_t> cpus);

// Asks the scheduler to give thread `tid` (a normal-policy thread, which keeps its nice value)
// time slices of about `ns` nanoseconds, or its default ones for 0. A thread that asks for
// shorter slices than the one running may take the processor from it as soon as it wakes, where
// the kernel supports it (Linux 6.12 on, which clamps the request to 0.1 .. 100 ms); false when
// the kernel refuses or lacks the request.
bool set_thread_slice(std::int32_t tid, std::int64_t ns);

// How long one thread of this process has been runnable but off a processor (waiting on a run
// queue), from its schedstat file, opened once: the kernel adds each wait when the thread gets a
// processor again. Read from any thread; -1 when the kernel does not keep the figure.
class RunDelay {
 public:
  explicit RunDelay(std::int32_t tid);
  ~RunDelay();
  RunDelay(const RunDelay&) = delete;
  RunDelay& operator=(const RunDelay&) = delete;
  // Nanoseconds in all, or -1.
  std::int64_t read() const;

 private:
  int fd;
};

// Processor time the CPUs `cpus` were busy, from the text of `/proc/stat` (its per-CPU lines,
// "cpuN user nice system idle iowait irq softirq steal ..."): user, system, interrupt and stolen
// time, and with `niced` the time of niced tasks as well; in the file's ticks. Empty when the
// line of one of the CPUs is missing or malformed.
std::optional<std::int64_t> busy_ticks(std::string_view stat, std::span<const std::int32_t> cpus,
                                       bool niced);

// How much processor time other processes took on some CPUs (this process's own, say): what
// `proc/stat` under `root` counts busy on them less this process's own time. Niced tasks count
// only when the thread that makes the reader is niced itself: at nice 0 they take next to
// nothing from it. The file is opened once and read in a few microseconds.
class OthersTime {
 public:
  explicit OthersTime(std::vector<std::int32_t> cpus, const std::filesystem::path& root = "/");
  ~OthersTime();
  OthersTime(const OthersTime&) = delete;
  OthersTime& operator=(const OthersTime&) = delete;
  // Nanoseconds since some start, or -1 when the figures cannot be read. Only differences mean
  // anything, and over intervals of many ticks: the file counts whole ticks.
  std::int64_t read();

 private:
  int fd;
  std::vector<std::int32_t> cpus;
  bool niced;
  std::int64_t tick_ns;
  std::vector<char> text;
};

}  // namespace vorn::platform
