#pragma once
// Hello, statistics and power-off: the answers that describe the machine, read from the
// kernel's own files each time, and the request that turns the machine off. The
// readers take a root prefix so that tests can feed them fixture trees.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "guest/events.hpp"

namespace vorn::guest {

struct AgentState;

// The whole file as UTF-8 text; empty when it cannot be read, is not a regular file, is
// larger than 16 MiB or is not UTF-8.
std::string read_text_or_empty(const std::string& path);

// The lines of a text: each ends at a line feed (the last one may lack it), with one
// carriage return before it dropped.
std::vector<std::string_view> lines_of(std::string_view text);
// The fields of `s` between the separators, empty ones included ("a::b" has three).
std::vector<std::string_view> split_fields(std::string_view s, char sep);

struct CpuSample {
  std::uint64_t busy = 0;
  std::uint64_t total = 0;
};
std::optional<CpuSample> cpu_sample_of(std::string_view proc_stat);
// Busy share between two samples in percent with one decimal (0 when no tick passed).
double cpu_percent_between(const std::optional<CpuSample>& a, const std::optional<CpuSample>& b);

std::optional<std::uint64_t> meminfo_bytes(std::string_view meminfo, std::string_view key);
std::vector<double> load_of(std::string_view loadavg);
double uptime_of(std::string_view uptime);
double round1(double v);

// Successive lines of a text that read as signed 32-bit numbers (other lines skipped).
class NumberLines {
 public:
  explicit NumberLines(std::string_view text) : lines_(lines_of(text)) {}
  std::optional<std::int32_t> next();

 private:
  std::vector<std::string_view> lines_;
  std::size_t next_ = 0;
};

// The processors the agent may use: the smallest cgroup quota on the way up, at most the
// affinity set (or the online count), at least 1. `root` prefixes /proc and /sys.
std::uint32_t cpus_available(const std::string& root = "");
// The processor quota alone (none: unlimited).
std::optional<std::uint64_t> cpu_quota(const std::string& root = "");

struct RootFs {
  bool read_only = false;
  std::uint64_t errors = 0;
};
RootFs root_fs(const std::string& root = "");

Json hello_event(const AgentState& state, const std::optional<std::string>& id,
                 const std::string& root = "");
Json stats_event(const std::optional<std::string>& id, const std::string& root = "");

// What power-off does to the machine; tests replace every step.
struct PowerControl {
  std::function<void(int ms)> sleep_ms;
  std::function<void()> sync;
  // Runs the service manager's power-off; its exit status, or -1 when it did not run or
  // did not exit normally.
  std::function<int()> systemctl_poweroff;
  std::function<void()> reboot_power_off;
};
PowerControl system_power_control();
void power_off(const PowerControl& control);

// The service manager's program at its fixed places (the agent runs as root and does
// not search PATH for it); empty when there is none.
std::string systemctl_path(const std::vector<std::string>& candidates = {"/usr/bin/systemctl",
                                                                         "/bin/systemctl"});

}  // namespace vorn::guest
