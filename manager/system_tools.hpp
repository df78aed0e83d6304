#pragma once
// Running other programs: short probes with a time limit and their output taken, and the
// commands of a plan run one after another with the terminal. Programs are always started
// from a list of words (posix_spawn), never through a shell.
//
// A probe child leads its own process group. At its limit the whole group gets SIGKILL, so a
// grandchild that inherited the output pipe (a wrapper script's child) dies with it; the
// caller waits at most one more second for the reap and otherwise hands the child to one
// process-wide reaper thread, so a child stuck in the kernel never holds the caller.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::ai::system_tools {

// The executable named `name`: the first PATH folder that holds a regular file (links
// followed) with an execute bit. An empty PATH entry means the current folder. `path` is
// the PATH value; nothing when it is absent.
std::optional<std::string> find_in_path(std::string_view name,
                                        const std::optional<std::string>& path);
// The same with this process's PATH.
std::optional<std::string> find_in_path(std::string_view name);

// How a captured run went.
struct Captured {
  bool started = false;    // false: start_error says why
  int start_error = 0;     // errno of the failed start
  bool timed_out = false;  // the limit passed (or the wait failed): the group was killed
  int wait_status = 0;     // as waitpid gives it, when the child was reaped in time
  int pid = 0;             // the child, which led its own process group
  std::string out;         // standard output, as bytes
  std::string err;         // standard error, as bytes, when captured
  // A stream that printed more than kOutputCap: the rest was read and dropped.
  bool out_overflow = false;
  bool err_overflow = false;
};

// What a probe may print per stream; a program printing more gives no answer.
inline constexpr size_t kOutputCap = 16 * 1024 * 1024;

struct RunOptions {
  bool capture_stderr = false;
  // The PATH used to find a program given by name; this process's PATH when absent.
  std::optional<std::string> path;
  // Extra NAME=value entries put into the child's environment, replacing same-named ones.
  std::vector<std::string> env_set;
  // The child's working folder; this process's when absent.
  std::optional<std::string> cwd;
};

// The seam of the waits, so tests can stand in a child that is never reaped. `reap` is a
// non-blocking waitpid: the pid when reaped (status filled), 0 while it runs, -1 on error.
struct ProcessOps {
  std::function<int(int pid, int* status)> reap;
};
const ProcessOps& real_process_ops();

// Starts `program` (a path, or a name looked up on PATH) with `args`, standard input from
// the null device, and waits at most `limit` for it to end. A program file that is busy
// (ETXTBSY, still open for writing) is retried 50 times, 20 ms apart.
Captured run_captured(const std::string& program, const std::vector<std::string>& args,
                      std::chrono::milliseconds limit, const RunOptions& options = {},
                      const ProcessOps& ops = real_process_ops());

// Standard output of the program as text, or "" when it cannot start, outlives `seconds`,
// prints something that is not UTF-8, or prints more than kOutputCap. Standard error goes
// to the null device.
std::string run_with_timeout(const std::string& program, const std::vector<std::string>& args,
                             uint64_t seconds, const RunOptions& options = {});

// A wait status in words: "exit status: 100", "signal: 9 (SIGKILL)".
std::string status_text(int wait_status);

// Runs one command with the terminal's standard streams and waits for it without a limit
// (a package manager may take its time). The wait status, or the errno of a failed start.
struct Finished {
  bool started = false;
  int error = 0;
  int wait_status = 0;
};
Finished run_attached(const std::vector<std::string>& words,
                      const std::optional<std::string>& path = std::nullopt);

}  // namespace vorn::ai::system_tools
