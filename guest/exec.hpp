#pragma once
// Commands of the agent: each runs in the chosen shell as the command user, in its own
// process group and (when the agent has them) its own cgroup, with an environment built
// from nothing; its output streams back as `out` events and exactly one `exit` event
// ends it. Whatever the shell leaves running is killed when it ends.

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "guest/fd.hpp"
#include "guest/proto.hpp"

namespace vorn::guest {

struct RunningCommand {
  std::mutex mutex;  // guards the three flags
  bool exited = false;
  bool killed = false;
  bool timed_out = false;
  pid_t pid = 0;  // the shell, also its process group
  bool exclusive = false;
  std::optional<std::string> group;

  RunningCommand() = default;
  RunningCommand(const RunningCommand&) = delete;
  RunningCommand& operator=(const RunningCommand&) = delete;
  ~RunningCommand();
};

void start_command(Dispatcher& d, ExecRequest req);
void kill_command(Dispatcher& d, const std::string& id);

// What the child does between fork and exec, and what it executes.
struct BuiltCommand {
  std::string program;
  std::vector<std::string> args;  // args[0] is the program itself
  std::vector<std::string> env;   // NAME=value
  bool drop = false;              // switch to uid/gid below
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint64_t max_procs = 0;
  int procs_fd = -1;  // the command group's cgroup.procs, or -1
  std::string cwd;
};

Checked<BuiltCommand> build_command(const AgentState& state, const ExecRequest& req,
                                    const std::string& cwd, int procs_fd,
                                    const std::string& passwd = "/etc/passwd");

struct StartedProcess {
  pid_t pid = 0;
  Fd out;
  Fd err;
};
// Fork and exec; the errno of a failed child step or exec comes back here.
std::variant<StartedProcess, int> start_process(const BuiltCommand& cmd);

// The exit event's code and signal for a wait status.
struct ExitCode {
  int code = 255;
  std::optional<int> signal;
};
ExitCode exit_code_of(int status);

}  // namespace vorn::guest
