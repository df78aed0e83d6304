#pragma once
// Background jobs: a long operation (install, start, stop, remove, ...) runs as a child
// vorn-ai with the command's arguments and VORN_AI_PROGRESS=1, so the command-line code does
// the work and the menu only watches. Two detached threads forward the child's standard
// output and standard error line by line, a third waits for it and reports its exit code.
//
// The menu signals the child only through a pidfd taken at the start: once the waiter has
// reaped the child, its pid may belong to another process, but the pidfd still names the
// ended child, so a late Control-C reaches nobody.
//
// This file also holds the reading of the child's lines: progress lines ("12.5%  detail")
// and the stage lines of an install and start.

#include "manager/failure.hpp"
#include "manager/tui/app/channel.hpp"
#include "manager/tui/job/working.hpp"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::ai::tui::job {

// The progress of a line: the number right before its last "%" (digits and "."), and the
// text after it split at double spaces, trimmed and joined with " · "; none when the line
// is not a progress line.
std::optional<Progress> parse_progress(std::string_view line);

// One line of the child: a progress line sets the progress only; any other line may move
// the stage and the step and is kept (the newest 500).
void apply_line(Working& working, std::string line);

// A child that runs. `pidfd` belongs to the caller, who closes it once the child's end has
// been reported.
struct Child {
  pid_t pid = -1;
  int pidfd = -1;
};

// Where a child's standard streams come from: a descriptor of this process, or -1 for the
// one it has (the terminal, for commands that take it over).
struct ChildStreams {
  int in = -1;
  int out = -1;
  int err = -1;
};

// The one way the menu starts a program: `exe` with `args` and `envp` (null: this process's
// environment). The child gets the given streams and no other descriptor (those the menu and
// its libraries hold stay here, close-on-exec or not), the default handling of every signal
// and an empty signal mask, whatever the starting thread had. Returns the pid, or -errno.
pid_t spawn_child(const std::filesystem::path& exe, const std::vector<std::string>& args,
                  const ChildStreams& streams, char* const* envp = nullptr);

// Starts `exe` with `args` as a job: standard input the null device, standard output and
// standard error pipes forwarded as `Line`s, its end sent as `Exited` (130 when a signal
// ended it, 1 when waiting fails). The failure's message is "cannot run vorn-ai: {}".
Result<Child> start(const std::filesystem::path& exe, const std::vector<std::string>& args,
                    const app::Sender& sender);

// Asks the job to stop as Control-C at its own terminal would (SIGINT through the pidfd);
// false when it has already ended or the pidfd is closed.
bool interrupt(int pidfd);

// Thread bodies, exposed for the tests: forward one pipe (closes it at its end), and wait
// for a child.
void forward_lines(app::Sender sender, int fd);
void wait_child(app::Sender sender, pid_t pid);

}  // namespace vorn::ai::tui::job
