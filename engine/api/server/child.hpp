// The serving process's handle on its worker child: envelope lines go to the child's
// standard input through a writer thread, event lines come back from its standard output.
// The serving loop sees only this interface, so the launcher behind it can change freely.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vorn::engine::api {

class WorkerChild {
 public:
  virtual ~WorkerChild() = default;
  // Queues one line (with its line feed) for the child; false once writing failed, the input
  // closed or the queue would pass its budget.
  virtual bool send(std::string line) = 0;
  // The next complete output line without its line feed, or nothing for now.
  virtual std::optional<std::string> read() = 0;
  // The exit status once the child ended (128 + N after signal N).
  virtual std::optional<int> exited() = 0;
  // The descriptor of the child's output, for poll: readable when `read` may have a line.
  virtual int output_descriptor() const = 0;
  // The output reached its end with no partial line left.
  virtual bool closed() const = 0;
  virtual bool write_failed() const = 0;
  // Bytes queued and not yet written to the child.
  virtual std::uint64_t unwritten() const = 0;
  // SIGTERM to the child's process group, SIGKILL after `grace_ms`, then up to 2 s more.
  virtual void stop(int grace_ms) = 0;
};

// Limits of the pipe transport.
inline constexpr std::uint64_t kChildWriteBudget = 1ULL << 31;
inline constexpr std::size_t kChildLineLimit = 64ULL << 20;

// Starts `executable` with `arguments` in a process group of its own, the pipes on its
// standard input and output, standard error inherited, the process environment with the
// overlay set and _VORN_PARENT_PID. Throws std::runtime_error when it cannot.
std::unique_ptr<WorkerChild> start_child(const std::filesystem::path& executable,
                                         const std::map<std::string, std::string>& overlay,
                                         const std::vector<std::string>& arguments);

}  // namespace vorn::engine::api
