// Orderly ends: SIGINT and SIGTERM only raise a flag that the loops poll, SIGPIPE is ignored
// so a vanished reader is a write error, and a process can be tied to its launcher's life.
#pragma once

namespace vorn::engine {

// Installs the interrupt handler for SIGINT and SIGTERM and ignores SIGPIPE.
void worker_signals();
// True once SIGINT or SIGTERM has arrived.
bool worker_interrupted();
// A descriptor that turns readable once SIGINT or SIGTERM has arrived, for a loop that waits
// in poll; -1 before `worker_signals` (or when no pipe could be made).
int worker_wake_fd();

// The launcher watch named by INFERENCE_EXIT_WITH_PARENT (a process id). Unset or empty: no
// watch. Not a decimal id of at least 2 (as strtoll reads it, nothing after it): throws
// std::invalid_argument "INFERENCE_EXIT_WITH_PARENT must be the parent's process id". Not
// the current parent, or gone while the watch is armed: the process ends at once with status
// 70. Otherwise a detached thread sends SIGTERM to this process when the launcher ends, and
// ends the process with status 70 if it is still alive 5 s later (a main thread stuck where
// it cannot see the flag). No watch can be made: std::runtime_error "cannot watch the parent
// process".
void exit_with_parent();

}  // namespace vorn::engine
