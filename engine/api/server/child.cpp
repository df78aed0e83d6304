#include "engine/api/server/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace vorn::engine::api {
namespace {

std::runtime_error child_error(const std::string& message) {
  return std::runtime_error(message);
}

class PipeChild final : public WorkerChild {
 public:
  PipeChild(pid_t pid, int input, int output) : pid_(pid), input_(input), output_(output) {
    writer_ = std::thread([this] { write_loop(); });
  }
  ~PipeChild() override {
    stop(1000);
    if (output_ >= 0) ::close(output_);
  }

  bool send(std::string line) override {
    std::lock_guard<std::mutex> hold(lock_);
    if (failed_ || stopping_ || pending_ + line.size() > kChildWriteBudget) {
      failed_ = true;
      return false;
    }
    pending_ += line.size();
    lines_.push_back(std::move(line));
    wake_.notify_one();
    return true;
  }

  std::optional<std::string> read() override {
    std::size_t taken = 0;
    for (;;) {
      const std::size_t end = buffer_.find('\n', scanned_);
      if (end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        scanned_ = 0;
        return line;
      }
      scanned_ = buffer_.size();
      if (buffer_.size() > kChildLineLimit) throw child_error("native worker event exceeds limit");
      if (eof_ || taken > (1U << 20)) break;
      char chunk[65536];
      const ssize_t n = ::read(output_, chunk, sizeof chunk);
      if (n > 0) {
        buffer_.append(chunk, static_cast<std::size_t>(n));
        taken += static_cast<std::size_t>(n);
        continue;
      }
      if (n == 0) {
        eof_ = true;
        break;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      throw child_error("cannot read native worker output");
    }
    if (eof_ && !buffer_.empty()) {
      std::string line = std::move(buffer_);
      buffer_.clear();
      scanned_ = 0;
      return line;
    }
    return std::nullopt;
  }

  std::optional<int> exited() override {
    if (status_) return status_;
    int raw = 0;
    const pid_t got = ::waitpid(pid_, &raw, WNOHANG);
    if (got == 0) return std::nullopt;
    if (got < 0) {
      status_ = 70;
    } else if (WIFSIGNALED(raw)) {
      status_ = 128 + WTERMSIG(raw);
    } else {
      status_ = WEXITSTATUS(raw);
    }
    return status_;
  }

  int output_descriptor() const override { return output_; }

  bool closed() const override { return eof_ && buffer_.empty(); }

  bool write_failed() const override {
    std::lock_guard<std::mutex> hold(lock_);
    return failed_;
  }

  std::uint64_t unwritten() const override {
    std::lock_guard<std::mutex> hold(lock_);
    return pending_;
  }

  void stop(int grace_ms) override {
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (stopped_) return;
      stopped_ = true;
      stopping_ = true;
      wake_.notify_all();
    }
    if (!exited()) {
      ::kill(-pid_, SIGTERM);
      wait_for(grace_ms);
      if (!exited()) {
        ::kill(-pid_, SIGKILL);
        wait_for(2000);
      }
    }
    if (writer_.joinable()) writer_.join();
  }

 private:
  void wait_for(int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!exited() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  void write_loop() {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
      wake_.wait(hold, [&] { return stopping_ || !lines_.empty(); });
      if (stopping_) break;
      std::string line = std::move(lines_.front());
      lines_.pop_front();
      hold.unlock();
      const bool ok = write_all(line);
      hold.lock();
      pending_ -= line.size();
      if (!ok) {
        failed_ = true;
        lines_.clear();
        pending_ = 0;
        break;
      }
    }
    ::close(input_);
    input_ = -1;
  }

  bool write_all(const std::string& line) {
    std::size_t done = 0;
    while (done < line.size()) {
      const ssize_t n = ::write(input_, line.data() + done, line.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        {
          std::lock_guard<std::mutex> hold(lock_);
          if (stopping_) return false;
        }
        pollfd p{input_, POLLOUT, 0};
        ::poll(&p, 1, 20);
        continue;
      }
      return false;
    }
    return true;
  }

  pid_t pid_;
  int input_;
  int output_;
  mutable std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::string> lines_;
  std::uint64_t pending_ = 0;
  bool failed_ = false;
  bool stopping_ = false;
  bool stopped_ = false;
  std::thread writer_;
  std::string buffer_;
  std::size_t scanned_ = 0;
  bool eof_ = false;
  std::optional<int> status_;
};

}  // namespace

std::unique_ptr<WorkerChild> start_child(const std::filesystem::path& executable,
                                         const std::map<std::string, std::string>& overlay,
                                         const std::vector<std::string>& arguments) {
  ::signal(SIGPIPE, SIG_IGN);
  int in[2];
  int out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) throw child_error("cannot create native worker input");
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    throw child_error("cannot create native worker output");
  }
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const char* equals = std::strchr(*e, '=');
    if (equals == nullptr) continue;
    env[std::string(*e, static_cast<std::size_t>(equals - *e))] = equals + 1;
  }
  for (const auto& [k, v] : overlay) env[k] = v;
  env["_VORN_PARENT_PID"] = std::to_string(::getpid());
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string path = executable.string();
  std::vector<std::string> words = arguments;
  std::vector<char*> argv{path.data()};
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    throw child_error("cannot start native worker: " + std::to_string(rc));
  }
  ::fcntl(in[1], F_SETFL, ::fcntl(in[1], F_GETFL) | O_NONBLOCK);
  ::fcntl(out[0], F_SETFL, ::fcntl(out[0], F_GETFL) | O_NONBLOCK);
  return std::make_unique<PipeChild>(pid, in[1], out[0]);
}

}  // namespace vorn::engine::api
