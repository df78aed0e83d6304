#pragma once
// Starting a program that outlives its caller: the node agent, and any other background
// process of the manager.
//
// The caller may have threads, so between fork and exec the child does nothing that could
// wait on a lock another thread held at the fork (no allocation, no stdio): everything
// (arguments, environment, paths) is prepared before the fork, and the child only calls
// setsid, dup2, close_range and execve. A double fork leaves no zombie behind: the middle
// process ends at once and is reaped here, and the program is adopted by the system.

#include "common/files/fd.hpp"
#include "manager/failure.hpp"

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace vorn::ai::process {

struct DetachedSpawn {
  std::filesystem::path program;
  std::vector<std::string> arguments;  // without the program itself
  std::vector<std::string> environment;  // NAME=VALUE, the whole environment
  std::filesystem::path working_folder;
  // Standard output and standard error (/dev/null when -1); standard input is /dev/null.
  int output = -1;
};

// The started program's pid, or the errno of what failed (the fork, opening /dev/null, or
// the exec of the program, reported back through a pipe).
struct SpawnResult {
  pid_t pid = -1;
  int error = 0;
};

SpawnResult spawn_detached(const DetachedSpawn& spawn);

// A program's log opened for appending (created with mode 0666 before the umask). Only a
// regular file is taken: a FIFO or a device put in its place is refused at once instead of
// holding the caller until someone reads it.
Result<vorn::files::Fd> open_log(const std::filesystem::path& path);

// The current environment with NAME set to VALUE.
std::vector<std::string> environment_with(const std::string& name, const std::string& value);

}  // namespace vorn::ai::process
