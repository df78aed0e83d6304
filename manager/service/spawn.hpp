#pragma once
// Starting a detached process: the one way the supervisor and the engine are started.
//
// The child leads a new session (so a new process group whose id is its process id, and no
// controlling terminal), every descriptor from 3 up is closed before the program runs, its
// signal mask is empty and every signal has its default action. The start goes through
// posix_spawn, so a program that cannot be executed (missing, not executable, a bad format)
// is reported by the start itself, before anything is recorded about the child.

#include "manager/failure.hpp"

#include <sys/types.h>
#include <optional>
#include <string>
#include <vector>

namespace vorn::ai::service {

struct SpawnRequest {
  std::string program;            // a path; argv[0] of the child
  std::vector<std::string> args;  // the words after argv[0]
  std::vector<std::string> env;   // the whole environment, NAME=value
  std::string cwd;                // empty: this process's folder
  int stdin_fd = -1;              // -1: the null device
  int stdout_fd = -1;             // -1: inherited
  int stderr_fd = -1;             // -1: inherited
};

// The child's process id, or the errno of the failed start.
struct SpawnResult {
  pid_t pid = -1;
  int error = 0;
};
SpawnResult spawn_detached(const SpawnRequest& request);

}  // namespace vorn::ai::service
