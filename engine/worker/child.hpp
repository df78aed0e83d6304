// The parent's end of a worker child: the child runs in a process group of its own with
// pipes on its standard input and output (standard error inherited, no other descriptor),
// lines go to it through a writer thread and come back through a reader that never blocks.
//
// Failures: the constructor throws std::runtime_error ("cannot create native worker input",
// "... output", "cannot bind native worker pipes", "cannot initialize native worker
// descriptors", "cannot initialize native worker process group", "cannot isolate native
// worker process group", "cannot start native worker: " and the error number) and leaves no
// descriptor or thread behind. The child starts with default signal dispositions and an empty
// signal mask, whatever the parent ignores or blocks. `read` throws std::runtime_error "native worker event exceeds
// limit" or "cannot read native worker output".
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/json/json.hpp"
#include "engine/worker/lines.hpp"
#include "engine/worker/memory.hpp"

namespace vorn::engine {

class NativeChild {
 public:
  static constexpr std::uint64_t kLineLimit = 67108864;   // a line from the child
  static constexpr std::uint64_t kBudget = 2147483648ULL;  // bytes queued for the child

  NativeChild(const std::filesystem::path& executable,
              const std::map<std::string, std::string>& overlay,
              const std::vector<std::string>& arguments);
  ~NativeChild();
  NativeChild(const NativeChild&) = delete;
  NativeChild& operator=(const NativeChild&) = delete;

  // Renders `value` as one line and queues it. False when refused: writing has failed, the
  // writer was stopped, or the queue would pass kBudget; from then on every send is refused.
  bool send(const Json& value);
  // Queues a line already rendered, its line feed included as its last and only one, refused
  // as `send` is. Throws std::invalid_argument "native worker line must end with its only line
  // feed" for anything else, which would break the framing.
  bool send_line(std::string line);
  // Bytes queued or being written that the child's input has not taken yet.
  std::uint64_t unwritten() const;
  std::optional<std::string> read();
  // The read end of the child's output, for poll: readable when `read` may have a line (and
  // for good once the output has closed).
  int output_descriptor() const { return from_child_; }
  // The exit code once the child has ended (128 + signal when a signal ended it, 70 when it
  // cannot be waited for); nothing while it runs. Never blocks.
  std::optional<int> exited();
  bool closed() const { return reader_ && reader_->closed(); }
  bool write_failed() const { return writer_ && writer_->failed(); }
  // SIGTERM to the group, `timeout_ms` of grace, then SIGKILL and up to 2 s more. Only the
  // first call acts.
  void stop(std::int64_t timeout_ms);
  pid_t pid() const { return pid_; }

 private:
  void spawn(const std::filesystem::path& executable,
             const std::map<std::string, std::string>& overlay,
             const std::vector<std::string>& arguments);

  int to_child_ = -1;
  int from_child_ = -1;
  pid_t pid_ = -1;
  std::optional<int> exit_status_;
  std::unique_ptr<LineReader> reader_;
  std::unique_ptr<LineWriter> writer_;
  bool stopped_ = false;
};

}  // namespace vorn::engine
