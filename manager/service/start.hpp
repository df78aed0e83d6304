#pragma once
// `start`: brings an installed model up as a background service and returns only once it
// answers. It plans, frees the port (so a start is also a restart), launches a detached
// supervisor with the plan on a pipe (or, with the boot flag, writes and enables the systemd
// unit), waits for the engine, then for the load with a progress line, sends one test chat
// request and prints where and how to reach the endpoint.

#include "manager/failure.hpp"
#include "manager/service/endpoints.hpp"
#include "manager/service/plan.hpp"

#include <sys/types.h>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace vorn::ai::service {

struct StartRequest {
  std::string model;
  std::string format;
  std::optional<uint16_t> port;
  bool is_public = false;
  std::optional<std::string> parallel;
  bool boot = false;
};

Result<int> start(const std::filesystem::path& home, const StartRequest& request);

// The boot setup: unit written, enabled and started, then the wait for systemd's supervisor.
// Refused before anything is written on a system without systemd.
Status boot_setup(const std::filesystem::path& home, const Prepared& plan);

// The load wait and the test request; the seconds the request took.
Result<double> load_and_test(const std::filesystem::path& home, const std::string& model,
                             const std::string& format);
// The endpoint summary printed at the end; the API key itself only on a terminal.
std::string summary_text(const std::filesystem::path& home, const json::Ordered& record,
                         const EndpointSummary& summary, bool terminal);

// max(1800, 600 + bytes / 150 MB) seconds.
uint64_t load_limit_seconds(uint64_t model_bytes);

// What the engine and its descendants have read, and the bytes of model files they map.
struct LoadProgress {
  bool readable = false;  // /proc could be listed
  uint64_t read = 0;
  uint64_t mapped = 0;
};
LoadProgress load_progress(pid_t engine);
// Test seam: false finds the descendants by reading every process's parent, as on a kernel
// that keeps no lists of children.
void use_children_lists(bool use);
// " · about {} of {} read", or "" unless every condition for showing it holds.
std::string progress_suffix(uint64_t size, std::optional<pid_t> engine, const LoadProgress& p);

// The waits of a start; tests shorten them.
struct StartLimits {
  std::chrono::milliseconds supervisor{120000};
  std::chrono::milliseconds supervisor_grace{10000};
  std::chrono::milliseconds quiet_progress{30000};
  std::chrono::milliseconds boot{120000};
  std::string supervisor_program;  // empty: this program's own executable
};
void set_start_limits(StartLimits limits);

}  // namespace vorn::ai::service
