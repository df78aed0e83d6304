#include "engine/worker/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>


extern char** environ;

namespace vorn::engine {
namespace {

constexpr LineReader::Messages kOutput{"native worker event exceeds limit",
                                       "cannot read native worker output", true};

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Owns spawn file actions and attributes for the length of one start.
struct SpawnSetup {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attributes{};
  bool have_actions = false;
  bool have_attributes = false;
  ~SpawnSetup() {
    if (have_actions) posix_spawn_file_actions_destroy(&actions);
    if (have_attributes) posix_spawnattr_destroy(&attributes);
  }
};

std::vector<std::string> child_environment(const std::map<std::string, std::string>& overlay) {
  std::map<std::string, std::string> all;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const auto eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    all[std::string(text.substr(0, eq))] = std::string(text.substr(eq + 1));
  }
  for (const auto& [name, value] : overlay) all[name] = value;
  all["_VORN_PARENT_PID"] = std::to_string(::getpid());
  std::vector<std::string> out;
  out.reserve(all.size());
  for (const auto& [name, value] : all) out.push_back(name + "=" + value);
  return out;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

NativeChild::NativeChild(const std::filesystem::path& executable,
                         const std::map<std::string, std::string>& overlay,
                         const std::vector<std::string>& arguments) {
  ::signal(SIGPIPE, SIG_IGN);
  try {
    spawn(executable, overlay, arguments);
  } catch (...) {
    close_fd(to_child_);
    close_fd(from_child_);
    throw;
  }
}

void NativeChild::spawn(const std::filesystem::path& executable,
                        const std::map<std::string, std::string>& overlay,
                        const std::vector<std::string>& arguments) {
  // Both pipes are close-on-exec from birth, so a child that another thread starts meanwhile
  // inherits neither end.
  int input[2] = {-1, -1};
  int output[2] = {-1, -1};
  if (::pipe2(input, O_CLOEXEC) != 0) fail("cannot create native worker input");
  if (::pipe2(output, O_CLOEXEC) != 0) {
    ::close(input[0]);
    ::close(input[1]);
    fail("cannot create native worker output");
  }
  to_child_ = input[1];
  from_child_ = output[0];
  int child_in = input[0];
  int child_out = output[1];
  try {
    SpawnSetup setup;
    if (posix_spawn_file_actions_init(&setup.actions) != 0) {
      fail("cannot initialize native worker descriptors");
    }
    setup.have_actions = true;
    // dup2 clears close-on-exec on the copies; every descriptor from 3 on is closed in the
    // child, whatever the rest of the process holds open.
    if (posix_spawn_file_actions_adddup2(&setup.actions, child_in, 0) != 0 ||
        posix_spawn_file_actions_adddup2(&setup.actions, child_out, 1) != 0 ||
        posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3) != 0) {
      fail("cannot bind native worker pipes");
    }
    if (posix_spawnattr_init(&setup.attributes) != 0) {
      fail("cannot initialize native worker process group");
    }
    setup.have_attributes = true;
    // The child runs under its own signal handling: what this process ignores (SIGPIPE,
    // and SIGINT in a background job) or blocks in the spawning thread is not passed on.
    sigset_t defaults;
    sigset_t none;
    sigfillset(&defaults);
    sigemptyset(&none);
    if (posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETPGROUP |
                                                        POSIX_SPAWN_SETSIGDEF |
                                                        POSIX_SPAWN_SETSIGMASK) != 0 ||
        posix_spawnattr_setpgroup(&setup.attributes, 0) != 0 ||
        posix_spawnattr_setsigdefault(&setup.attributes, &defaults) != 0 ||
        posix_spawnattr_setsigmask(&setup.attributes, &none) != 0) {
      fail("cannot isolate native worker process group");
    }
    std::vector<std::string> env = child_environment(overlay);
    std::vector<std::string> argv_texts{executable.string()};
    argv_texts.insert(argv_texts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv = pointers(argv_texts);
    std::vector<char*> envp = pointers(env);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv_texts[0].c_str(), &setup.actions, &setup.attributes,
                               argv.data(), envp.data());
    if (rc != 0) fail("cannot start native worker: " + std::to_string(rc));
    pid_ = pid;
  } catch (...) {
    close_fd(child_in);
    close_fd(child_out);
    throw;
  }
  close_fd(child_in);
  close_fd(child_out);
  for (const int fd : {to_child_, from_child_}) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  }
  reader_ = std::make_unique<LineReader>(from_child_, kLineLimit, kOutput);
  writer_ = std::make_unique<LineWriter>(
      to_child_, LineWriter::Rules{kBudget, std::numeric_limits<std::uint64_t>::max(),
                                   /*fail_on_stop=*/false, /*refuse_after_stop=*/true});
}

NativeChild::~NativeChild() {
  stop(1000);
  writer_.reset();
  close_fd(to_child_);
  close_fd(from_child_);
}

bool NativeChild::send(const Json& value) {
  if (!writer_) return false;
  return writer_->send(value) == LineWriter::Sent::Queued;
}

bool NativeChild::send_line(std::string line) {
  if (line.empty() || line.back() != '\n' ||
      std::memchr(line.data(), '\n', line.size() - 1) != nullptr) {
    throw std::invalid_argument("native worker line must end with its only line feed");
  }
  if (!writer_) return false;
  return writer_->send_line(std::move(line)) == LineWriter::Sent::Queued;
}

std::uint64_t NativeChild::unwritten() const { return writer_ ? writer_->queued() : 0; }

std::optional<std::string> NativeChild::read() { return reader_->read(); }

std::optional<int> NativeChild::exited() {
  if (exit_status_) return exit_status_;
  if (pid_ < 0) return std::nullopt;
  int status = 0;
  const pid_t got = ::waitpid(pid_, &status, WNOHANG);
  if (got == pid_) {
    exit_status_ = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    return exit_status_;
  }
  if (got == 0 || (got < 0 && errno == EINTR)) return std::nullopt;
  exit_status_ = 70;
  return exit_status_;
}

void NativeChild::stop(std::int64_t timeout_ms) {
  if (stopped_) return;
  stopped_ = true;
  if (writer_) {
    // The writer thread ends at the next line boundary or write call; it is joined below.
    writer_->stop();
  }
  using Clock = std::chrono::steady_clock;
  // What the child still writes is read and dropped while it ends: a child blocked on a full
  // pipe could otherwise never finish its own shutdown and would be killed at the deadline.
  auto wait_until = [this](Clock::time_point deadline) {
    std::vector<char> scratch;
    bool draining = from_child_ >= 0;
    while (!exited()) {
      if (Clock::now() >= deadline) return exited().has_value();
      if (!draining) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      pollfd ready{from_child_, POLLIN, 0};
      if (::poll(&ready, 1, 5) <= 0 || (ready.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      if (scratch.empty()) scratch.resize(64 * 1024);
      const ssize_t got = ::read(from_child_, scratch.data(), scratch.size());
      // At the end of its output (or on an error) only the exit is left to wait for.
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) draining = false;
    }
    return true;
  };
  if (pid_ < 0 || exited()) return;
  // The child leads its own group (its id is the group's), and it has not been reaped, so
  // the id cannot have been reused.
  ::kill(-pid_, SIGTERM);
  if (wait_until(Clock::now() + std::chrono::milliseconds(timeout_ms))) return;
  ::kill(-pid_, SIGKILL);
  wait_until(Clock::now() + std::chrono::seconds(2));
}

}  // namespace vorn::engine
