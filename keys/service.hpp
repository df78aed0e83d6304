#pragma once
// The helper's main loop: writes "ready", starts the watch and insert workers, reads one
// request per line until its input ends or `quit`, answers the quick requests itself and
// hands hotkey and insertion work to the workers. Shutdown waits for the workers a
// bounded time only.

#include <cstddef>
#include <functional>

#include "keys/events.hpp"
#include "keys/platform/clipboard.hpp"
#include "keys/platform/front.hpp"
#include "keys/platform/status.hpp"
#include "keys/platform/typist.hpp"
#include "keys/platform/watch.hpp"

namespace vorn::keys {

// A request line may hold this many bytes; a longer one is answered once and skipped.
inline constexpr std::size_t kLineCap = std::size_t{64} << 20;

struct Platform {
  platform::KeyWatch& watch;
  platform::Typist& typist;
  platform::Clipboard& clipboard;
  platform::Front& front;
  platform::Permissions& permissions;
};

struct ServiceOptions {
  std::size_t line_cap = kLineCap;
  int insert_wait_ms = 2000;
  // A paste whose old clipboard is not back yet holds the end this long at most: the
  // snapshot's and the restore's own limits, and some room for the X requests.
  int restore_wait_ms = 7000;
  int watch_wait_ms = 200;
  std::function<void(std::uint64_t ms)> sleep;  // the insert worker's pauses
};

// Reads requests from `in_fd`; returns once the workers have finished or the shutdown
// waits are over (workers still running keep their own shared state alive), and what
// the helper serves on the clipboard has been handed over.
void run_service(int in_fd, EventWriter& writer, const Clock& clock, Platform& platform,
                 ServiceOptions options = {});

// The "ready" event for a status.
Event ready_event(const platform::SessionStatus& status);

}  // namespace vorn::keys
