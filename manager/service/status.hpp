#pragma once
// Whether this program's model service runs, stopping it, the port guard of a start, and
// the tail of a text file (the server log).
//
// The service record in state.json is written by the supervisor; status and stop are the
// only ones that delete it, and both do so under the state lock: status removes a stale
// record only when it is still the one it looked at (same pid, pgid and "started"), so a
// record that a new supervisor wrote meanwhile is never lost.

#include "manager/failure.hpp"
#include "manager/json_util.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vorn::ai::service {

// The service record with its "state" ("ready", "loading", "failed: {}", "restarting"), or
// nothing when no model runs (a stale record is then removed). Never fails.
std::optional<json::Ordered> status(const std::filesystem::path& home);
// Stops the service and removes its boot unit; true when a service was told to end (or,
// without processes, when the unit was running). Never fails.
bool stop(const std::filesystem::path& home);
// Stops this program's own service, then refuses a port another program holds.
Status free_port(const std::filesystem::path& home, uint16_t port);
// The last `count` lines of a text file, read from at most its last 64 KiB.
std::vector<std::string> tail_lines(const std::filesystem::path& path, uint64_t count);

// The state text of a /health answer: "ready", "loading" or "failed: {}".
std::string health_state(bool answered, uint16_t status, const std::string& body);

// How long stop waits; tests shorten them.
struct StopLimits {
  std::chrono::milliseconds first{30000};
  std::chrono::milliseconds second{5000};
};
void set_stop_limits(StopLimits limits);

// Test seam: runs between status's check of a stale record and its removal.
void set_status_hook(std::function<void()> hook);

}  // namespace vorn::ai::service
