#pragma once
// A watch on one process's end that cannot be fooled by a reused process id.

#include <sys/types.h>

namespace vorn::engine::platform {

enum class Watch { Armed, Gone, Unavailable };

// Arms a detached thread that calls `fire` once process `pid` has ended. Gone: the process
// is not this process's parent (already re-parented) or ended while arming. Unavailable: the
// host offers no process descriptors.
Watch watch_parent(pid_t pid, void (*fire)());

}  // namespace vorn::engine::platform
