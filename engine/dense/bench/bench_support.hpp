// Helpers shared by the dense model's benchmarks: timing, arguments, the generated
// Qwen3-0.6B-shaped model and the machine's read bandwidth.
#pragma once

#include <signal.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/backends/cpu/arch/kernels.hpp"
#include "engine/backends/cpu/arch/neon/bench/count_arg.hpp"
#include "engine/runtime/crew.hpp"

extern char** environ;

namespace vorn::bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

inline std::string arg(int argc, char** argv, const char* name, const std::string& fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
  }
  return fallback;
}

// Figures that could not be written (a full disk, a closed pipe) are a failure, not a quiet
// success: called once the last figure is printed.
inline void check_output() {
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    throw std::runtime_error("cannot write the figures to standard output");
  }
}

inline void run(const std::string& command) {
  std::printf("running %s\n", command.c_str());
  std::fflush(stdout);
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// A Qwen3-0.6B-shaped bf16 model with random weights in the build tree (about 1.2 GB), made
// once with tools/reference/tinymodel.py and kept for later runs.
inline std::filesystem::path generated_model(const char* source_dir, const char* binary_dir) {
  const auto folder = std::filesystem::path(binary_dir) / "bench-models/qwen3-0.6b";
  if (!std::filesystem::exists(folder / "config.json")) {
    run(std::string("/usr/bin/python3 ") + source_dir + "/tools/reference/tinymodel.py " +
        folder.string() +
        " --arch qwen3 --dtype bf16 --hidden 1024 --layers 28 --heads 16"
        " --kv-heads 8 --head-dim 128 --intermediate 3072 --vocab 151936");
  }
  return folder;
}

// Read bandwidth with the ranks of a crew summing pieces of a buffer far larger than the caches;
// the best of several passes. The buffer and the crew are made once, so that reads can be taken
// beside each measurement (the host's bandwidth moves from minute to minute) at little cost.
class BandwidthProbe {
 public:
  explicit BandwidthProbe(std::int32_t ranks)
      : data(std::make_shared<const std::vector<float>>(std::size_t{1} << 28, 1.0F)),  // 1 GiB
        crew(ranks, {}) {}
  // A probe of `ranks` that reads the buffer of `other`, so that two crew sizes read the same
  // pages in turn (and hold one buffer).
  BandwidthProbe(std::int32_t ranks, const BandwidthProbe& other)
      : data(other.data), crew(ranks, {}) {}

  double read() {
    const std::vector<float>& buffer = *data;
    const std::size_t count = buffer.size();
    std::atomic<std::uint64_t> checksum{0};
    double best = 0, sum = 0;
    constexpr int kPasses = 5;
    for (int pass = 0; pass < kPasses; ++pass) {
      const auto start = Clock::now();
      vorn::runtime::split(crew, static_cast<std::int64_t>(count / 16), 4096,
                           [&](std::int64_t begin, std::int64_t end) {
                             float acc[16] = {};
                             for (std::int64_t i = begin; i < end; ++i) {
                               for (int j = 0; j < 16; ++j)
                                 acc[j] += buffer[static_cast<std::size_t>(i * 16 + j)];
                             }
                             float s = 0;
                             for (float a : acc) s += a;
                             checksum.fetch_add(static_cast<std::uint64_t>(s),
                                                std::memory_order_relaxed);
                           });
      const double rate = static_cast<double>(count * sizeof(float)) / seconds_since(start);
      best = std::max(best, rate);
      sum += rate;
    }
    taken.push_back(best);
    last_mean = sum / kPasses;
    return best;
  }
  // The last read's figure (its best pass) and the mean of its passes: a decode timed over many
  // steps is a mean, the bound a best.
  double best_of_last() const { return taken.empty() ? 0 : taken.back(); }
  double mean_of_last() const { return last_mean; }

  // Every read taken so far: the best, the lowest and how many.
  double best() const { return taken.empty() ? 0 : *std::max_element(taken.begin(), taken.end()); }
  double lowest() const {
    return taken.empty() ? 0 : *std::min_element(taken.begin(), taken.end());
  }
  std::size_t reads() const { return taken.size(); }

 private:
  std::shared_ptr<const std::vector<float>> data;
  vorn::runtime::Crew crew;
  std::vector<double> taken;
  double last_mean = 0;
};

// A bound read beside one measurement: the bandwidth just before and just after it, and their
// mean, the figure the measurement is held against (the host's bandwidth moves between runs and
// within them; reading on both sides catches a change during the measurement).
struct Beside {
  double before = 0, after = 0;
  // The mean of each read's passes over its best, averaged over the two reads: a decode timed
  // over many steps is a mean of them, a read's figure its best pass.
  double passes = 0;
  double mean() const { return 0.5 * (before + after); }
  // "the mean of 151.2 before and 148.3 after" (GB/s).
  std::string describe() const {
    char text[96];
    std::snprintf(text, sizeof text, "the mean of %.1f GB/s read before and %.1f after",
                  before / 1e9, after / 1e9);
    return text;
  }
};

// Measures fn() between two reads of `probe`.
template <typename Fn>
Beside beside(BandwidthProbe& probe, Fn&& fn) {
  Beside b;
  b.before = probe.read();
  const double passes_before = probe.mean_of_last() / b.before;
  fn();
  b.after = probe.read();
  b.passes = 0.5 * (passes_before + probe.mean_of_last() / b.after);
  return b;
}

inline double read_bandwidth(std::int32_t ranks) {
  BandwidthProbe probe(ranks);
  return probe.read();
}

// Most processes a load option (--busy N, --brief N) starts: more is a mistake, refused before
// any starts rather than met by forking until the machine stalls.
inline constexpr int kMostLoadProcesses = 64;

// The count of a load option: a whole number from 0 to kMostLoadProcesses, or the refusal naming
// the option.
inline int load_count(const std::string& text, const char* option) {
  const int count = count_arg(text, option, 0);
  if (count > kMostLoadProcesses) {
    throw std::invalid_argument(std::string(option) + " takes at most " +
                                std::to_string(kMostLoadProcesses) + " processes, not '" + text +
                                "'");
  }
  return count;
}

// Child processes that load the machine beside the benchmark; stopped and reaped when the object
// goes, and killed by the kernel when the thread that started them ends first (a benchmark
// stopped by a signal runs no destructor, and loads left behind would take CPUs from whoever
// measures next).
class LoadProcesses {
 public:
  ~LoadProcesses() { stop(); }
  LoadProcesses(const LoadProcesses&) = delete;
  LoadProcesses& operator=(const LoadProcesses&) = delete;
  int size() const { return static_cast<int>(pids.size()); }
  const std::vector<pid_t>& ids() const { return pids; }
  // Processor time the processes have had so far, in seconds, from each one's schedstat (a
  // process whose file cannot be read counts nothing).
  double processor_seconds() const {
    double all = 0;
    for (pid_t pid : pids) {
      const std::string path = "/proc/" + std::to_string(pid) + "/schedstat";
      if (std::FILE* f = std::fopen(path.c_str(), "r")) {
        unsigned long long ns = 0;
        if (std::fscanf(f, "%llu", &ns) == 1) all += static_cast<double>(ns) / 1e9;
        std::fclose(f);
      }
    }
    return all;
  }

 protected:
  LoadProcesses() = default;
  // Starts one process running `path` with `args` (null-terminated).
  void start(const char* path, char* const* args) {
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
      // Only async-signal-safe calls before exec. A parent gone before the request leaves the
      // child to init: it ends at once rather than load the machine for no one.
      if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
      execve(path, args, environ);
      _exit(127);
    }
    if (pid < 0) {
      stop();
      throw std::runtime_error("cannot start a load process");
    }
    pids.push_back(pid);
  }
  void stop() noexcept {
    for (pid_t pid : pids) kill(pid, SIGKILL);
    for (pid_t pid : pids) waitpid(pid, nullptr, 0);
    pids.clear();
  }

 private:
  std::vector<pid_t> pids;
};

// Busy-loop processes beside the benchmark, as other builders and services would run on a shared
// machine.
class BusyProcesses : public LoadProcesses {
 public:
  explicit BusyProcesses(int count) {
    char sh[] = "sh";
    char flag[] = "-c";
    char loop[] = "while :; do :; done";
    char* args[] = {sh, flag, loop, nullptr};
    for (int i = 0; i < count; ++i) start("/bin/sh", args);
  }
};

// Processes that do brief work beside the benchmark, as short jobs come and go on a shared machine
// (a compiler, a test, a request): each runs for a random 0.5 to 20 ms of processor time, then
// sleeps for a random 1 to 50 ms, again and again, so that each takes 0.29 of a CPU on average, in
// bursts the crew cannot foresee. Each follows a random sequence of its own from `seed`, so
// that runs with the same seed load the machine alike. They are this benchmark's own program
// started again with kBriefChild (see brief_child), a fresh process that shares no memory with
// the benchmark's.
inline constexpr const char* kBriefChild = "--brief-child";
class BriefProcesses : public LoadProcesses {
 public:
  static constexpr std::int64_t kLeastRunNs = 500'000, kMostRunNs = 20'000'000;
  static constexpr std::int64_t kLeastSleepNs = 1'000'000, kMostSleepNs = 50'000'000;

  BriefProcesses(int count, std::uint64_t seed) {
    std::string name = "brief";
    std::string flag = kBriefChild;
    for (int i = 0; i < count; ++i) {
      // Made before the fork: the child only calls exec.
      std::string child_seed =
          std::to_string(seed * kMostLoadProcesses + static_cast<std::uint64_t>(i));
      char* args[] = {name.data(), flag.data(), child_seed.data(), nullptr};
      // The child's own program, the benchmark's even when its file was replaced meanwhile.
      start("/proc/self/exe", args);
    }
  }
};

// The next number of a splitmix64 sequence.
inline std::uint64_t next_random(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// The work of one process of BriefProcesses, when this program was started as one (its first
// argument kBriefChild, its second the seed): runs until killed and never returns. Returns at once
// otherwise. Called first thing in main.
inline void brief_child(int argc, char** argv) {
  if (argc != 3 || std::strcmp(argv[1], kBriefChild) != 0) return;
  std::uint64_t state = std::strtoull(argv[2], nullptr, 10);
  const auto cpu_ns = [] {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  };
  const auto between = [&](std::int64_t least, std::int64_t most) {
    return least + static_cast<std::int64_t>(next_random(state) %
                                             static_cast<std::uint64_t>(most - least + 1));
  };
  volatile std::uint64_t sink = 0;
  for (;;) {
    const std::int64_t end =
        cpu_ns() + between(BriefProcesses::kLeastRunNs, BriefProcesses::kMostRunNs);
    while (cpu_ns() < end) {
      for (int i = 0; i < 1000; ++i) sink = sink + static_cast<std::uint64_t>(i);
    }
    const std::int64_t nap = between(BriefProcesses::kLeastSleepNs, BriefProcesses::kMostSleepNs);
    const timespec t{static_cast<time_t>(nap / 1'000'000'000),
                     static_cast<long>(nap % 1'000'000'000)};
    clock_nanosleep(CLOCK_MONOTONIC, 0, &t, nullptr);
  }
}

// Where this process's threads and the busy processes sit while they are runnable, sampled every
// few milliseconds by a thread of its own from each one's /proc stat (the CPU it runs or waits on):
// whether the busy processes have CPUs to themselves while the crew's ranks share the rest, or
// share theirs with a rank. Costs a few dozen file reads a sample, on whatever CPU is free.
class Placements {
 public:
  explicit Placements(const std::vector<pid_t>& busy) : others(busy) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
      const long tid = std::strtol(entry.path().filename().c_str(), nullptr, 10);
      if (tid > 0) ours.push_back(static_cast<pid_t>(tid));
    }
    sampler = std::thread([this] { sample_until_stopped(); });
  }
  ~Placements() { stop(); }
  Placements(const Placements&) = delete;
  Placements& operator=(const Placements&) = delete;

  struct Seen {
    double samples = 0;
    double ours = 0;         // our runnable threads, summed over the samples
    double our_cpus = 0;     // CPUs holding at least one of them
    double beside_busy = 0;  // ours on a CPU where a busy process is runnable too
    double busy = 0;         // runnable busy processes
    double busy_alone = 0;   // those on a CPU with none of ours
  };
  Seen stop() {
    if (sampler.joinable()) {
      stopping.store(true);
      sampler.join();
    }
    return seen;
  }
  // "runnable per sample: ours 7.6 on 5.9 CPUs, 0.3 of them beside a busy process; busy 2.0, 1.8
  // with a CPU to itself (412 samples)"
  static std::string describe(const Seen& s) {
    const double n = std::max(s.samples, 1.0);
    char text[200];
    std::snprintf(text, sizeof text,
                  "runnable per sample: ours %.2f on %.2f CPUs, %.2f of them beside a busy "
                  "process; busy %.2f, %.2f with a CPU to itself (%.0f samples)",
                  s.ours / n, s.our_cpus / n, s.beside_busy / n, s.busy / n, s.busy_alone / n,
                  s.samples);
    return text;
  }

 private:
  // The state and CPU of one task from its stat file; state 0 when unreadable.
  static std::pair<char, int> state_and_cpu(const std::string& path) {
    char buffer[1024];
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {0, -1};
    const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    if (n <= 0) return {0, -1};
    buffer[n] = '\0';
    const char* at = std::strrchr(buffer, ')');
    if (at == nullptr || at[1] == '\0') return {0, -1};
    const char state = at[2];
    // Field 39 is the CPU; the state is field 3, the first after the name.
    int field = 3;
    for (const char* c = at + 2; *c != '\0'; ++c) {
      if (*c != ' ') continue;
      if (++field == 39) return {state, std::atoi(c + 1)};
    }
    return {state, -1};
  }
  void sample_until_stopped() {
    const pid_t self = gettid();
    std::map<int, std::pair<int, int>> cpus;  // CPU: ours, busy
    while (!stopping.load()) {
      cpus.clear();
      for (pid_t tid : ours) {
        if (tid == self) continue;
        const auto [state, cpu] = state_and_cpu("/proc/self/task/" + std::to_string(tid) + "/stat");
        if (state == 'R' && cpu >= 0) ++cpus[cpu].first;
      }
      for (pid_t pid : others) {
        const auto [state, cpu] = state_and_cpu("/proc/" + std::to_string(pid) + "/stat");
        if (state == 'R' && cpu >= 0) ++cpus[cpu].second;
      }
      seen.samples += 1;
      for (const auto& [cpu, count] : cpus) {
        const auto [mine, busy] = count;
        seen.ours += mine;
        seen.our_cpus += mine > 0 ? 1 : 0;
        seen.beside_busy += busy > 0 ? mine : 0;
        seen.busy += busy;
        seen.busy_alone += mine == 0 ? busy : 0;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(4));
    }
  }

  std::vector<pid_t> ours;
  std::vector<pid_t> others;
  Seen seen;
  std::atomic<bool> stopping{false};
  std::thread sampler;
};

// Decoding beside busy processes against decoding without them, in rounds taken in turn (`pairs`
// pairs, quiet first in even ones and busy first in odd ones), so that the host's bandwidth moving
// during the run weighs on both alike: the ratio reflects the busy processes, not the moment.
// round(busy) decodes once and returns its tokens and seconds; the busy processes run only during
// the busy rounds.
struct QuietAndBusy {
  double quiet_rate = 0, busy_rate = 0;  // tokens per second over all rounds of each kind
  double lowest = 0, highest = 0;        // the busy/quiet ratio of the pairs, lowest and highest
  std::vector<double> pairs;             // the busy/quiet ratio of each pair, in order
  // CPUs had on average: this process in the quiet and in the busy rounds, the busy processes
  // in theirs. Beside N always-busy processes on C CPUs a crew of C ranks has a fair share of
  // C × C / (C + N); fewer means its ranks shared CPUs with each other while the busy ones had
  // CPUs to themselves.
  double own_quiet_cpus = 0, own_busy_cpus = 0, others_cpus = 0;
  // Where the threads sat in the busy rounds, when sampled.
  std::optional<Placements::Seen> placed;
  double ratio() const { return quiet_rate > 0 ? busy_rate / quiet_rate : 0; }
  // The busy figure as the product of two ratios, busy over quiet: the CPUs this process had,
  // and the tokens it decoded per CPU it had. The first is the scheduler's (ranks that share
  // CPUs with each other while the busy processes keep theirs stay near 6 of 8 CPUs, so a figure
  // at or above 0.8 then needs the second at 1.05 or more); the second the decode's, above 1
  // where the quiet rounds were held by the memory rather than by their CPUs. 0 when unknown.
  double cpu_ratio() const { return own_quiet_cpus > 0 ? own_busy_cpus / own_quiet_cpus : 0; }
  double per_cpu_ratio() const { return cpu_ratio() > 0 ? ratio() / cpu_ratio() : 0; }
  // "CPUs had: this process 7.71 quiet, 5.82 busy; the 2 busy processes 2.01; the figure =
  // 75.5 % of the CPUs x 106.1 % of the tokens per CPU"
  std::string describe_cpus(int busy) const {
    char text[200];
    std::snprintf(text, sizeof text,
                  "CPUs had: this process %.2f quiet, %.2f busy; the %d busy processes %.2f; the "
                  "figure = %.1f %% of the CPUs x %.1f %% of the tokens per CPU",
                  own_quiet_cpus, own_busy_cpus, busy, others_cpus, 100.0 * cpu_ratio(),
                  100.0 * per_cpu_ratio());
    return text;
  }
};
// Processor time of every thread of this process so far, in seconds.
inline double own_processor_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec);
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}
struct Round {
  double tokens = 0, seconds = 0;
};
// With `sample`, where the threads sit is sampled through the busy rounds (see Placements).
template <typename Decode>
QuietAndBusy quiet_and_busy(int busy, int pairs, Decode round, bool sample = false) {
  QuietAndBusy r;
  Round quiet, loaded;
  // Processor seconds in the rounds, and the rounds' wall time (their prompts included).
  double quiet_own = 0, busy_own = 0, busy_others = 0, quiet_wall = 0, busy_wall = 0;
  const auto quiet_round = [&] {
    const double own = own_processor_seconds();
    const auto start = Clock::now();
    const Round q = round(false);
    quiet_wall += seconds_since(start);
    quiet_own += own_processor_seconds() - own;
    return q;
  };
  const auto busy_round = [&] {
    BusyProcesses others(busy);
    // Time for the scheduler to spread the busy processes over the cores.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double own = own_processor_seconds();
    const double theirs = others.processor_seconds();
    std::optional<Placements> placements;
    if (sample) placements.emplace(others.ids());
    const auto start = Clock::now();
    const Round b = round(true);
    busy_wall += seconds_since(start);
    if (placements) {
      const Placements::Seen s = placements->stop();
      if (!r.placed) r.placed.emplace();
      r.placed->samples += s.samples;
      r.placed->ours += s.ours;
      r.placed->our_cpus += s.our_cpus;
      r.placed->beside_busy += s.beside_busy;
      r.placed->busy += s.busy;
      r.placed->busy_alone += s.busy_alone;
    }
    busy_own += own_processor_seconds() - own;
    busy_others += others.processor_seconds() - theirs;
    return b;
  };
  for (int p = 0; p < pairs; ++p) {
    // Quiet first in even pairs, busy first in odd ones: a host whose bandwidth drifts through a
    // pair weighs on both kinds alike.
    Round q, b;
    if (p % 2 == 0) {
      q = quiet_round();
      b = busy_round();
    } else {
      b = busy_round();
      q = quiet_round();
    }
    const double ratio = (b.tokens / b.seconds) / (q.tokens / q.seconds);
    r.pairs.push_back(ratio);
    r.lowest = p == 0 ? ratio : std::min(r.lowest, ratio);
    r.highest = p == 0 ? ratio : std::max(r.highest, ratio);
    quiet.tokens += q.tokens;
    quiet.seconds += q.seconds;
    loaded.tokens += b.tokens;
    loaded.seconds += b.seconds;
  }
  r.quiet_rate = quiet.tokens / quiet.seconds;
  r.busy_rate = loaded.tokens / loaded.seconds;
  r.own_quiet_cpus = quiet_wall > 0 ? quiet_own / quiet_wall : 0;
  r.own_busy_cpus = busy_wall > 0 ? busy_own / busy_wall : 0;
  r.others_cpus = busy_wall > 0 ? busy_others / busy_wall : 0;
  return r;
}

// The value at quantile q (0 .. 1) of `values`, sorted on a copy, between the two nearest ranks
// in proportion (NumPy's default): the median of an even count is the mean of the middle two.
inline double quantile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const double at = std::clamp(q, 0.0, 1.0) * static_cast<double>(values.size() - 1);
  const auto below = static_cast<std::size_t>(at);
  const std::size_t above = std::min(below + 1, values.size() - 1);
  return values[below] + (values[above] - values[below]) * (at - static_cast<double>(below));
}

// "median 79.8 % (quartiles 77.1 to 82.0 %, 10 pairs)" of ratios given as fractions.
inline std::string describe_ratios(const std::vector<double>& ratios) {
  char text[128];
  std::snprintf(text, sizeof text, "median %.1f %% (quartiles %.1f to %.1f %%, %zu pairs)",
                100.0 * quantile(ratios, 0.5), 100.0 * quantile(ratios, 0.25),
                100.0 * quantile(ratios, 0.75), ratios.size());
  return text;
}

// What memory reads allow a decode beside `busy` busy processes, against all `ranks` reading on a
// quiet machine: `ranks - busy` ranks reading quiet (the CPUs the busy processes leave), the same
// beside the busy processes (which may share a core's caches or bus with a rank), and all ranks
// beside them (a crew with more threads than the CPUs it gets, on a loop with no steps between
// reads). Each round reads all four in turn, quiet ones first in even rounds and busy ones first in
// odd rounds, every read held against the quiet read of all ranks in the same round: the host's
// bandwidth moves by tens of percent within minutes, so that only reads side by side compare.
struct BusyBound {
  std::vector<double> fewer_quiet, fewer_beside, all_beside;  // one ratio a round each
};
inline BusyBound busy_bound(std::int32_t ranks, int busy, int rounds) {
  BusyBound bound;
  if (busy >= ranks || busy < 1) return bound;
  BandwidthProbe all(ranks);
  BandwidthProbe fewer(ranks - busy, all);
  for (int r = 0; r < rounds; ++r) {
    double quiet_all = 0, quiet_fewer = 0, beside_all = 0, beside_fewer = 0;
    const auto quiet = [&] {
      quiet_all = all.read();
      quiet_fewer = fewer.read();
    };
    const auto beside = [&] {
      BusyProcesses others(busy);
      // Time for the scheduler to spread the busy processes over the cores.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      beside_fewer = fewer.read();
      beside_all = all.read();
    };
    if (r % 2 == 0) {
      quiet();
      beside();
    } else {
      beside();
      quiet();
    }
    bound.fewer_quiet.push_back(quiet_fewer / quiet_all);
    bound.fewer_beside.push_back(beside_fewer / quiet_all);
    bound.all_beside.push_back(beside_all / quiet_all);
  }
  return bound;
}

// The lines of a BusyBound, each starting with `prefix`.
inline void print_busy_bound(const char* prefix, const BusyBound& b, std::int32_t ranks, int busy) {
  if (b.fewer_quiet.empty()) return;
  std::printf("%sbound: read with %d ranks quiet / %d ranks quiet: %s\n", prefix, ranks - busy,
              ranks, describe_ratios(b.fewer_quiet).c_str());
  std::printf("%sbound: read with %d ranks beside %d busy / %d ranks quiet: %s\n", prefix,
              ranks - busy, busy, ranks, describe_ratios(b.fewer_beside).c_str());
  std::printf("%sbound: read with %d ranks beside %d busy / %d ranks quiet: %s\n", prefix, ranks,
              busy, ranks, describe_ratios(b.all_beside).c_str());
}

// Decoding on a quiet machine with the crew calling `narrow` of its ranks (the others resting, as
// when other processes hold CPUs, see Crew::follow_free_cpus) against all of them, in rounds taken
// in turn: what the crew decodes on the CPUs that busy processes would leave it, each to one rank.
// The busy figure held against it is what sharing the CPUs with those processes costs beyond the
// CPUs they take. A narrowed crew fetches nothing ahead (see Crew::read_ahead), so this errs low.
// round() decodes once; returns the narrow/all ratio of each pair and leaves the crew calling
// every rank.
template <typename Decode>
std::vector<double> narrow_ratios(vorn::runtime::Crew& crew, std::int32_t narrow, int pairs,
                                  Decode round) {
  // Others always seem to hold the CPUs past `narrow`: their time grows that fast on a clock of
  // its own.
  auto clock = std::make_shared<std::int64_t>(0);
  const std::int64_t held = crew.size() - narrow;
  crew.follow_free_cpus({[clock] { return *clock += vorn::runtime::Width::kLook; },
                         [clock, held] { return *clock * held; }, crew.size()});
  std::vector<double> ratios;
  for (int p = 0; p < pairs; ++p) {
    crew.follow_free_cpus(false);
    const Round all = round();
    crew.follow_free_cpus(true);
    const Round fewer = round();
    ratios.push_back((fewer.tokens / fewer.seconds) / (all.tokens / all.seconds));
  }
  crew.follow_free_cpus(false);
  return ratios;
}

// The busy figure against its bounds: above 100 %, the decode beside the busy processes lost less
// than their share of the reads (or of the narrowed crew's decode); below, the crew lost beyond
// them. Medians of the pairs on both sides. "the figure's median pair is 97.1 % of the read bound
// with 6 ranks beside the busy processes, 101.2 % of the narrowed crew's"
inline std::string beyond_bounds(const QuietAndBusy& figure, const BusyBound& reads,
                                 const std::vector<double>& narrow, std::int32_t fewer) {
  const double pair = quantile(figure.pairs, 0.5);
  char text[200];
  std::snprintf(text, sizeof text,
                "the figure's median pair is %.1f %% of the read bound with %d ranks beside the "
                "busy processes, %.1f %% of the narrowed crew's",
                reads.fewer_beside.empty() ? 0.0 : 100.0 * pair / quantile(reads.fewer_beside, 0.5),
                fewer, narrow.empty() ? 0.0 : 100.0 * pair / quantile(narrow, 0.5));
  return text;
}

// Time the threads of this process spent runnable but not running (waiting on a run queue for a
// processor), from each thread's schedstat: where a slow run lost its time when cores are short.
// Taken on the thread that drives the work (the crew's rank 0), which is reported on its own.
// Also counts the other threads' voluntary switches: how often they blocked (and needed a wake-up).
class RunDelays {
 public:
  RunDelays() : caller(gettid()), start(read()) {}

  struct Spent {
    double caller_ms = 0;  // the calling thread
    double others_ms = 0;  // every other thread, summed
    double others_blocked = 0;  // times any other thread blocked
  };
  Spent since() const {
    Spent s;
    for (const auto& [tid, now] : read()) {
      const auto was = start.find(tid);
      const Stat before = was == start.end() ? Stat{} : was->second;
      const double delay = static_cast<double>(now.delay_ns - before.delay_ns) / 1e6;
      if (tid == caller) {
        s.caller_ms = delay;
      } else {
        s.others_ms += delay;
        s.others_blocked += static_cast<double>(now.blocked - before.blocked);
      }
    }
    return s;
  }

 private:
  struct Stat {
    unsigned long long delay_ns = 0, blocked = 0;
  };
  static std::map<pid_t, Stat> read() {
    std::map<pid_t, Stat> stats;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
      const std::string name = entry.path().filename().string();
      char* end = nullptr;
      const long tid = std::strtol(name.c_str(), &end, 10);
      if (end == name.c_str() || *end != '\0') continue;
      Stat st;
      if (std::FILE* f = std::fopen((entry.path() / "schedstat").c_str(), "r")) {
        unsigned long long cpu_ns = 0;
        const bool read_delay = std::fscanf(f, "%llu %llu", &cpu_ns, &st.delay_ns) == 2;
        std::fclose(f);
        if (!read_delay) continue;
      } else {
        continue;
      }
      if (std::FILE* f = std::fopen((entry.path() / "status").c_str(), "r")) {
        char line[160];
        while (std::fgets(line, sizeof line, f) != nullptr) {
          if (std::sscanf(line, "voluntary_ctxt_switches: %llu", &st.blocked) == 1) break;
        }
        std::fclose(f);
      }
      stats[static_cast<pid_t>(tid)] = st;
    }
    return stats;
  }
  pid_t caller;
  std::map<pid_t, Stat> start;
};

// Step by step: each step's wall time and the part of it that the calling thread spent runnable
// but off its processor. The slowest steps show whether the caller itself (which runs the serial
// work and hands out every operation) was the one descheduled, or the time went waiting for
// workers that were.
class StepTrace {
 public:
  StepTrace() : fd(::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC)) {}
  ~StepTrace() {
    if (fd >= 0) ::close(fd);
  }
  StepTrace(const StepTrace&) = delete;
  StepTrace& operator=(const StepTrace&) = delete;

  void begin() {
    started_delay = delay_ns();
    started = Clock::now();
  }
  void end() {
    const double wall = seconds_since(started) * 1e3;
    steps.push_back({wall, static_cast<double>(delay_ns() - started_delay) / 1e6});
  }

  // "median M ms; slowest tenth T ms of which the caller waited W ms; caller waited C ms a step"
  std::string describe() const {
    if (steps.empty()) return "no steps";
    std::vector<Step> sorted = steps;
    std::sort(sorted.begin(), sorted.end(),
              [](const Step& a, const Step& b) { return a.ms < b.ms; });
    const std::size_t tenth = std::max<std::size_t>(1, sorted.size() / 10);
    double slow = 0, slow_wait = 0, wait = 0;
    for (std::size_t i = sorted.size() - tenth; i < sorted.size(); ++i) {
      slow += sorted[i].ms;
      slow_wait += sorted[i].caller_wait_ms;
    }
    for (const Step& st : sorted) wait += st.caller_wait_ms;
    const double median = sorted[sorted.size() / 2].ms;
    char text[256];
    std::snprintf(text, sizeof text,
                  "step median %.3f ms; slowest tenth %.3f ms (%.3f ms above the median), the "
                  "caller off its processor %.3f ms of it; caller off %.3f ms a step overall",
                  median, slow / tenth, slow / tenth - median, slow_wait / tenth,
                  wait / sorted.size());
    return text;
  }

 private:
  struct Step {
    double ms = 0, caller_wait_ms = 0;
  };
  // Nanoseconds this thread has spent runnable but not running (the second schedstat field).
  unsigned long long delay_ns() const {
    char text[96] = {};
    if (fd < 0 || ::pread(fd, text, sizeof text - 1, 0) <= 0) return 0;
    unsigned long long cpu = 0, delay = 0;
    if (std::sscanf(text, "%llu %llu", &cpu, &delay) != 2) return 0;
    return delay;
  }
  int fd;
  Clock::time_point started;
  unsigned long long started_delay = 0;
  std::vector<Step> steps;
};

// The caller's waits at the ends of a crew's runs of pieces (see Crew::Ends) over some rounds of
// decoding: what a rank that lost its processor inside a piece cost, next to the small waits for
// the pieces that end last anyway. With them, the processor time of the whole process over the
// wall time, the CPUs it got: beside busy processes the scheduler shares the CPUs among every
// runnable thread, spinning ranks included, so a decode bound by its cores' work keeps about that
// share of its quiet speed.
class EndWaits {
 public:
  using Ends = vorn::runtime::Crew::Ends;
  // Runs fn() with the crew tracing its ends, and adds the waits meanwhile.
  template <typename Fn>
  auto take(vorn::runtime::Crew& crew, Fn&& fn) {
    crew.trace_ends(true);
    const Ends before = crew.ends();
    const double cpu_before = own_processor_seconds();
    const std::uint64_t late_before = crew.late_arrivals();
    const std::uint64_t yields_before = crew.blocks().worker_yields;
    const auto start = Clock::now();
    auto result = fn();
    wall += seconds_since(start);
    cpu += own_processor_seconds() - cpu_before;
    late += static_cast<double>(crew.late_arrivals() - late_before);
    yields += static_cast<double>(crew.blocks().worker_yields - yields_before);
    const Ends& after = crew.ends();
    for (std::size_t r = 0; r < Ends::kRanges; ++r) {
      in.runs[r] += after.runs[r] - before.runs[r];
      in.ns[r] += after.ns[r] - before.ns[r];
    }
    crew.trace_ends(false);
    return result;
  }
  // The CPUs the process had on average in the rounds taken.
  double cpus() const { return wall > 0 ? cpu / wall : 0; }
  // "on 6.41 CPUs, 61.2 ms of processor a token; end waits 0.812 ms a token; workers came late
  // 12.5 and gave way 14.1 times a token; runs / ms a token by wait: under 4 us 180.2 / 0.102, ..."
  std::string describe(double tokens) const {
    static constexpr const char* kNames[Ends::kRanges] = {"under 4 us", "4-16",   "16-64",
                                                          "64-256",     "256-1k", "1k-4k",
                                                          "4k+ us"};
    tokens = std::max(tokens, 1.0);
    double all = 0;
    for (const std::uint64_t ns : in.ns) all += static_cast<double>(ns);
    std::string text;
    char part[256];
    std::snprintf(part, sizeof part,
                  "on %.2f CPUs, %.3f ms of processor a token; end waits %.3f ms a token; workers "
                  "came late %.2f and gave way %.2f times a token; runs / ms a token by wait:",
                  cpus(), 1e3 * cpu / tokens, all / 1e6 / tokens, late / tokens, yields / tokens);
    text += part;
    for (std::size_t r = 0; r < Ends::kRanges; ++r) {
      std::snprintf(part, sizeof part, "%s %s %.2f / %.3f", r == 0 ? "" : ",", kNames[r],
                    static_cast<double>(in.runs[r]) / tokens,
                    static_cast<double>(in.ns[r]) / 1e6 / tokens);
      text += part;
    }
    return text;
  }

 private:
  Ends in;
  double cpu = 0, wall = 0;
  double late = 0, yields = 0;  // workers' comings late to a run and offers of their processor
};

// The system's load average over the last minute, to show how quiet a "quiet" run was.
inline double load_average() {
  double one = -1;
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &one) != 1) one = -1;
    std::fclose(f);
  }
  return one;
}

// Resident bytes of this process and the part of them in transparent huge pages.
struct Resident {
  double bytes = 0, huge_bytes = 0;
};
inline Resident resident() {
  Resident r;
  if (std::FILE* f = std::fopen("/proc/self/smaps_rollup", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f) != nullptr) {
      double kb = 0;
      if (std::sscanf(line, "Rss: %lf kB", &kb) == 1) r.bytes = kb * 1024;
      if (std::sscanf(line, "AnonHugePages: %lf kB", &kb) == 1) r.huge_bytes = kb * 1024;
    }
    std::fclose(f);
  }
  return r;
}

// Single-precision multiply-add rate of the active kernels on tiles that stay in the first cache
// level, every rank at once: the compute bound that a matrix product can approach.
inline double fma_peak(std::int32_t ranks) {
  constexpr std::int64_t kCols = 512, kRows = 64;
  constexpr std::int32_t kInputs = 12;
  vorn::runtime::Crew crew(ranks, {});
  const auto& kernels = vorn::backends::cpu::arch::kernels();
  // Each rank's tiles are made and touched before any pass is timed: a fresh allocation per pass
  // put page faults inside a pass of about a millisecond and read the peak low by up to a third.
  struct Tiles {
    std::vector<float> w, x, out;
  };
  std::vector<Tiles> tiles(static_cast<std::size_t>(ranks));
  crew.run([&](std::int32_t rank) {
    tiles[static_cast<std::size_t>(rank)] = {std::vector<float>(kRows * kCols, 0.5F),
                                             std::vector<float>(kInputs * kCols, 0.25F),
                                             std::vector<float>(kInputs * kRows)};
  });
  constexpr int kRounds = 1000;
  const auto pass = [&](int rounds) {
    crew.run([&](std::int32_t rank) {
      Tiles& t = tiles[static_cast<std::size_t>(rank)];
      for (int i = 0; i < rounds; ++i) {
        kernels.linear_f32(t.w.data(), kCols, kRows, t.x.data(), kCols, kInputs, kCols, t.out.data(), kRows);
      }
    });
  };
  pass(kRounds / 10);
  double best = 0;
  for (int p = 0; p < 5; ++p) {
    const auto start = Clock::now();
    pass(kRounds);
    const double flops = 2.0 * kCols * kRows * kInputs * kRounds * ranks;
    best = std::max(best, flops / seconds_since(start));
  }
  return best;
}

// Mean time of one hand-off of an empty operation: to every rank (`run`), and as pieces that the
// free ranks take (`split`, what the backends use).
struct Handoff {
  double run_us = 0, split_us = 0;
  // Per run: the time the caller, and every other thread together, spent waiting for a processor.
  double run_caller_wait_us = 0, run_workers_wait_us = 0;
  double run_workers_blocked = 0;  // times a worker blocked, per run
  // Per run to every rank, as the crew counts them: workers that blocked in the kernel between
  // runs (each one the next run had to wake, a system call and a wake-up of tens of microseconds
  // on a virtual machine) and the caller's blocks at the run's end.
  double run_crew_worker_blocks = 0, run_crew_caller_blocks = 0;
};
inline Handoff handoff(std::int32_t ranks) {
  vorn::runtime::Crew crew(ranks, {});
  const vorn::runtime::Crew::Job job = [](std::int32_t) {};
  Handoff h;
  const int rounds = 5000;
  for (int i = 0; i < 200; ++i) crew.run(job);
  const RunDelays delays;
  const vorn::runtime::Crew::Blocks before = crew.blocks();
  auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) crew.run(job);
  h.run_us = seconds_since(start) / rounds * 1e6;
  const vorn::runtime::Crew::Blocks after = crew.blocks();
  h.run_crew_worker_blocks = static_cast<double>(after.workers - before.workers) / rounds;
  h.run_crew_caller_blocks = static_cast<double>(after.caller - before.caller) / rounds;
  const RunDelays::Spent waited = delays.since();
  h.run_caller_wait_us = waited.caller_ms * 1e3 / rounds;
  h.run_workers_wait_us = waited.others_ms * 1e3 / rounds;
  h.run_workers_blocked = waited.others_blocked / rounds;
  start = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    vorn::runtime::split(crew, 4 * ranks, 1, [](std::int64_t, std::int64_t) {});
  }
  h.split_us = seconds_since(start) / rounds * 1e6;
  return h;
}

}  // namespace vorn::bench
